#!/usr/bin/env bash
# Times a folder scan of a generated course tree against `find` walking the same tree, warm
# cache, and measures the scan's peak memory.
#
#   bench/scan_tree.sh [FILES]          (default 100000 files)
#
# Goals: the scan within twice the time of find, peak memory under 100 MiB.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=${1:-100000}
bench=$source_dir/build/bench/bench/scanner_bench

if ! command -v hyperfine >/dev/null; then
  apt-get install -y hyperfine >/dev/null
fi

(cd "$source_dir" && cmake --preset bench >/dev/null && cmake --build --preset bench --target scanner_bench >/dev/null)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
"$bench" --make-tree "$tree" "$files"
echo "tree: $(find "$tree" -type d | wc -l) folders, $(find "$tree" -type f | wc -l) files"

# Warm the cache, then time both.
find "$tree" -printf '%y %p\n' >/dev/null
"$bench" --scan "$tree"
hyperfine -N --warmup 3 --runs 20 --export-json "$work/times.json" \
  -n find "find '$tree' -printf '%y %p\n'" \
  -n scan "'$bench' --scan '$tree'"

peak_kib() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
find_kib=$(peak_kib find "$tree" -printf '%y %p\n')
scan_kib=$(peak_kib "$bench" --scan "$tree")

# Wall times swing on a busy machine; the processor time (user + system) is reported beside
# them as the steadier measure.
python3 - "$work/times.json" "$find_kib" "$scan_kib" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
def line(name):
    r = results[name]
    cpu = r["user"] + r["system"]
    print(f"{name}: mean {r['mean'] * 1000:.1f} ms, median {r['median'] * 1000:.1f} ms, "
          f"min {r['min'] * 1000:.1f} ms, cpu {cpu * 1000:.1f} ms")
    return r["mean"], r["median"], r["min"], cpu
find_mean, find_median, find_min, find_cpu = line("find")
scan_mean, scan_median, scan_min, scan_cpu = line("scan")
find_kib, scan_kib = int(sys.argv[2]), int(sys.argv[3])
ratio = scan_median / find_median
print(f"scan / find: {ratio:.2f}x by median, {scan_mean / find_mean:.2f}x by mean, "
      f"{scan_min / find_min:.2f}x by minimum, {scan_cpu / find_cpu:.2f}x by processor time "
      f"(goal: at most 2x)")
print(f"peak memory: find {find_kib / 1024:.1f} MiB, scan {scan_kib / 1024:.1f} MiB (goal: under 100 MiB)")
sys.exit(0 if ratio <= 2 and scan_kib < 100 * 1024 else 1)
EOF
