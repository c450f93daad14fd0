#!/usr/bin/env bash
# The layers of backend/ only look down. Prints each include that runs
# another way (and exits 1); prints nothing while every include keeps to the
# table below, which the README shows too.
set -euo pipefail
cd "$(dirname "$0")/.."

# A room, then the rooms its files may include besides its own. A folder of
# backend/server is a room of its own; the files directly in backend/server
# (the program's wiring) are the room "server".
declare -A may=(
    [platform]=""
    [common]="platform"
    [motion]="common platform"
    [device]="common platform"
    [server/shared]="motion common platform"
    [server/transport]="server/shared common platform"
    [server/store]="server/shared motion common platform"
    [server/outside]="server/shared device motion common platform"
    [server/phones]="server/shared device motion common platform"
    [server/live]="server/transport server/store server/outside server/phones server/shared device motion common platform"
    [server/api]="server/live server/transport server/store server/outside server/phones server/shared device motion common platform"
    [server]="server/api server/live server/transport server/store server/outside server/phones server/shared device motion common platform"
    [app_main]="server device motion common platform"
    [ctl]="server/shared motion common platform"
)

room_of() {
    local rest=${1#backend/}
    case $rest in
        server/*/*) echo "${rest%%/*}/$(cut -d/ -f2 <<<"$rest")" ;;
        *) echo "${rest%%/*}" ;;
    esac
}

status=0
while IFS=: read -r file line text; do
    from=$(room_of "$file")
    if [[ $text == *'"../'* || $text == *'/../'* ]]; then
        echo "$file:$line: an include that climbs out of its folder: $text"
        status=1
        continue
    fi
    [[ $text =~ \"(backend/[^\"]+)\" ]] || continue
    to=$(room_of "${BASH_REMATCH[1]}")
    [[ $to == "$from" ]] && continue
    if [[ ! -v may[$from] ]]; then
        echo "$file:$line: backend/$from is not in the table of layers"
        status=1
    elif [[ " ${may[$from]} " != *" $to "* ]]; then
        echo "$file:$line: backend/$from may not include backend/$to"
        status=1
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' backend --include='*.cpp' --include='*.hpp' --include='*.h')
exit $status
