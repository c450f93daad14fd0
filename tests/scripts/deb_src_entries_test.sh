#!/usr/bin/env bash
# scripts/windows/deb-src-entries.sh against apt sources of a made-up machine
# (APT_CONFIG points apt at them): every deb entry, in either format, comes
# back as deb-src with its options and keys; nothing else does.
set -euo pipefail

script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/windows/deb-src-entries.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
etc=$work/etc
mkdir -p "$etc/sources.list.d" "$etc/apt.conf.d"
cat >"$work/apt.conf" <<CONF
Dir::Etc "$etc/";
Dir::Etc::sourcelist "sources.list";
Dir::Etc::sourceparts "sources.list.d";
CONF
export APT_CONFIG=$work/apt.conf

cat >"$etc/sources.list" <<'LIST'
deb [signed-by=/keys/a.gpg arch=amd64] http://a.invalid/debian bookworm main contrib
# deb http://commented.invalid/debian bookworm main
  deb http://b.invalid/debian bookworm-updates main
deb-src http://already.invalid/debian bookworm main
LIST
cat >"$etc/sources.list.d/archive.sources" <<'SOURCES'
Types: deb
# a comment inside a stanza
URIs: http://c.invalid/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /keys/c.gpg

Types: deb-src
URIs: http://only-src.invalid/debian
Suites: bookworm
Components: main

Types: deb deb-src
URIs: http://d.invalid/debian-security
Suites: bookworm-security
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBF
 -----END PGP PUBLIC KEY BLOCK-----
SOURCES
echo 'deb http://e.invalid/debian bookworm main' >"$etc/sources.list.d/extra.list"
# apt reads neither of these, and neither does the script.
echo 'deb http://off.invalid/debian bookworm main' >"$etc/sources.list.d/off.list.disabled"
echo 'deb http://off.invalid/debian bookworm main' >"$etc/sources.list.d/notes.txt"

"$script" "$work/out"

fail=0
expect() {
  local file=$1 want=$2
  if ! diff -u <(printf '%s' "$want") "$work/out/$file"; then
    echo "deb-src-entries: $file is not as expected" >&2
    fail=1
  fi
}
expect system.list 'deb-src [signed-by=/keys/a.gpg arch=amd64] http://a.invalid/debian bookworm main contrib
deb-src http://b.invalid/debian bookworm-updates main
'
expect archive.sources 'Types: deb-src
URIs: http://c.invalid/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /keys/c.gpg

Types: deb-src
URIs: http://d.invalid/debian-security
Suites: bookworm-security
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBF
 -----END PGP PUBLIC KEY BLOCK-----

'
expect extra.list 'deb-src http://e.invalid/debian bookworm main
'
extra=$(cd "$work/out" && ls | grep -v -x -e system.list -e archive.sources -e extra.list || true)
if [[ -n "$extra" ]]; then
  echo "deb-src-entries: wrote files apt would not read from: $extra" >&2
  fail=1
fi

# A machine with no deb entries at all is told so.
rm -f "$etc/sources.list" "$etc"/sources.list.d/*
if "$script" "$work/none" 2>/dev/null; then
  echo "deb-src-entries: said nothing of a machine without deb entries" >&2
  fail=1
fi
exit $fail
