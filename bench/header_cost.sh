#!/usr/bin/env bash
# header_cost.sh [RUNS]: what including the library's public header costs a
# program's compile, against a file with just the standard headers that
# header uses and against <pcap/pcap.h>: g++ -fsyntax-only, C++23. The three
# files are compiled in turn, RUNS (15) rounds, so that the machine's load
# falls on all alike; the table gives the medians of the compiler's CPU
# (user + system) and wall-clock seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The standard headers gander/Capture.h, Frame.h and Error.h include.
grep -hoE '^#include <[a-z_]+>' gander/Capture.h gander/Frame.h gander/Error.h | sort -u \
  >"$work/standard.cpp"
echo '#include <gander/Capture.h>' >"$work/gander.cpp"
echo '#include <pcap/pcap.h>' >"$work/pcap.cpp"

for _ in $(seq "$runs"); do
  for name in standard gander pcap; do
    /usr/bin/time -f "$name %U %S %e" -a -o "$work/times" \
      g++ -std=c++23 -fsyntax-only -I. "$work/$name.cpp"
  done
done

median() {  # name column-expression
  awk -v n="$1" "\$1 == n { print $2 }" "$work/times" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'
}

# shellcheck source=bench/machine.sh
source "bench/machine.sh"
describe_machine none
echo
echo "| file | includes | median CPU s | median wall s |"
echo "|---|---|---|---|"
for name in standard gander pcap; do
  printf '| %s.cpp | %s | %s | %s |\n' "$name" "$(tr '\n' ' ' <"$work/$name.cpp" | sed 's/ *$//')" \
    "$(median "$name" '$2 + $3')" "$(median "$name" '$4')"
done
