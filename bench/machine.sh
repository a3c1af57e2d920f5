# shellcheck shell=bash
# machine.sh: what every benchmark says about the machine it ran on;
# sourced by the bench scripts.

# describe_machine PINNED: one line for a benchmark's output, saying on what
# it ran: the machine's CPUs (nproc), its load average now and the CPUs the
# benchmark pinned its parts to (PINNED, e.g. "sender 2,3 reader 4"; or
# "none").
describe_machine() {
  printf 'Machine: nproc %s, load average %s, pinned: %s\n' "$(nproc)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "${1:-none}"
}
