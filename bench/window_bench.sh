#!/usr/bin/env bash
# window_bench.sh: how long the GanderTest window's events wait while it
# captures a burst at full rate, against the same window capturing nothing.
#
# Usage: bench/window_bench.sh BIN_DIR [FRAMES] [SIZES] [RUNS]
#   BIN_DIR  holds window_latency and burst_send
#   FRAMES   frames per burst (2000000)
#   SIZES    frame sizes in bytes, comma-separated (60,1514)
#   RUNS     runs per row; the table gives medians and the worst (3)
#
# A private network namespace holds a veth pair: window_latency shows the
# window on an X server of its own inside the namespace (xvfb-run -a; X's
# abstract sockets are per network namespace) and captures on gbc, while
# burst_send blasts the burst into gbs. Per run: start the window, wait until
# it captures, send (or, for the idle row, wait IDLE_SECONDS), wait a second,
# stop it with SIGINT, read its line; then the same for `tcpdump -w
# /dev/null` on a burst of the same size, the peer the window's captured
# share is held against (skipped without tcpdump). Without Xvfb it falls back to Qt's
# offscreen platform and says so. Output: one line per run on stderr, then a
# Markdown table on stdout. Root only; the namespace goes away whatever
# happens.
#
# With PROFILE_DIR set, the window also profiles its UI thread (--profile)
# and each run's stderr is kept there as SIZE-RUN.err (size 0: idle). With
# PREFILL_ROWS=N the list already holds N rows when capture starts.
# SENDER_CPUS=2,3,4,5 sends from one thread pinned to each of those CPUs
# (burst_send --cpus); unset: one thread, unpinned.
set -euo pipefail
set -m  # each window in its own process group

bin=$(realpath "$1")
frames=${2:-2000000}
IFS=, read -r -a sizes <<<"${3:-60,1514}"
runs=${4:-3}
idleSeconds=${IDLE_SECONDS:-5}
# Longer than any run; SIGINT ends a run long before this.
windowSeconds=300
windowOptions=()
if [ -n "${PROFILE_DIR:-}" ]; then
  mkdir -p "$PROFILE_DIR"
  windowOptions=(--profile)
fi
if [ -n "${PREFILL_ROWS:-}" ]; then
  windowOptions+=(--prefill "$PREFILL_ROWS")
fi

ns=gwbench-$$
work=$(mktemp -d /tmp/gwbench.XXXXXX)
windowGroup=

