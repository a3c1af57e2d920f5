#!/usr/bin/env bash
# Consumer_test.sh subdirectory|package SOURCE BUILD GENERATOR CXX [SANITIZE]:
# configures, builds and runs tests/consumer, a one-file program of another
# project that links Gander::component.
#   subdirectory  the program's project adds SOURCE with add_subdirectory
#   package       scripts/install-gander installs BUILD into a scratch
#                 prefix (as root, read as a user's tree, the way
#                 Install_test.sh does) and the program finds it with
#                 find_package(Gander)
set -euo pipefail
mode=$1
source_dir=$2
build_dir=$3
generator=$4
cxx=$5
sanitize=${6:-}
source "$(dirname "$0")/InstallTree.sh"

skip() { echo "SKIPPED: $*"; exit 77; }

# Under /run: install-gander takes a prefix only below directories that
# root alone may write.
work=$(mktemp -d /run/gander-consumer-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
options=(-G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DGANDER_SANITIZE="$sanitize")

case $mode in
  subdirectory)
    options+=(-DGANDER_SOURCE_DIR="$source_dir")
    ;;
  package)
    [ "$(id -u)" -eq 0 ] || skip "installing needs root"
    command -v setpriv >/dev/null || skip "needs setpriv"
    prefix=$work/prefix
    mkdir -m 0755 "$prefix"
    make_tree "$work/tree"
    (cd "$work/tree" && "$source_dir/scripts/install-gander" --no-ldconfig build "$prefix" nogroup) \
      >/dev/null
    options+=(-DCMAKE_PREFIX_PATH="$prefix")
    ;;
  *)
    echo "Consumer_test.sh: no mode $mode" >&2
    exit 2
    ;;
esac

cmake "${options[@]}" -S "$source_dir/tests/consumer" -B "$work/build" >/dev/null
cmake --build "$work/build" --target consumer
"$work/build/consumer"
