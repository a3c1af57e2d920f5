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

# A tree of nobody's with the files an install reads.
make_tree() {
  local tree=$1
  mkdir -p "$tree/build/bin" "$tree/build/libexec" "$tree/docs" "$tree/cmake" "$tree/scripts"
  cp "$build_dir/bin/ganderdump" "$build_dir/bin/GanderTest" "$build_dir/bin/libPacket.so" \
    "$tree/build/bin/"
  cp "$build_dir/libexec/gander-socket" "$tree/build/libexec/"
  for library in driver capture platform component; do
    mkdir -p "$tree/build/$library"
    cp "$build_dir/$library/libgander_$library.a" "$tree/build/$library/"
  done
  cp "$source_dir/docs/ganderdump.1" "$tree/docs/"
  cp "$source_dir/cmake/GanderConfig.cmake" "$tree/cmake/"
  for header in capture/bpf.h capture/Packet32.h capture/Pcap.h component/FrameText.h \
                component/Gander.h driver/Packet.h driver/PacketEntries.def platform/Component.h \
                platform/MainThread.h platform/StringList.h platform/Thread.h; do
    mkdir -p "$tree/$(dirname "$header")"
    cp "$source_dir/$header" "$tree/$header"
  done
  cp "$source_dir"/scripts/{install-gander,run-demo,as-tree-owner} "$tree/scripts/"
  chown -R 65534:65534 "$tree"
  chmod 0755 "$work"
}

install_from() {
  (cd "$1" && "$source_dir/scripts/install-gander" --no-ldconfig build "$prefix" nogroup)
}

# --- A clean install: owners, modes, and one capability, on the helper.
tree=$work/tree
make_tree "$tree"
install_from "$tree" >/dev/null || fail "install from nobody's tree failed"
helper=$prefix/libexec/gander/gander-socket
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
cmp -s "$build_dir/libexec/gander-socket" "$helper" || fail "the helper is not the build's"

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

[ "$failures" -eq 0 ] || exit 1
echo "all install checks passed"
