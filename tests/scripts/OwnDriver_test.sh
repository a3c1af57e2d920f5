#!/usr/bin/env bash
# OwnDriver_test.sh GANDERDUMP LIBPACKET PLANTED: a program loads the
# libPacket.so of the package it was built against, from the directories
# its run path names (ganderdump's: $ORIGIN and $ORIGIN/../lib), or says why
# it cannot; never another install's copy that the loader's search of the
# system's directories would find in its place. PLANTED leaves a marker file
# when it is loaded. As root, a private mount namespace lays such a copy
# over /usr/lib, which the loader searches.
set -euo pipefail
ganderdump=$1
library=$2
planted=$3

fail() { echo "FAILED: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
marker=$work/planted-was-loaded

# run PROGRAM [ENV...]: ganderdump -D with no LD_LIBRARY_PATH but ENV's;
# its standard error in $work/err, its status in $status.
run() {
  local program=$1
  shift
  status=0
  env -u LD_LIBRARY_PATH GANDER_PLANTED_MARKER="$marker" "$@" "$program" -D \
    >/dev/null 2>"$work/err" || status=$?
}

# An install's layout: the program in bin/, the library in lib/.
mkdir -p "$work/installed/bin" "$work/installed/lib"
cp "$ganderdump" "$work/installed/bin/"
cp "$library" "$work/installed/lib/libPacket.so"
run "$work/installed/bin/ganderdump"
[ "$status" -eq 0 ] || fail "the library in ../lib was not loaded: $(cat "$work/err")"

# The same prefix moved away: its library is gone with it.
mkdir -p "$work/moved/bin"
cp "$ganderdump" "$work/moved/bin/"
expected="libPacket.so is in none of the directories the program's run path names ($work/moved/bin, $work/moved/bin/../lib)"
run "$work/moved/bin/ganderdump"
[ "$status" -ne 0 ] || fail "ganderdump ran without its driver"
grep -qF "$expected" "$work/err" || fail "the refusal does not say why: $(cat "$work/err")"

# LD_LIBRARY_PATH, the choice of whoever runs the program, comes first.
run "$work/moved/bin/ganderdump" LD_LIBRARY_PATH="$work/installed/lib"
[ "$status" -eq 0 ] || fail "the library LD_LIBRARY_PATH names was not loaded: $(cat "$work/err")"

# Another install's copy where the system's search finds it stays unloaded.
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "note: not root, or no mount namespace: the copy in the system's directories is not tried"
  exit 0
fi
mkdir -p "$work/upper" "$work/overlay-work"
cp "$planted" "$work/upper/libPacket.so"
cat >"$work/in-namespace.sh" <<'INSIDE'
set -e
mount --make-rprivate /
mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$1/upper,workdir=$1/overlay-work" /usr/lib ||
  exit 77
# The control: the copy lies where the loader's search by name looks.
[ -e /usr/lib/libPacket.so ] || exit 78
status=0
env -u LD_LIBRARY_PATH GANDER_PLANTED_MARKER="$1/planted-was-loaded" "$1/moved/bin/ganderdump" -D \
  >/dev/null 2>"$1/err" || status=$?
exit "$status"
INSIDE
status=0
unshare -m bash "$work/in-namespace.sh" "$work" || status=$?
case $status in
  77) echo "note: no overlay mount here: the copy in the system's directories is not tried"; exit 0 ;;
  78) fail "the control found no copy in /usr/lib: the overlay did not work" ;;
  0) fail "ganderdump ran, so it loaded a driver not its own" ;;
esac
[ ! -e "$marker" ] || fail "the copy in /usr/lib, another install's, was loaded"
grep -qF "$expected" "$work/err" || fail "the refusal does not say why: $(cat "$work/err")"
echo "passed"
