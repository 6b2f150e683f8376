#!/usr/bin/env bash
# Peak resident memory of the service under large and hostile requests, each compared with its
# resident memory just before: a 1 GiB upload to /api/create-upload (streamed to disk), an
# upload whose name field is 256 MiB, 8 MiB of "[" sent as JSON, and GET / with 2,000 ranges.
# Each must stay within 64 MiB.
#
#   bench/upload_memory.sh [path/to/dravik-zudev]
#
# Runs the program in server-only mode, which listens on 127.0.0.1:8086; when that port is taken,
# the bench moves into a private network namespace (unshare) where it is free.
# Everything it writes (data directory, library folder, the request bodies) lives in a temporary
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
# Hostile bodies: a name field of 256 MiB, 8 MiB of "[" as JSON, and 2,000 ranges of the page.
head -c 256M /dev/zero | tr '\0' 'n' >"$work/name.txt"
printf "video" >"$work/small.mp4"
head -c 8M /dev/zero | tr '\0' '[' >"$work/brackets.json"
ranges="bytes=0-$(printf ',0-%.0s' $(seq 1999))"
sleep 0.5
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }

# measure LABEL EXPECTED_STATUS CURL_ARGS...: runs one request and records the peak resident
# memory above what the service held just before it. The kernel's own peak (VmHWM) is reset to
# the present first; our own samples count too, in case the reset is not allowed.
failed=0
measure() {
  local label=$1 expected=$2
  shift 2
  local idle start end status hwm sampled peak growth
  idle=$(rss)
  echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
  rm -f "$work/sampled"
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
  status=$(curl -sS -o "$work/answer" -w '%{http_code}' "$@")
  end=$(date +%s.%N)
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=
  sampled=$(cat "$work/sampled" 2>/dev/null || echo 0)
  peak=$((hwm > sampled ? hwm : sampled))
  growth=$((peak - idle))
  awk -v label="$label" -v idle="$idle" -v peak="$peak" -v growth="$growth" -v start="$start" -v end="$end" \
      -v status="$status" -v size="$(stat -c %s "$work/answer")" 'BEGIN {
    printf "%-34s status %s, answer %d bytes, RSS before %.1f MiB, peak %.1f MiB, growth %.1f MiB, %.2f s\n",
           label, status, size, idle / 1024, peak / 1024, growth / 1024, end - start }'
  if [[ $status != "$expected" ]]; then
    echo "FAIL: $label answered $status, not $expected: $(head -c 300 "$work/answer")" >&2
    failed=1
  fi
  if ((growth > LIMIT_KIB)); then
    echo "FAIL: $label grew memory by more than 64 MiB" >&2
    failed=1
  fi
}

url=http://127.0.0.1:8086
measure "1 GiB upload" 200 -F name=Bench -F "files=@$work/big.mp4;type=video/mp4" "$url/api/create-upload"
copied=$(find "$work/home/Videos/Dravik Zudev/Bench" -name big.mp4 -printf '%s')
[[ $copied == $(stat -c %s "$work/big.mp4") ]] || { echo "the saved file has $copied bytes" >&2; exit 1; }
rm -f "$work/big.mp4"

measure "upload with a 256 MiB name field" 200 -F "name=<$work/name.txt" -F "files=@$work/small.mp4" \
  "$url/api/create-upload"
measure "8 MiB of [ as JSON" 413 -H 'Content-Type: application/json' --data-binary "@$work/brackets.json" "$url/api/courses"
measure "GET / with 2,000 ranges" 200 -H "Range: $ranges" "$url/"
measure "GET /api/courses afterwards" 200 "$url/api/courses"
listing=$(stat -c %s "$work/answer")
if ((listing > 64 * 1024)); then
  echo "FAIL: the course list is $listing bytes: a title was stored whole" >&2
  failed=1
fi

if ((failed)); then exit 1; fi
echo "OK: every request within 64 MiB of the memory before it"
