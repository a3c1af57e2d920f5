#!/usr/bin/env bash
# TreeOwner_test.sh SOURCE: root runs no make target in a tree that belongs
# neither to root nor to the user who ran sudo. A copy of the Makefile and
# scripts in a directory of nobody's, with install-deps changed to leave a
# mark, must refuse every target without running anything; the same tree
# as nobody's own sudo (SUDO_UID=nobody) goes ahead.
set -euo pipefail
source_dir=$1

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
failures=0

[ "$(id -u)" -eq 0 ] || skip "needs root"
nobody=$(id -u nobody 2>/dev/null) || skip "no user nobody"

work=$(mktemp -d /tmp/gander-tree-owner.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
tree=$work/tree
mkdir "$tree"
cp "$source_dir/Makefile" "$tree/"
cp -r "$source_dir/scripts" "$tree/"
marker=$work/ran
cat >"$tree/scripts/install-deps" <<SCRIPT
#!/bin/sh
id -u >>$marker
SCRIPT
chmod 0755 "$tree/scripts/install-deps"
chown -R "$nobody:$nobody" "$tree"

for target in all deps build run install uninstall test test-plain test-asan test-tsan bench \
              fuzz fuzz-smoke format format-check clean; do
  if env -u SUDO_UID make -C "$tree" "$target" >"$work/out" 2>&1; then
    fail "make $target went ahead in nobody's tree"
  fi
  grep -q "belongs to uid $nobody, neither root nor the user who ran sudo" "$work/out" ||
    fail "make $target did not say why: $(head -3 "$work/out")"
done
[ ! -e "$marker" ] || fail "a script of nobody's tree ran: $(cat "$marker")"

# nobody's own sudo: the targets work as before (dry run: nothing runs).
SUDO_UID=$nobody make -n -C "$tree" deps >"$work/out" 2>&1 ||
  fail "make deps refused nobody's tree under nobody's sudo: $(head -3 "$work/out")"

[ "$failures" -eq 0 ] || exit 1
echo "root ran nothing of a stranger's tree"
