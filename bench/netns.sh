# shellcheck shell=bash
# netns.sh: the benchmarks' test network, and the wait for a reader to say
# it captures; sourced by the bench scripts.

# make_bench_network NAME [QUEUES]: a private network namespace NAME holding
# a veth pair, gbs (the sender's end) and gbc (the capture end), both up,
# each end with QUEUES transmit and receive queues (the machine's CPUs, at
# least 2), so that senders on several CPUs do not meet on one queue. IPv6
# is off, or the kernel would send frames of its own on the pair. The
# caller removes it (ip netns del NAME), e.g. in its EXIT trap.
make_bench_network() {
  local queues=${2:-$(nproc)}
  [ "$queues" -ge 2 ] || queues=2
  ip netns add "$1"
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1
  ip -n "$1" link add gbs numtxqueues "$queues" numrxqueues "$queues" type veth \
    peer name gbc numtxqueues "$queues" numrxqueues "$queues"
  ip -n "$1" link set lo up
  ip -n "$1" link set gbs up
  ip -n "$1" link set gbc up
}

# wait_for_line PATTERN FILE PID [SECONDS]: true once FILE holds a line
# matching PATTERN (grep, any case); false when PID ends first or after
# SECONDS (10).
wait_for_line() {
  for _ in $(seq $((${4:-10} * 10))); do
    grep -qi "$1" "$2" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
