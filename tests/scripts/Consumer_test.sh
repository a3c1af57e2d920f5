#!/usr/bin/env bash
# Consumer_test.sh subdirectory|package SOURCE BUILD GENERATOR CXX [SANITIZE]:
# configures, builds and runs tests/consumer, a program of another project
# that lists the adapters and captures on lo, in a network namespace of its
# own, the datagrams it sends itself.
#   subdirectory  the program's project adds SOURCE with add_subdirectory
#   package       scripts/install-gander installs BUILD into a scratch
#                 prefix (as root, read as a user's tree, the way
#                 Install_test.sh does); the program finds it with
#                 find_package(Gander 0.1), and the same sources build with
#                 pkg-config alone; both run with no LD_LIBRARY_PATH. Then
#                 the same with a tree built with the window off.
set -euo pipefail
mode=$1
source_dir=$2
build_dir=$3
generator=$4
cxx=$5
sanitize=${6:-}
source "$(dirname "$0")/InstallTree.sh"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# Capturing needs root or a user namespace, in a network of the test's own.
if [ "$(id -u)" -eq 0 ]; then
  isolate=(unshare -n)
else
  isolate=(unshare -Urn)
fi
"${isolate[@]}" true 2>/dev/null || skip "cannot make a network namespace (${isolate[*]})"

# run_capture PROGRAM LIBDIR [ARGS...]: runs PROGRAM in a new network namespace with lo up, with no LD_LIBRARY_PATH
# but in a sanitizer build: the sanitizer runtimes intercept dlopen, which
# then searches from their library and not from the program's run path.
# Further arguments go to PROGRAM.
run_capture() {
  local program=$1 environment=(-u LD_LIBRARY_PATH)
  [ -z "$sanitize" ] || environment=("LD_LIBRARY_PATH=$2")
  env "${environment[@]}" "${isolate[@]}" sh -c 'ip link set lo up && exec "$@"' sh \
    "$program" "${@:3}" || fail "$program did not capture"
}

# Under /run: install-gander takes a prefix only below directories that
# root alone may write.
work=$(mktemp -d /run/gander-consumer-test.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
options=(-G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DGANDER_SANITIZE="$sanitize")

# install_build BUILD PREFIX: an install of BUILD, read as nobody's tree.
install_build() {
  local tree=$work/tree-${2##*/}
  build_dir=$1 make_tree "$tree"
  mkdir -m 0755 "$2"
  (cd "$tree" && "$source_dir/scripts/install-gander" --no-ldconfig build "$2" nogroup) >/dev/null
}

# consume PREFIX: the consumer against the package under PREFIX, by CMake
# and by pkg-config, each run.
consume() {
  local prefix=$1 consumer=$work/consumer-${1##*/} flags
  cmake "${options[@]}" -DCMAKE_PREFIX_PATH="$prefix" -S "$source_dir/tests/consumer" \
    -B "$consumer" >/dev/null
  cmake --build "$consumer" --target consumer >/dev/null
  run_capture "$consumer/consumer" "$prefix/lib"

  flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs gander) ||
    fail "pkg-config does not know gander under $prefix"
  "$cxx" -std=c++23 -Wall -Wextra -Werror ${sanitize:+-fsanitize=$sanitize} \
    -o "$consumer/consumer-pc" "$source_dir"/tests/consumer/{main,PcapBeside,OwnNames}.cpp $flags
  run_capture "$consumer/consumer-pc" "$prefix/lib"

  # The README's examples, as a user builds them from the package alone.
  cmake "${options[@]}" -DCMAKE_PREFIX_PATH="$prefix" -S "$source_dir/examples" \
    -B "$consumer-examples" >/dev/null
  cmake --build "$consumer-examples" >/dev/null
  run_capture "$consumer-examples/ethertype_count" "$prefix/lib" lo 1
}

case $mode in
  subdirectory)
    cmake "${options[@]}" -DGANDER_SOURCE_DIR="$source_dir" -S "$source_dir/tests/consumer" \
      -B "$work/build" >/dev/null
    cmake --build "$work/build" --target consumer
    run_capture "$work/build/consumer" "$work/build/gander/bin"
    ;;
  package)
    [ "$(id -u)" -eq 0 ] || skip "installing needs root"
    command -v setpriv >/dev/null || skip "needs setpriv"
    install_build "$build_dir" "$work/prefix"
    consume "$work/prefix"
    # The package answers for its own version line only (0.x: 0.1 is not 0.2).
    for wanted in 0.2 1.0; do
      if cmake "${options[@]}" -DCMAKE_PREFIX_PATH="$work/prefix" -DGANDER_WANTED=$wanted \
           -S "$source_dir/tests/consumer" -B "$work/wrong-version" >/dev/null 2>&1; then
        fail "find_package(Gander $wanted) took version 0.1"
      fi
      rm -rf "$work/wrong-version"
    done

    # A tree built with the window off installs whole and runs the same.
    cmake "${options[@]}" -DGANDER_BUILD_WINDOW=OFF -DGANDER_BUILD_TESTS=OFF \
      -DGANDER_BUILD_BENCH=OFF -S "$source_dir" -B "$work/no-window" >/dev/null
    cmake --build "$work/no-window" >/dev/null
    install_build "$work/no-window" "$work/prefix-no-window"
    [ ! -e "$work/prefix-no-window/bin/GanderTest" ] || fail "installed a window it did not build"
    [ "$(getcap -r "$work/prefix-no-window")" = \
      "$work/prefix-no-window/libexec/gander/gander-capture cap_net_raw=ep" ] ||
      fail "the window-off install's capabilities: $(getcap -r "$work/prefix-no-window")"
    consume "$work/prefix-no-window"
    ;;
  *)
    echo "Consumer_test.sh: no mode $mode" >&2
    exit 2
    ;;
esac
echo "the consumer captured"
