#!/usr/bin/env bash
# capture_bench.sh: the capture component, ganderdump, tcpdump and tshark on
# the same bursts of frames.
#
# Usage: bench/capture_bench.sh BIN_DIR [FRAMES] [SIZES] [RUNS] [READERS] [RATE] [ONE_IN]
#   BIN_DIR  holds burst_send, component_reader, library_reader, pcap_reader and
#            ganderdump
#   FRAMES   frames per burst (2000000)
#   SIZES    frame sizes in bytes, comma-separated (60,1514)
#   RUNS     runs per reader and size; the table gives medians (3)
#   READERS  comma-separated subset of the readers below (all); the
#            *-helper ones capture through the capture helper as a member
#            of its group (needs setpriv and setcap)
#   RATE     frames a second the sender is paced to (0: as fast as it can)
#   ONE_IN   every ONE_IN-th frame comes from 02:47:4e:42:00:03, the others
#            from ...:02 (0: all from ...:02). The *-filter readers capture
#            with the expression "ether src 02:47:4e:42:00:03", so with 100
#            they keep 1 % of the burst, judged in the kernel.
#
# Environment:
#   SENDER_CPUS  send from one thread per entry, each pinned to that CPU
#                (burst_send --cpus), e.g. 2,3,4,5; unset: one thread,
#                unpinned
#   READER_CPUS  the reader (its every thread, the capture helper included)
#                runs on these CPUs only (taskset -c), e.g. 6,7; unset: any
#   BEFORE_BIN   another build's bin directory, for the before-* readers:
#                its ganderdump beside this one's in the same rounds
#   FLOWS        send IPv4 UDP frames of this many flows in turn (burst_send
#                --flows), so that rings spread by flow have flows to spread
#   RING_SPREAD  cpu: the -ringsN readers spread by CPU, not by flow
# Any library-* or ganderdump* reader with -ringsN appended (e.g.
# ganderdump-w-tmpfs-rings4, library-callback-rings2) captures on N rings.
# For a two-core machine on a larger one, give both the same two CPUs:
#   SENDER_CPUS=2,3,2,3 READER_CPUS=2,3 bench/capture_bench.sh ...
# The output starts with the machine's nproc, its load average and the CPUs
# pinned, and ends with the load average again.
#
# The filter goal, reader CPU with and without the filter side by side:
#   bench/capture_bench.sh build/bin 2000000 60 3 \
#     ganderdump-q,ganderdump-q-filter,tcpdump-w,tcpdump-w-filter 0 100
#
# A private network namespace holds a veth pair with a queue per CPU:
# burst_send blasts the burst into gbs, each reader captures on gbc with its
# own defaults. Per run: start the reader, wait until it says it is
# capturing, send, wait a second, stop it with SIGINT, read its counts. The
# runs go in rounds, each round every size and reader once, so that a slow
# spell of a shared machine falls on all alike. Output: one line per run on
# stderr, then a Markdown table of medians on stdout. Root only; the
# namespace goes away whatever happens.
#
# The -w readers write a pcap file to /dev/null or to a tmpfs mounted for the
# run under the scratch directory (mode 1777: both programs write as the
# user they drop root for); the file goes after each run. A 2,000,000-frame
# burst of 1514 bytes needs about 3 GB of memory there.
set -euo pipefail
set -m  # each reader in its own process group, with SIGINT not ignored

bin=$(realpath "$1")
frames=${2:-2000000}
IFS=, read -r -a sizes <<<"${3:-60,1514}"
runs=${4:-3}
IFS=, read -r -a readers <<<"${5:-raw,thread-safe,list-model,library-callback,library-queued,ganderdump-q,ganderdump-q-thread-safe,ganderdump,ganderdump-w-null,ganderdump-w-tmpfs,tcpdump-w,tcpdump-w-tmpfs,tcpdump-print,tshark}"

pace=${6:-0}
oneIn=${7:-0}
senderCpus=${SENDER_CPUS:-}
readerCpus=${READER_CPUS:-}
senderPin=()
[ -n "$senderCpus" ] && senderPin=(--cpus "$senderCpus")
[ -n "${FLOWS:-}" ] && senderPin+=(--flows "$FLOWS")
byCpu=
[ "${RING_SPREAD:-flow}" = cpu ] && byCpu=1
readerPin=()
[ -n "$readerCpus" ] && readerPin=(taskset -c "$readerCpus")
filter="ether src 02:47:4e:42:00:03"

ns=gbench-$$
work=$(mktemp -d /tmp/gbench.XXXXXX)
readerGroup=

tmpfs=$work/tmpfs

