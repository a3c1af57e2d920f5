#!/usr/bin/env bash
# latency_bench.sh: the time from a frame's arrival (its kernel timestamp)
# to the handler, for the library with and without Immediate and for
# libpcap with and without its immediate mode, on the same paced traffic.
#
# Usage: bench/latency_bench.sh BIN_DIR [FRAMES] [RATE] [ROUNDS]
#   BIN_DIR  holds burst_send and latency_reader
#   FRAMES   frames per run (3000)
#   RATE     frames a second (1000)
#   ROUNDS   rounds; each runs every reader once, in turn (3)
#
# A private network namespace holds a veth pair (bench/netns.sh); the
# sender is pinned to the last CPU, the reader to the first. Output: one
# line per run on stderr, then a Markdown table of the medians over the
# rounds of each reader's mean, median, 99th percentile and worst wait.
# Root only.
set -euo pipefail
set -m

bin=$(realpath "$1")
frames=${2:-3000}
rate=${3:-1000}
rounds=${4:-3}
readers=("gander" "gander --immediate" "pcap" "pcap --immediate")
ns=glat-$$
work=$(mktemp -d /tmp/glat.XXXXXX)
readerCpu=0
senderCpu=$(($(nproc) - 1))

cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/netns.sh
source "$(dirname "$0")/netns.sh"
make_bench_network "$ns"
echo "nproc $(nproc); reader on CPU $readerCpu, sender on CPU $senderCpu" >&2

: >"$work/results"
for round in $(seq "$rounds"); do
  for reader in "${readers[@]}"; do
    # shellcheck disable=SC2086
    ip netns exec "$ns" taskset -c "$readerCpu" "$bin/latency_reader" gbc $reader \
      >"$work/out" 2>"$work/err" &
    pid=$!
    wait_for_line 'capturing on' "$work/err" "$pid" || { cat "$work/err" >&2; exit 1; }
    ip netns exec "$ns" taskset -c "$senderCpu" "$bin/burst_send" gbs "$frames" 60 60 "$rate" >/dev/null
    sleep 0.5
    kill -INT "$pid"
    wait "$pid" || true
    line=$(cat "$work/out")
    echo "round $round $reader: $line" >&2
    echo "$reader|$line" >>"$work/results"
  done
done

median() { sort -g | awk '{ v[n++] = $1 } END { print (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2 }'; }
echo "| reader | frames | mean µs | median µs | p99 µs | worst µs |"
echo "|---|---|---|---|---|---|"
for reader in "${readers[@]}"; do
  field() { grep -F "$reader|" "$work/results" | grep -vF "$reader --" | awk -v f="$1" '{ for (i = 1; i <= NF; i++) if ($i == f) print $(i + 1) }' | median; }
  echo "| $reader | $(field frames) | $(field mean_us) | $(field p50_us) | $(field p99_us) | $(field max_us) |"
done
