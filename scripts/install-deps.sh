#!/usr/bin/env bash
# Installs every package Wandrel needs to build, test and run, from Debian's
# archive. Does nothing (and says nothing) when all of them are present.
# Works as root, or through sudo for a normal user.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config ccache clang-format dpkg-dev
  libboost1.81-dev nlohmann-json3-dev libcli11-dev libssl-dev
  # the package: CPack finds the programs' library needs through `file`
  file
  # the phone
  libimobiledevice-dev libplist-dev libusbmuxd-dev liblwip-dev usbmuxd
  # the desktop window
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev webkit2gtk-driver
  # test and benchmark
  libgtest-dev libgmock-dev libbenchmark-dev wrk xvfb xauth
  # the interface: node for the map library and the browser tests
  nodejs chromium
)
# `install-deps.sh windows`: what the Windows build adds (make windows).
if [[ ${1:-} == windows ]]; then
  packages=(
    # the compilers, and what the libraries built from source packages need
    g++-mingw-w64-x86-64-posix dpkg-dev autoconf automake libtool patch
    # the Windows programs and their tests run under wine
    wine64
    # the installer (CPack's NSIS generator)
    nsis
  )
fi

cd "$(dirname "$0")/.."

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done
as_root=()
if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
elif [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: need root (or sudo) to install: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: installing ${missing[*]}" >&2
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Debian's own nodejs comes without npm.
if ! command -v npm >/dev/null; then
  echo "install-deps: installing npm" >&2
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# The map library and the browser-test driver, as the lock file pins them.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "install-deps: installing the interface's npm packages" >&2
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
