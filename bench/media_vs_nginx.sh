#!/usr/bin/env bash
# Lesson streaming of the service (server-only mode, port 8086) against nginx serving the same
# file from a private configuration on another loopback port, both in a private network
# namespace, measured in one run:
#   1. resident memory of the service while it streams a 2 GiB file, against its idle figure
#      (goal: within 20 MiB);
#   2. full-file throughput of a 512 MiB file (goal: above nginx's);
#   3. median time to first byte of random 1 MiB range requests, on one kept-alive connection
#      per round and on a new connection for each request (goal: within 1.2x nginx's);
#   4. 200 sequential 1 MiB range requests on one kept-alive connection, as a player makes
#      them (goal: within 1.3x nginx's time);
#   5. requests per second of 1 MiB ranges under wrk (goal: at least 0.8x nginx's).
# Uses the optimised program (built with the release preset when DZ_APP_BINARY is not given),
# nginx-light, curl, wrk, sqlite3 and python3; missing tools are installed with apt.
#
#   bench/media_vs_nginx.sh [range requests per round, default 60]
#   DZ_RANGE_ROUNDS: rounds of range requests per server, alternating (default 10)
#   DZ_FULL_RUNS: full-file downloads per server (default 15)
set -euo pipefail

RANGES=${1:-60}
ROUNDS=${DZ_RANGE_ROUNDS:-10}
FULL_RUNS=${DZ_FULL_RUNS:-15}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
APP=${DZ_APP_BINARY:-$ROOT/build/release/dravik-zudev}
APP_PORT=8086
MIB=$((1024 * 1024))

need() {  # command, Debian package
    command -v "$1" >/dev/null 2>&1 && return
    echo "installing $2" >&2
    apt-get install -y -q "$2" >/dev/null
}
need curl curl
need sqlite3 sqlite3
need python3 python3
need wrk wrk
[ -x /usr/sbin/nginx ] || { echo "installing nginx-light" >&2; apt-get install -y -q nginx-light >/dev/null; }
NGINX=/usr/sbin/nginx

if [ ! -x "$APP" ]; then
    (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release --target dravik-zudev)
fi
# Everything runs in a private network namespace: its loopback is its own, so server-only mode
# takes port 8086 there without meeting anything else on this machine.
if [ -z "${DZ_BENCH_PRIVATE_NET:-}" ]; then
    exec unshare --map-root-user --net env DZ_BENCH_PRIVATE_NET=1 bash "$0" "$@"
fi
ip link set lo up

