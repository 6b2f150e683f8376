#!/usr/bin/env bash
# The real window under Xvfb plays one short clip of every container and codec that course
# downloads come in (MP4, Matroska, WebM, QuickTime, M4V, MPEG-TS, AVI, WMV, FLV, MPEG-PS and
# 3GP; H.264, HEVC, AV1, VP8, VP9, MPEG-2, MPEG-4 Part 2, H.263, Sorenson and WMV pictures;
# AAC, AC-3, Opus, Vorbis, MP3, MP2 and WMA sound), each proven by the completion the page
# records once playback reaches its last stretch. The clips are made here with ffmpeg.
set -euo pipefail
: "${DZ_APP_BINARY:?set by ctest}" "${DZ_BUILD_DIR:?set by ctest}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/window_common.bash"
[[ "${1:-}" == "--inside" ]] || enter_private_display "${BASH_SOURCE[0]}"

enter_private_home
course="$HOME/Formats"
mkdir -p "$course"

# name | picture encoder and options | sound encoder and options
clips=(
  "01 H264 AAC.mp4|libx264 -preset ultrafast -pix_fmt yuv420p|aac"
  "02 HEVC AC3.mkv|libx265 -preset ultrafast -pix_fmt yuv420p -x265-params log-level=error|ac3"
  "03 VP9 Opus.webm|libvpx-vp9 -deadline realtime -cpu-used 8|libopus"
  "04 VP8 Vorbis.webm|libvpx -deadline realtime -cpu-used 8|libvorbis"
  "05 AV1 Opus.mkv|libaom-av1 -cpu-used 8 -usage realtime -pix_fmt yuv420p|libopus"
  "06 H264 MP3.mov|libx264 -preset ultrafast -pix_fmt yuv420p|libmp3lame"
  "07 H264 AAC.m4v|libx264 -preset ultrafast -pix_fmt yuv420p|aac"
  "08 MPEG2 AC3.ts|mpeg2video|ac3"
  "09 MPEG4 MP3.avi|mpeg4|libmp3lame"
  "10 WMV WMA.wmv|wmv2|wmav2"
  "11 Sorenson MP3.flv|flv|libmp3lame"
  "12 MPEG2 MP2.mpg|mpeg2video|mp2"
  "13 H263 AAC.3gp|h263|aac -ar 16000 -ac 1"
)
for clip in "${clips[@]}"; do
  IFS='|' read -r name picture sound <<<"$clip"
  # H.263 knows only a few picture sizes; 176x144 is one of them and small enough for all.
  # shellcheck disable=SC2086
  ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
    -t 2 -c:v $picture -c:a $sound -shortest "$course/$name"
done

start_window_app "$work/app.log"
if ! node "$here/../ui/window-formats.mjs" "$port" "$course" "$DZ_BUILD_DIR/screenshots/window-formats.png"; then
  echo "--- application output ---" >&2
  tail -n 40 "$work/app.log" >&2
  exit 1
fi
