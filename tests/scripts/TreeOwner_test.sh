#!/usr/bin/env bash
# TreeOwner_test.sh SOURCE [BUILD]: root runs no make target in a tree that
# anyone but root, or the user who ran sudo in their own tree, can change,
# and runs them where no one else can. Each case is a copy of the Makefile
# and scripts, with install-deps changed to leave a mark, in a directory of
# its own under /tmp, changed in one way; make as root either refuses with
# the reason before anything runs (no mark), or goes ahead (the mark).
# Then scripts/install-gander, with BUILD's programs: it reads root's own
# tree under /tmp, and still installs only where no one else can write.
set -euo pipefail
source_dir=$1
build_dir=${2:-}

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
failures=0

[ "$(id -u)" -eq 0 ] || skip "needs root"
nobody=$(id -u nobody 2>/dev/null) || skip "no user nobody"
for tool in groupadd groupdel gpasswd; do command -v "$tool" >/dev/null || skip "needs $tool"; done

# A uid no user has, for a file of a third user.
third=61000
while getent passwd "$third" >/dev/null; do third=$((third + 1)); done

# Two scratch groups: one with nobody in it, one with no members.
crowded=gander-t$$-crowded
alone=gander-t$$-alone
work=$(mktemp -d /tmp/gander-tree-owner.XXXXXX)
prefix=
cleanup() {
  rm -rf "$work"
  [ -z "$prefix" ] || rm -rf "$prefix"
  groupdel "$crowded" 2>/dev/null || true
  groupdel "$alone" 2>/dev/null || true
}
trap cleanup EXIT
chmod 0755 "$work"
groupadd "$crowded"
groupadd "$alone"
gpasswd -a nobody "$crowded" >/dev/null
mkdir "$work/marks"

# row NAME accepted|refused SUDO_UID REASON SETUP...: a tree in $work/NAME,
# owned by root, with a .git and a symbolic link like a clone's; SETUP runs
# in it. make runs each of TARGETS (deps by default) with SUDO_UID (unset
# when empty).
row() {
  local name=$1 expect=$2 sudo=$3 reason=$4 tree=$work/$1/tree target
  local marker=$work/marks/$name envs=(-u SUDO_UID)
  shift 4
  [ -z "$sudo" ] || envs=(SUDO_UID="$sudo")
  mkdir -p "$tree/.git"
  cp "$source_dir/Makefile" "$tree/"
  cp -r "$source_dir/scripts" "$tree/"
  printf '#!/bin/sh\nid -u >>%s\n' "$marker" >"$tree/scripts/install-deps"
  echo "[core]" >"$tree/.git/config"
  ln -s /nonexistent "$tree/link"
  chmod 0755 "$work/$name" "$tree/scripts/install-deps"
  (cd "$tree" && "$@")
  for target in ${TARGETS:-deps}; do
    rm -f "$marker"
    if env "${envs[@]}" make -C "$tree" "$target" >"$work/out" 2>&1; then
      [ "$expect" = accepted ] || fail "$name: make $target went ahead"
      [ -s "$marker" ] || fail "$name: make $target ran nothing"
    else
      [ "$expect" = refused ] || fail "$name: make $target refused: $(cat "$work/out")"
      [ ! -e "$marker" ] || fail "$name: make $target ran the tree's script before refusing"
    fi
    [ -z "$reason" ] || grep -qF -- "$reason" "$work/out" ||
      fail "$name: make $target did not say \"$reason\": $(cat "$work/out")"
  done
}

all_targets="all deps configure build run install uninstall test test-plain test-installed
             test-unprivileged test-windows test-asan test-tsan bench
             fuzz fuzz-smoke format format-check clean"
TARGETS=$all_targets row stranger refused "" \
  "belongs to uid $nobody, neither root nor the user who ran sudo" chown -R nobody: .
row root-in-tmp accepted "" "" true
row file-of-nobody refused "" "scripts/install-deps belongs to uid $nobody (nobody), not to root" \
  chown nobody scripts/install-deps
