#!/usr/bin/env bash
# Installs every package Wandrel needs to build, test and run, from Debian's
# archive. Does nothing (and says nothing) when all of them are present.
# Works as root, or through sudo for a normal user.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config ccache clang-format dpkg-dev
  libboost1.81-dev nlohmann-json3-dev libcli11-dev libssl-dev
  # the phone
  libimobiledevice-dev libplist-dev libusbmuxd-dev
  # the desktop window
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev
  # test and benchmark
  libgtest-dev libgmock-dev libbenchmark-dev wrk xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "install-deps: need root (or sudo) to install: ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
