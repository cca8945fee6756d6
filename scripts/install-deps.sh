#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: quiet when everything is present; runs apt-get update only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # the linker: much faster than ld on the large executables
  mold
  # libraries
  nlohmann-json3-dev libfmt-dev libssl-dev libsodium-dev libcurl4-openssl-dev
  libsqlite3-dev libicu-dev libidn2-dev libre2-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbus-1-dev libx11-dev libxcb1-dev
  libayatana-appindicator3-1
  # tests and benchmarks (ripgrep: the baseline the scanner benchmark runs beside)
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools xdotool ripgrep
  # the window captures of scripts/screenshots.sh
  imagemagick
  # office software the document tests open written packages with, and pandoc as the baseline
  # of the document reading benchmark
  pandoc python3 libreoffice-writer-nogui
  # outside programs the application runs
  curl libsecret-tools poppler-utils xdg-utils lsof x11-utils x11-xserver-utils xdotool
  # the browser the agent's browser tools drive
  chromium
  # the time zones that schedules are computed in (the tests read named zones)
  tzdata
  # only recommended by the packages above, so left out by --no-install-recommends: the system
  # trust store every HTTPS request needs (libcurl), and GTK's loader for its SVG theme icons
  ca-certificates librsvg2-common
)

# Node.js and npm run the reference MCP server of the tests (tests/mcp/reference). Debian's
# packages come in only where the command is missing: an image's own Node.js package (which
# brings npm along) conflicts with Debian's npm. Debian 12's Node 18 is recent enough: the package's
# overrides keep @hono/node-server, which the SDK takes in either major version, at 1.x (2.x wants
# Node 20).
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "[install] missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi
echo "[install] installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
