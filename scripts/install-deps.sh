#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: packages already present are skipped, and apt-get update runs at most once.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # shell and web engine
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev qt6-webengine-dev-tools
  libqt6webenginecore6-bin qt6-qpa-plugins libqt6svg6
  # the toolkit's own texts in Russian (qtbase_ru.qm)
  qt6-translations-l10n
  # libraries
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libsqlite3-dev libzstd-dev
  libjpeg62-turbo-dev libfmt-dev libbrotli-dev brotli libsecret-1-dev libglib2.0-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  curl python3-websocket python3-gi python3-pil xvfb xauth xdotool dbus gnome-keyring python3 openssl
  fonts-dejavu-core
  # terminal bridge tests: network namespaces, a real digest server, XML checks
  iproute2 lighttpd libpugixml-dev
  # microscope station, and its tests' local ingest
  ffmpeg nginx libnginx-mod-rtmp stunnel4
  # updater tests; the global shortcut's X11 grab; reading the clipboard in the diagnostics test
  minisign libxcb1-dev libxcb-keysyms1-dev xclip
  # faults injected into the program's writes (a cut write, a full disk)
  strace
  # the public-suffix list for the permission sets; the emoji in the program's own texts
  libpsl-dev fonts-noto-color-emoji
  # artwork rendering and screenshots
  librsvg2-bin icoutils icnsutils imagemagick
  # the fuzz targets: clang with libFuzzer and its sanitizer runtimes
  clang-19 libfuzzer-19-dev libclang-rt-19-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq

# nginx and lighttpd are here for the tests, which start their own servers: keep the packages from
# starting system services at installation (two of them would fight over port 80 and fail the
# install). A policy already in place is left as it is.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 0755 "$policy"
  own_policy=1
fi
status=0
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
if [ -n "$own_policy" ]; then $SUDO rm -f "$policy"; fi
exit $status
