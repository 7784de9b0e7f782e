#!/usr/bin/env bash
# Plants one violation of each rule in a scratch tree and expects the layer
# check to name it; a clean scratch tree must pass.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

make_tree() {
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/src/"{state,quorlane_core,commands,detection/providers,mobile,platform/linux,wire,framework,main} "$tmp/tree/context"
  printf '#include <string>\n#include "platform/time.hpp"\n#include "wire/json.hpp"\n' > "$tmp/tree/src/state/ok.cpp"
  printf '#include <QWidget>\n#include "detection/x.hpp"\n' > "$tmp/tree/src/main/ok.cpp"
  printf '#include <QProcess>\n' > "$tmp/tree/src/platform/linux/ok.cpp"
}

make_tree
bash "$check" "$tmp/tree" >/dev/null || fail "a clean tree was refused"

cases=(
  "src/detection/providers/steam.cpp|#include <QString>|QString"
  "src/mobile/host.cpp|#include <QtCore/QProcess>|QtCore/QProcess"
  "src/commands/replay.cpp|#include <X11/Xlib.h>|X11/Xlib.h"
  "src/state/app_state.hpp|#include \"framework/app.hpp\"|framework/app.hpp"
  "src/quorlane_core/status.cpp|#  include \"main/bridge.hpp\"|main/bridge.hpp"
  "src/platform/winside/registry.cpp|#include \"detection/providers/mod.hpp\"|detection/providers/mod.hpp"
  "src/wire/reader.cpp|#include \"state/app_state.hpp\"|state/app_state.hpp"
  "src/wire/writer.cpp|#include <QJsonDocument>|QJsonDocument"
  "context/app_context.cpp|#include \"main/dispatcher.hpp\"|main/dispatcher.hpp"
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line target <<<"$c"
  make_tree
  mkdir -p "$(dirname "$tmp/tree/$file")"
  printf '%s\n' "$line" >> "$tmp/tree/$file"
  if out=$(bash "$check" "$tmp/tree" 2>&1); then fail "not caught: $line in $file"; fi
  grep -qF "$file:" <<<"$out" || fail "report does not name $file: $out"
  grep -qF "$target" <<<"$out" || fail "report does not name $target: $out"
done
echo "check_layers_test: ok"
