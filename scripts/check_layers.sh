#!/usr/bin/env bash
# Fails when a source file includes across the layers the wrong way.
#   Domain code (state, quorlane_core, commands, detection, mobile) is plain
#   C++: no Qt, no X11/XCB, nothing of framework/ or main/.
#   platform/ and wire/ sit below the domain and include none of it, nor
#   framework/ or main/; wire/ includes no Qt or X11 either.
#   context/ holds data and includes nothing of main/.
# Usage: check_layers.sh [project-root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

status=0
report() {  # file line rule
  echo "layer violation: $1: $2  ($3)"
  status=1
}

# Prints "file:line:include-target" for every #include in the given folders.
includes() {
  local dirs=()
  for d in "$@"; do [ -d "$d" ] && dirs+=("$d"); done
  [ ${#dirs[@]} -gt 0 ] || return 0
  grep -rnE --include='*.hpp' --include='*.h' --include='*.cpp' --include='*.cc' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' "${dirs[@]}" 2>/dev/null |
    sed -E 's/^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1:\2:\3/' || true
}

gui_header='^(Q[A-Za-z0-9_]*|Qt[A-Za-z0-9_]*/.*|X11/.*|xcb/.*|GL/.*|gtk/.*)$'
upper_layers='^(framework|main)/'
domain_layers='^(state|quorlane_core|commands|detection|mobile)/'

while IFS=: read -r file line target; do
  [ -n "$file" ] || continue
  if [[ $target =~ $gui_header ]]; then report "$file:$line" "$target" "domain code includes no GUI or X11 header"; fi
  if [[ $target =~ $upper_layers ]]; then report "$file:$line" "$target" "domain code includes nothing of framework/ or main/"; fi
done < <(includes src/state src/quorlane_core src/commands src/detection src/mobile)

while IFS=: read -r file line target; do
  [ -n "$file" ] || continue
  if [[ $target =~ $domain_layers ]]; then report "$file:$line" "$target" "platform/ and wire/ include no domain code"; fi
  if [[ $target =~ $upper_layers ]]; then report "$file:$line" "$target" "platform/ and wire/ include nothing of framework/ or main/"; fi
done < <(includes src/platform src/wire)

while IFS=: read -r file line target; do
  [ -n "$file" ] || continue
  if [[ $target =~ $gui_header ]]; then report "$file:$line" "$target" "wire/ includes no GUI or X11 header"; fi
done < <(includes src/wire)

while IFS=: read -r file line target; do
  [ -n "$file" ] || continue
  if [[ $target =~ ^main/ ]]; then report "$file:$line" "$target" "context/ includes nothing of main/"; fi
done < <(includes context)

if [ $status -eq 0 ]; then echo "layer check: ok"; fi
exit $status
