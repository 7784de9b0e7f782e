#!/usr/bin/env bash
# Checks that the C++ files of src/, tests/, bench/, fuzz/ and context/ are
# laid out as .clang-format says, and lists those that are not.
# Usage: check_format.sh [root]   (fix with: clang-format -i <the files listed>)
# The layout differs between clang-format versions, so the check takes the
# one of Debian 12 (clang-format 14) and refuses another.
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
format=/usr/bin/clang-format
want=14
version=$("$format" --version 2>/dev/null | sed -n 's/.*clang-format version \([0-9]*\)\..*/\1/p')
if [ "$version" != "$want" ]; then
  echo "format: $format is version ${version:-unknown}; the layout is that of version $want" >&2
  exit 1
fi
cd "$root"
# clang-format names each file that differs in its warnings
# ("file:line:col: error: code should be clang-formatted").
differ=$(find src tests bench fuzz context -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
  xargs -0 -n 64 "$format" --dry-run -Werror 2>&1 >/dev/null |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u || true)
if [ -n "$differ" ]; then
  echo "format: these files differ from .clang-format's layout:"
  printf '  %s\n' $differ
  exit 1
fi
echo "format: all files laid out"
