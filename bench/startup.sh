#!/usr/bin/env bash
# Server-only start-up: time from starting the program to the first accepted connection (median
# of 10 runs), and resident memory once it idles. Goals: under 30 ms, under 15 MiB.
# Usage: bench/startup.sh [path/to/dravik-zudev]   (default: the release build)
#        bench/startup.sh ./run                    (the whole start command, nothing to build)
set -euo pipefail
cd "$(dirname "$0")/.."
app=${1:-build/release/dravik-zudev}
[[ -x "$app" ]] || { cmake --preset release >/dev/null && cmake --build --preset release >/dev/null; }
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

times=()
for run in $(seq 10); do
  start=$(date +%s%N)
  DRAVIK_ZUDEV_DATA="$data" "$app" --server >/dev/null 2>&1 &
  pid=$!
  # bash's /dev/tcp connects without forking, so the loop polls as fast as it can.
  until (exec 3<>/dev/tcp/127.0.0.1/8086) 2>/dev/null; do :; done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000 )))
  if [[ $run -eq 10 ]]; then
    sleep 1
    rss_kib=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  fi
  kill $pid; wait $pid 2>/dev/null || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
median=$(( (sorted[4] + sorted[5]) / 2 ))
printf 'start to first accepted connection: median %d.%03d ms (runs: %s us)\n' $((median / 1000)) $((median % 1000)) "${times[*]}"
printf 'idle resident memory: %d.%d MiB\n' $((rss_kib / 1024)) $(( (rss_kib % 1024) * 10 / 1024 ))
