#!/usr/bin/env bash
# Installs everything the builds, the tests, the demo and the benchmarks need,
# from Debian's packages. Safe to run again.
set -euo pipefail
packages=(
  cmake make ninja-build pkg-config g++ git
  libcurl4-openssl-dev libssl-dev openssl libgtk-3-dev nlohmann-json3-dev googletest
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64
  xvfb xauth xdotool x11-utils imagemagick fonts-noto-cjk python3
  curl aria2 nginx-light procps bc clang-14 libclang-rt-14-dev nsis clang-format locales
)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
# zh_CN.UTF-8: the test command's second release build runs in it; de_DE.UTF-8:
# the decimal-point test needs a locale that writes a comma.
generate=0
for locale in zh_CN de_DE; do
  locale -a 2>/dev/null | grep -qx "$locale.utf8" && continue
  $SUDO sed -i "s/^# *\($locale\.UTF-8 UTF-8\)/\1/" /etc/locale.gen
  generate=1
done
[ "$generate" = 0 ] || $SUDO locale-gen
