#!/usr/bin/env bash
# read_bench.sh: ganderdump -r against tcpdump and tshark reading the same
# capture file, rows to /dev/null.
#
# Usage: bench/read_bench.sh BIN_DIR [FRAMES] [SIZES] [RUNS]
#   BIN_DIR  holds ganderdump and savefile_make
#   FRAMES   frames in the file (2000000)
#   SIZES    frame sizes in bytes, comma-separated, one file each (60,1514)
#   RUNS     runs per reader and size; the table gives medians (3)
#
# Per size, savefile_make writes the file (in a scratch directory under
# /tmp, removed at the end); each reader then reads it whole, timed by GNU
# time, with its rows going to /dev/null. The readers print comparable rows:
# ganderdump its source, destination and EtherType; tcpdump -nn -e its
# link-level line; tshark the same three fields. Output: one line per run
# on stderr, then a Markdown table of medians on stdout with each reader's
# time over ganderdump's. Needs no root and no network.
set -euo pipefail

bin=$(realpath "$1")
frames=${2:-2000000}
IFS=, read -r -a sizes <<<"${3:-60,1514}"
runs=${4:-3}
readers=(ganderdump tcpdump tshark)

work=$(mktemp -d /tmp/greadbench.XXXXXX)
# ganderdump started as root reads as nobody.
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

reader_command() {  # reader file
  case "$1" in
    ganderdump) echo "$bin/ganderdump -r $2" ;;
    tcpdump) echo "tcpdump -nn -e -r $2" ;;
    tshark) echo "tshark -r $2 -T fields -e eth.src -e eth.dst -e eth.type" ;;
  esac
}

median() {
  sort -g | awk '{ v[n++] = $1 } END {
    if (n == 0) { print "-"; exit }
    print (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2 }'
}

results=$work/results
: >"$results"
for size in "${sizes[@]}"; do
  file=$work/frames-$size.pcap
  "$bin/savefile_make" "$file" "$frames" "$size"
  # The file comes from the page cache in every run, the first included.
  cat "$file" >/dev/null
  for reader in "${readers[@]}"; do
    for _ in $(seq "$runs"); do
      # shellcheck disable=SC2046
      if /usr/bin/time -f '%e %U %S' -o "$work/time" $(reader_command "$reader" "$file") \
        >/dev/null 2>"$work/err"; then
        read -r elapsed user system <"$work/time"
        echo "$reader $size $elapsed $user $system" | tee -a "$results" >&2
      else
        echo "$reader failed on $file:" >&2
        cat "$work/err" >&2
      fi
    done
  done
done

# shellcheck source=bench/machine.sh
source "$(dirname "$0")/machine.sh"
describe_machine none
echo
echo "| reader | command | frame bytes | frames | seconds | CPU s | time / ganderdump's |"
echo "|---|---|---|---|---|---|---|"
for size in "${sizes[@]}"; do
  base=$(awk -v s="$size" '$1 == "ganderdump" && $2 == s { print $3 }' "$results" | median)
  for reader in "${readers[@]}"; do
    elapsed=$(awk -v r="$reader" -v s="$size" '$1 == r && $2 == s { print $3 }' "$results" | median)
    cpu=$(awk -v r="$reader" -v s="$size" '$1 == r && $2 == s { print $4 + $5 }' "$results" | median)
    ratio=$(awk -v e="$elapsed" -v b="$base" 'BEGIN {
      print (e == "-" || b == "-" || b == 0) ? "-" : sprintf("%.2f", e / b) }')
    # shellcheck disable=SC2016 # the backticks are Markdown
    printf '| %s | `%s` | %s | %s | %s | %s | %s |\n' "$reader" \
      "$(reader_command "$reader" FILE | sed "s|$bin/||")" "$size" "$frames" "$elapsed" "$cpu" "$ratio"
  done
done