WORK=$(mktemp -d /tmp/dz-bench-XXXXXX)
chmod 755 "$WORK"  # nginx's workers may run as another user
STARTED=()
cleanup() {
    for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {  # url
    for _ in $(seq 100); do
        curl -s -o /dev/null -m 1 "$1" && return 0
        sleep 0.2
    done
    echo "nothing answers at $1" >&2
    return 1
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ---- Files and the two servers ----

mkdir -p "$WORK/www" "$WORK/data"
echo "writing a 512 MiB file of random bytes and a 2 GiB sparse file" >&2
head -c $((512 * MIB)) /dev/urandom >"$WORK/www/big.mp4"
truncate -s $((2048 * MIB)) "$WORK/www/huge.mp4"
chmod 644 "$WORK/www/"*

DRAVIK_ZUDEV_DATA="$WORK/data" "$APP" --server >"$WORK/app.log" 2>&1 &
APP_PID=$!
STARTED+=("$APP_PID")
wait_for "http://127.0.0.1:$APP_PORT/"

COURSE=$(printf 'b%031d' 1)
BIG=$(printf 'b%031d' 2)
HUGE=$(printf 'b%031d' 3)
sqlite3 -cmd ".timeout 10000" "$WORK/data/draviklearn.db" "
    INSERT INTO courses (id, title, root_path) VALUES ('$COURSE', 'Bench', '$WORK/www');
    INSERT INTO lessons (id, course_id, title, rel_path, kind, ext) VALUES
        ('$BIG', '$COURSE', 'Big', 'big.mp4', 'video', '.mp4'),
        ('$HUGE', '$COURSE', 'Huge', 'huge.mp4', 'video', '.mp4');"
OURS="http://127.0.0.1:$APP_PORT/media/video/$BIG"

NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 256; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    types { video/mp4 mp4; }
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/www;
    }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
STARTED+=("$!")
THEIRS="http://127.0.0.1:$NGINX_PORT/big.mp4"
wait_for "$THEIRS"

# Both read the file from the page cache.
cat "$WORK/www/big.mp4" >/dev/null
curl -s -o /dev/null "$OURS"
curl -s -o /dev/null "$THEIRS"

# ---- 1. Memory while streaming 2 GiB ----

curl -s -o /dev/null "http://127.0.0.1:$APP_PORT/media/video/$HUGE" -r 0-1023
sleep 1
IDLE=$(rss_kib "$APP_PID")
PEAK=$IDLE
# A client slower than the disk: whatever the service buffers would pile up here.
curl -s -o /dev/null -w '%{size_download}' --limit-rate 200M "http://127.0.0.1:$APP_PORT/media/video/$HUGE" \
    >"$WORK/streamed" &
CURL_PID=$!
while kill -0 "$CURL_PID" 2>/dev/null; do
    now=$(rss_kib "$APP_PID")
    [ "$now" -gt "$PEAK" ] && PEAK=$now
    sleep 0.1
done
wait "$CURL_PID"
STREAMED=$(cat "$WORK/streamed")

# ---- 2. Full-file throughput ----

# Runs alternate between the two servers so that a change in the machine's load weighs on both.
: >"$WORK/full.service"
: >"$WORK/full.nginx"
for _ in $(seq "$FULL_RUNS"); do
    curl -s -o /dev/null -w '%{speed_download}\n' "$OURS" >>"$WORK/full.service"
    curl -s -o /dev/null -w '%{speed_download}\n' "$THEIRS" >>"$WORK/full.nginx"
done
OURS_SPEED=$(median <"$WORK/full.service")
THEIRS_SPEED=$(median <"$WORK/full.nginx")

# ---- 3. Time to first byte of random 1 MiB ranges ----

# The same ranges for both, each server's requests on one kept-alive connection per round.
awk -v n="$RANGES" -v size=$((512 * MIB)) -v mib=$MIB 'BEGIN {
    srand(20250101)
    for (i = 0; i < n; i++) { first = int(rand() * (size - mib)); print first "-" first + mib - 1 }
}' >"$WORK/ranges"
ttfb_round() {  # url [extra curl configuration line for every request]
    local config="$WORK/curl.cfg"
    : >"$config"
    local separator=""
    while read -r range; do
        printf '%surl = "%s"\nrange = "%s"\noutput = "/dev/null"\nwrite-out = "%%{time_starttransfer}\\n"\n%s\n' \
            "$separator" "$1" "$range" "${2:-}" >>"$config"
        separator="next"$'\n'
    done <"$WORK/ranges"
    curl -s -K "$config"
}
: >"$WORK/ttfb.service"
: >"$WORK/ttfb.nginx"
for _ in $(seq "$ROUNDS"); do
    ttfb_round "$THEIRS" >>"$WORK/ttfb.nginx"
    ttfb_round "$OURS" >>"$WORK/ttfb.service"
done
OURS_TTFB=$(median <"$WORK/ttfb.service")
THEIRS_TTFB=$(median <"$WORK/ttfb.nginx")

# The same ranges, each request on a connection of its own (the client asks to close it).
CLOSE='header = "Connection: close"'
: >"$WORK/ttfb_new.service"
: >"$WORK/ttfb_new.nginx"
for _ in $(seq "$ROUNDS"); do
    ttfb_round "$THEIRS" "$CLOSE" >>"$WORK/ttfb_new.nginx"
    ttfb_round "$OURS" "$CLOSE" >>"$WORK/ttfb_new.service"
done
OURS_TTFB_NEW=$(median <"$WORK/ttfb_new.service")
THEIRS_TTFB_NEW=$(median <"$WORK/ttfb_new.nginx")

# ---- 4. 200 sequential 1 MiB ranges, one kept-alive connection ----

