#!/usr/bin/env bash
# The native pickers in window mode under Xvfb: a request to either picker route opens a dialog
# on the application's window (a new top-level window appears), and dismissing it with Escape
# answers "path" null or "paths" [].
set -euo pipefail
app_binary="${DZ_APP_BINARY:?the program to run}"
x_window="${DZ_X_WINDOW:?the X window tool}"
for tool in xvfb-run xdotool curl ss; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (tools/ensure-deps --test installs it)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/home"

DZ_APP="$app_binary" DZ_X="$x_window" DZ_WORK="$work" xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  set -euo pipefail
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 DRAVIK_ZUDEV_DATA="$DZ_WORK/data" HOME="$DZ_WORK/home"
  "$DZ_APP" >"$DZ_WORK/app.log" 2>&1 &
  app=$!
  fail() { echo "FAIL: $*"; cat "$DZ_WORK/app.log"; kill $app 2>/dev/null || true; exit 1; }

  for _ in $(seq 600); do "$DZ_X" find "Dravik Zudev" >/dev/null 2>&1 && break; sleep 0.2; done
  "$DZ_X" find "Dravik Zudev" >/dev/null || fail "the window never opened"
  # The port is 8086 when free, else one the system chose: read it from the listening socket.
  port=$(ss -ltnpH | awk -v pid="pid=$app," "index(\$0, pid) { split(\$4, a, \":\"); print a[2]; exit }")
  [[ -n "$port" ]] || fail "no listening port for the program"

  pick() {  # route, dialog title, expected answer
    local route=$1 title=$2 expected=$3 before dialog=""
    before=$("$DZ_X" count)
    curl -s -X POST "http://127.0.0.1:$port$route" -o "$DZ_WORK/answer" &
    local request=$!
    for _ in $(seq 300); do
      dialog=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -1) && [[ -n "$dialog" ]] && break
      sleep 0.1
    done
    [[ -n "$dialog" ]] || fail "$route: no dialog titled \"$title\" appeared"
    (( $("$DZ_X" count) > before )) || fail "$route: the dialog is not a new top-level window"
    # Without a window manager nothing gives the dialog the keyboard; give it, then press Escape.
    for _ in $(seq 50); do
      xdotool windowfocus --sync "$dialog" key Escape 2>/dev/null || true
      kill -0 $request 2>/dev/null || break
      sleep 0.2
    done
    wait $request || fail "$route: the request failed"
    [[ "$(cat "$DZ_WORK/answer")" == "$expected" ]] || fail "$route answered $(cat "$DZ_WORK/answer"), wanted $expected"
    (( $("$DZ_X" count) == before )) || fail "$route: the dialog is still open"
  }
  pick /api/pick-folder "Choose a course folder" "{\"path\":null}"
  pick /api/pick-videos "Choose files" "{\"paths\":[]}"

  "$DZ_X" close "Dravik Zudev"
  for _ in $(seq 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
  kill $app 2>/dev/null || true
'
echo "pickers: both dialogs opened on the window and answered a dismissal"
