#!/usr/bin/env bash
# Runs a command against a private sound server that speaks the PulseAudio protocol:
#
#   scripts/private-sound-server.sh pulseaudio -- <command...>
#   scripts/private-sound-server.sh pipewire -- <command...>
#
# The server gets its own runtime directory under a temporary directory, never exits on idle,
# and offers two null sinks and a null source:
#   sonavel_sink_a "Sonavel Speakers A" (the default sink), sonavel_sink_b "Sonavel Speakers B",
#   sonavel_source "Sonavel Microphone" (the default source).
# The command runs with PULSE_SERVER, PULSE_RUNTIME_PATH and XDG_RUNTIME_DIR pointing there, and
# SONAVEL_PRIVATE_SOUND_SERVER set to the server kind, so that tests that play tones and unload
# modules know they are not talking to somebody's desktop. The server is stopped and the
# directory removed afterwards, whatever happens; the command's exit status is returned.
#
# Tests that crash the server on purpose restart it with the control commands (they use the
# environment the main form exports):
#   scripts/private-sound-server.sh kill      # SIGKILL the server processes
#   scripts/private-sound-server.sh start     # start it again (no-op while it answers)
# Works as root (CI) and as an ordinary user.
set -euo pipefail

SCRIPT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")

log() { printf '==> %s\n' "$*" >&2; }
die() { log "$*"; exit 2; }

usage() {
  die "usage: $(basename "$0") <pulseaudio|pipewire> -- <command...> | kill | start"
}

# Every question to the server is bounded: one that accepts but never answers would hold
# pactl for half a minute a call.
ask() { timeout 2 pactl "$@"; }

answers() { timeout 2 pactl info >/dev/null 2>&1; }

wait_until_answers() {  # bounded: about 10 s
  local deadline=$((SECONDS + 10))
  while [ "$SECONDS" -lt "$deadline" ]; do
    answers && return 0
    sleep 0.25
  done
  return 1
}

wait_for_socket() {  # the protocol socket exists (pipewire-pulse needs pipewire first)
  local i
  for i in $(seq 1 40); do
    [ -S "$1" ] && return 0
    sleep 0.25
  done
  return 1
}

spawn() {  # spawn <name> <command...>: background process, pid in $dir/pids/<name>
  local name=$1; shift
  "$@" >>"$SONAVEL_SOUND_SERVER_DIR/$name.log" 2>&1 </dev/null &
  echo $! >"$SONAVEL_SOUND_SERVER_DIR/pids/$name"
  disown $!  # no job-control chatter when a test kills it
}

SOUND_PROCESSES="pipewire-pulse wireplumber pipewire pulseaudio"

signal_servers() {  # signal_servers <signal> [names]: the processes (default all), newest first
  local sig=$1 f pid names=${2:-$SOUND_PROCESSES dbus-daemon}
  for f in $names; do
    [ -f "$SONAVEL_SOUND_SERVER_DIR/pids/$f" ] || continue
    pid=$(cat "$SONAVEL_SOUND_SERVER_DIR/pids/$f")
    kill "-$sig" "$pid" 2>/dev/null || true
  done
}

wait_servers_gone() {  # wait_servers_gone [names]: up to about 5 s, then SIGKILL
  local i f pid alive names=${1:-$SOUND_PROCESSES dbus-daemon}
  for i in $(seq 1 50); do
    alive=0
    for f in $names; do
      f=$SONAVEL_SOUND_SERVER_DIR/pids/$f
      [ -f "$f" ] || continue
      pid=$(cat "$f")
      if kill -0 "$pid" 2>/dev/null; then alive=1; else rm -f "$f"; fi
    done
    [ $alive -eq 0 ] && return 0
    sleep 0.1
  done
  signal_servers KILL "$names"
  sleep 0.2
  for f in $names; do rm -f "$SONAVEL_SOUND_SERVER_DIR/pids/$f"; done
}

