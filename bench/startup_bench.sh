#!/usr/bin/env bash
# startup_bench.sh: the CPU a capture costs with no traffic at all, from the
# program's start to its end: loading, opening the adapter, the capture
# thread, Close. ganderdump and tcpdump side by side.
#
# Usage: bench/startup_bench.sh BIN_DIR [RUNS] [READERS]
#   BIN_DIR  holds ganderdump
#   RUNS     runs per reader; the table gives the median, least and most (21)
#   READERS  comma-separated subset of the readers below (all)
#
# A private network namespace holds an idle veth pair (bench/netns.sh); each
# reader captures on gbc. Per run: start it under `perf stat -e task-clock`
# (every thread's CPU time to the microsecond; GNU time rounds to 10 ms),
# wait until it says it is capturing, stop it with SIGINT, read the figure.
# The *-start readers do no capture: loading and exiting alone. Root only;
# needs perf (Debian's linux-perf).
set -euo pipefail
set -m  # each reader in its own process group, with SIGINT not ignored

bin=$(realpath "$1")
runs=${2:-21}
IFS=, read -r -a readers <<<"${3:-ganderdump-q,ganderdump-w-null,tcpdump-w,ganderdump-start,tcpdump-start}"

ns=gstart-$$
work=$(mktemp -d /tmp/gstart.XXXXXX)
readerGroup=

cleanup() {
  if [ -n "$readerGroup" ]; then kill -KILL -- "-$readerGroup" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/netns.sh
source "$(dirname "$0")/netns.sh"
make_bench_network "$ns"

reader_command() {
  case "$1" in
    ganderdump-q) echo "$bin/ganderdump -q -i gbc" ;;
    ganderdump-w-null) echo "$bin/ganderdump -i gbc -w /dev/null" ;;
    tcpdump-w) echo "tcpdump -i gbc -w /dev/null" ;;
    ganderdump-start) echo "$bin/ganderdump --help" ;;
    tcpdump-start) echo "tcpdump --version" ;;
    *) echo "unknown reader $1" >&2; return 1 ;;
  esac
}

# One run: prints the reader's CPU milliseconds.
run_once() {
  local reader=$1 command pid
  command=$(reader_command "$reader")
  : >"$work/err"
  # shellcheck disable=SC2086
  ip netns exec "$ns" perf stat -x, -e task-clock -o "$work/stat" -- $command \
    >/dev/null 2>"$work/err" &
  pid=$!
  readerGroup=$pid
  case "$reader" in
    *-start) ;;
    *)
      if ! wait_for_line 'capturing on\|listening on' "$work/err" "$pid"; then
        echo "$reader did not start capturing:" >&2
        cat "$work/err" >&2
        return 1
      fi
      kill -INT -- "-$pid" 2>/dev/null || true
      ;;
  esac
  wait "$pid" || true
  readerGroup=
  awk -F, '$3 == "task-clock" { printf "%.2f\n", $1 }' "$work/stat"
}

# shellcheck source=bench/machine.sh
source "$(dirname "$0")/machine.sh"
describe_machine none
echo
echo "| reader | command | runs | CPU ms, median | least | most |"
echo "|---|---|---|---|---|---|"
for reader in "${readers[@]}"; do
  : >"$work/figures"
  for _ in $(seq "$runs"); do
    run_once "$reader" >>"$work/figures"
  done
  echo "$reader: $(tr '\n' ' ' <"$work/figures")" >&2
  sort -g "$work/figures" | awk -v r="$reader" -v c="$(reader_command "$reader" | sed "s|$bin/||")" '
    { v[n++] = $1 }
    END { printf "| %s | `%s` | %d | %.2f | %.2f | %.2f |\n", r, c, n, v[int(n / 2)], v[0], v[n - 1] }'
done
