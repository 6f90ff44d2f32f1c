#!/usr/bin/env bash
# Installs a build into a temporary prefix, builds two hosts out of tree against it (one with
# find_package(Sonavel), one with pkg-config) and imports the installed Python package, then runs
# them on the simulated engine with its speakers playing.
# Usage: install_consumers.sh <build-dir> <source-dir> <libdir> <pythondir> <python> <cc> <cxx>
set -euo pipefail
build=$1 source=$2 libdir=$3 pythondir=$4 python=$5 cc=$6 cxx=$7
work=$(mktemp -d "${TMPDIR:-/tmp}/sonavel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
export SONAVEL_AUDIO_BACKEND=sim SONAVEL_SIM_PLAY=programme
unset SONAVEL_LIBRARY

cmake --install "$build" --prefix "$prefix" >/dev/null
for installed in include/sonavel/sonavel.h include/sonavel/sonavel_c.h "$libdir/libsonavel.so" \
    "$libdir/cmake/Sonavel/SonavelConfig.cmake" "$libdir/cmake/Sonavel/SonavelConfigVersion.cmake" \
    "$libdir/pkgconfig/sonavel.pc"; do
  [ -e "$prefix/$installed" ] || { echo "not installed: $installed" >&2; exit 1; }
done
soname=$(objdump -p "$prefix/$libdir/libsonavel.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libsonavel.so.0 ] || { echo "soname is '$soname'" >&2; exit 1; }

# 1. CMake package.
cmake -S "$source/tests/install/find_package_consumer" -B "$work/cmake-consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
"$work/cmake-consumer/consumer"

# 2. pkg-config, a C program; the loader finds the library through LD_LIBRARY_PATH.
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs sonavel)
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c99 -pedantic-errors -Wall -Werror \
  "$source/tests/install/pkg_config_consumer/consumer.c" $flags -o "$work/pkg-config-consumer"
LD_LIBRARY_PATH="$prefix/$libdir" "$work/pkg-config-consumer"

# 3. The Python package, found from the prefix alone (no SONAVEL_LIBRARY, no LD_LIBRARY_PATH).
cd "$work"
PYTHONPATH="$prefix/$pythondir" "$python" -c '
import sonavel, sys
audio = sonavel.record(0.2, rate=8000, channels=1)
assert sonavel.__file__.startswith(sys.argv[1]), sonavel.__file__
assert audio.shape == (1600, 1), audio.shape
print("python package from the prefix: %d frames" % len(audio))
' "$prefix"
