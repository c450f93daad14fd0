#!/usr/bin/env bash
# scripts/check-layers.sh on the real tree and on a made-up one: silent and
# 0 while every include looks down, and for each include that does not, its
# place and the two rooms, with 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

out=$("$root/scripts/check-layers.sh") || fail "the tree itself: $out"
[[ -z $out ]] || fail "the tree itself printed: $out"

mkdir -p "$work/scripts"
cp "$root/scripts/check-layers.sh" "$work/scripts/"
add() {  # file, the line it gets
    mkdir -p "$(dirname "$work/$1")"
    echo "$2" >>"$work/$1"
}
# Downward, sideways within a room, and the wiring over every room.
add backend/server/store/store.cpp '#include "backend/server/store/store.hpp"'
add backend/server/store/store.cpp '#include "store.hpp"'
add backend/server/store/store.cpp '#include "backend/server/shared/failures.hpp"'
add backend/server/transport/http_session.cpp '#include "backend/server/shared/answers.hpp"'
add backend/server/api/replies.cpp '#include "backend/device/failure.hpp"'
add backend/server/app.cpp '#include "backend/server/api/api_routes.hpp"'
add backend/device/core_device/tunnel.cpp '#include "backend/device/wire/plist.hpp"'
add backend/ctl/track_file.cpp '#include "backend/server/shared/records.hpp"'
add backend/motion/mover.cpp '#include <boost/asio.hpp>'
out=$("$work/scripts/check-layers.sh") || fail "a tree that holds: $out"
[[ -z $out ]] || fail "a tree that holds printed: $out"

check_refused() {  # file, line, what the check must say
    local before
    before=$(cat "$work/$1" 2>/dev/null || true)
    add "$1" "$2"
    local said status=0
    said=$("$work/scripts/check-layers.sh") || status=$?
    [[ $status == 1 ]] || fail "$2 in $1: exit $status"
    [[ $said == *"$3"* ]] || fail "$2 in $1 said: $said"
    if [[ -n $before ]]; then printf '%s\n' "$before" >"$work/$1"; else rm "$work/$1"; fi
}
check_refused backend/server/store/store.cpp '#include "backend/server/api/api_error.hpp"' \
    "backend/server/store/store.cpp:4: backend/server/store may not include backend/server/api"
check_refused backend/server/transport/request_refusal.cpp '#include "backend/server/api/replies.hpp"' \
    "backend/server/transport may not include backend/server/api"
check_refused backend/server/phones/phone_sessions.cpp '#include "backend/server/live/live_state.hpp"' \
    "backend/server/phones may not include backend/server/live"
check_refused backend/server/shared/records.hpp '#include "backend/server/store/store.hpp"' \
    "backend/server/shared may not include backend/server/store"
check_refused backend/server/transport/http.hpp '#include "backend/device/bridge.hpp"' \
    "backend/server/transport may not include backend/device"
check_refused backend/device/bridge.cpp '#include "backend/motion/mover.hpp"' \
    "backend/device may not include backend/motion"
check_refused backend/common/log.cpp '#include "backend/server/app.hpp"' \
    "backend/common may not include backend/server"
check_refused backend/server/api/openapi.cpp '#include "backend/app_main/shell.hpp"' \
    "backend/server/api may not include backend/app_main"
check_refused backend/server/store/store.cpp '#include "../api/api_error.hpp"' \
    "an include that climbs out of its folder"
check_refused backend/server/rooms/new.cpp '#include "backend/common/log.hpp"' \
    "backend/server/rooms is not in the table of layers"
echo "check-layers: all cases hold"
