#!/usr/bin/env bash
# Makes the Wine prefix of one test run, once, for the detection and launch
# tests:
#   make_prefix.sh OUT_DIR GAME_SOURCE HANDLER_SOURCE
# OUT_DIR/prefix is a prefix made by real Wine (wineboot -i), OUT_DIR/game.exe
# the stand-in game and OUT_DIR/handler.exe the stand-in URL handler, both
# built with mingw. Tests copy the prefix and never change this one.
set -euo pipefail
out=$1
source=$2
handler=$3
rm -rf "$out"
mkdir -p "$out"
x86_64-w64-mingw32-gcc -O2 -o "$out/game.exe" "$source"
x86_64-w64-mingw32-gcc -O2 -o "$out/handler.exe" "$handler"
export WINEPREFIX="$out/prefix" WINEDEBUG=-all
# wineboot starts a wineserver for the prefix; -w waits until it has
# written the hives and ended.
wineboot -i >/dev/null 2>&1
wineserver -w
test -f "$WINEPREFIX/system.reg" && test -d "$WINEPREFIX/drive_c"