cleanup() {
  if [ -n "$readerGroup" ]; then kill -KILL -- "-$readerGroup" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  umount "$tmpfs" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/netns.sh
source "$(dirname "$0")/netns.sh"
# shellcheck source=bench/machine.sh
source "$(dirname "$0")/machine.sh"
make_bench_network "$ns"
# Searchable by the user the readers drop root for, to reach the tmpfs.
chmod 711 "$work"
mkdir "$tmpfs"
mount -t tmpfs -o mode=1777 gbench "$tmpfs"
nsexec() { ip netns exec "$ns" "$@"; }

# The *-helper readers run as nobody in a group that may run the capture
# helper, without a capability, so the helper captures for them. The helper
# goes to the path the library was built to run it from, on a tmpfs over
# that prefix in the reader's own mount namespace: nothing is installed on
# the machine. Its CPU time counts in the reader's, whose child it is.
helperPath=$(grep -ao '/[[:alnum:]/._-]*/libexec/gander/gander-capture' "$bin/libPacket.so" | head -n 1)
helperPrefix=${helperPath%/libexec/gander/gander-capture}
helperGroup=64123
cat >"$work/as-member" <<SCRIPT
#!/bin/sh
set -e
mount --make-rprivate /
mount -t tmpfs -o mode=0755 gbench-prefix "$helperPrefix"
mkdir -p "${helperPath%/*}"
install -o root -g $helperGroup -m 0750 "$bin/../libexec/gander-capture" "$helperPath"
setcap cap_net_raw+ep "$helperPath"
exec setpriv --reuid=65534 --regid=65534 --groups=$helperGroup --inh-caps=-all -- "\$@"
SCRIPT
chmod 755 "$work/as-member"

# The command line of each reader, capturing on gbc; a -ringsN one on N
# rings.
reader_command() {
  local name=$1 rings='' command
  if [[ $name =~ ^(.*)-rings([0-9]+)$ ]]; then
    name=${BASH_REMATCH[1]}
    rings=${BASH_REMATCH[2]}
  fi
  command=$(single_ring_command "$name") || return 1
  if [ -n "$rings" ]; then
    case "$name" in
      library-*) command="$command --rings $rings${byCpu:+ --by-cpu}" ;;
      ganderdump*) command="$command --rings $rings${byCpu:+ --rings-by-cpu}" ;;
      *) echo "reader $name has no rings" >&2; return 1 ;;
    esac
  fi
  echo "$command"
}

single_ring_command() {
  case "$1" in
    raw) echo "$bin/component_reader gbc" ;;
    thread-safe) echo "$bin/component_reader gbc --thread-safe" ;;
    list-model) echo "$bin/component_reader gbc --list-model" ;;
    library-callback) echo "$bin/library_reader gbc --callback" ;;
    library-callback-helper) echo "unshare -m $work/as-member $bin/library_reader gbc --callback" ;;
    pcap-callback) echo "$bin/pcap_reader gbc" ;;
    library-queued) echo "$bin/library_reader gbc --queued" ;;
    library-callback-finish) echo "$bin/library_reader gbc --callback --finish" ;;
    library-queued-finish) echo "$bin/library_reader gbc --queued --finish" ;;
    ganderdump-q) echo "$bin/ganderdump -q -i gbc" ;;
    ganderdump-q-thread-safe) echo "$bin/ganderdump -q --thread-safe -i gbc" ;;
    ganderdump-q-helper) echo "unshare -m $work/as-member $bin/ganderdump -q -i gbc" ;;
    ganderdump) echo "$bin/ganderdump -i gbc" ;;
    ganderdump-q-filter) echo "$bin/ganderdump -q -i gbc $filter" ;;
    tcpdump-w) echo "tcpdump -i gbc -w /dev/null" ;;
    tcpdump-w-filter) echo "tcpdump -i gbc -w /dev/null $filter" ;;
    ganderdump-w-null) echo "$bin/ganderdump -i gbc -w /dev/null" ;;
    ganderdump-w-tmpfs) echo "$bin/ganderdump -i gbc -w $tmpfs/ganderdump.pcap" ;;
    tcpdump-w-tmpfs) echo "tcpdump -i gbc -w $tmpfs/tcpdump.pcap" ;;
    before-w-tmpfs) echo "${BEFORE_BIN:?for the before-* readers}/ganderdump -i gbc -w $tmpfs/before.pcap" ;;
    before-w-null) echo "${BEFORE_BIN:?for the before-* readers}/ganderdump -i gbc -w /dev/null" ;;
    tcpdump-print) echo "tcpdump -i gbc -nn -e" ;;
    tshark) echo "tshark -i gbc -T fields -e eth.src -e eth.dst -e eth.type" ;;
    *) echo "unknown reader $1" >&2; return 1 ;;
  esac
}

# "captured received dropped" from the reader's own report ("-" when it does
# not give one).
reader_counts() {
  local out=$work/out err=$work/err
  case "$1" in
    raw | thread-safe | list-model | library-* | pcap-*)
      awk '/^frames/ { print $2, $4, $6 }' "$out" ;;
    ganderdump* | before-*)
      sed -n 's/^ganderdump: \([0-9]*\) frames, \([0-9]*\) received, \([0-9]*\) dropped$/\1 \2 \3/p' "$err" ;;
    tcpdump*)
      awk '/packets captured/ { c = $1 } /received by filter/ { r = $1 }
           /dropped by kernel/ { d = $1 } END { print c, r, d }' "$err" ;;
    tshark)
      awk '/packets captured/ { c = $1 } /packets dropped from/ { d = $1 }
           END { print c, "-", (d == "" ? 0 : d) }' "$err" ;;
  esac
}

