#!/usr/bin/env bash
# The library without libpulse on the machine: libsonavel.so and the tool must not need it to
# load, must run on the simulated engine, and must say why PulseAudio is not available.
#
# libpulse is hidden for real: in a private mount namespace every libpulse.so.0 the loader could
# find is covered by an empty file, so that dlopen fails as on a machine without it. (Pointing the
# loader elsewhere proves nothing: it still searches the system directories.) Exits 77 (skipped)
# when the machine allows no mount namespace.
#
# without_libpulse.sh READELF LIBSONAVEL MINIMAL_HOST TOOL
set -euo pipefail
readelf=$1 library=$2 host=$3 tool=$4

fail() { echo "FAILED: $*" >&2; exit 1; }

if [ "${SONAVEL_INSIDE_NAMESPACE:-}" != 1 ]; then
  # No link dependency, whatever the machine has installed.
  for binary in "$library" "$host" "$tool"; do
    needed=$("$readelf" -d "$binary" | grep NEEDED || true)
    if grep -q libpulse <<<"$needed"; then fail "$binary links libpulse:"$'\n'"$needed"; fi
  done
  echo "no libpulse among the needed libraries of $(basename "$library"), $(basename "$host"), $(basename "$tool")"

  unshare_args=()
  if unshare --user --map-root-user --mount true 2>/dev/null; then
    unshare_args=(--user --map-root-user --mount)
  elif unshare --mount true 2>/dev/null; then
    unshare_args=(--mount)
  else
    echo "SKIPPED: this machine allows no private mount namespace (unshare failed)"
    exit 77
  fi
  SONAVEL_INSIDE_NAMESPACE=1 exec unshare "${unshare_args[@]}" "$0" "$@"
fi

# Inside the namespace: hide every copy of libpulse.so.0 the loader knows of.
candidates=$(ldconfig -p 2>/dev/null | sed -n 's/^.*libpulse\.so\.0 .*=> //p' || true)
copies=$(for file in $candidates /usr/lib/*/libpulse.so.0 /lib/*/libpulse.so.0; do
           if [ -e "$file" ]; then readlink -f "$file"; fi
         done | sort -u)
for copy in $copies; do
  mount --bind /dev/null "$copy" || fail "cannot hide $copy"
  [ ! -s "$copy" ] || fail "$copy is still readable"
done
echo "hidden: ${copies:-no libpulse installed}"

# A host of libsonavel.so alone: captures on the simulated engine; on PulseAudio, chosen or
# automatic, it fails or falls back cleanly (a crash ends with a signal's exit code).
output=$(SONAVEL_AUDIO_BACKEND=sim "$host" 2>&1) || fail "minimal host on sim: $output"
grep -q "Sonavel Virtual Audio" <<<"$output" || fail "minimal host on sim saw: $output"
for backend in pulse auto; do
  code=0
  output=$(SONAVEL_AUDIO_BACKEND=$backend "$host" 2>&1) || code=$?
  [ "$code" -lt 128 ] || fail "minimal host ($backend) crashed ($code): $output"
done
echo "libsonavel.so loads and runs on the simulated engine"

out=$(mktemp --suffix=.wav)
trap 'rm -f "$out"' EXIT
# The tool captures on the simulated engine...
output=$("$tool" --backend sim --seconds 1 --out "$out" 2>&1) || fail "tool on sim: $output"
grep -Eq "in [1-9][0-9]* blocks" <<<"$output" || fail "tool on sim delivered nothing: $output"
# ...and says why PulseAudio cannot be used.
if output=$("$tool" --backend pulse --seconds 1 --out "$out" 2>&1); then
  fail "tool on pulse succeeded without libpulse: $output"
fi
grep -q "cannot load PulseAudio's client library libpulse.so.0" <<<"$output" ||
  fail "tool on pulse gave no reason naming libpulse: $output"
echo "the tool says: $output"