write_pulseaudio_config() {
  cat >"$SONAVEL_SOUND_SERVER_DIR/default.pa" <<EOF
load-module module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1
load-module module-null-sink sink_name=sonavel_sink_a rate=48000 sink_properties=device.description="Sonavel\ Speakers\ A"
load-module module-null-sink sink_name=sonavel_sink_b rate=44100 sink_properties=device.description="Sonavel\ Speakers\ B"
load-module module-null-source source_name=sonavel_source rate=48000 channels=1 description="Sonavel\ Microphone"
set-default-sink sonavel_sink_a
set-default-source sonavel_source
EOF
}

start_pulseaudio() {
  write_pulseaudio_config
  # HOME only for the server: it keeps its cookie and state out of the user's home. As root it
  # warns that it is meant for --system, and runs as a per-user server all the same.
  spawn pulseaudio env HOME="$SONAVEL_SOUND_SERVER_DIR/home" pulseaudio -n --daemonize=no \
    --exit-idle-time=-1 --use-pid-file=no --disallow-exit=yes --high-priority=no \
    --realtime=no --log-target=stderr -F "$SONAVEL_SOUND_SERVER_DIR/default.pa"
}

start_pipewire() {
  # A session bus of its own: the session manager needs one and must not meet the user's.
  if [ ! -S "$XDG_RUNTIME_DIR/bus" ]; then
    spawn dbus-daemon dbus-daemon --session --nofork --nopidfile \
      --address="unix:path=$XDG_RUNTIME_DIR/bus"
    wait_for_socket "$XDG_RUNTIME_DIR/bus" || return 1
  fi
  # A home of their own: the session manager keeps state (defaults, stream volumes) there.
  local home=$SONAVEL_SOUND_SERVER_DIR/home
  local private=(env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.state")
  # A killed server leaves its socket behind: waiting for that one would let the session manager
  # try the old socket, fail to connect and exit, and no stream would ever be linked again.
  rm -f "$XDG_RUNTIME_DIR/pipewire-0" "$XDG_RUNTIME_DIR/pipewire-0.lock"
  spawn pipewire "${private[@]}" pipewire
  wait_for_socket "$XDG_RUNTIME_DIR/pipewire-0" || return 1
  spawn wireplumber "${private[@]}" wireplumber
  spawn pipewire-pulse "${private[@]}" pipewire-pulse
  wait_until_answers || return 1
  session_manager_connected "${private[@]}" wireplumber || return 1
  ask load-module module-null-sink sink_name=sonavel_sink_a \
    "sink_properties='device.description=\"Sonavel Speakers A\"'" >/dev/null || return 1
  ask load-module module-null-sink sink_name=sonavel_sink_b rate=44100 \
    "sink_properties='device.description=\"Sonavel Speakers B\"'" >/dev/null || return 1
  ask load-module module-null-sink media.class=Audio/Source/Virtual sink_name=sonavel_source \
    channels=1 "sink_properties='device.description=\"Sonavel Microphone\"'" >/dev/null || return 1
  # The session manager picks defaults on its own; wait until our nodes are there, then choose.
  local deadline=$((SECONDS + 10))  # each wait below: about 10 s, however slow the answers
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(ask list short sinks | grep -c sonavel_sink_)" -eq 2 ] &&
      ask list short sources | grep -q sonavel_source && break
    sleep 0.25
  done
  # The session manager applies a chosen default a moment later; ask until it shows.
  deadline=$((SECONDS + 10))
  while [ "$SECONDS" -lt "$deadline" ]; do
    ask set-default-sink sonavel_sink_a
    ask set-default-source sonavel_source
    defaults_are_ours && return 0
    sleep 0.25
  done
  return 1
}

session_manager_connected() {  # up to about 10 s: without it no stream is ever linked
  local deadline=$((SECONDS + 10)) pid
  while [ "$SECONDS" -lt "$deadline" ]; do
    ask list clients 2>/dev/null | grep -q 'application.process.binary = "wireplumber"' && return 0
    # It gives up at once when the server is not listening yet: start it again.
    pid=$(cat "$SONAVEL_SOUND_SERVER_DIR/pids/wireplumber" 2>/dev/null || true)
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      spawn wireplumber "$@"
    fi
    sleep 0.25
  done
  log "the session manager did not connect"
  return 1
}

defaults_are_ours() {
  local info
  info=$(ask info 2>/dev/null) || return 1
  grep -q '^Default Sink: sonavel_sink_a$' <<<"$info" &&
    grep -q '^Default Source: sonavel_source$' <<<"$info"
}

start_servers() {
  mkdir -p "$SONAVEL_SOUND_SERVER_DIR/pids" "$SONAVEL_SOUND_SERVER_DIR/home" "$PULSE_RUNTIME_PATH"
  case $SONAVEL_PRIVATE_SOUND_SERVER in
    pulseaudio) start_pulseaudio ;;
    pipewire) start_pipewire || return 1 ;;
  esac
  wait_until_answers || return 1
  # Both servers name the defaults we chose; anything else means the set-up went wrong.
  defaults_are_ours
}

