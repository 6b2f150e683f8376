#!/usr/bin/env bash
# Adds a generated course tree through POST /api/courses (scan and store, end to end, over
# HTTP) and times it against `find` listing the same tree, warm cache; reports the service's
# peak memory. Uses the release build in server-only mode on port 8086.
#
#   bench/add_course_tree.sh [FILES]          (default 100000 files)
#
# Goal: the add within twice the time of find.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=${1:-100000}
app=$source_dir/build/release/dravik-zudev
[[ -x "$app" ]] || (cd "$source_dir" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)

work=$(mktemp -d)
pid=
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# A course as downloads come: 100 numbered sections of numbered lessons, a subtitle beside
# every fifth video.
python3 - "$work/tree" "$files" <<'PY'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
sections = 100
per = files // sections
for s in range(sections):
    folder = os.path.join(root, f"{s + 1:03d} - Section {s + 1}")
    os.makedirs(folder)
    for l in range(per):
        ext = ".srt" if l % 5 == 4 else ".mp4"
        open(os.path.join(folder, f"{l + 1:04d} - Lesson {l + 1} of part {s + 1}{ext}"), "w").close()
PY
find "$work/tree" -printf '%y %p\n' >/dev/null   # warm the cache

millis() { echo $(( $(date +%s%N) / 1000000 )); }
runs=5
find_times=() add_times=() peaks=()
for run in $(seq $runs); do
  start=$(millis); find "$work/tree" -printf '%y %p\n' >/dev/null; find_times+=($(( $(millis) - start )))

  data=$work/data-$run
  # No ffmpeg: the prober gives up at once instead of competing with the measurement.
  DRAVIK_ZUDEV_DATA="$data" DRAVIK_FFMPEG=/nonexistent DRAVIK_FFPROBE=/nonexistent "$app" --server >/dev/null 2>&1 &
  pid=$!
  until curl -s -o /dev/null http://127.0.0.1:8086/api/courses; do sleep 0.05; done
  start=$(millis)
  status=$(curl -s -o "$work/answer.json" -w '%{http_code}' -H 'Content-Type: application/json' \
    -d "{\"path\": \"$work/tree\"}" http://127.0.0.1:8086/api/courses)
  add_times+=($(( $(millis) - start )))
  [[ "$status" == 200 ]] || { echo "add failed: $status $(head -c 300 "$work/answer.json")"; exit 1; }
  peaks+=($(awk '/VmHWM/ {print $2}' /proc/$pid/status))
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
find_ms=$(median "${find_times[@]}") add_ms=$(median "${add_times[@]}") peak_kib=$(median "${peaks[@]}")
echo "find: median ${find_ms} ms (runs: ${find_times[*]})"
echo "add through POST /api/courses: median ${add_ms} ms (runs: ${add_times[*]})"
python3 -c "import sys; f,a,p=map(int,sys.argv[1:]); print(f'add / find: {a/f:.2f}x (goal: at most 2x); service peak memory {p/1024:.1f} MiB')" "$find_ms" "$add_ms" "$peak_kib"
