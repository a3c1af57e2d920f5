#!/usr/bin/env bash
# smoke.sh: a tiny run of each benchmark, so they keep working between real
# runs. Checks only that each produced its figures, never what they are.
# Usage: bench/smoke.sh BIN_DIR. Needs root for the network namespace;
# exits 77 (skipped) without it, after the benchmarks that need none.
set -euo pipefail

bin=$1
here=$(dirname "$0")
fail() { echo "bench smoke run: $*" >&2; exit 1; }

# frame_path needs no privilege, so it runs for everyone; its consumer
# checks every frame, so a run that loses one fails here.
paths=$("$bin/frame_path" --frames 20000 --runs 1) ||
  fail "frame_path failed:"$'\n'"$paths"
for path in 'ring [0-9]+ x [0-9]+ KiB' seqpacket-64k pipe; do
  for size in 60 1514; do
    grep -Eq "^\| $path \| $size \| [0-9]+ \| [0-9]+ to [0-9]+ \| [0-9.]+ \| [0-9.]+ \|" <<<"$paths" ||
      fail "frame_path gave no figures for $path at $size bytes:"$'\n'"$paths"
  done
done

if [ "$(id -u)" -ne 0 ]; then
  echo "bench smoke run: frame_path produced its figures; the rest skipped: needs root for its network namespace"
  exit 77
fi

capture=$("$here/capture_bench.sh" "$bin" 20000 60 1 raw,list-model 2>/dev/null)
for reader in raw list-model; do
  grep -Eq "^\| $reader \| .* \| 20000 \| [0-9]+ \|" <<<"$capture" ||
    fail "capture_bench.sh gave no figures for $reader:"$'\n'"$capture"
done

close=$("$here/close_bench.sh" "$bin" 3 60)
for mode in raw thread-safe; do
  grep -Eq "^\| $mode \| 60 \| 3 \| [0-9.]+ \| [0-9.]+ \|" <<<"$close" ||
    fail "close_bench.sh gave no figures for $mode:"$'\n'"$close"
done

"$bin/list_memory" 1000 | grep -Eq '^rows 1000 heap_bytes_per_row [0-9.]+ ' ||
  fail "list_memory gave no figures"
echo "bench smoke run: every benchmark produced its figures"
