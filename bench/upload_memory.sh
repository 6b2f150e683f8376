#!/usr/bin/env bash
# Uploads a 1 GiB file to /api/create-upload and compares the service's peak resident memory
# during the upload with its resident memory when idle. Uploads are streamed to disk, so the
# peak must stay within 64 MiB of idle.
#
#   bench/upload_memory.sh [path/to/dravik-zudev]
#
# Runs the program in server-only mode, which listens on 127.0.0.1:8086; when that port is taken,
# the bench moves into a private network namespace (unshare) where it is free.
# Everything it writes (data directory, library folder, the 1 GiB file) lives in a temporary
# folder that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

LIMIT_KIB=$((64 * 1024))
SIZE=1G
BIN=${1:-build/release/dravik-zudev}
if [[ ! -x $BIN ]]; then
  [[ -f build/release/build.ninja ]] || cmake --preset release >/dev/null
  cmake --build --preset release --target dravik-zudev >/dev/null
  BIN=build/release/dravik-zudev
fi

if (exec 3<>/dev/tcp/127.0.0.1/8086) 2>/dev/null; then
  # Something else has the port: run in a private network namespace of our own, where the
  # loopback address is ours alone.
  if [[ -z ${DZ_BENCH_PRIVATE_NET:-} ]] && command -v unshare >/dev/null && command -v ip >/dev/null; then
    exec unshare -rn env DZ_BENCH_PRIVATE_NET=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$BIN"
  fi
  echo "port 8086 is in use; stop what listens there first" >&2
  exit 2
fi

work=$(mktemp -d)
pid=
sampler=
cleanup() {
  [[ -n $sampler ]] && kill "$sampler" 2>/dev/null || true
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/data" "$work/config"
HOME=$work/home XDG_CONFIG_HOME=$work/config DRAVIK_ZUDEV_DATA=$work/data "$BIN" --server >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/8086) 2>/dev/null && break
  sleep 0.1
done
(exec 3<>/dev/tcp/127.0.0.1/8086) 2>/dev/null || { echo "the service did not start" >&2; exit 2; }

# Real bytes, not a sparse file, so the upload reads and writes every page.
head -c "$SIZE" /dev/urandom >"$work/big.mp4"
sleep 0.5
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
idle=$(rss)

# The kernel's own peak (VmHWM), reset to the present here, plus our own samples in case the
# reset is not allowed.
echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
(
  max=0
  while kill -0 "$pid" 2>/dev/null; do
    now=$(rss 2>/dev/null || echo 0)
    ((now > max)) && max=$now && echo "$max" >"$work/sampled"
    sleep 0.02
  done
) &
sampler=$!

start=$(date +%s.%N)
status=$(curl -sS -o "$work/answer.json" -w '%{http_code}' \
  -F name=Bench -F "files=@$work/big.mp4;type=video/mp4" http://127.0.0.1:8086/api/create-upload)
end=$(date +%s.%N)
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sampler=
sampled=$(cat "$work/sampled" 2>/dev/null || echo 0)

if [[ $status != 200 ]]; then
  echo "upload failed with status $status: $(cat "$work/answer.json")" >&2
  exit 1
fi
copied=$(find "$work/home/Videos/Dravik Zudev/Bench" -name big.mp4 -printf '%s')
[[ $copied == $(stat -c %s "$work/big.mp4") ]] || { echo "the saved file has $copied bytes" >&2; exit 1; }

peak=$((hwm > sampled ? hwm : sampled))
growth=$((peak - idle))
awk -v idle="$idle" -v peak="$peak" -v growth="$growth" -v start="$start" -v end="$end" 'BEGIN {
  printf "idle RSS %.1f MiB, peak RSS during a 1 GiB upload %.1f MiB, growth %.1f MiB, upload took %.1f s\n",
         idle / 1024, peak / 1024, growth / 1024, end - start }'
if ((growth > LIMIT_KIB)); then
  echo "FAIL: memory grew by more than 64 MiB" >&2
  exit 1
fi
echo "OK: within 64 MiB of idle"
