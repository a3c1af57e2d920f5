#!/usr/bin/env bash
# Install_test.sh SOURCE BUILD: scripts/install-gander and scripts/run-demo
# run for real as root, against a tree that belongs to an unprivileged user
# (nobody), installing into a private tmpfs mounted over the real prefix.
# Root must never act on a path that user can change: a symbolic link
# planted in the tree gives the user nothing, a program planted in the
# tree never runs as root, and only the helper gets a capability.
set -euo pipefail
source_dir=$1
build_dir=$2
source "$(dirname "$0")/InstallTree.sh"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
failures=0

[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v setcap >/dev/null && command -v setpriv >/dev/null || skip "needs setcap and setpriv"
if [ -z "${GANDER_IN_PRIVATE_MOUNT:-}" ]; then
  unshare -m true 2>/dev/null || skip "cannot make a private mount namespace"
  GANDER_IN_PRIVATE_MOUNT=1 exec unshare -m "$0" "$@"
fi
mount --make-rprivate /

work=$(mktemp -d /run/gander-install-test.XXXXXX)
trap 'umount "$work/prefix" 2>/dev/null || true; rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -m 0755 "$prefix"
mount -t tmpfs -o mode=0755 none "$prefix"

# install_from TREE [PREFIX], uninstall_from PREFIX: the script as make runs it.
install_from() {
  (cd "$1" && "$source_dir/scripts/install-gander" --no-ldconfig build "${2:-$prefix}" nogroup)
}
uninstall_from() {
  "$source_dir/scripts/install-gander" --no-ldconfig --uninstall "$1" nogroup
}

# --- A clean install: owners, modes, and one capability, on the helper.
tree=$work/tree
make_tree "$tree"
install_from "$tree" >/dev/null || fail "install from nobody's tree failed"
helper=$prefix/libexec/gander/gander-capture
[ "$(stat -c '%U:%G %a' "$helper")" = "root:nogroup 750" ] ||
  fail "helper is $(stat -c '%U:%G %a' "$helper"), not root:nogroup 750"
[ "$(getcap -r "$prefix")" = "$helper cap_net_raw=ep" ] ||
  fail "capabilities under the prefix: $(getcap -r "$prefix")"
[ -z "$(getcap -r "$build_dir" "$tree")" ] || fail "capabilities in a build tree: $(getcap -r "$build_dir" "$tree")"
for file in bin/ganderdump bin/GanderTest lib/libPacket.so include/gander/component/Gander.h \
            lib/cmake/Gander/GanderConfig.cmake share/man/man1/ganderdump.1; do
  [ "$(stat -c %U "$prefix/$file")" = root ] || fail "$file is not root's"
done
[ -z "$(find "$prefix" -perm /022 ! -type l)" ] || fail "writable by others: $(find "$prefix" -perm /022)"
cmp -s "$build_dir/libexec/gander-capture" "$helper" || fail "the helper is not the build's"

# --- The helper's settings: root's, readable by the members it runs as, as
# shipped; a reinstall keeps what root made of them, uninstall removes them.
settings=$prefix/etc/gander/gander-capture.conf
[ "$(stat -c '%U:%G %a' "$settings")" = "root:root 644" ] ||
  fail "the settings are $(stat -c '%U:%G %a' "$settings"), not root:root 644"
cmp -s "$source_dir/helper/gander-capture.conf" "$settings" || fail "the settings are not the tree's"
echo "captures-per-user 1" >"$settings"
install_from "$tree" >"$work/out" || fail "the install over root's settings failed"
[ "$(cat "$settings")" = "captures-per-user 1" ] || fail "a reinstall replaced root's settings"
grep -q "gander-capture.conf allows (kept as it was)" "$work/out" ||
  fail "the install did not say it kept the settings: $(cat "$work/out")"
rm "$settings"
install_from "$tree" >/dev/null || fail "the install without settings failed"
cmp -s "$source_dir/helper/gander-capture.conf" "$settings" || fail "a reinstall did not put the settings back"

# --- Every header of gander/, the library interface, is installed.
for header in "$source_dir"/gander/*.h; do
  [ -f "$prefix/include/gander/${header##*/}" ] || fail "gander/${header##*/} is not installed"
done
for file in include/gander/Error.h include/gander/capture/Pcap.h lib/gander/libgander_library.a \
            lib/cmake/Gander/GanderConfigVersion.cmake lib/pkgconfig/gander.pc; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done

# --- A build without the window: no GanderTest, and no GanderTest from an
# earlier build in the tree either. A build that says it made the window but
# lacks it stops the install before the helper, so no capability is left.
for window in no yes; do
  tree4=$work/tree4-$window
  make_tree "$tree4"
  rm -f "$tree4/build/bin/GanderTest"
  echo "window=$window" >"$tree4/build/gander-install.conf"
  [ "$window" = yes ] || cp "$build_dir/bin/GanderTest" "$tree4/build/bin/GanderTest"
  chown -R 65534:65534 "$tree4"
  prefix4=$work/prefix4-$window
  mkdir -m 0755 "$prefix4"
  if (cd "$tree4" && "$source_dir/scripts/install-gander" --no-ldconfig build "$prefix4" nogroup) \
       >/dev/null 2>&1; then
    [ "$window" = no ] || fail "installed a window the build lacks"
    [ ! -e "$prefix4/bin/GanderTest" ] || fail "installed GanderTest from a build without the window"
    [ -n "$(getcap -r "$prefix4")" ] || fail "the window-off install has no helper with its capability"
  else
    [ "$window" = yes ] || fail "installing a build without the window failed"
    [ -z "$(getcap -r "$prefix4")" ] || fail "a failed install left $(getcap -r "$prefix4")"
    [ ! -e "$prefix4/libexec/gander/gander-capture" ] || fail "a failed install left the helper"
  fi
  [ -z "$(find "$prefix4" -name '.gander-install.*')" ] || fail "a half-written file was left behind"
done

# --- A symbolic link in the tree to a file only root may read.
secret=$work/secret
echo "root only" >"$secret"
chmod 0600 "$secret"
tree2=$work/tree2
make_tree "$tree2"
ln -sf "$secret" "$tree2/build/bin/libPacket.so"
chown -h 65534:65534 "$tree2/build/bin/libPacket.so"
rm -f "$prefix/lib/libPacket.so"
if install_from "$tree2" >/dev/null 2>&1; then
  fail "install followed a symbolic link to a root-only file"
fi
if [ -e "$prefix/lib/libPacket.so" ] && grep -q "root only" "$prefix/lib/libPacket.so"; then
  fail "the root-only file was installed"
fi
[ -z "$(find "$prefix" -name '.gander-install.*')" ] || fail "a half-written file was left behind"

# --- What the tree's owner puts at a path is read only if it is a regular
# file: a link to an endless device or a FIFO stops the install at once.
for kind in zero fifo; do
  tree5=$work/tree-$kind
  make_tree "$tree5"
  rm -f "$tree5/build/bin/ganderdump"
  if [ "$kind" = zero ]; then
    ln -s /dev/zero "$tree5/build/bin/ganderdump"
  else
    mkfifo "$tree5/build/bin/ganderdump"
  fi
  chown -h 65534:65534 "$tree5/build/bin/ganderdump"
  # Bounded: an install that waited on the FIFO would be a failure too.
  if (cd "$tree5" && timeout 60 "$source_dir/scripts/install-gander" --no-ldconfig build \
        "$prefix" nogroup) >"$work/out-$kind" 2>&1; then
    fail "installed with a $kind at bin/ganderdump"
  fi
  grep -q "is not a regular file" "$work/out-$kind" ||
    fail "the $kind was not refused as a non-regular file: $(cat "$work/out-$kind")"
  [ -z "$(find "$prefix" -name '.gander-install.*')" ] || fail "a half-written file was left behind"
done

# --- Building in a user's tree as root runs as that user.
[ "$(cd "$tree" && "$source_dir/scripts/as-tree-owner" id -u)" = 65534 ] ||
  fail "as-tree-owner ran as $(cd "$tree" && "$source_dir/scripts/as-tree-owner" id -u)"

# --- run-demo as root never runs a program from the user's tree as root.
tree3=$work/tree3
make_tree "$tree3"
marker=$work/ran-as
touch "$marker"
chmod 0666 "$marker"
cat >"$tree3/build/bin/ganderdump" <<SCRIPT
#!/bin/sh
id -u >>$marker
SCRIPT
chown 65534:65534 "$tree3/build/bin/ganderdump"
chmod 0755 "$tree3/build/bin/ganderdump"
(cd "$tree3" && env -u SUDO_USER -u DISPLAY -u WAYLAND_DISPLAY \
  scripts/run-demo build "$prefix" nogroup) >/dev/null 2>&1 || true
if grep -qx 0 "$marker"; then
  fail "run-demo ran the tree's ganderdump as root"
fi
grep -qx 65534 "$marker" || fail "run-demo did not run the tree's program as its owner"

# --- The helper of an earlier install that passed raw sockets goes, with
# its capability, on install and on uninstall.
plant_old_helper() {
  cp "$build_dir/libexec/gander-capture" "$prefix/libexec/gander/gander-socket"
  setcap cap_net_raw+ep "$prefix/libexec/gander/gander-socket"
}
plant_old_helper
install_from "$tree" >/dev/null || fail "the install over an earlier one failed"
[ ! -e "$prefix/libexec/gander/gander-socket" ] || fail "install left the earlier helper"
plant_old_helper

# --- Uninstall removes every file it installed, the helper first.
install_from "$tree" >/dev/null || fail "the install before uninstalling failed"
uninstall_from "$prefix" >/dev/null || fail "uninstall failed"
[ -z "$(find "$prefix" ! -type d)" ] || fail "uninstall left $(find "$prefix" ! -type d)"
[ -z "$(getcap -r "$prefix")" ] || fail "uninstall left a capability: $(getcap -r "$prefix")"

# --- Uninstall removes the directories installs made that are empty, and
# never one that was there before. Each case makes a prefix (empty; others,
# with a program of another's in bin/ and an empty share/man/man1; all-dirs,
# with every directory the install puts a file in, empty; absent) and runs
# its steps in order: an install from the good tree, or from one that fails
# before its first file (nolib) or after a few (nowindow: the conf says
# window=yes, and GanderTest is missing); uninstall; others, another puts
# its own there, as above; same, the prefix holds just what was there
# before the first step and what others put. Every case ends with same. A
# failed install must leave no directory it made empty.
listing() {
  [ -e "$1" ] || { echo absent; return; }
  find "$1" \( -type d -printf '%P %y %m %U\n' \) -o -printf '%P %y %m %U %s\n' | sort
}
empty_dirs() { [ ! -e "$1" ] || find "$1" -type d -empty | sort; }
make_prefix() {
  local kind=$1 dir=$2
  [ "$kind" != absent ] || return 0
  [ -d "$dir" ] || mkdir -m 0755 "$dir"
  if [ "$kind" = all-dirs ]; then
    while read -r _ target; do
      [ -z "$target" ] || mkdir -p "$dir/$(dirname "$target")"
    done < <("$source_dir/scripts/install-gander" --list build)
  fi
  [ "$kind" = others ] || return 0
  mkdir -p "$dir/bin" "$dir/share/man/man1"
  printf '#!/bin/sh\necho another program\n' >"$dir/bin/other-program"
  chmod 0755 "$dir/bin/other-program"
}
declare -A step_tree=([good]=$tree [nolib]=$work/tree-nolib [nowindow]=$work/tree-nowindow)
make_tree "${step_tree[nolib]}"
rm "${step_tree[nolib]}/build/bin/libPacket.so"
make_tree "${step_tree[nowindow]}"
rm -f "${step_tree[nowindow]}/build/bin/GanderTest"
echo window=yes >"${step_tree[nowindow]}/build/gander-install.conf"
mkdir "$work/cases"
cases=(
  "empty-prefix empty good uninstall"
  "other-programs others good uninstall"
  "reinstall empty good good uninstall"
  "failed-first empty nolib same uninstall"
  "failed-midway empty nowindow uninstall"
  "failed-midway-others others nowindow uninstall"
  "failed-reinstall empty good nowindow uninstall"
  "no-prefix absent nolib"
  "all-dirs all-dirs good uninstall"
  "failed-first-all-dirs all-dirs nolib same"
  "others-after-failure empty nowindow others uninstall"
)
declare -A kind_listing=()
for kind in empty others all-dirs absent; do
  make_prefix "$kind" "$work/cases/as-$kind"
  kind_listing[$kind]=$(listing "$work/cases/as-$kind")
done
for row in "${cases[@]}"; do
  read -r name kind steps <<<"$row"
  dir=$work/cases/$name
  make_prefix "$kind" "$dir"
  for step in $steps same; do
    before=${kind_listing[$kind]}
    case $step in
      others)
        make_prefix others "$dir"
        kind=others ;;
      uninstall)
        uninstall_from "$dir" >"$work/out" 2>&1 || fail "$name: uninstall failed: $(cat "$work/out")" ;;
      same)
        [ "$(listing "$dir")" = "$before" ] ||
          fail "$name: the prefix is not as before:$(diff <(echo "$before") <(listing "$dir"))" ;;
      *)
        empty_before=$(empty_dirs "$dir")
        if install_from "${step_tree[$step]}" "$dir" >"$work/out" 2>&1; then
          [ "$step" = good ] || fail "$name: the $step install did not fail"
        else
          [ "$step" != good ] || fail "$name: install failed: $(cat "$work/out")"
          made_empty=$(comm -13 <(echo "$empty_before") <(empty_dirs "$dir"))
          [ -z "$made_empty" ] || fail "$name: the failed install left empty: $made_empty"
        fi ;;
    esac
  done
