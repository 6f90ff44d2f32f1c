#!/usr/bin/env bash
# Sonavel's capture side by side with parec (and pw-record) on private sound servers.
#
#   bench/side_by_side.sh [pulseaudio|pipewire|both] [options of bench/side_by_side.py]
#
# e.g. bench/side_by_side.sh both --rate 16000 --channels 1 --seconds 20
# Needs a build with the tool (build/tools/sonavel-capture/sonavel-capture, or --tool PATH).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
servers=${1:-both}
[ $# -gt 0 ] && shift
[ "$servers" = both ] && servers="pulseaudio pipewire"
for server in $servers; do
  scripts/private-sound-server.sh "$server" -- python3 bench/side_by_side.py "$@"
done
