#!/usr/bin/env bash
# wandrelctl.exe drives wandrel-server.exe, both under wine, to a phone on
# iOS 16 played by the Linux fake usbmuxd on loopback: connect, teleport and
# restore, each answered as on Linux, and the phone's location service
# receives the position and then the clear, byte for byte.
# Usage: windows_ctl_test.sh WINE-RUN SERVER.exe CTL.exe PHONE-ON-LOOPBACK
set -euo pipefail
source "$(dirname "$0")/listening_port.sh"

wine_run=$1
server_exe=$(realpath "$2")
ctl_exe=$(realpath "$3")
phone_program=$4

scratch=$(mktemp -d "$PWD/windows-ctl.XXXXXX")
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null
  [[ -n ${phone_PID:-} ]] && kill "$phone_PID" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -f $scratch/server.log ]] && sed 's/^/server: /' "$scratch/server.log" >&2
  exit 1
}

coproc phone { "$phone_program" WINE-PHONE; }
read -r address <&"${phone[0]}"

# The data folder in the scratch folder, as wine sees it.
mkfifo "$scratch/log"
XDG_DATA_HOME="Z:$scratch/data" USBMUXD_SOCKET_ADDRESS=$address \
  "$wine_run" "$server_exe" --no-browser --port 0 2>"$scratch/log" &
server=$!
port=$(listening_port "$scratch/server.log" <"$scratch/log")
[[ -n $port ]] || fail "the server ended before it listened"

ctl() { "$wine_run" "$ctl_exe" --port "$port" "$@" 2>&1 | tr -d '\r'; }

expect() {
  local want=$1 out
  shift
  out=$(ctl "$@") || fail "wandrelctl $* failed: $out"
  [[ $out == *"$want"* ]] || fail "wandrelctl $* printed '$out', not '$want'"
}
expect "WINE-PHONE" phones
expect "Connected to" connect WINE-PHONE
expect "Teleported to 48.858400, 2.294500" teleport 48.8584,2.2945
expect "real position back" restore

# The position (command 0, latitude and longitude as text), then the clear.
echo "commands 2" >&"${phone[1]}"
read -r received <&"${phone[0]}"
set_command=000000000000000734382e3835383400000006322e32393435
clear_command=00000001
[[ $received == "$set_command$clear_command" ]] ||
  fail "the phone received $received, not $set_command$clear_command"

kill -INT "$server"
status=0
wait "$server" || status=$?
server=
[[ $status -eq 0 ]] || fail "the server ended with status $status after Ctrl+C"
echo "connected, teleported and restored"
