#!/usr/bin/env bash
# Installs the Debian packages the project needs, idempotently: nothing is
# touched when everything is present; otherwise the package lists are
# refreshed once and only the missing packages are installed.
# Usage: setup.sh [--test]   (--test adds the packages of the test command)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here/packages-build.txt")
[ "${1:-}" = "--test" ] && lists+=("$here/packages-test.txt")

wanted=$(grep -hvE '^[[:space:]]*(#|$)' "${lists[@]}" | awk '{print $1}' | sort -u)
missing=()
for pkg in $wanted; do
  if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: run as root or install sudo" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
