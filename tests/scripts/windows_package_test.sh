#!/usr/bin/env bash
# The Windows packages as a user gets them. The ZIP holds the programs, the
# interface and exactly the DLLs they load beyond the system's own; the
# installer installs the same files silently under wine, with a Start-menu
# entry and an uninstall entry; the installed server answers in demo mode
# with nothing but its own folder to load DLLs from, and stops on the first
# Ctrl+C; the uninstaller takes it all away again.
# Usage: windows_package_test.sh INSTALLER.exe PACKAGE.zip WINE-RUN OBJDUMP
set -euo pipefail
source "$(dirname "$0")/listening_port.sh"

installer=$(realpath "$1")
zip=$(realpath "$2")
wine_run=$3
objdump=$4
# The DLLs wine provides in place of the system's.
system_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows

scratch=$(mktemp -d "$PWD/windows-package.XXXXXX")
export WANDREL_WINEPREFIX=$scratch/prefix
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null
  WINEPREFIX=$WANDREL_WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
lower() { tr '[:upper:]' '[:lower:]'; }
imports() { "$objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | lower; }
unzip -q "$zip" -d "$scratch/zip"
tops=("$scratch"/zip/*/)
[[ ${#tops[@]} -eq 1 ]] || fail "the ZIP should hold one folder"
top=${tops[0]%/}

# Only programs, DLLs and the interface at the top.
for entry in "$top"/*; do
  name=$(basename "$entry")
  case $name in
  *.exe | *.dll | frontend) ;;
  *) fail "the ZIP carries $name" ;;
  esac
done
for exe in wandrel wandrel-server wandrelctl; do
  [[ -f $top/$exe.exe ]] || fail "the ZIP lacks $exe.exe"
done
[[ -f $top/frontend/index.html ]] || fail "the ZIP lacks the interface"

declare -A packaged=() loaded=()
for dll in "$top"/*.dll; do
  packaged[$(basename "$dll" | lower)]=1
done
for pe in "$top"/*.exe "$top"/*.dll; do
  for dll in $(imports "$pe"); do
    loaded[$dll]=1
    if [[ -z ${packaged[$dll]:-} && ! -f $system_dlls/$dll ]]; then
      fail "$(basename "$pe") loads $dll, which is neither in the ZIP nor the system's"
    fi
  done
done
for dll in "${!packaged[@]}"; do
  [[ -n ${loaded[$dll]:-} ]] || fail "the ZIP carries $dll, which nothing loads"
done

# The installer, silently, into a fresh prefix.
"$wine_run" "$installer" /S
WINEPREFIX=$WANDREL_WINEPREFIX /usr/lib/wine/wineserver -w
installed="$WANDREL_WINEPREFIX/drive_c/Program Files/Wandrel"
menu="$WANDREL_WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Wandrel"
uninstall_key='[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Wandrel]'
[[ -d $installed ]] || fail "nothing was installed in Program Files\\Wandrel"
diff <(cd "$top" && find . -type f | sort) \
  <(cd "$installed" && find . -type f ! -name Uninstall.exe | sort) ||
  fail "the installed files differ from the ZIP's"
[[ -f $installed/Uninstall.exe ]] || fail "no uninstaller was installed"
[[ -f $menu/Wandrel.lnk ]] || fail "no Start-menu entry"
grep -qF "$uninstall_key" "$WANDREL_WINEPREFIX/system.reg" || fail "no entry in the installed programs"

# The installed server, with no DLL folder but its own, on a port of the
# system's choosing, which it says as it starts listening.
mkfifo "$scratch/log"
WINEPATH= "$wine_run" "C:\\Program Files\\Wandrel\\wandrel-server.exe" --demo --no-browser \
  --port 0 2>"$scratch/log" &
server=$!
port=$(listening_port <"$scratch/log")
[[ -n $port ]] || fail "the installed server ended before it listened"
state=$(curl -s -m 30 "http://127.0.0.1:$port/api/state") || fail "the installed server did not answer"
[[ $state == *'"demo":true'* ]] || fail "the installed server is not in demo mode: $state"
# wine passes SIGINT on as the console's Ctrl+C.
kill -INT "$server"
status=0
wait "$server" || status=$?
server=
[[ $status -eq 0 ]] || fail "the server ended with status $status after Ctrl+C"

"$wine_run" "C:\\Program Files\\Wandrel\\Uninstall.exe" /S
WINEPREFIX=$WANDREL_WINEPREFIX /usr/lib/wine/wineserver -w
[[ ! -e $installed ]] || fail "the uninstaller left $(cd "$installed" && find . | tr '\n' ' ')"
[[ ! -e $menu ]] || fail "the uninstaller left the Start-menu entry"
! grep -qF "$uninstall_key" "$WANDREL_WINEPREFIX/system.reg" ||
  fail "the uninstaller left the entry in the installed programs"
echo "installed, answered, stopped and uninstalled"
