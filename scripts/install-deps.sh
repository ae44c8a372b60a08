#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, quietly; does
# nothing when everything is there already.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev libexpected-dev
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libsqlite3-dev libsodium-dev minisign
  zlib1g-dev libbrotli-dev brotli libturbojpeg0-dev libpng-dev libtesseract-dev tesseract-ocr-eng libx11-dev libxss-dev libxres-dev
  clang libclang-rt-14-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth x11-utils x11-xserver-utils xdotool openbox
  dbus-daemon fonts-dejavu-core libgl1-mesa-dri chromium locales
  gnome-shell mutter xwayland gnome-shell-extension-appindicator pipewire wireplumber gtk-3-examples foot
  libglib2.0-bin python3-gi gjs libglib2.0-dev-bin libgtk-layer-shell-dev
  libwayland-dev wayland-protocols plasma-wayland-protocols kwin-wayland libkf5service-bin sway wtype grim
  i3-wm btrfs-progs bindfs fuse3 cage weston
  libgdk-pixbuf-2.0-dev librsvg2-common
)
# The web build needs node and npm; a node that is already on the PATH (from
# anywhere) is kept.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The listener's tests read protocol text under a Turkish locale (where "I"
# does not fold to "i"); they make it themselves when it is missing, this
# only saves them the time.
if ! locale -a 2>/dev/null | grep -qx 'tr_TR.utf8'; then
  "${sudo_cmd[@]}" localedef -i tr_TR -f UTF-8 tr_TR.UTF-8 || true
fi
