#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build tree for a bounded time on its
# seed corpus (fuzz/corpus/<target>/, copied so the tree stays clean).
# Usage: fuzz.sh build-dir
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "$1" && pwd)
seconds=${QUORLANE_FUZZ_SECONDS:-60}
status=0
shopt -s nullglob
targets=("$tree"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi
for target in "${targets[@]}"; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work=$(mktemp -d)
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$work/"
  echo "== fuzz $name (${seconds}s)"
  if ! (cd "$work" && "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 . \
        > "$work/log" 2>&1); then
    tail -50 "$work/log"
    echo "fuzz: $name FAILED (inputs kept in $work)"
    status=1
    continue
  fi
  grep -E 'stat::number_of_executed_units|Done ' "$work/log" | tail -2
  rm -rf "$work"
done
exit $status
