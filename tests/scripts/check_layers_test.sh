#!/usr/bin/env bash
# Copies the project's sources and allow-lists to a scratch folder, plants
# one bad include at a time and expects the layer check to name the file,
# the include and the list that refuses it; the copy as it is must pass.
# Usage: check_layers_test.sh <check_layers.sh> <project-root>
set -euo pipefail
check=$1
project=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

fresh_copy() {
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree"
  cp -r "$project/src" "$project/context" "$tmp/tree/"
}

fresh_copy
out=$(bash "$check" "$tmp/tree" 2>&1) || fail "the unplanted tree was refused: $out"

# file | planted line | what the report names | the list that refuses it
cases=(
  "src/framework/plugins/store.cpp|#include <QString>|<QString>|src/framework/plugins/DEPS"
  "src/mobile/host/start.cpp|#include \"media/replay.hpp\"|\"media/replay.hpp\"|src/mobile/host/DEPS"
  "context/glob.cpp|#include \"framework/app.hpp\"|\"framework/app.hpp\"|context/DEPS"
  "src/framework/ipc.cpp|#include \"main/bridge.hpp\"|\"main/bridge.hpp\"|src/framework/DEPS"
  "src/desktop/overlay.cpp|#include \"platform/linux/xcb_window_queries.hpp\"|\"platform/linux/xcb_window_queries.hpp\"|src/desktop/DEPS"
  "src/detection/launchers/steam.cpp|#include \"detection/providers/provider_table.hpp\"|\"detection/providers/provider_table.hpp\"|src/detection/launchers/DEPS"
  "src/detection/scan/text.cpp|#include \"detection/launchers/shared.hpp\"|\"detection/launchers/shared.hpp\"|src/detection/scan/DEPS"
  "src/mobile/assets/pipeline.cpp|#include \"mobile/host/mobile_host.hpp\"|\"mobile/host/mobile_host.hpp\"|src/mobile/assets/DEPS"
  "src/mobile/commands/app_commands.hpp|#include \"detection/providers/provider_commands.hpp\"|\"detection/providers/provider_commands.hpp\"|src/mobile/commands/DEPS"
  "src/mobile/host/lifecycle.cpp|#include <QtCore/QProcess>|<QtCore/QProcess>|src/DEPS"
  "src/media/replay.cpp|#include <X11/Xlib.h>|<X11/Xlib.h>|src/DEPS"
  "src/state/app_state.hpp|#include \"framework/app.hpp\"|\"framework/app.hpp\"|src/state/DEPS"
  "src/quorlane_core/watchdog.cpp|#  include \"main/bridge.hpp\"|\"main/bridge.hpp\"|src/quorlane_core/DEPS"
  "src/platform/winside/registry_tree.cpp|#include \"detection/providers/merge.hpp\"|\"detection/providers/merge.hpp\"|src/platform/winside/DEPS"
  "src/platform/time.cpp|#include \"wire/record.hpp\"|\"wire/record.hpp\"|src/platform/DEPS"
  "src/wire/text_reader.cpp|#include \"state/app_state.hpp\"|\"state/app_state.hpp\"|src/wire/DEPS"
  "src/wire/writer.cpp|#include <QJsonDocument>|<QJsonDocument>|src/DEPS"
  "src/framework/window.cpp|#include \"platform/linux/posix_child_runner.hpp\"|\"platform/linux/posix_child_runner.hpp\"|src/framework/DEPS"
  "context/app_context.cpp|#include \"main/dispatcher.hpp\"|\"main/dispatcher.hpp\"|context/DEPS"
)
fresh_copy
for c in "${cases[@]}"; do
  IFS='|' read -r file line shown list <<<"$c"
  [ -f "$tmp/tree/$file" ] || fail "no such file to plant in: $file"
  cp "$tmp/tree/$file" "$tmp/original"
  printf '%s\n' "$line" >> "$tmp/tree/$file"
  if out=$(bash "$check" "$tmp/tree" 2>&1); then fail "not caught: $line in $file"; fi
  cp "$tmp/original" "$tmp/tree/$file"
  report=$(grep -F "layer violation: $file:" <<<"$out") || fail "report does not name $file: $out"
  grep -qF "$shown" <<<"$report" || fail "report does not name $shown: $out"
  grep -qF "$list" <<<"$report" || fail "report does not name the list $list: $out"
done

# An upward include that a list allows is still caught as a cycle.
fresh_copy
printf '+"detection/providers/*"\n' >> "$tmp/tree/src/detection/launchers/DEPS"
printf '#include "detection/providers/provider_table.hpp"\n' >> "$tmp/tree/src/detection/launchers/steam.cpp"
if out=$(bash "$check" "$tmp/tree" 2>&1); then fail "cycle not caught"; fi
grep -q "^layer cycle: .*detection/launchers -> detection/providers" <<<"$out" || fail "no cycle reported: $out"
grep -qF "detection/launchers -> detection/providers: src/detection/launchers/steam.cpp:" <<<"$out" ||
  fail "the cycle does not name the include: $out"
! grep -q "^layer violation" <<<"$out" || fail "an allowed include reported as a violation: $out"

# A list that cannot be read is an error, not an empty list.
fresh_copy
printf 'allow everything\n' >> "$tmp/tree/src/state/DEPS"
if out=$(bash "$check" "$tmp/tree" 2>&1); then fail "a broken list was accepted"; fi
grep -qF "src/state/DEPS:" <<<"$out" || fail "the broken list is not named: $out"

echo "check_layers_test: ok"
