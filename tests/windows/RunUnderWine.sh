#!/usr/bin/env bash
# Runs a Windows program of the build under Wine in a directory of its own
# and compares what it printed (standard output, then standard error, then
# "exit N") with an expected file.
#
#   RunUnderWine.sh WINE PREFIX WORKDIR EXPECTED [VAR=VALUE...] -- FILE... -- [@DIR] PROGRAM ARGS...
#
# The FILEs are copied into WORKDIR (the program and, where the test wants
# one, a Packet.dll), which is emptied first; a FILE written SUBDIR:PATH
# goes into WORKDIR/SUBDIR instead, and one written C:SUBDIR:PATH into
# that directory of the prefix's drive C (for a prefix of the test's own,
# e.g. a Packet.dll in windows/system32). PROGRAM runs in WORKDIR, or in
# WORKDIR/DIR when the first word after the second -- is @DIR.
#
# With GANDER_WINE_CONSOLE=1 among the VARs, the program runs on a console
# (Wine's, on a pseudo-terminal that script(1) makes): its standard output
# and error are that one console, and what it showed there, without the
# console's control sequences and in sorted order (rows and messages come
# from different threads), is compared instead.
set -euo pipefail
wine=$1 prefix=$2 workdir=$3 expected=$4
shift 4
environment=()
while [ "$1" != -- ]; do environment+=("$1"); shift; done
shift
files=()
while [ "$1" != -- ]; do files+=("$1"); shift; done
shift

rm -rf "$workdir"
mkdir -p "$workdir"
for file in "${files[@]}"; do
  if [[ $file == C:* ]]; then
    file=${file#C:}
    mkdir -p "$prefix/drive_c/${file%%:*}"
    cp "${file#*:}" "$prefix/drive_c/${file%%:*}"/
  elif [[ $file == *:* ]]; then
    mkdir -p "$workdir/${file%%:*}"
    cp "${file#*:}" "$workdir/${file%%:*}"/
  else
    cp "$file" "$workdir"/
  fi
done
cd "$workdir"
if [[ $1 == @* ]]; then
  cd "${1#@}"
  shift
fi

# Wine accepts a prefix owned by the user running it; the prefix lives in
# the build tree, which that user owns.
export WINEPREFIX=$prefix WINEDEBUG=-all
status=0
console=false
for variable in "${environment[@]}"; do
  [ "$variable" = GANDER_WINE_CONSOLE=1 ] && console=true
done
if $console; then
  command=$(printf '%q ' env "${environment[@]}" "$wine" "$@")
  script -qec "$command" /dev/null >console </dev/null || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' console | tr -d '\r' | grep -v -e '^wine: ' -e '^$' |
    LC_ALL=C sort >stdout || true
  : >stderr
else
  env "${environment[@]}" "$wine" "$@" >stdout 2>stderr </dev/null || status=$?
fi
# Wine's own lines about creating or updating the prefix are not the program's.
grep -v -e '^wine: ' -e '^Could not find Wine Gecko' stderr >stderr.program || true
{ tr -d '\r' <stdout; tr -d '\r' <stderr.program; echo "exit $status"; } >actual
if ! diff -u "$expected" actual; then
  echo "Under Wine, $* printed other than $expected (above)" >&2
  exit 1
fi
