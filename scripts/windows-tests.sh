#!/usr/bin/env bash
# The 32-bit Windows target: prepares the cross sysroot (scripts/windows-sysroot.sh), builds
# sonavel.dll, the tool and the tests with the mingw-w64 cross compiler, and runs the tests under
# wine inside a private PulseAudio server (wine's audio driver talks to it).
# Usage: scripts/windows-tests.sh [build-root]   (default build-windows; the sysroot, the build
# and the wine prefix all live under it, so a rerun is fast)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# On Windows the audio system is the platform's own: the Linux suites' backend choice does not
# apply (the tool refuses SONAVEL_AUDIO_BACKEND=sim there).
unset SONAVEL_AUDIO_BACKEND
root=${1:-$SONAVEL_ROOT/build-windows}
mkdir -p "$root"
root=$(cd "$root" && pwd)

start=$SECONDS
"$SONAVEL_ROOT/scripts/windows-sysroot.sh" "$root/sysroot"
install_packages pulseaudio pulseaudio-utils
log "sysroot ready after $((SECONDS - start)) s"

# SONAVEL_WINDOWS_TARGETS="a b": build only these targets and run only the tests they make
# (for working on one area); by default everything is built and every test runs.
read -r -a targets <<<"${SONAVEL_WINDOWS_TARGETS:-}"
configure_and_build "$root/build" \
  -DCMAKE_TOOLCHAIN_FILE="$SONAVEL_ROOT/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DSONAVEL_WINDOWS_SYSROOT="$root/sysroot" -DSONAVEL_BUILD_BENCH=OFF -- "${targets[@]}"
only_built=()
[ ${#targets[@]} -gt 0 ] && only_built=(-L "unit|e2e" -E _NOT_BUILT)  # the GoogleTest suites built
log "Windows build done after $((SECONDS - start)) s"

# A wine prefix of our own (never the user's ~/.wine); no Mono or Gecko set-up dialogs.
export WINEPREFIX="$root/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
test_jobs=$(( SONAVEL_JOBS < 4 ? SONAVEL_JOBS : 4 ))
# wineserver -p keeps the server up between the tests, and "wine cmd /c exit" starts wine's
# background services before ctest does: otherwise each test starts them afresh and they keep
# ctest's output pipe open (seconds per test, and a run can hang).
status=0
# shellcheck disable=SC2016
"$SONAVEL_ROOT/scripts/private-sound-server.sh" pulseaudio -- bash -c '
  set -u
  wineserver -p
  wine cmd /c exit
  status=0
  dir=$1 jobs=$2; shift 2
  # A program waiting for a key keeps the wine desktop in use. Unused for a second, it closes, and
  # the next test that needs it (COM does) starts it again, holding the output pipe of that test,
  # on which ctest then waits until the desktop is unused again (seconds, or the rest of the run).
  keeper=$dir/wine-desktop-keeper.fifo
  rm -f "$keeper" && mkfifo "$keeper" && exec 3<>"$keeper"
  wine cmd /c pause <&3 >/dev/null 2>&1 &
  # One rerun of a failed test: wine now and then crashes or hangs while a test process exits
  # (after the test passed; in its own thread teardown). A test that fails twice fails.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 300 \
    --repeat until-pass:2 "$@" 3>&- || status=$?
  wineserver -k || true
  exec 3>&-
  rm -f "$keeper"
  exit $status' windows-tests "$root/build" "$test_jobs" "${only_built[@]}" || status=$?
log "Windows tests done after $((SECONDS - start)) s"
exit $status
