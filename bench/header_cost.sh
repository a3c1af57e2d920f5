#!/usr/bin/env bash
# header_cost.sh [RUNS]: what including the library's public header costs a
# program's compile, against a file with just the standard headers that
# header uses and against <pcap/pcap.h>: g++ -fsyntax-only, C++23, the
# median of RUNS (11) wall-clock times of each, in one run.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The standard headers gander/Capture.h, Frame.h and Error.h include.
standard=$(grep -hoE '^#include <[a-z_]+>' gander/Capture.h gander/Frame.h gander/Error.h | sort -u)
echo "$standard" >"$work/standard.cpp"
echo '#include <gander/Capture.h>' >"$work/gander.cpp"
echo '#include <pcap/pcap.h>' >"$work/pcap.cpp"

median_seconds() {
  local file=$1 i start end
  for i in $(seq "$runs"); do
    start=$(date +%s.%N)
    g++ -std=c++23 -fsyntax-only -I. "$file"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
  done | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'
}

echo "| file | includes | median s |"
echo "|---|---|---|"
for name in standard gander pcap; do
  printf '| %s.cpp | %s | %s |\n' "$name" "$(tr '\n' ' ' <"$work/$name.cpp" | sed 's/ *$//')" \
    "$(median_seconds "$work/$name.cpp")"
done