show_logs() {
  local f
  for f in "$SONAVEL_SOUND_SERVER_DIR"/*.log; do
    [ -f "$f" ] || continue
    log "$(basename "$f"):"
    tail -n 20 "$f" >&2
  done
}

control() {  # kill | start, on the server the main form started
  [ -n "${SONAVEL_SOUND_SERVER_DIR:-}" ] && [ -d "$SONAVEL_SOUND_SERVER_DIR" ] ||
    die "no private sound server in this environment"
  case $1 in
    kill)
      signal_servers KILL "$SOUND_PROCESSES"
      wait_servers_gone "$SOUND_PROCESSES"
      ;;
    start)
      answers && return 0
      signal_servers TERM "$SOUND_PROCESSES"
      wait_servers_gone "$SOUND_PROCESSES"
      start_servers || { show_logs; die "the $SONAVEL_PRIVATE_SOUND_SERVER server did not start"; }
      ;;
  esac
}

cleanup() {
  local status=$?
  set +e
  signal_servers TERM
  wait_servers_gone
  rm -rf "$SONAVEL_SOUND_SERVER_DIR"
  exit $status
}

main() {
  local kind=$1; shift
  [ "${1:-}" = "--" ] || usage
  shift
  [ $# -gt 0 ] || usage
  case $kind in
    pulseaudio) command -v pulseaudio >/dev/null || die "pulseaudio is not installed" ;;
    pipewire)
      for p in pipewire wireplumber pipewire-pulse dbus-daemon; do
        command -v $p >/dev/null || die "$p is not installed"
      done
      ;;
    *) usage ;;
  esac
  command -v pactl >/dev/null || die "pactl is not installed (pulseaudio-utils)"

  SONAVEL_SOUND_SERVER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/sonavel-sound.XXXXXX")
  export SONAVEL_SOUND_SERVER_DIR SONAVEL_PRIVATE_SOUND_SERVER=$kind
  export SONAVEL_SOUND_SERVER_CONTROL=$SCRIPT
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  export XDG_RUNTIME_DIR=$SONAVEL_SOUND_SERVER_DIR/runtime
  export PULSE_RUNTIME_PATH=$XDG_RUNTIME_DIR/pulse
  export PULSE_SERVER=unix:$PULSE_RUNTIME_PATH/native
  export PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR
  # Clients never spawn a server of their own, nor look for another one.
  printf 'autospawn = no\n' >"$SONAVEL_SOUND_SERVER_DIR/client.conf"
  export PULSE_CLIENTCONFIG=$SONAVEL_SOUND_SERVER_DIR/client.conf
  export PULSE_COOKIE=$SONAVEL_SOUND_SERVER_DIR/cookie  # nothing written to the user's home
  unset PULSE_SINK PULSE_SOURCE PIPEWIRE_REMOTE
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

  if [ "$kind" = pipewire ]; then
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  fi

  if ! start_servers; then
    show_logs
    die "the private $kind server did not start"
  fi
  log "private $kind server at $PULSE_SERVER"
  set +e
  "$@"
  local status=$?
  set -e
  return $status
}

case ${1:-} in
  kill | start) control "$1" ;;
  pulseaudio | pipewire) main "$@" ;;
  *) usage ;;
esac
