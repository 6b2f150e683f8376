#!/usr/bin/env bash
# Window mode under Xvfb: ./run opens a real window titled "Dravik Zudev", sized from the screen,
# whose web view loads the page; closing the window ends the process.
set -euo pipefail
shots="$DZ_BUILD_DIR/screenshots"
mkdir -p "$shots"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

check_window() {  # screen size, expected window size
  local screen=$1 expected=$2 shot=$3
  DZ_EXPECTED="$expected" DZ_SHOT="$shot" DRAVIK_ZUDEV_DATA="$data" \
    xvfb-run -a -s "-screen 0 ${screen}x24" bash -c '
      set -euo pipefail
      export WEBKIT_DISABLE_COMPOSITING_MODE=1
      "$DZ_SOURCE_DIR/run" > "$DZ_SHOT.log" 2>&1 &
      app=$!
      size=""
      for _ in $(seq 600); do
        size=$("$DZ_X_WINDOW" find "Dravik Zudev" 2>/dev/null) && break
        sleep 0.2
      done
      [[ "$size" == "$DZ_EXPECTED" ]] || { echo "window size \"$size\", wanted \"$DZ_EXPECTED\""; kill $app; exit 1; }
      # The page is loaded once rendered text shows in the window: an empty web view is one
      # flat colour, a rendered page has many (anti-aliased glyphs).
      read -r width height <<<"$size"
      loaded=""
      for _ in $(seq 100); do
        import -window root "$DZ_SHOT"
        colours=$(convert "$DZ_SHOT" -crop "${width}x${height}+0+0" -format "%k" info:)
        (( colours > 16 )) && { loaded=1; break; }
        sleep 0.3
      done
      [[ -n "$loaded" ]] || { echo "page never showed ($colours colours)"; cat "$DZ_SHOT.log"; kill $app; exit 1; }
      "$DZ_X_WINDOW" close "Dravik Zudev"
      for _ in $(seq 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
      if kill -0 $app 2>/dev/null; then echo "process still running after the window closed"; kill $app; exit 1; fi
      wait $app
    '
}

check_window 1600x1000 "1240 860" "$shots/window-large.png"
check_window 1024x700 "944 620" "$shots/window-small.png"
echo "window: ok"
