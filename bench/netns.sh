# shellcheck shell=bash
# netns.sh: the benchmarks' test network; sourced by the bench scripts.

# make_bench_network NAME: a private network namespace NAME holding a veth
# pair, gbs (the sender's end) and gbc (the capture end), both up. IPv6 is
# off, or the kernel would send frames of its own on the pair. The caller
# removes it (ip netns del NAME), e.g. in its EXIT trap.
make_bench_network() {
  ip netns add "$1"
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1
  ip -n "$1" link add gbs type veth peer name gbc
  ip -n "$1" link set lo up
  ip -n "$1" link set gbs up
  ip -n "$1" link set gbc up
}
