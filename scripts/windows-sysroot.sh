#!/usr/bin/env bash
# Prepares the 32-bit Windows cross build: installs Debian's mingw-w64 compilers (the -posix
# variants) and wine, and builds the libraries the build links, from Debian's own sources only,
# with the cross compiler, into a sysroot:
#   libsamplerate and libsoxr  from their Debian source packages (apt-get source, which checks
#                              them against the signed archive index),
#   GoogleTest                 from Debian's googletest package (/usr/src/googletest).
# Usage: scripts/windows-sysroot.sh <sysroot-dir>
# A rerun with the same package versions and the same script finds the sysroot done and returns
# at once.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
sysroot=${1:?sysroot directory}
mkdir -p "$sysroot"
sysroot=$(cd "$sysroot" && pwd)
toolchain="$SONAVEL_ROOT/cmake/toolchain-i686-w64-mingw32.cmake"

# wine32 is an i386 package: the architecture must be known to dpkg before apt can see it.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "adding the i386 architecture (for wine32)"
  as_root dpkg --add-architecture i386
  as_root rm -f /var/lib/apt/lists/.sonavel-updated
fi
install_packages "${BUILD_PACKAGES[@]}" g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
  wine wine32:i386 dpkg-dev

# apt-get source needs the archive's source index (deb-src), which a default image lacks.
if ! apt-cache showsrc libsamplerate >/dev/null 2>&1 || [ -z "$(apt-cache showsrc libsamplerate 2>/dev/null)" ]; then
  log "adding Debian's source index (deb-src) for apt-get source"
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  as_root tee /etc/apt/sources.list.d/sonavel-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  as_root apt-get update -qq
fi

source_version() { apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1; }
samplerate_version=$(source_version libsamplerate)
soxr_version=$(source_version libsoxr)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
compiler_version=$(i686-w64-mingw32-g++-posix -dumpversion)
stamp_text="libsamplerate $samplerate_version; libsoxr $soxr_version; googletest $gtest_version;"
stamp_text+=" g++ $compiler_version; script $(cat "${BASH_SOURCE[0]}" "$toolchain" | sha256sum | cut -c1-16)"
if [ -f "$sysroot/.done" ] && [ "$(cat "$sysroot/.done")" = "$stamp_text" ]; then
  log "Windows sysroot up to date: $sysroot"
  exit 0
fi

log "building the Windows sysroot in $sysroot ($stamp_text)"
rm -rf "$sysroot"/{include,lib,share,bin,src,build}
mkdir -p "$sysroot/src" "$sysroot/build"
jobs=${SONAVEL_JOBS}

cross_cmake() {  # cross_cmake <name> <source-dir> [cmake args...]
  local name=$1 source=$2; shift 2
  cmake -S "$source" -B "$sysroot/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sysroot" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >/dev/null
  cmake --build "$sysroot/build/$name" -j "$jobs" >/dev/null
  cmake --install "$sysroot/build/$name" >/dev/null
}

# The Debian source packages, unpacked with Debian's patches applied.
(cd "$sysroot/src" && apt-get source -qq "libsamplerate=$samplerate_version" "libsoxr=$soxr_version" \
  >/dev/null 2>&1) || { log "apt-get source failed"; exit 1; }
samplerate_dir=$(find "$sysroot/src" -maxdepth 1 -type d -name 'libsamplerate-*' | head -1)
soxr_dir=$(find "$sysroot/src" -maxdepth 1 -type d -name 'libsoxr-*' | head -1)

# Only the library: its examples and tests want libsndfile and FFTW, which the build does not.
cross_cmake libsamplerate "$samplerate_dir" -DBUILD_TESTING=OFF -DLIBSAMPLERATE_EXAMPLES=OFF \
  -DLIBSAMPLERATE_INSTALL=ON
# No OpenMP (it would pull libgomp into every program) and no libsamplerate-like bindings.
cross_cmake libsoxr "$soxr_dir" -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF \
  -DWITH_LSR_BINDINGS=OFF -DWITH_DEV_TRACE=OFF
# GoogleTest and GoogleMock, as Debian ships their sources.
cross_cmake googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF

# libsoxr installs no pkg-config file on Windows; the build finds both libraries through one.
soxr_upstream=${soxr_version%%-*}
cat >"$sysroot/lib/pkgconfig/soxr.pc" <<PC
prefix=$sysroot
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: soxr
Description: High quality, one-dimensional sample-rate conversion library
Version: ${soxr_upstream#*:}
Libs: -L\${libdir} -lsoxr
Cflags: -I\${includedir}
PC
for pc in samplerate soxr; do
  [ -f "$sysroot/lib/pkgconfig/$pc.pc" ] || { log "missing $pc.pc in the sysroot"; exit 1; }
done
rm -rf "$sysroot/build" "$sysroot/src"
printf '%s' "$stamp_text" >"$sysroot/.done"
log "Windows sysroot ready: $sysroot"
