#!/usr/bin/env bash
# The real window under Xvfb: the application started without --server shows its page in
# WebKitGTK, which adds a course typed into it and plays the first lesson (H.264/AAC through
# GStreamer). The position saved by the page, read back through the service on the window's
# port, proves the playback; a screenshot of the screen lands in
# $DZ_BUILD_DIR/screenshots/window-playback.png. It runs in a private network namespace, so the
# port the window takes is nobody else's. Closing the window while the video plays saves where
# it stands: started again in server mode, the application reports a position past the last
# periodic save.
set -euo pipefail
: "${DZ_APP_BINARY:?set by ctest}" "${DZ_BUILD_DIR:?set by ctest}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/window_common.bash"
[[ "${1:-}" == "--inside" ]] || enter_private_display "${BASH_SOURCE[0]}"

enter_private_home
course="$HOME/Window Course"
mkdir -p "$course"
for lesson in "01 First lesson:12" "02 Second lesson:3"; do
  ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
    -t "${lesson##*:}" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest -movflags +faststart \
    "$course/${lesson%%:*}.mp4"
done

start_window_app "$work/app.log"

show_log() {
  echo "--- application output ---" >&2
  tail -n 40 "$work/app.log" >&2
}
if ! node "$here/../ui/window-check.mjs" "$port" "$course" "$DZ_BUILD_DIR/screenshots/window-playback.png" \
  "$work/played"; then
  show_log
  exit 1
fi

# The first periodic save came at about 5 s of the 12 s lesson; the next would come at about
# 10 s. Closing at about 8 s must leave a position well past the first save.
read -r lesson_id first_saved <"$work/played"
sleep 2.5
"$DZ_X_WINDOW" close "Dravik Zudev"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then echo "the application still runs after its window closed" >&2; exit 1; fi
wait "$app_pid" || true
app_pid=""

"$DZ_APP_BINARY" --server >>"$work/app.log" 2>&1 &
app_pid=$!
lesson=""
for _ in $(seq 100); do
  lesson="$(curl -sf "http://127.0.0.1:8086/api/lesson/$lesson_id")" && break
  sleep 0.1
done
[[ -n "$lesson" ]] || { echo "server mode never answered" >&2; show_log; exit 1; }
closed_at="$(node -e 'console.log(JSON.parse(process.argv[1]).lesson.position)' "$lesson")"
if ! node -e 'process.exit(Number(process.argv[1]) >= Number(process.argv[2]) + 1 ? 0 : 1)' "$closed_at" "$first_saved"; then
  echo "closing the window saved $closed_at s; the first periodic save was $first_saved s" >&2
  exit 1
fi
echo "closing the window saved the position: $closed_at s (first periodic save $first_saved s)"
