#!/usr/bin/env bash
# Writes the source entries apt needs for `apt-get source` into folder $1,
# made from this machine's own package entries: the same archives, suites,
# components and keys, with the type deb turned into deb-src. Both of apt's
# formats are read: one-line .list files and deb822 .sources files.
set -euo pipefail

out=$1
mkdir -p "$out"
rm -f "$out"/*.list "$out"/*.sources

eval "$(apt-config shell list_file Dir::Etc::sourcelist/f parts_dir Dir::Etc::sourceparts/d)"

one_line() {
  # "deb [options] uri suite components" -> "deb-src [options] uri suite components"
  sed -nE 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$1"
}

deb822() {
  # Each stanza whose Types name deb is kept with Types: deb-src; the other
  # fields (continuation lines of an inline key included) stay as they are.
  awk '
    function flush() {
      if (keep) { printf "%s", stanza; print "" }
      stanza = ""; keep = 0
    }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    /^Types:/ {
      n = split(substr($0, 7), types, /[[:space:]]+/)
      for (i = 1; i <= n; i++) if (types[i] == "deb") keep = 1
      stanza = stanza "Types: deb-src\n"
      next
    }
    { stanza = stanza $0 "\n" }
    END { flush() }
  ' "$1"
}

if [[ -f "$list_file" ]]; then
  one_line "$list_file" >"$out/system.list"
fi
shopt -s nullglob
for f in "$parts_dir"*.list; do
  one_line "$f" >"$out/$(basename "$f")"
done
for f in "$parts_dir"*.sources; do
  deb822 "$f" >"$out/$(basename "$f")"
done

if ! grep -qs '^deb-src\|^Types: deb-src' "$out"/*.list "$out"/*.sources; then
  echo "deb-src-entries: this machine's apt sources name no deb archive" >&2
  exit 1
fi