SEQUENTIAL=200
awk -v n="$SEQUENTIAL" -v mib=$MIB 'BEGIN { for (i = 0; i < n; i++) print i * mib "-" (i + 1) * mib - 1 }' \
    >"$WORK/ranges"
sequential_seconds() {  # url
    local start end
    start=$(date +%s%N)
    ttfb_round "$1" >/dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { print ns / 1e9 }'
}
: >"$WORK/seq.service"
: >"$WORK/seq.nginx"
for _ in $(seq 5); do
    sequential_seconds "$THEIRS" >>"$WORK/seq.nginx"
    sequential_seconds "$OURS" >>"$WORK/seq.service"
done
OURS_SEQ=$(median <"$WORK/seq.service")
THEIRS_SEQ=$(median <"$WORK/seq.nginx")

# ---- 5. wrk, 1 MiB ranges ----

WRK_SECONDS=${DZ_WRK_SECONDS:-5}
wrk_rate() {  # url
    wrk -t 1 -c 4 -d "${WRK_SECONDS}s" -H "Range: bytes=1048576-2097151" "$1" |
        awk '/^Requests\/sec:/ { print $2 }'
}
: >"$WORK/wrk.service"
: >"$WORK/wrk.nginx"
for _ in $(seq 3); do
    wrk_rate "$THEIRS" >>"$WORK/wrk.nginx"
    wrk_rate "$OURS" >>"$WORK/wrk.service"
done
OURS_WRK=$(median <"$WORK/wrk.service")
THEIRS_WRK=$(median <"$WORK/wrk.nginx")

# ---- Report ----

python3 - "$OURS_SPEED" "$THEIRS_SPEED" "$OURS_TTFB" "$THEIRS_TTFB" "$OURS_TTFB_NEW" "$THEIRS_TTFB_NEW" \
    "$OURS_SEQ" "$THEIRS_SEQ" "$OURS_WRK" "$THEIRS_WRK" \
    "$IDLE" "$PEAK" "$FULL_RUNS" "$((RANGES * ROUNDS))" "$STREAMED" "$SEQUENTIAL" <<'EOF'
import sys
(ours_b, theirs_b, ours_t, theirs_t, ours_tn, theirs_tn,
 ours_seq, theirs_seq, ours_wrk, theirs_wrk) = map(float, sys.argv[1:11])
idle, peak, runs, ranges, streamed, sequential = map(int, sys.argv[11:17])
def verdict(ok): return "goal met" if ok else "GOAL MISSED"
mib = 1024 * 1024
ratio = ours_b / theirs_b
print(f"full 512 MiB file, median of {runs}: service {ours_b / mib:.0f} MiB/s, nginx {theirs_b / mib:.0f} MiB/s, "
      f"ratio {ratio:.2f}x (goal > 1x: {verdict(ratio > 1.0)})")
for label, ours, theirs in (("one kept-alive connection per round", ours_t, theirs_t),
                            ("a new connection each", ours_tn, theirs_tn)):
    r = ours / theirs
    print(f"random 1 MiB ranges ({ranges} each), {label}, median time to first byte: "
          f"service {ours * 1000:.3f} ms, nginx {theirs * 1000:.3f} ms, ratio {r:.2f}x (goal <= 1.2x: {verdict(r <= 1.2)})")
r = ours_seq / theirs_seq
print(f"{sequential} sequential 1 MiB ranges on one connection, median of 5: service {ours_seq:.3f} s, "
      f"nginx {theirs_seq:.3f} s, ratio {r:.2f}x (goal <= 1.3x: {verdict(r <= 1.3)})")
r = ours_wrk / theirs_wrk
print(f"wrk, one 1 MiB range, 4 connections, median of 3: service {ours_wrk:.0f} requests/s, "
      f"nginx {theirs_wrk:.0f} requests/s, ratio {r:.2f}x (goal >= 0.8x: {verdict(r >= 0.8)})")
growth = (peak - idle) / 1024
print(f"resident memory streaming 2 GiB ({streamed / mib:.0f} MiB received): idle {idle / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
      f"growth {growth:.1f} MiB (goal <= 20 MiB: {verdict(growth <= 20)})")
EOF
