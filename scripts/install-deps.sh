#!/usr/bin/env bash
# Installs what the build, the demo and the tests need on a Debian machine, when it is missing.
set -euo pipefail
packages=(build-essential cmake ninja-build clang libclang-rt-14-dev libgtest-dev libgmock-dev
  libbenchmark-dev libcjson-dev zlib1g-dev libstb-dev libpng-dev libqrencode-dev libfreetype-dev
  libarchive-dev libmd-dev pkgconf
  exfatprogs dosfstools mtools ckermit dfu-util libarchive-tools tar gzip python3 valgrind tmux
  xfonts-base fonts-dejavu-core git binutils gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm
  zbar-tools libgif-dev libsdl2-dev libx11-dev xvfb)
# Node.js and npm only where no npm is on the PATH (a machine may have its own Node.js).
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "install-deps: installing ${#missing[@]} Debian packages: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: the Debian packages are installed"
fi
# The font converter that makes the binary font test files comes from npm.
tools_dir="$(cd "$(dirname "$0")/.." && pwd)/build/node"
if [ ! -x "$tools_dir/node_modules/.bin/lv_font_conv" ]; then
  echo "install-deps: installing lv_font_conv 1.5.3 from npm into build/node"
  mkdir -p "$tools_dir"
  (cd "$tools_dir" && npm install --no-audit --no-fund lv_font_conv@1.5.3) ||
    echo "install-deps: lv_font_conv could not be installed; the font comparison tests will be skipped" >&2
fi
# The device tree builds zlib, cJSON and libqrencode for the Cortex-M33 from Debian's sources.
bash "$(dirname "$0")/fetch-third-party.sh" ||
  echo "install-deps: the zlib, cJSON and libqrencode sources could not be fetched; the device tree (build-m33) cannot be configured" >&2
