#!/usr/bin/env bash
# Adds a generated course tree through POST /api/courses (scan and store, end to end, over
# HTTP) and times it against `find` listing the same tree, warm cache; reports the service's
# peak memory. Uses the release build in server-only mode on port 8086.
#
#   bench/add_course_tree.sh [FILES]          (default 100000 files)
#
# Goal: the add within twice the time of find.
#
# Two anchors show what storing alone costs, whatever the program: SQLite itself writes as many
# lesson rows (made inside SQLite, in one statement, no program in between) into a library with
# the app's own schema, and into a bare table with the same columns and no index or trigger.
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

command -v sqlite3 >/dev/null || apt-get install -y sqlite3 >/dev/null
lessons=$(sqlite3 "$work/data-1/draviklearn.db" "SELECT COUNT(*) FROM lessons")
sqlite3 "$work/data-1/draviklearn.db" .schema | grep -v '^CREATE TABLE sqlite_' >"$work/schema.sql"
# The rows as the add writes them: random ids, a hundred sections of lessons in order, the
# tree's names.
per=$(( lessons / 100 ))
cat >"$work/rows.sql" <<SQL
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA cache_size=-65536;
BEGIN;
INSERT INTO courses (id, title, root_path) VALUES ('c0ffee00c0ffee00c0ffee00c0ffee00', 'Course', '/tree');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $lessons - 1)
INSERT INTO lessons (id, course_id, section_id, title, raw_name, rel_path, kind, ext, sort_order)
SELECT lower(hex(randomblob(16))), 'c0ffee00c0ffee00c0ffee00c0ffee00', 'section' || (i / $per),
       printf('Lesson %d of part %d', i % $per + 1, i / $per + 1),
       printf('%04d - Lesson %d of part %d.mp4', i % $per + 1, i % $per + 1, i / $per + 1),
       printf('%03d - Section %d/%04d - Lesson %d of part %d.mp4', i / $per + 1, i / $per + 1, i % $per + 1,
              i % $per + 1, i / $per + 1),
       'video', 'mp4', i % $per + 1
FROM n;
COMMIT;
SQL
bare_table="CREATE TABLE courses (id TEXT, title TEXT, root_path TEXT);
CREATE TABLE lessons (id TEXT, course_id TEXT, section_id TEXT, title TEXT, raw_name TEXT, rel_path TEXT,
  kind TEXT, ext TEXT, duration REAL DEFAULT 0, position REAL DEFAULT 0, completed INTEGER DEFAULT 0,
  completed_at TEXT, sort_order REAL DEFAULT 0, hidden INTEGER DEFAULT 0, manual INTEGER DEFAULT 0,
  abs_override TEXT, custom_title TEXT);"
schema_times=() bare_times=()
for run in $(seq $runs); do
  rm -f "$work"/anchor.db*; sqlite3 "$work/anchor.db" <"$work/schema.sql"
  start=$(millis); sqlite3 "$work/anchor.db" <"$work/rows.sql" >/dev/null; schema_times+=($(( $(millis) - start )))
  rm -f "$work"/anchor.db*; sqlite3 "$work/anchor.db" "$bare_table"
  start=$(millis); sqlite3 "$work/anchor.db" <"$work/rows.sql" >/dev/null; bare_times+=($(( $(millis) - start )))
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
find_ms=$(median "${find_times[@]}") add_ms=$(median "${add_times[@]}") peak_kib=$(median "${peaks[@]}")
echo "find: median ${find_ms} ms (runs: ${find_times[*]})"
echo "add through POST /api/courses: median ${add_ms} ms (runs: ${add_times[*]})"
schema_ms=$(median "${schema_times[@]}") bare_ms=$(median "${bare_times[@]}")
echo "anchor, SQLite writing $lessons lesson rows into the app's schema: median ${schema_ms} ms (runs: ${schema_times[*]})"
echo "anchor, SQLite writing them into a bare table: median ${bare_ms} ms (runs: ${bare_times[*]})"
python3 -c "import sys; f,a,p,s,b=map(int,sys.argv[1:]); print(f'add / find: {a/f:.2f}x (goal: at most 2x); service peak memory {p/1024:.1f} MiB'); print(f'anchors / find: app schema {s/f:.2f}x, bare table {b/f:.2f}x; add / app-schema anchor {a/s:.2f}x')" "$find_ms" "$add_ms" "$peak_kib" "$schema_ms" "$bare_ms"
