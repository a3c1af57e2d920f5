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
# With GANDER_WINE_WINDOW=1 among the VARs, the program runs on a virtual
# X server of its own (Xvfb) in a Wine desktop of 800 by 600, and may ask
# for screenshots: it writes "NAME X Y WIDTH HEIGHT" to WORKDIR/checkpoint
# and waits for WORKDIR/checkpoint.done; the whole screen is taken as
# shot-NAME.png and that rectangle of it as part-NAME.png (ImageMagick's
# import). GANDER_WINE_SHOTS="A!=B C==D" then says which parts must differ
# and which must be the same, pixel for pixel. measurements.txt, when the
# program writes one, is printed, not compared.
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
console=false window=false shots=
for variable in "${environment[@]}"; do
  [ "$variable" = GANDER_WINE_CONSOLE=1 ] && console=true
  [ "$variable" = GANDER_WINE_WINDOW=1 ] && window=true
  [[ $variable == GANDER_WINE_SHOTS=* ]] && shots=${variable#GANDER_WINE_SHOTS=}
done

# Takes the screenshots the program asks for while it runs (pid $1).
serve_screenshots() {
  local name x y width height
  while kill -0 "$1" 2>/dev/null; do
    if [ -f checkpoint ]; then
      read -r name x y width height <checkpoint
      rm -f checkpoint
      import -display "$DISPLAY" -window root "shot-$name.png"
      import -display "$DISPLAY" -window root -crop "${width}x${height}+${x}+${y}" +repage \
        "part-$name.png"
      : >checkpoint.done
    fi
    sleep 0.1
  done
}

# Compares the parts GANDER_WINE_SHOTS names; prints what does not hold.
check_screenshots() {
  local rule a b differing
  for rule in $shots; do
    if [[ $rule == *'!='* ]]; then a=${rule%%!=*} b=${rule#*!=}; else a=${rule%%==*} b=${rule#*==}; fi
    if [ ! -f "part-$a.png" ] || [ ! -f "part-$b.png" ]; then
      echo "screenshot check $rule failed: a screenshot is missing"
      continue
    fi
    differing=$(compare -metric AE "part-$a.png" "part-$b.png" null: 2>&1 || true)
    if [[ $rule == *'!='* && $differing == 0 ]] || [[ $rule == *'=='* && $differing != 0 ]]; then
      echo "screenshot check $rule failed: $differing pixels differ"
    fi
  done
}

if $window; then
  # A display of its own, numbered by the server; a desktop window of Wine's
  # own on it, so the window has its frame and title without a window
  # manager.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>display >/dev/null 2>&1 &
  xvfb=$!
  # Nothing of the run stays behind, whatever ends it (a timeout too).
  trap '"${wine%/*}/wineserver" -k 2>/dev/null; kill "$xvfb" 2>/dev/null' EXIT
  for _ in $(seq 300); do
    [ -s display ] && break
    sleep 0.1
  done
  export DISPLAY=:$(cat display)
  wineserver=${wine%/*}/wineserver
  "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Gander /f >/dev/null 2>&1
  "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Gander /d 800x600 /f >/dev/null 2>&1
  env "${environment[@]}" "$wine" "$@" >stdout 2>stderr </dev/null &
  program=$!
  serve_screenshots "$program"
  wait "$program" || status=$?
  check_screenshots >>stdout
  "$wineserver" -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  trap - EXIT
  if [ -f measurements.txt ]; then cat measurements.txt; fi
elif $console; then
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
