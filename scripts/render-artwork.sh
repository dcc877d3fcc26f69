#!/usr/bin/env bash
# Renders the bundle icons, the window/tray image, the favicon and the logo from the SVG
# sources in icons/. The rendered files are kept in the tree; run this after changing a source.
# Needs rsvg-convert (librsvg2-bin), icotool (icoutils) and png2icns (icnsutils).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
icons="$root/icons"
pages="$root/pages"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

render() { # source size output [height]
  rsvg-convert --width "$2" --height "${4:-$2}" --keep-aspect-ratio "$1" --output "$3"
}

for s in 16 24 32 48 64 128 256 512; do
  render "$icons/icon.svg" "$s" "$tmp/$s.png"
done

cp "$tmp/32.png" "$icons/32x32.png"
cp "$tmp/128.png" "$icons/128x128.png"
cp "$tmp/256.png" "$icons/256x256.png"
cp "$tmp/512.png" "$icons/icon-512.png"
cp "$tmp/512.png" "$pages/icon-512.png"

# --raw keeps every image as PNG inside the ICO.
ico_args=()
for s in 16 24 32 48 64 256; do ico_args+=(--raw="$tmp/$s.png"); done
icotool --create --output="$pages/favicon.ico" "${ico_args[@]}"
cp "$pages/favicon.ico" "$icons/icon.ico"

png2icns "$icons/icon.icns" "$tmp/16.png" "$tmp/32.png" "$tmp/128.png" "$tmp/256.png" "$tmp/512.png" >/dev/null

render "$icons/logo.svg" 1000 "$pages/logo.png" 200
