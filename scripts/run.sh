#!/usr/bin/env bash
# Sets up, builds and runs the program. Arguments are passed to it.
# Without a display the program runs on a private one (with-desktop.sh),
# which goes once the program has ended; Ctrl-C ends the program as the
# tray's "Quit Quorlane" does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORLANE_TESTS=OFF -DQUORLANE_BENCH=OFF >/dev/null
cmake --build "$build" --target quorlane
program="$build/src/main/quorlane"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; starting the program on a private virtual display (Ctrl-C ends it)" >&2
  exec "$root/scripts/with-desktop.sh" "$program" "$@"
fi
exec "$program" "$@"
