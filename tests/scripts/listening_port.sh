# Reads a server's standard error and prints the port of its "running at"
# line as soon as it comes (nothing if the server ends first). The rest of the
# output is read on into the file $1 (or nowhere), so that the server never
# waits on a full pipe.
listening_port() {
  local line
  while IFS= read -r line; do
    if [[ $line =~ running\ at\ http://127\.0\.0\.1:([0-9]+) ]]; then
      echo "${BASH_REMATCH[1]}"
      cat >>"${1:-/dev/null}" &
      return
    fi
  done
}
