#!/usr/bin/env bash
# A staging install into a temporary folder: the layout a Linux desktop expects, a launcher entry
# that validates, and the installed program finding its page, its assets and a shipped ffmpeg
# from its own location while started from an unrelated folder.
#
# The program runs in a private network namespace (unshare): its loopback is its own, so
# server-only mode can take port 8086 there without meeting anything else on this machine.
set -euo pipefail

source_dir="${DZ_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
build_dir="${DZ_BUILD_DIR:-$source_dir/build/test}"
# The project version, written once in CMakeLists.txt; the page must show it.
version="${DZ_PROJECT_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ---- Layout ----

DESTDIR="$work/stage" cmake --install "$build_dir" --prefix /usr >/dev/null
root="$work/stage/usr"
resources="$root/share/dravik-zudev"

[[ -x "$root/bin/dravik-zudev" ]] || fail "no executable in bin/"
[[ -f "$root/lib/dravik-zudev/libdz_window.so" ]] || fail "no window module in lib/dravik-zudev/"
for file in templates/index.html static/app.css static/app.js; do
  cmp -s "$source_dir/$file" "$resources/$file" || fail "share/dravik-zudev/$file is not the front end's"
done
[[ ! -e "$resources/ffmpeg_bin" ]] || fail "ffmpeg_bin installed though no ffmpeg was named to ship"
[[ -z "$(find "$work/stage" -type l)" ]] || fail "links of the build tree were installed: $(find "$work/stage" -type l)"

icons="$root/share/icons/hicolor"
grep -q "<svg" "$icons/scalable/apps/dravik-zudev.svg" || fail "no scalable icon"
for size in 16 24 32 48 64 128 256 512; do
  png="$icons/${size}x${size}/apps/dravik-zudev.png"
  [[ -f "$png" ]] || fail "no ${size}x${size} icon"
  # A PNG's width and height are the big-endian numbers at bytes 16 and 20.
  dims="$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $1*16777216 + $2*65536 + $3*256 + $4 "x" $5*16777216 + $6*65536 + $7*256 + $8 }')"
  [[ "$dims" == "${size}x${size}" ]] || fail "the ${size}x${size} icon is $dims"
done

entry="$root/share/applications/dravik-zudev.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
for line in "Name=Dravik Zudev" "Icon=dravik-zudev" "Exec=dravik-zudev" "Type=Application"; do
  grep -qxF "$line" "$entry" || fail "the entry lacks \"$line\""
done

# ---- The installed program, started elsewhere ----

mkdir -p "$work/elsewhere" "$work/data" "$work/out" "$work/fakebin"
# A stand-in for a shipped ffmpeg; it is announced to the program's children, not run.
mkdir -p "$resources/ffmpeg_bin"
printf '#!/bin/sh\nexit 0\n' >"$resources/ffmpeg_bin/ffmpeg"
chmod 755 "$resources/ffmpeg_bin/ffmpeg"
# With no display the window cannot open and the program hands its address to xdg-open; this
# one records the environment the program gave it.
printf '#!/bin/sh\nenv >"%s/child.env"\n' "$work/out" >"$work/fakebin/xdg-open"
chmod 755 "$work/fakebin/xdg-open"

cat >"$work/inside.sh" <<'EOF'
set -euo pipefail
ip link set lo up
cd "$WORK/elsewhere"
export DRAVIK_ZUDEV_DATA="$WORK/data"
unset DRAVIK_FFMPEG

"$APP" --server >"$WORK/out/server.log" 2>&1 &
server=$!
for _ in $(seq 200); do
  curl -s -o /dev/null http://127.0.0.1:8086/ && break
  sleep 0.1
done
curl -sf http://127.0.0.1:8086/ -o "$WORK/out/page.html" || echo "the page was not served" >&2
curl -sf http://127.0.0.1:8086/static/app.css -o "$WORK/out/app.css" || echo "app.css was not served" >&2
kill "$server"
wait "$server" 2>/dev/null || true

# Window mode without a display: the browser fallback starts xdg-open, with the program's
# environment. The extra folders already on PATH keep start-up from putting them in front.
env -u DISPLAY -u WAYLAND_DISPLAY PATH="$WORK/fakebin:$PATH:/usr/local/bin:/opt/homebrew/bin" \
  "$APP" >"$WORK/out/window.log" 2>&1 &
windowless=$!
for _ in $(seq 200); do
  [[ -s "$WORK/out/child.env" ]] && break
  sleep 0.1
done
kill "$windowless"
wait "$windowless" 2>/dev/null || true
EOF

WORK="$work" APP="$root/bin/dravik-zudev" unshare --map-root-user --net bash "$work/inside.sh" ||
  fail "could not run the program in a private network namespace"

grep -qxF "Dravik Zudev (server mode) -> http://127.0.0.1:8086" "$work/out/server.log" ||
  fail "no server-only line: $(cat "$work/out/server.log")"
[[ -f "$work/out/page.html" ]] || fail "the page was not served: $(cat "$work/out/server.log")"
grep -q "<title>Dravik Zudev</title>" "$work/out/page.html" || fail "the page is not the app's"
[[ -n "$version" ]] || fail "no project version from the build"
grep -qF "data-version=\"$version\"" "$work/out/page.html" || fail "the page template was not rendered"
cmp -s "$source_dir/static/app.css" "$work/out/app.css" || fail "the static asset was not served"
[[ -z "$(ls -A "$work/elsewhere")" ]] || fail "the program wrote into its working folder"

[[ -s "$work/out/child.env" ]] || fail "the window-less program did not fall back to xdg-open: $(cat "$work/out/window.log")"
grep -qxF "DRAVIK_FFMPEG=$resources/ffmpeg_bin/ffmpeg" "$work/out/child.env" ||
  fail "the shipped ffmpeg was not announced: $(grep DRAVIK_FFMPEG "$work/out/child.env" || echo unset)"

echo "staging install: layout, launcher entry, page, asset and shipped ffmpeg all found"
