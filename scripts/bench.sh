#!/usr/bin/env bash
# Builds the benchmarks (build/bench, RelWithDebInfo, no tests) and runs
# each of bench/*_bench.cpp inside a desktop session. Every benchmark
# measures itself against its bare baseline in the same run and prints
# `ratio <name> <value>` last, after a line `limit <name> <value> <max>` for
# each absolute bar (a time, a share, a percentile); this script ends with
# those lines, each ratio with its target, each with a verdict, and the
# machine's load before and after.
# Usage: bench.sh [name_bench ...]   (default: all; arguments after `--` go
# to every benchmark, e.g. `-- --rounds=5`)
# Exit status: 0 when every ratio is within its target and every limit
# holds, 1 otherwise.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --test || exit 1
tree="$root/build/bench"

names=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do names+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
if [ ${#names[@]} -eq 0 ]; then
  for source in "$root"/bench/*_bench.cpp; do names+=("$(basename "$source" .cpp)"); done
fi

cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_TESTS=OFF >/dev/null || exit 1
cmake --build "$tree" -j "$(nproc)" --target "${names[@]}" || exit 1

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
export QTWEBENGINE_DISABLE_SANDBOX=1
for name in "${names[@]}"; do
  echo "== $name"
  if ! "$root/scripts/with-desktop.sh" "$tree/bench/$name" "$@" | tee -a "$out"; then
    echo "bench: $name failed"
    failed=1
  fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== limits and ratios (load average before: $load_before, after: $load_after, $(nproc) cores)"
# judge <kind> <name> <value> <bound> <what the bound is>: value <= bound
judge() {
  if awk -v v="$3" -v b="$4" 'BEGIN { exit !(v <= b) }'; then
    echo "$1 $2 $3 ($5: ok)"
  else
    echo "$1 $2 $3 ($5: OVER)"
    failed=1
  fi
}
while read -r _ name value max; do judge limit "$name" "$value" "$max" "max $max"; done < <(grep '^limit ' "$out")
declare -A targets=()
while read -r _ name value; do targets[$name]=$value; done < <(grep '^target ' "$out")
while read -r _ name value; do
  target=${targets[$name]:-}
  if [ -z "$target" ]; then
    echo "ratio $name $value"
  else
    judge ratio "$name" "$value" "$target" "target <= $target"
  fi
done < <(grep '^ratio ' "$out")
grep -E '^[a-z0-9_]+: skipped: ' "$out"
exit $failed
