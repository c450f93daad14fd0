#!/usr/bin/env bash
# Builds the libraries Debian has no Windows build of (OpenSSL, libplist,
# libusbmuxd, libimobiledevice, lwIP, GoogleTest) from Debian's own source
# packages, and installs them into $1/deps. Each library is built once: a
# later run finds its mark in $1/deps/.built and skips it. Boost, nlohmann/json
# and CLI11 are headers only: the host's copies are made visible there too.
# JOBS sets how many compilers run at once.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
prefix=$out/deps
work=$out/deps-build
host=x86_64-w64-mingw32
toolchain=$root/cmake/windows-toolchain.cmake
jobs=${JOBS:-$(nproc)}
marks=$prefix/.built

libraries=(openssl libplist libusbmuxd libimobiledevice lwip googletest)

built() { [[ -f "$marks/$1" ]]; }
mark() { mkdir -p "$marks" && date -u +%FT%TZ >"$marks/$1"; }
say() { echo "windows-deps: $*" >&2; }

# The source packages, fetched with a private apt state (lists and cache in
# $work) from deb-src entries made from this machine's own sources, so the
# system's apt configuration is left as it is.
fetch_sources() {
  local apt=$work/apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$work/src" "$work/logs"
  : >"$apt/sources.list"
  "$here/deb-src-entries.sh" "$apt/sources.list.d"
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list"
    -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
    -o "APT::Sandbox::User=$(id -un)")
  say "fetching the source packages: $*"
  apt-get "${opts[@]}" update -qq
  if ! (cd "$work/src" && apt-get "${opts[@]}" source -qq "$@") >"$work/logs/sources.log" 2>&1; then
    tail -n 20 "$work/logs/sources.log" >&2
    return 1
  fi
}

# The unpacked source folder of a package, e.g. lwip-2.1.3+dfsg1.
source_dir() {
  local dirs=("$work"/src/"$1"-[0-9]*/)
  [[ -d "${dirs[0]}" ]] || { say "no source of $1 in $work/src"; exit 1; }
  echo "${dirs[-1]%/}"
}

autotools_env=(CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
  PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=)

build_openssl() {
  local src
  src=$(source_dir openssl)
  (cd "$src" && ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" \
    --libdir=lib no-tests shared &&
    make -s -j "$jobs" build_sw && make -s install_sw)
}

# libplist, libusbmuxd and libimobiledevice: autotools, only the libraries
# as DLLs, with their headers and pkg-config files. The folders of their
# command-line tools, documents and tests are left out of the build.
build_autotools() {
  local src
  src=$(source_dir "$1")
  shift
  (cd "$src" && NOCONFIGURE=1 ./autogen.sh &&
    ./configure -q --host=$host --prefix="$prefix" --disable-static --without-cython \
      "${autotools_env[@]}" "$@" &&
    local kept &&
    kept=$(library_subdirs) &&
    make -s -j "$jobs" SUBDIRS="$kept" && make -s install SUBDIRS="$kept")
}

# The top Makefile's SUBDIRS without the tools, documents and tests.
library_subdirs() {
  local all dir kept=()
  all=$(printf 'print-subdirs:\n\t@echo $(SUBDIRS)\n' | make -s -f Makefile -f - print-subdirs)
  for dir in $all; do
    case $dir in
    tools | docs | doc | test | tests | cython) ;;
    *) kept+=("$dir") ;;
    esac
  done
  echo "${kept[*]}"
}

# Windows has no getifaddrs, which the IPv6 scope lookup of both libraries'
# socket code calls.
patch_socket() {
  local src
  src=$(source_dir "$1")
  if ! grep -q 'defined(AF_INET6) && !defined(WIN32)' "$src/common/socket.c"; then
    patch -s -p1 -d "$src" <"$here/socket-without-ifaddrs.patch"
  fi
}

build_cmake() {
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DWANDREL_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" &&
    cmake --build "$work/build-$name" -j "$jobs" &&
    cmake --install "$work/build-$name"
}

# CMake packages for the host's header-only libraries, pointing at headers
# linked into the prefix: the host's own package files would bring all of
# /usr/include, whose C library headers are not Windows'.
header_packages() {
  local inc=$prefix/include cm=$prefix/lib/cmake
  mkdir -p "$inc" "$cm"
  ln -sfn /usr/include/boost "$inc/boost"
  ln -sfn /usr/include/nlohmann "$inc/nlohmann"
  ln -sfn /usr/include/CLI "$inc/CLI"
  header_package Boost libboost1.81-dev Boost::headers
  header_package nlohmann_json nlohmann-json3-dev nlohmann_json::nlohmann_json
  header_package CLI11 libcli11-dev CLI11::CLI11
}

# The version is the Debian package's, without epoch and revision.
header_package() {
  local name=$1 version target=$3 dir=$prefix/lib/cmake/$1
  version=$(dpkg-query -W -f='${Version}' "$2")
  version=${version#*:}
  version=${version%%[+~-]*}
  mkdir -p "$dir"
  cat >"$dir/${name}Config.cmake" <<EOF
if(NOT TARGET $target)
  add_library($target INTERFACE IMPORTED)
  set_target_properties($target PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$prefix/include")
endif()
set(${name}_FOUND TRUE)
EOF
  cat >"$dir/${name}ConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION $version)
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}

# Each step runs with errexit off (it is a condition): its commands are chained.
build_one() {
  case $1 in
  openssl) build_openssl ;;
  libplist) build_autotools libplist ;;
  libusbmuxd) patch_socket libusbmuxd && build_autotools libusbmuxd ;;
  libimobiledevice) patch_socket libimobiledevice && build_autotools libimobiledevice ;;
  lwip) build_cmake lwip "$here/lwip" -DLWIP_DIR="$(source_dir lwip)" ;;
  googletest) build_cmake googletest "$(source_dir googletest)" -Dgtest_disable_pthreads=OFF ;;
  esac
}

missing=()
for lib in "${libraries[@]}"; do
  built "$lib" || missing+=("$lib")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  header_packages
  exit 0
fi

start=$SECONDS
rm -rf "$work"
fetch_sources "${missing[@]}"
header_packages
for lib in "${missing[@]}"; do
  say "building $lib"
  log=$work/logs/$lib.log
  if ! build_one "$lib" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    say "building $lib failed; all of its output is in $log"
    exit 1
  fi
  mark "$lib"
done
# The sources and objects are of no more use: the prefix is what is kept.
rm -rf "$work"
say "built ${missing[*]} in $((SECONDS - start)) s with $jobs jobs"
