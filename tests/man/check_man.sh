#!/bin/sh
# Checks the manual pages: groff formats each without a warning (-ww: every
# warning on), and the install target puts the programs and the pages in
# place. Usage: check_man.sh BUILD_FOLDER PAGE...
# Exit status 77 (skipped) where groff is missing.
build=$1
shift
command -v groff >/dev/null 2>&1 || { echo "groff is missing (Debian package groff-base)"; exit 77; }
status=0
for page in "$@"; do
  warnings=$(groff -ww -b -man -z -Tutf8 "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$page:"
    echo "$warnings"
    status=1
  fi
done
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
  cat "$prefix.log"
  status=1
fi
rm -f "$prefix.log"
for file in bin/velkor bin/kv30sim share/man/man1/velkor.1 share/man/man1/kv30sim.1; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file"; status=1; }
done
exit $status
