#!/usr/bin/env bash
# Sets up, builds and runs the program. Arguments are passed to it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORLANE_TESTS=OFF -DQUORLANE_BENCH=OFF >/dev/null
cmake --build "$build" --target quorlane
program="$build/src/main/quorlane"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; starting the program on a private virtual display" >&2
  exec "$root/scripts/with-desktop.sh" "$program" "$@"
fi
exec "$program" "$@"
