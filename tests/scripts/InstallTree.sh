# Sourced by the install tests. make_tree TREE: a tree of nobody's (uid
# 65534) with the files scripts/install-gander reads, taken from
# $source_dir and $build_dir, for an install as root that must read it as
# its owner.
make_tree() {
  local tree=$1 source from
  while read -r source _; do
    case $source in
      build/*) from=$build_dir/${source#build/} ;;
      *) from=$source_dir/$source ;;
    esac
    # The window's program only when the build made it.
    [ -e "$from" ] || [ "$source" != build/bin/GanderTest ] || continue
    mkdir -p "$tree/$(dirname "$source")"
    cp "$from" "$tree/$source"
  done < <("$source_dir/scripts/install-gander" --list build)
  mkdir -p "$tree/scripts"
  cp "$source_dir"/scripts/{install-gander,check-tree,run-demo,as-tree-owner} "$tree/scripts/"
  chown -R 65534:65534 "$tree"
  chmod 0755 "$(dirname "$tree")"
}
