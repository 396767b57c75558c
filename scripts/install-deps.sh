#!/usr/bin/env bash
# Installs every system and npm package the build, the program and the tests need.
# Idempotent: packages already present are skipped; apt lists are refreshed only when stale.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

APT_PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git curl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # code checks (make lint)
  clang-format clang-tidy
  # core
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  # WHIP client and updater
  libcurl4-openssl-dev libsodium-dev libarchive-dev
  # encoders and conversion
  libopus-dev libavcodec-dev libavutil-dev libswscale-dev libyuv-dev
  # screen and sound capture
  libx11-dev libxext-dev libxrandr-dev libxfixes-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-damage0-dev
  libpulse-dev
  # screen capture on Wayland: the desktop portal over D-Bus (GIO) and PipeWire
  libglib2.0-dev libpipewire-0.3-dev
  # WebRTC on GStreamer
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev webkit2gtk-driver
  # the desktop's keyring (Secret Service) for the WHIP server of the user's own; GNOME Keyring
  # serves it in the tests
  libsecret-1-dev gnome-keyring
  # the page's typeface (the system UI fonts stand in when it is missing)
  fonts-inter
  # test-time servers and tools: virtual display, sound server, decoders, browser
  xvfb x11-utils x11-xserver-utils xdotool pulseaudio pulseaudio-utils ffmpeg sox
  # the start-up timeline benchmark's tracer
  strace
  # the PNG writer for the page tests' screen shots
  libgdk-pixbuf-2.0-dev
  # a receiver of a third WebRTC stack (Python's aiortc) and a TURN server for the relay-only path
  python3-aiortc coturn
  # a private Wayland-like desktop for the screen-cast tests: session bus, portal, PipeWire, its
  # session manager and its PulseAudio server
  dbus-daemon xdg-desktop-portal pipewire pipewire-bin wireplumber pipewire-pulse
  # GNOME's compositor and portal backend for the same tests, and a test picture in a Wayland window
  mutter xdg-desktop-portal-gnome gstreamer1.0-tools
  chromium chromium-driver
  # packages: signing, building, icon rendering and the validators
  minisign dpkg-dev fakeroot lintian appstream desktop-file-utils librsvg2-bin
)

# Node.js may come from elsewhere than Debian (its npm then conflicts with Debian's npm package):
# only ask Debian for it when there is none.
command -v node >/dev/null 2>&1 || APT_PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  stamp=/var/lib/apt/periodic/update-success-stamp
  lists_age=999999
  newest=$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -printf '%T@\n' 2>/dev/null | sort -n | tail -1)
  if [ -n "$newest" ]; then lists_age=$(( $(date +%s) - ${newest%.*} )); fi
  if [ "$lists_age" -gt 21600 ] || [ -z "$newest" ]; then
    $SUDO apt-get update -q
  fi
  if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# npm packages of the test fixtures, the local service stand-in, the page, the walk-through, and
# the code checks (ESLint and TypeScript, in the top folder)
for dir in "$top" "$top/tests/fixtures/whip-receiver" "$top/tests/fixtures/browser-receiver" "$top/devservice" "$top/ui" "$top/scripts/walkthrough"; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package.json" -nt "$dir/node_modules" ] || \
       { [ -f "$dir/package-lock.json" ] && [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; }; then
      echo "install-deps: npm install in ${dir#$top/}"
      (cd "$dir" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
      touch "$dir/node_modules"
    fi
  fi
done
