#!/bin/sh
# Runs a command against a real keyring: a private session bus and a fresh gnome-keyring-daemon,
# unlocked with a throw-away password, in a temporary HOME that is removed afterwards.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/.local/share" XDG_CONFIG_HOME="$tmp/.config"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c '
  eval "$(printf "%s" throwaway-password | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@"
' with_keyring "$@"
