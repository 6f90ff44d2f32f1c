#!/usr/bin/env bash
# README command 1: installs what is missing, builds the capture tool and captures the default
# loopback device into a WAV file (on the simulated engine when no sound server answers).
# Arguments are passed to sonavel-capture, e.g. --seconds 10 --out desk.wav. Standard output
# carries nothing but the tool's own (the recording itself with --out -): the set-up talks on
# stderr.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
install_packages "${BUILD_PACKAGES[@]}" >&2
configure_and_build "$SONAVEL_ROOT/build" -DSONAVEL_BUILD_TOOLS=ON -- sonavel-capture >/dev/null ||
  { echo "sonavel-capture: the build failed; run cmake --build build --target sonavel-capture" >&2; exit 1; }
tool="$SONAVEL_ROOT/build/tools/sonavel-capture/sonavel-capture"
if [ ! -x "$tool" ]; then
  echo "sonavel-capture was not built (see the build output above)" >&2
  exit 1
fi
exec "$tool" "$@"
