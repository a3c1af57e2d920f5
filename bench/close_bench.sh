#!/usr/bin/env bash
# close_bench.sh: Close latency of the capture component under full load.
#
# Usage: bench/close_bench.sh BIN_DIR [RUNS] [SIZES] [MODES]
#   BIN_DIR  holds burst_send and close_latency
#   RUNS     captures per mode and size, each ended by a timed Close (100)
#   SIZES    frame sizes in bytes, comma-separated (60,1514)
#   MODES    close_latency's modes, comma-separated (raw,thread-safe)
#
# A private network namespace holds a veth pair; burst_send keeps sending
# into gbs for as long as close_latency opens and closes capture on gbc, in
# raw and thread-safe mode. Output: one line per mode and size. Root only;
# the namespace goes away whatever happens.
# SENDER_CPUS=2,3,4,5 sends from one thread pinned to each of those CPUs
# (burst_send --cpus); unset: one thread, unpinned.
set -euo pipefail

bin=$(realpath "$1")
runs=${2:-100}
IFS=, read -r -a sizes <<<"${3:-60,1514}"
IFS=, read -r -a modes <<<"${4:-raw,thread-safe}"

ns=gclose-$$
sender=
cleanup() {
  if [ -n "$sender" ]; then kill "$sender" 2>/dev/null || true; wait "$sender" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/netns.sh
source "$(dirname "$0")/netns.sh"
make_bench_network "$ns"

# shellcheck source=bench/machine.sh
source "$(dirname "$0")/machine.sh"
describe_machine "sender ${SENDER_CPUS:-unpinned (one thread)}, reader unpinned"
echo
echo "| mode | frame bytes | runs | Close median ms | Close worst ms | frames handled | received | dropped | delivered | discarded | runs with delivered + discarded == received - dropped |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for size in "${sizes[@]}"; do
  for mode in "${modes[@]}"; do
    # Far more frames than the runs take; stopped once they are done.
    ip netns exec "$ns" "$bin/burst_send" ${SENDER_CPUS:+--cpus "$SENDER_CPUS"} gbs 1000000000 "$size" 600 >/dev/null &
    sender=$!
    sleep 0.2
    read -r _ n _ median _ worst _ frames _ received _ dropped _ delivered _ discarded _ accounted \
      < <(ip netns exec "$ns" "$bin/close_latency" gbc "$runs" "$mode")
    kill "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
    sender=
    echo "| $mode | $size | $n | $median | $worst | $frames | $received | $dropped | $delivered | $discarded | $accounted |"
  done
done
