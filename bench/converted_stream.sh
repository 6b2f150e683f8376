#!/usr/bin/env bash
# The converted stream of a 10-minute 1080p HEVC video, through the real route of the real
# program: time to the first frame (the first whole fragment, moof and mdat, received) and
# whether conversion keeps up with playback at 1x (media time received against wall time while
# reading as fast as the stream comes, for WINDOW seconds). Anchors measured in the same run: the
# first byte of /media/video for the same file, and ffmpeg decoding the same file to nothing over
# the same number of seconds.
# Usage: bench/converted_stream.sh [path/to/dravik-zudev] [window seconds, default 60]
# The program runs in a private network namespace, so its fixed server port is its own.
set -euo pipefail
cd "$(dirname "$0")/.."
app=$(realpath "${1:-build/release/dravik-zudev}")
window=${2:-60}

if [[ "${DZ_INSIDE_NETNS:-}" != "1" ]]; then
  [[ -x "$app" ]] || { cmake --preset release >/dev/null && cmake --build --preset release >/dev/null; }
  exec env DZ_INSIDE_NETNS=1 unshare --map-root-user --net bash "$0" "$app" "$window"
fi
ip link set lo up

work=$(mktemp -d)
app_pid=
cleanup() {
  if [[ -n "$app_pid" ]]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The video: 30 seconds of 1080p HEVC at 30 fps with AAC sound, joined 20 times without
# re-encoding (encoding ten minutes of HEVC would take longer than the whole benchmark).
mkdir -p "$work/course"
echo "making the 10-minute 1080p HEVC file..." >&2
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 30 -c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 -pix_fmt yuv420p -c:a aac "$work/part.mp4"
for _ in $(seq 20); do echo "file '$work/part.mp4'"; done > "$work/parts.txt"
ffmpeg -v error -y -f concat -safe 0 -i "$work/parts.txt" -c copy "$work/course/lecture.mp4"
ffprobe -v error -show_entries stream=codec_name,width,height:format=duration -of compact=p=0 "$work/course/lecture.mp4" >&2

mkdir -p "$work/home" "$work/data"
HOME="$work/home" DRAVIK_ZUDEV_DATA="$work/data" "$app" --server >"$work/app.log" 2>&1 &
app_pid=$!
until (exec 3<>/dev/tcp/127.0.0.1/8086) 2>/dev/null; do sleep 0.05; done
base=http://127.0.0.1:8086
course=$(curl -sf -H 'Content-Type: application/json' -d "{\"path\": \"$work/course\"}" "$base/api/courses" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["course"]["id"])')
lesson=$(curl -sf "$base/api/course/$course" | python3 -c 'import json,sys; print(json.load(sys.stdin)["root_lessons"][0]["id"])')
# The prober measures the file (duration and codecs) in the background; the route would measure
# it itself otherwise, which is not what a learner meets.
for _ in $(seq 100); do
  curl -sf "$base/api/lesson/$lesson" | python3 -c 'import json,sys; l=json.load(sys.stdin)["lesson"]; sys.exit(0 if l["media"] else 1)' && break
  sleep 0.2
done

# Anchor 1: the first byte of the file as it is.
native_ttfb=$(curl -s -o /dev/null -r 0-65535 -w '%{time_starttransfer}' "$base/media/video/$lesson")

# The converted stream: read for `window` seconds, box by box.
python3 - "$base/media/play/$lesson?t=0" "$window" <<'PY'
import http.client, struct, sys, time, urllib.parse
url, window = sys.argv[1], float(sys.argv[2])
parts = urllib.parse.urlsplit(url)
conn = http.client.HTTPConnection(parts.hostname, parts.port)
began = time.monotonic()
conn.request('GET', parts.path + '?' + parts.query)
answer = conn.getresponse()
assert answer.status == 200, answer.status
buffer = b''
timescales = {}  # track id -> ticks per second, from the moov
first_frame = None
media_end = 0.0  # seconds of video received, from the last fragment's decode time and durations
received = 0

def parse_moov(data):
    # trak > tkhd (track id), mdia > mdhd (timescale), mdia > hdlr (type)
    def boxes(data):
        at = 0
        while at + 8 <= len(data):
            size, kind = struct.unpack('>I4s', data[at:at + 8])
            yield kind, data[at + 8:at + size]
            at += size
    for kind, trak in boxes(data):
        if kind != b'trak':
            continue
        track_id = handler = scale = None
        for k, body in boxes(trak):
            if k == b'tkhd':
                track_id = struct.unpack('>I', body[12:16] if body[0] == 0 else body[20:24])[0]
            if k == b'mdia':
                for k2, b2 in boxes(body):
                    if k2 == b'mdhd':
                        scale = struct.unpack('>I', b2[12:16] if b2[0] == 0 else b2[20:24])[0]
                    if k2 == b'hdlr':
                        handler = b2[8:12]
        if handler == b'vide':
            timescales['video'] = (track_id, scale)

def parse_moof(data):
    global media_end
    track, scale = timescales['video']
    at = 0
    while at + 8 <= len(data):
        size, kind = struct.unpack('>I4s', data[at:at + 8])
        if kind == b'traf':
            body = data[at + 8:at + size]
            inner, tid, base, total = 0, None, None, 0
            default_duration = 0
            while inner + 8 <= len(body):
                s2, k2 = struct.unpack('>I4s', body[inner:inner + 8])
                b2 = body[inner + 8:inner + s2]
                if k2 == b'tfhd':
                    flags = int.from_bytes(b2[1:4], 'big')
                    tid = struct.unpack('>I', b2[4:8])[0]
                    off = 8
                    if flags & 0x1: off += 8
                    if flags & 0x2: off += 4
                    if flags & 0x8:
                        default_duration = struct.unpack('>I', b2[off:off + 4])[0]
                if k2 == b'tfdt':
                    base = struct.unpack('>Q', b2[4:12])[0] if b2[0] == 1 else struct.unpack('>I', b2[4:8])[0]
                if k2 == b'trun':
                    flags = int.from_bytes(b2[1:4], 'big')
                    count = struct.unpack('>I', b2[4:8])[0]
                    off = 8 + (4 if flags & 0x1 else 0) + (4 if flags & 0x4 else 0)
                    per = sum(4 for bit in (0x100, 0x200, 0x400, 0x800) if flags & bit)
                    for i in range(count):
                        total += struct.unpack('>I', b2[off:off + 4])[0] if flags & 0x100 else default_duration
                        off += per
                inner += s2
            if tid == track and base is not None:
                media_end = max(media_end, (base + total) / scale)
        at += size

pending_moof = None
while True:
    chunk = answer.read1(1 << 16)
    now = time.monotonic()
    if not chunk:
        break
    received += len(chunk)
    buffer += chunk
    while len(buffer) >= 8:
        size, kind = struct.unpack('>I4s', buffer[:8])
        if len(buffer) < size:
            break
        box, buffer = buffer[:size], buffer[size:]
        if kind == b'moov':
            parse_moov(box[8:])
        elif kind == b'moof':
            pending_moof = box[8:]
        elif kind == b'mdat' and pending_moof is not None:
            if first_frame is None:
                first_frame = now - began
            parse_moof(pending_moof)
            pending_moof = None
    if now - began >= window:
        break
elapsed = time.monotonic() - began
conn.close()
print(f'converted stream: first frame (first moof+mdat whole) after {first_frame * 1000:.0f} ms')
print(f'converted stream: {media_end:.1f} s of video in {elapsed:.1f} s of wall time = {media_end / elapsed:.2f}x playback '
      f'({"keeps up" if media_end / elapsed >= 1 else "does NOT keep up"} at 1x); {received / 1e6:.1f} MB')
PY

# Anchor 2: ffmpeg decoding the same file to nothing, for the same wall time at most.
decode_start=$(date +%s.%N)
decoded=$(timeout "$window" ffmpeg -nostdin -v error -progress pipe:1 -i "$work/course/lecture.mp4" -map 0:v:0 -f null - |
  awk -F= '/^out_time_us=/ {t=$2} END {print t / 1e6}') || true
decode_end=$(date +%s.%N)
python3 - "$native_ttfb" "$decoded" "$decode_start" "$decode_end" <<'PY'
import sys
ttfb, decoded, start, end = float(sys.argv[1]), float(sys.argv[2] or 0), float(sys.argv[3]), float(sys.argv[4])
print(f'anchor: first byte of /media/video (the file as it is) after {ttfb * 1000:.1f} ms')
print(f'anchor: ffmpeg decoding the HEVC alone: {decoded:.1f} s of video in {end - start:.1f} s = {decoded / (end - start):.2f}x playback')
PY
echo "machine: $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
