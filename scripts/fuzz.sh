#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build tree for a bounded time on its
# seed corpus (fuzz/corpus/<target>/, copied so the tree stays clean), one
# target per core side by side.
# Usage: fuzz.sh build-dir
# Environment: QUORLANE_FUZZ_SECONDS bounds each target (default 60; on CI
# 15 s per core of the machine, at most 60, so that a two-core machine
# gives each target 30 s); QUORLANE_FUZZ_JOBS targets at once (default: the
# cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "$1" && pwd)
cores=$(nproc)
default_seconds=60
if [ "${CI:-}" = "true" ]; then
  default_seconds=$((cores * 15))
  [ "$default_seconds" -gt 60 ] && default_seconds=60
fi
seconds=${QUORLANE_FUZZ_SECONDS:-$default_seconds}
jobs=${QUORLANE_FUZZ_JOBS:-$cores}
shopt -s nullglob
targets=()
for target in "$tree"/fuzz/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at once"

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
# One target in its own copy of the corpus; its summary goes to
# $results/<name>.out and a failure leaves $results/<name>.failed.
run_one() {
  local target=$1 name work
  name=$(basename "$target")
  work=$(mktemp -d)
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$work/"
  {
    echo "== fuzz $name (${seconds}s)"
    if (cd "$work" && "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 . \
          > "$work/log" 2>&1); then
      grep -E 'stat::number_of_executed_units|Done ' "$work/log" | tail -2
      rm -rf "$work"
    else
      tail -50 "$work/log"
      echo "fuzz: $name FAILED (inputs kept in $work)"
      touch "$results/$name.failed"
    fi
  } > "$results/$name.out"
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
wait

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  if [ -f "$results/$name.out" ]; then
    cat "$results/$name.out"
  else
    echo "fuzz: $name gave no result"
    status=1
  fi
  [ -f "$results/$name.failed" ] && status=1
done
exit $status
