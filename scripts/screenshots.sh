#!/usr/bin/env bash
# Screenshots of the real program under a virtual display and a private session bus: the splash
# card, the main window on a fake CRM page, the bridge window with its tabs, the update window,
# the diagnostics code window and the diagnostics window. Writes splash.png, main.png, bridge.png,
# bridge-micro.png (the Microscope tab idle), bridge-micro-live.png (recording), bridge-xray.png,
# bridge-terminal.png, update.png, password.png, diagnostics.png and diagnostics-support.png into
# the folder given (default: build/screenshots); as root it runs in a network namespace of its
# own and adds bridge-terminal-paired.png, with a fake terminal paired.
# Usage: scripts/screenshots.sh [out-folder]   (after `make build`; BUILD_DIR as in the Makefile)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
out="$(realpath -m "${1:-$build/screenshots}")"
binary="$build/src/molarix"

if [ ! -x "$binary" ]; then
  echo "screenshots: $binary is missing; run make build first" >&2
  exit 1
fi

export PYTHONDONTWRITEBYTECODE=1
netns=()
if [ "$(id -u)" = 0 ]; then
  netns=("$root/tests/support/netns_run.sh")
fi
exec timeout 180 "${netns[@]}" xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- /usr/bin/python3 "$root/scripts/screenshots.py" "$binary" "$out"