row git-of-nobody refused "" ".git/config belongs to uid $nobody" chown nobody .git/config
# As a local clone of nobody's repository has it: chown -R would take the
# other name's file from nobody, so the way out is a clone of its own.
row hard-link refused "" "git clone --no-hardlinks" \
  eval 'touch ../theirs && chown nobody ../theirs && ln ../theirs .git/pack'
row link-of-nobody refused "" "link belongs to uid $nobody" chown -h nobody link
row writable-file refused "" "scripts/install-deps is writable by others" chmod o+w scripts/install-deps
row crowded-group refused "" \
  ". is writable by the group $crowded, which has other members (nobody)" \
  eval "chgrp $crowded . && chmod g+w ."
row lone-group accepted "" "" eval "chgrp $alone . && chmod g+w ."
row parent-of-nobody refused "" "$work/parent-of-nobody belongs to uid $nobody" chown nobody ..
row writable-parent refused "" "$work/writable-parent is writable by others" chmod 0777 ..
row sticky-parent accepted "" "" chmod 1777 ..
row sudo-own accepted "$nobody" "" chown -R nobody: .
row sudo-third refused "$nobody" \
  "scripts/install-deps belongs to uid $third, neither to root nor to the tree's owner" \
  eval "chown -R nobody: . && chown $third scripts/install-deps"
# The checker itself, when others can change it, must not run (it would
# leave the mark).
row checker-of-nobody refused "" "scripts/check-tree, which checks it, may be changed by others" \
  eval 'cp scripts/install-deps scripts/check-tree && chown nobody scripts/check-tree'
row writable-checker refused "" "scripts/check-tree, which checks it, may be changed by others" \
  eval 'cp scripts/install-deps scripts/check-tree && chmod g+w scripts/check-tree'

# --- install-gander as make install runs it, in root's own tree under /tmp.
if [ -z "$build_dir" ] || [ ! -x "$build_dir/libexec/gander-capture" ]; then
  echo "skipped the install cases: no build to install from"
elif ! command -v setcap >/dev/null || ! command -v setpriv >/dev/null; then
  echo "skipped the install cases: needs setcap and setpriv"
else
  source "$(dirname "$0")/InstallTree.sh"
  tree=$work/install/tree
  make_tree "$tree"
  chown -R root: "$tree"
  # Not under /tmp: no one else can write to it or to a directory above it.
  prefix=$(mktemp -d /run/gander-tree-owner.XXXXXX)
  group=$(id -gn nobody)
  # install_case accepted|refused REASON PREFIX: install-gander of the tree into PREFIX.
  install_case() {
    if (cd "$tree" && scripts/install-gander --no-ldconfig build "$3" "$group") >"$work/out" 2>&1; then
      [ "$1" = accepted ] || fail "installed into $3: $(cat "$work/out")"
      [ -x "$3/bin/ganderdump" ] || fail "the install into $3 has no ganderdump"
    else
      [ "$1" = refused ] || fail "the install into $3 failed: $(cat "$work/out")"
    fi
    [ -z "$2" ] || grep -qF -- "$2" "$work/out" || fail "install did not say \"$2\": $(cat "$work/out")"
  }
  install_case accepted "" "$prefix/usr"
  install_case refused "will not install into $work" "$work/prefix"
  mv "$tree/build/bin" "$work/install/bin"
  ln -s "$work/install/bin" "$tree/build/bin"
  install_case refused "build/bin/libPacket.so: $tree/build/bin leads out of the tree" "$prefix/usr"
  rm "$tree/build/bin"
  mv "$work/install/bin" "$tree/build/bin"
  chown nobody "$tree/build/bin/ganderdump"
  install_case refused "build/bin/ganderdump belongs to uid $nobody" "$prefix/usr"
  chown root "$tree/build/bin/ganderdump"
  # Root's build in nobody's tree.
  chown nobody "$tree"
  install_case refused "belongs to uid $nobody (nobody), neither root nor the user who ran sudo" \
    "$prefix/usr"
fi

[ "$failures" -eq 0 ] || exit 1
echo "root ran nothing of a tree that others can change, and all of one no one else can"
