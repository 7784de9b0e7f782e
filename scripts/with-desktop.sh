#!/usr/bin/env bash
# Runs a command inside a desktop session: when there is no display it starts
# Xvfb (with RandR) and openbox, and when there is no session bus it starts a
# private dbus-daemon. Everything it started outlives the command and is
# stopped once the command has ended.
# Xvfb picks a free display itself (-displayfd), so that servers started at
# the same moment never race for one. The packages of scripts/packages-build.txt
# hold every program it calls (scripts/run.sh runs the program through it).
# The helpers run in a session of their own: a terminal's Ctrl-C (or its
# hang-up) reaches only the command, which ends as it does on that signal,
# with its display still there. SIGINT, SIGTERM and SIGHUP sent to this
# script go to the command too. The exit code is the command's.
# Usage: with-desktop.sh command [args...]
set -euo pipefail
pids=()
scratch=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${QUORLANE_DBUS_PID:-}" ] && kill "$QUORLANE_DBUS_PID" 2>/dev/null || true
  [ -n "$scratch" ] && rm -rf "$scratch"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  # Xvfb writes the display's number there once it takes clients.
  scratch=$(mktemp -d)
  mkfifo "$scratch/display"
  setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension RANDR -nolisten tcp -noreset \
    3>"$scratch/display" >/dev/null 2>&1 &
  pids+=($!)
  num=
  read -r -t 60 num <"$scratch/display" || true
  [[ "$num" =~ ^[0-9]+$ ]] || { echo "with-desktop: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$num"
  if command -v openbox >/dev/null; then
    setsid openbox >/dev/null 2>&1 &
    pids+=($!)
  fi
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-daemon >/dev/null; then
  # The daemon leaves the terminal's session by itself.
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
  QUORLANE_DBUS_PID=$(sed -n 2p <<<"$out")
fi

# The command keeps this script's standard input and the usual signal
# dispositions (a command started in the background ignores SIGINT).
env --default-signal=INT,QUIT "$@" <&0 &
command_pid=$!
for signal in INT TERM HUP; do
  trap "kill -$signal $command_pid 2>/dev/null || true" "$signal"
done
# A signal cuts a wait short: wait again while the command runs, then take
# its exit code.
while kill -0 "$command_pid" 2>/dev/null; do wait "$command_pid" || true; done
wait "$command_pid"
