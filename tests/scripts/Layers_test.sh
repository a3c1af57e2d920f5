#!/usr/bin/env bash
# Layers_test.sh SOURCE: scripts/check-layers passes on the tree, and fails,
# naming the file and the arrow, on a copy of it with one wrong arrow
# planted, or a directory the build adds outside its table, or a header the
# install leaves out.
set -euo pipefail
source_dir=$1
check=$source_dir/scripts/check-layers
layers=(base platform helper driver capture component gander tools app)

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

if ! "$check" "$source_dir"; then
  fail "the tree has arrows that point up (above)"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each case: the file to append to | the line appended | what the check must say.
cases=(
  'driver/Planted.cpp|#include "capture/bpf.h"|driver/Planted.cpp:1: driver/ includes capture/bpf.h'
  'capture/Planted.h|#include "driver/Adapter.h"|capture/ includes driver/Adapter.h'
  'base/Planted.cpp|#include "platform/Thread.h"|base/ includes platform/Thread.h'
  'platform/Planted.cpp|  #  include "component/Gander.h"|platform/ includes component/Gander.h'
  'tools/Planted.cpp|#include "app/Settings.h"|tools/ includes app/Settings.h'
  'helper/Planted.cpp|#include "driver/Packet.h"|helper/ includes driver/Packet.h'
  'component/Planted.cpp|#include <QObject>|Qt in component/'
  'component/CMakeLists.txt|target_link_libraries(gander_component PRIVATE Qt6::Core)|Qt in component/'
  'platform/CMakeLists.txt|find_package(Qt6 REQUIRED COMPONENTS Core)|Qt in platform/'
  'capture/CMakeLists.txt|target_link_libraries(gander_capture PRIVATE gander_component)|capture/ names gander_component of component/'
  'component/CMakeLists.txt|target_link_libraries(gander_component PRIVATE gander_settings)|component/ names gander_settings of app/'
  'CMakeLists.txt|add_subdirectory(extra)|adds extra/, which is not in the table'
  'gander/Planted.h|#pragma once|gander/Planted.h: a public header of gander/ that scripts/install-gander does not install'
  'capture/Pcap.h|#include "FilterProgram.h"|installed, it includes FilterProgram.h,'
  'component/Gander.h|#include "../capture/FilterProgram.h"|installed, it includes ../capture/FilterProgram.h'
)
# One copy of the tree; each case plants its line in it and then takes it out.
tree=$work/tree
mkdir "$tree"
for layer in "${layers[@]}"; do
  cp -r "$source_dir/$layer" "$tree/"
done
mkdir "$tree/scripts"
cp "$source_dir/CMakeLists.txt" "$tree/"
cp "$source_dir/scripts/install-gander" "$tree/scripts/"
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  planted=$tree/$file
  [ ! -e "$planted" ] || cp "$planted" "$work/original"
  printf '%s\n' "$line" >>"$planted"
  if output=$("$check" "$tree" 2>&1); then
    fail "$file with '$line' passed the check"
  elif ! grep -qF -- "$expected" <<<"$output"; then
    fail "$file with '$line': the check did not say '$expected' but: $output"
  fi
  if [ -e "$work/original" ]; then
    mv "$work/original" "$planted"
  else
    rm "$planted"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "the layers check passes on the tree and catches ${#cases[@]} planted faults"
