#!/usr/bin/env bash
# README command 2: installs what is missing, builds everything and runs every test:
# unit and end-to-end tests on the simulated engine, end-to-end tests on private PulseAudio
# and PipeWire servers, and the suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# (and the end-to-end tests under ThreadSanitizer), then the 32-bit Windows build (sonavel.dll,
# the tool, the tests that need no simulated engine) under wine. Exits non-zero on any failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# python3-*: the Python package's tests (numpy arrays, pytest, the plot's matplotlib).
install_packages "${BUILD_PACKAGES[@]}" clang-format pulseaudio pulseaudio-utils \
  pipewire pipewire-pulse wireplumber dbus-x11 python3 python3-numpy python3-matplotlib python3-pytest

status=0
run() {  # run <description> <command...>: records a failure and goes on
  log "$1"; shift
  if ! "$@"; then log "FAILED: $*"; status=1; fi
}

export SONAVEL_AUDIO_BACKEND=sim   # tests choose their backend explicitly
# Many tests run in real time: a few at once, so that their audio threads keep their deadlines.
test_jobs=$(( SONAVEL_JOBS < 4 ? SONAVEL_JOBS : 4 ))
ctest_opts=(--output-on-failure --no-tests=error -j "$test_jobs" --timeout 300)

# 1. Main build: unit and simulated end-to-end tests, the C interface, the install with its two
#    out-of-tree consumers, and the Python package (pytest), which only this build registers:
#    an interpreter cannot load a sanitized library without preloading the sanitizer runtime.
configure_and_build "$SONAVEL_ROOT/build" -DSONAVEL_BUILD_TESTS=ON -DSONAVEL_BUILD_BENCH=ON \
  -DSONAVEL_BUILD_TOOLS=ON
run "unit and end-to-end tests (simulated engine)" \
  ctest --test-dir "$SONAVEL_ROOT/build" -LE pulse "${ctest_opts[@]}"
run "real audio servers" "$SONAVEL_ROOT/scripts/pulse-tests.sh" "$SONAVEL_ROOT/build"

# 2. AddressSanitizer + UndefinedBehaviorSanitizer build of the whole suite.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
configure_and_build "$SONAVEL_ROOT/build-asan" -DSONAVEL_SANITIZE=address,undefined \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DSONAVEL_BUILD_TESTS=ON -DSONAVEL_BUILD_TOOLS=ON \
  -DSONAVEL_BUILD_BENCH=OFF
run "sanitizer build: all tests (simulated engine)" \
  ctest --test-dir "$SONAVEL_ROOT/build-asan" -LE pulse "${ctest_opts[@]}"
run "sanitizer build: real audio servers" "$SONAVEL_ROOT/scripts/pulse-tests.sh" \
  "$SONAVEL_ROOT/build-asan"

# 3. ThreadSanitizer build of the end-to-end tests.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
configure_and_build "$SONAVEL_ROOT/build-tsan" -DSONAVEL_SANITIZE=thread \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DSONAVEL_BUILD_BENCH=OFF -DSONAVEL_BUILD_TOOLS=OFF -- e2e_sim_tests
run "thread sanitizer: end-to-end tests (simulated engine)" \
  ctest --test-dir "$SONAVEL_ROOT/build-tsan" -L e2e "${ctest_opts[@]}"

# 4. The 32-bit Windows build with the mingw-w64 cross compiler, its tests under wine inside a
#    private PulseAudio server (scripts/windows-tests.sh installs what it needs).
run "Windows build: tests under wine" "$SONAVEL_ROOT/scripts/windows-tests.sh" \
  "$SONAVEL_ROOT/build-windows"

if [ $status -ne 0 ]; then log "some tests FAILED"; else log "all tests passed"; fi
exit $status
