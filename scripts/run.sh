#!/usr/bin/env bash
# Starts the program. The web engine refuses its sandbox when run as root (containers, CI
# machines); only then is it switched off. Without a display, a virtual one is used.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a "$@"
fi
exec "$@"
