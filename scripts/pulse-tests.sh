#!/usr/bin/env bash
# Runs the tests labelled "pulse" of a build directory against private sound servers:
# first PulseAudio, then PipeWire's PulseAudio server. Each server gets its own runtime
# directory and is stopped afterwards, also when tests fail.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build=${1:?build directory}
if ! ctest --test-dir "$build" -N -L pulse 2>/dev/null | grep -q 'Total Tests: [1-9]'; then
  log "no PulseAudio tests in $build (was libpulse-dev found when it was configured?)"; exit 1
fi
status=0
# A live server on a loaded machine can miss a deadline now and then: a test gets one retry.
for server in pulseaudio pipewire; do
  log "tests against a private $server server"
  if ! "$SONAVEL_ROOT/scripts/private-sound-server.sh" "$server" -- \
      ctest --test-dir "$build" -L pulse --output-on-failure --no-tests=error --timeout 300 \
        --repeat until-pass:2; then
    status=1
  fi
done
exit $status
