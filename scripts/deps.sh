#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need, when any is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  lld  # the program's link lays out the code a start runs together
  nlohmann-json3-dev libsqlite3-dev libxxhash-dev libsystemd-dev libboost-dev libsecret-1-dev libglib2.0-dev
  libcurl4-openssl-dev libssl-dev curl libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-bin gnome-keyring libsecret-tools playerctl
  libpulse-dev pulseaudio pulseaudio-utils pipewire wireplumber pipewire-pulse
  clang libclang-rt-14-dev
  libstb-dev
  libgstreamer1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  gstreamer1.0-alsa gstreamer1.0-tools sox libsox-fmt-mp3
  libsoup-3.0-0 libsoup2.4-1
  chromium
  dpkg-dev file  # the Debian package: CPack and dpkg-shlibdeps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
