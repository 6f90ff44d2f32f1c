# Shared helpers of the README commands. Source it; it expects `set -euo pipefail`.

SONAVEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SONAVEL_JOBS=${SONAVEL_JOBS:-$(nproc 2>/dev/null || echo 2)}

log() { printf '==> %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null 2>&1; then sudo "$@"; else
    log "need root to run: $*"; return 1; fi
}

# install_packages pkg...: apt-get install of the packages that are not installed yet.
install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  if [ ! -f /var/lib/apt/lists/.sonavel-updated ] || [ -z "$(ls /var/lib/apt/lists 2>/dev/null | grep -v lock)" ]; then
    as_root apt-get update -qq || true
    as_root touch /var/lib/apt/lists/.sonavel-updated 2>/dev/null || true
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

BUILD_PACKAGES=(cmake g++ make ninja-build pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsamplerate0-dev libsoxr-dev libspeexdsp-dev libfftw3-dev libpulse-dev)

# configure_and_build <build-dir> [cmake args...] -- [targets...]
configure_and_build() {
  local dir=$1; shift
  local cmake_args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  targets=("$@")
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  # Line tables only (-g1): enough for sanitizer reports and debuggers' backtraces, and much
  # cheaper to build than full debug information.
  cmake -S "$SONAVEL_ROOT" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "${cmake_args[@]}" >/dev/null
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$SONAVEL_JOBS" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$SONAVEL_JOBS"
  fi
}