wait_for_exit() {  # pid: bounded to 120 s, then killed
  for _ in $(seq 1200); do
    kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null || kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  return 1
}

# One run: appends "reader size sent sendSeconds captured received dropped cpu"
# to the results. Runs in the script's own shell (not a command
# substitution), where job control gives the reader a process group.
run_once() {
  local reader=$1 size=$2 command pid sent sendSeconds counts cpu out=/dev/null
  command=$(reader_command "$reader")
  # Printing readers print to /dev/null; the others' stdout holds their counts.
  case "$reader" in raw | thread-safe | list-model | library-* | pcap-* | ganderdump-q*) out=$work/out ;; esac
  : >"$work/out"
  : >"$work/err"
  # GNU time ignores SIGINT while it waits, so the group's SIGINT stops the
  # reader alone and time still reports its CPU, children included.
  # shellcheck disable=SC2086
  ip netns exec "$ns" /usr/bin/time -f '%U %S' -o "$work/time" "${readerPin[@]}" $command \
    >"$out" 2>"$work/err" &
  pid=$!
  readerGroup=$pid
  if ! wait_for_line 'capturing on\|listening on' "$work/err" "$pid"; then
    echo "$reader did not start capturing:" >&2
    cat "$work/err" >&2
    kill -KILL -- "-$pid" 2>/dev/null || true
    readerGroup=
    return 1
  fi
  read -r _ sent _ _ _ _ _ sendSeconds _ < <(nsexec "$bin/burst_send" "${senderPin[@]}" gbs "$frames" "$size" 60 "$pace" "$oneIn" || true)
  sleep 1
  kill -INT -- "-$pid" 2>/dev/null || true
  if ! wait_for_exit "$pid"; then
    echo "$reader did not stop within 120 s after SIGINT; killed" >&2
  fi
  readerGroup=
  rm -f "$tmpfs"/*.pcap
  counts=$(reader_counts "$reader")
  cpu=$(awk 'END { printf "%.2f", $1 + $2 }' "$work/time")
  echo "$reader $size $sent $sendSeconds ${counts:-- - -} $cpu" | tee -a "$results" >&2
  # The library's own accounting, for the readers that give it.
  if grep -q ' discarded ' "$work/out"; then
    awk -v r="$reader" -v s="$size" '/^frames/ {
      printf "accounting %s %s: received %s dropped %s delivered %s discarded %s: %s\n", r, s,
        $4, $6, $12, $10, ($12 + $10 == $4 - $6) ? "delivered + discarded == received - dropped" : "MISMATCH" }' \
      "$work/out" >&2
  fi
}

# Median of the numbers on stdin ("-" when there are none).
median() {
  sort -g | awk '$1 != "-" { v[n++] = $1 } END {
    if (n == 0) { print "-"; exit }
    print (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2 }'
}

rounded() { awk '{ print ($1 == "-") ? "-" : sprintf("%.0f", $1) }'; }

results=$work/results
: >"$results"
pinned="sender ${senderCpus:-unpinned (one thread)}, reader ${readerCpus:-unpinned}${FLOWS:+, $FLOWS UDP flows}${byCpu:+, rings by CPU}"
machine=$(describe_machine "$pinned")
echo "$machine"
echo "$machine" >&2
echo
for _ in $(seq "$runs"); do
  for size in "${sizes[@]}"; do
    for reader in "${readers[@]}"; do
      run_once "$reader" "$size" || true
    done
  done
done

echo "| reader | command | frame bytes | sent | captured | kernel dropped | captured % | reader CPU s | captured kframes/s | frames per CPU ms |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for size in "${sizes[@]}"; do
  for reader in "${readers[@]}"; do
    column() { awk -v r="$reader" -v s="$size" -v c="$1" '$1 == r && $2 == s { print $c }' "$results" | median; }
    [ "$(column 3)" = - ] && { echo "| $reader | \`$(reader_command "$reader")\` | $size | not measured | | | | | | |"; continue; }
    sent=$(column 3) captured=$(column 5) dropped=$(column 7) cpu=$(column 8)
    # Rates are medians over the runs of each run's own rate.
    rate=$(awk -v r="$reader" -v s="$size" '$1 == r && $2 == s && $4 > 0 { print $5 / $4 / 1000 }' "$results" | median | rounded)
    perCpu=$(awk -v r="$reader" -v s="$size" '$1 == r && $2 == s && $8 > 0 { print $5 / $8 / 1000 }' "$results" | median | rounded)
    percent=$(awk -v c="$captured" -v t="$sent" 'BEGIN { printf "%.2f", (t > 0) ? 100 * c / t : 0 }')
    # shellcheck disable=SC2016 # the backticks are Markdown
    printf '| %s | `%s` | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$reader" \
      "$(reader_command "$reader" | sed "s|$bin/||; s|${BEFORE_BIN:-$bin}/|BEFORE/|; s|$tmpfs|TMPFS|")" "$size" "$sent" "$captured" "$dropped" \
      "$percent" "$cpu" "$rate" "$perCpu"
  done
done
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