cleanup() {
  if [ -n "$windowGroup" ]; then kill -KILL -- "-$windowGroup" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/netns.sh
source "$(dirname "$0")/netns.sh"
make_bench_network "$ns"
nsexec() { ip netns exec "$ns" "$@"; }

# What the window runs under.
if command -v xvfb-run >/dev/null; then
  platform="X server (Xvfb)"
  launcher=(xvfb-run -a -s '-nolisten tcp -screen 0 800x600x24')
else
  platform="offscreen (no xvfb-run: install the xvfb package for a real X server)"
  echo "note: no xvfb-run; the window runs on Qt's offscreen platform, which paints" \
    "into memory and talks to no X server" >&2
  launcher=(env QT_QPA_PLATFORM=offscreen)
fi

wait_for_exit() {  # pid: bounded to 120 s, then its group is killed
  for _ in $(seq 1200); do
    kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  return 1
}

# start_reader NAME PATTERN COMMAND...: starts COMMAND in the namespace, its
# stdout to $work/out and stderr to $work/err, in a process group of its own
# (windowGroup, which cleanup kills), and waits until PATTERN shows on its
# stderr. Runs in the script's own shell, where job control gives it the group.
start_reader() {
  local name=$1 pattern=$2 pid
  shift 2
  : >"$work/err"
  nsexec "$@" >>"$work/out" 2>"$work/err" &
  pid=$!
  windowGroup=$pid
  if ! wait_for_line "$pattern" "$work/err" "$pid" 20; then
    echo "$name did not start capturing:" >&2
    cat "$work/err" >&2
    kill -KILL -- "-$pid" 2>/dev/null || true
    windowGroup=
    return 1
  fi
}

# One run; size 0 is the idle window. Appends "size sent" and the window's
# line to the results. Runs in the script's own shell, where job control
# gives the window a process group.
run_once() {
  local size=$1 run=$2 pid windowPid sent=0 sendSeconds=0
  : >"$work/out"
  start_reader window 'capturing on' "${launcher[@]}" "$bin/window_latency" gbc \
    "$windowSeconds" "${windowOptions[@]}" || return 1
  pid=$windowGroup
  # The window alone: xvfb-run must keep its X server until the window is done.
  windowPid=$(sed -n 's/.*capturing on .* (pid \([0-9]*\))$/\1/p' "$work/err")
  if [ "$size" = 0 ]; then
    sleep "$idleSeconds"
  else
    read -r _ sent _ _ _ _ _ sendSeconds _ < <(nsexec "$bin/burst_send" ${SENDER_CPUS:+--cpus "$SENDER_CPUS"} gbs "$frames" "$size" 60 || true)
  fi
  sleep 1
  kill -INT "$windowPid" 2>/dev/null || true
  if ! wait_for_exit "$pid"; then
    echo "the window did not stop within 120 s after SIGINT; killed" >&2
  fi
  windowGroup=
  if [ -n "${PROFILE_DIR:-}" ]; then cp "$work/err" "$PROFILE_DIR/$size-$run.err"; fi
  local line
  line=$(grep '^events ' "$work/out" || true)
  if [ -z "$line" ]; then
    echo "the window gave no figures:" >&2
    cat "$work/err" >&2
    return 1
  fi
  echo "$size $sent $line send_s $sendSeconds" | tee -a "$results" >&2
}

# The peer's run for a size: appends "tcpdump size sent captured".
run_tcpdump() {
  local size=$1 pid sent=0
  start_reader tcpdump 'listening on' tcpdump -i gbc -w /dev/null || return 1
  pid=$windowGroup
  read -r _ sent _ < <(nsexec "$bin/burst_send" ${SENDER_CPUS:+--cpus "$SENDER_CPUS"} gbs "$frames" "$size" 60 || true)
  sleep 1
  kill -INT -- "-$pid" 2>/dev/null || true
  wait_for_exit "$pid" || echo "tcpdump did not stop within 120 s after SIGINT; killed" >&2
  windowGroup=
  echo "tcpdump $size $sent $(awk '/packets captured/ { print $1 }' "$work/err")" |
    tee -a "$results" >&2
}

# Median and maximum of the numbers on stdin ("-" when there are none).
median() {
  sort -g | awk '{ v[n++] = $1 } END {
    if (n == 0) { print "-"; exit }
    print (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2 }'
}
maximum() { sort -g | awk 'END { print (NR == 0) ? "-" : $1 }'; }

results=$work/results
: >"$results"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for size in 0 "${sizes[@]}"; do
  for run in $(seq "$runs"); do
    run_once "$size" "$run" || true
    if [ "$size" != 0 ] && command -v tcpdump >/dev/null; then
      run_tcpdump "$size" || true
    fi
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# The value after the field named $1 in each result line of size $2.
field() {
  awk -v f="$1" -v s="$2" '$1 == s { for (i = 3; i < NF; i++) if ($i == f) print $(i + 1) }' \
    "$results"
}
megabytes() { awk '{ printf "%.0f\n", $1 / 1024 }'; }

echo "Platform: $platform; $runs runs a row; medians, and the worst run where it says so."
echo
# shellcheck source=bench/machine.sh
source "$(dirname "$0")/machine.sh"
describe_machine "sender ${SENDER_CPUS:-unpinned (one thread)}, reader unpinned"
echo
echo "| traffic | sent | send s | rows | dropped | tcpdump -w captured | events | median ms | p99 ms | max ms | worst max ms | timer late max ms (worst) | input max ms (worst) | Close ms (worst) | peak RSS MB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for size in 0 "${sizes[@]}"; do
  [ "$(field events "$size" | median)" = - ] && continue
  if [ "$size" = 0 ]; then
    traffic="none (idle, ${idleSeconds} s)"
  else
    traffic="$frames × $size B"
  fi
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s (%s) | %s (%s) | %s (%s) | %s |\n' \
    "$traffic" "$(awk -v s="$size" '$1 == s { print $2 }' "$results" | median)" \
    "$(field send_s "$size" | median)" \
    "$(field rows "$size" | median)" "$(field dropped "$size" | median)" \
    "$(awk -v s="$size" '$1 == "tcpdump" && $2 == s && $4 != "" { print $4 }' "$results" | median)" \
    "$(field events "$size" | median)" "$(field median_ms "$size" | median)" \
    "$(field p99_ms "$size" | median)" "$(field max_ms "$size" | median)" \
    "$(field max_ms "$size" | maximum)" \
    "$(field timer_late_max_ms "$size" | median)" "$(field timer_late_max_ms "$size" | maximum)" \
    "$(field input_max_ms "$size" | median)" "$(field input_max_ms "$size" | maximum)" \
    "$(field close_ms "$size" | median)" "$(field close_ms "$size" | maximum)" \
    "$(field maxrss_kb "$size" | median | megabytes)"
done
