#!/usr/bin/env bash
# Runs the layout check on a scratch tree with the project's .clang-format:
# a laid-out tree passes, a file out of layout in any checked folder is
# named, and a table kept with clang-format off is left as written.
set -euo pipefail
check=$1
style=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

make_tree() {
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/"{src/wire,tests,bench,fuzz,context}
  cp "$style" "$tmp/tree/.clang-format"
  printf 'int laid_out(int a) { return a + 1; }\n' > "$tmp/tree/src/wire/ok.cpp"
  printf '// clang-format off\nconstexpr int kRows[] = {\n    1,   2,\n    30, 40,\n};\n// clang-format on\n' \
    > "$tmp/tree/src/wire/table.hpp"
}

make_tree
bash "$check" "$tmp/tree" >/dev/null || fail "a laid-out tree was refused"

for file in src/wire/bad.cpp tests/bad_test.cpp bench/bad.hpp fuzz/fuzz_bad.cpp context/bad.cpp; do
  make_tree
  printf 'int  out_of_layout( int a ){return a+1;}\n' > "$tmp/tree/$file"
  if output=$(bash "$check" "$tmp/tree" 2>&1); then fail "$file out of layout passed"; fi
  grep -qx "  $file" <<< "$output" || fail "$file not named: $output"
  grep -q "ok.cpp\|table.hpp" <<< "$output" && fail "a laid-out file was named: $output"
done
echo "check_format_test: all cases caught"
