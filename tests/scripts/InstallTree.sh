# Sourced by the install tests. make_tree TREE: a tree of nobody's (uid
# 65534) with the files scripts/install-gander reads, taken from
# $source_dir and $build_dir, for an install as root that must read it as
# its owner.
make_tree() {
  local tree=$1
  mkdir -p "$tree/build/bin" "$tree/build/libexec" "$tree/docs" "$tree/cmake" "$tree/scripts"
  cp "$build_dir/bin/ganderdump" "$build_dir/bin/GanderTest" "$build_dir/bin/libPacket.so" \
    "$tree/build/bin/"
  cp "$build_dir/libexec/gander-socket" "$tree/build/libexec/"
  for library in base driver capture platform component; do
    mkdir -p "$tree/build/$library"
    cp "$build_dir/$library/libgander_$library.a" "$tree/build/$library/"
  done
  cp "$source_dir/docs/ganderdump.1" "$tree/docs/"
  cp "$source_dir/cmake/GanderConfig.cmake" "$tree/cmake/"
  for header in base/bpf.h capture/bpf.h capture/Packet32.h capture/Pcap.h component/Gander.h \
                driver/Packet.h platform/Component.h platform/MainThread.h \
                platform/StringList.h platform/Thread.h; do
    mkdir -p "$tree/$(dirname "$header")"
    cp "$source_dir/$header" "$tree/$header"
  done
  cp "$source_dir"/scripts/{install-gander,run-demo,as-tree-owner} "$tree/scripts/"
  chown -R 65534:65534 "$tree"
  chmod 0755 "$(dirname "$tree")"
}
