#!/usr/bin/env bash
# wandrelctl.exe drives wandrel-server.exe, both under wine, to a phone on
# iOS 17.4 played by the Linux fakes: usbmuxd on loopback hands over the
# CoreDeviceProxy connection, whose tunnel ends in a TUN device with the
# phone's service discovery and instruments behind it. Everything runs in the
# fake phone's own network namespace, wine's server included (it makes the
# programs' sockets), so its wine prefix is a fresh one. Connect, teleport
# and restore are answered as on Linux, and the phone's instruments receive
# the position and then the clear.
# Usage: windows_tunnel_ctl_test.sh WINE-RUN SERVER.exe CTL.exe TUNNEL-PHONE-ON-LOOPBACK
# Exits 77 (skipped) where no network namespace or TUN device can be had.
set -euo pipefail
source "$(dirname "$0")/listening_port.sh"

wine_run=$1
server_exe=$(realpath "$2")
ctl_exe=$(realpath "$3")
phone_program=$4
serial=00008110-000A1B2C3D4E001E

scratch=$(mktemp -d "$PWD/windows-tunnel-ctl.XXXXXX")
server=
cleanup() {
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  [[ -z ${phone_PID:-} ]] || kill "$phone_PID" 2>/dev/null || true
  [[ -z ${wine_in_phone:-} ]] || WINEPREFIX=$scratch/prefix wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# The phone's lines up to "end", into `answer` (the coprocess's pipes are
# this shell's alone: no subshell may ask).
ask_phone() {
  echo "$1" >&"${phone[1]}"
  answer=()
  local line
  while read -r line <&"${phone[0]}" && [[ $line != end ]]; do
    answer+=("$line")
  done
}
fail() {
  echo "FAIL: $*" >&2
  [[ -f $scratch/server.log ]] && sed 's/^/server: /' "$scratch/server.log" >&2
  if [[ -n ${phone_PID:-} ]]; then
    ask_phone journal
    printf 'phone: %s\n' "${answer[@]}" >&2
  fi
  exit 1
}

coproc phone { exec "$phone_program" "$serial"; }
read -r address <&"${phone[0]}"
if [[ $address == unavailable:* ]]; then
  echo "skipped: the fake phone's tunnel is ${address#unavailable: }"
  exit 77
fi

# In the phone's network, with a wine of its own.
wine_in_phone="nsenter --net=/proc/$phone_PID/ns/net"
export WANDREL_WINEPREFIX=$scratch/prefix
mkfifo "$scratch/log"
XDG_DATA_HOME="Z:$scratch/data" USBMUXD_SOCKET_ADDRESS=$address \
  $wine_in_phone "$wine_run" "$server_exe" --no-browser --port 0 2>"$scratch/log" &
server=$!
port=$(listening_port "$scratch/server.log" <"$scratch/log")
[[ -n $port ]] || fail "the server ended before it listened"

ctl() { $wine_in_phone "$wine_run" "$ctl_exe" --port "$port" "$@" 2>&1 | tr -d '\r'; }

expect() {
  local want=$1 out
  shift
  out=$(ctl "$@") || fail "wandrelctl $* failed: $out"
  [[ $out == *"$want"* ]] || fail "wandrelctl $* printed '$out', not '$want'"
}
expect "$serial" phones
expect "Connected to" connect "$serial"
expect "Teleported to 48.858400, 2.294500" teleport 48.8584,2.2945
expect "real position back" restore

echo "wait dtx 1 stopLocationSimulation" >&"${phone[1]}"
read -r seen <&"${phone[0]}"
[[ $seen == seen ]] || fail "the phone's instruments were never told to stop"
ask_phone calls
calls=("${answer[@]}")
expected=(
  'dtx 0 _notifyOfPublishedCapabilities: {"com.apple.private.DTXBlockCompression":0,"com.apple.private.DTXConnection":1}'
  'dtx 0 _requestChannelWithCode:identifier: 1 "com.apple.instruments.server.services.LocationSimulation"'
  'dtx 1 simulateLocationWithLatitude:longitude: 48.8584 2.2945'
  'dtx 1 stopLocationSimulation'
)
[[ "${calls[*]}" == "${expected[*]}" ]] ||
  fail "the phone's instruments received: $(printf '\n  %s' "${calls[@]}")"

kill -INT "$server"
status=0
wait "$server" || status=$?
server=
[[ $status -eq 0 ]] || fail "the server ended with status $status after Ctrl+C"
echo "connected through the tunnel, teleported and restored"