done

# --- A record line that is not a plain directory below the prefix stops
# uninstall, and install, before either changes anything, naming the line.
# Read as a path, each would lead to outside, an empty directory next to
# the prefix.
outside=$work/cases/outside
mkdir "$outside"
dir=$work/cases/bad-record
mkdir -m 0755 "$dir"
install_from "$tree" "$dir" >/dev/null || fail "the install before planting a bad record failed"
record=$dir/lib/gander/installed-directories
cp "$record" "$work/good-record"
for line in ../outside "$outside" lib/../../outside lib/./cmake 'lib/cmake/*'; do
  { cat "$work/good-record"; echo "$line"; } >"$record"
  before=$(listing "$dir")
  for action in uninstall install; do
    run=(install_from "$tree" "$dir")
    [ "$action" = install ] || run=(uninstall_from "$dir")
    if "${run[@]}" >"$work/out" 2>&1; then fail "$action took the record line $line"; fi
    grep -qF -- "$line" "$work/out" || fail "$action did not name the record line $line: $(cat "$work/out")"
    [ "$(listing "$dir")" = "$before" ] || fail "$action changed the prefix over the record line $line"
  done
  [ -d "$outside" ] || fail "the record line $line removed $outside"
done

# --- What uninstall keeps and says: a directory install made that holds a
# file of another's, named; and the group, with how to remove it. Without
# a record (an install from before it), only Gander's own directories go,
# also after an install over it with the record.
# Each: what is done between install and uninstall | what is left under
# the prefix | what uninstall says besides the group.
pre_record_left="bin etc include lib lib/cmake lib/pkgconfig libexec share share/man share/man/man1"
kept_cases=(
  "put lib/pkgconfig/other.pc|lib lib/pkgconfig lib/pkgconfig/other.pc|Kept the directories install made that hold other files: PREFIX/lib/pkgconfig PREFIX/lib"
  "rm lib/gander/installed-directories|$pre_record_left|"
  "rm-install lib/gander/installed-directories|$pre_record_left|"
)
for row in "${kept_cases[@]}"; do
  IFS='|' read -r change left said <<<"$row"
  read -r what path <<<"$change"
  dir=$work/cases/kept-$what
  mkdir -m 0755 "$dir"
  install_from "$tree" "$dir" >/dev/null || fail "$change: the install failed"
  case $what in
    put) echo another >"$dir/$path" ;;
    rm) rm "$dir/$path" ;;
    rm-install)
      rm "$dir/$path"
      install_from "$tree" "$dir" >/dev/null || fail "$change: the install over it failed" ;;
  esac
  uninstall_from "$dir" >"$work/out" 2>&1 || fail "$change: uninstall failed: $(cat "$work/out")"
  [ "$(find "$dir" -mindepth 1 -printf '%P\n' | sort | xargs)" = "$left" ] ||
    fail "$change: uninstall left $(find "$dir" -mindepth 1 -printf '%P\n' | sort | xargs), not $left"
  [ -z "$said" ] || grep -qF -- "${said//PREFIX/$dir}" "$work/out" ||
    fail "$change: uninstall did not say: ${said//PREFIX/$dir}: $(cat "$work/out")"
  grep -qF "The group nogroup stays" "$work/out" && grep -qF "sudo groupdel nogroup" "$work/out" ||
    fail "$change: uninstall did not say the group stays and how to remove it: $(cat "$work/out")"
done

[ "$failures" -eq 0 ] || exit 1
echo "all install checks passed"
