#!/usr/bin/env bash
# The window started from the build tree, where no icon theme holds the program's icon, still
# carries the icon, and its class names the launcher entry so desktops match the two.
#
# Under Xvfb, in a private network namespace so the window mode's port 8086 is nobody else's.
set -euo pipefail

app="${DZ_APP_BINARY:?the program to start}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/inside.sh" <<'EOF'
set -euo pipefail
ip link set lo up
cd "$WORK"
DRAVIK_ZUDEV_DATA="$WORK/data" "$APP" >"$WORK/app.log" 2>&1 &
app=$!
found=""
for _ in $(seq 300); do
  # Every window of the program's class; GDK's hidden leader window has no icon of its own.
  for window in $(xwininfo -root -tree | awk '/\("dravik-zudev" "Dravik-zudev"\)/ { print $1 }'); do
    if xprop -id "$window" _NET_WM_ICON | grep -q "Icon ("; then
      found="$window"
      break 2
    fi
  done
  sleep 0.2
done
[[ -n "$found" ]] && xprop -id "$found" WM_NAME _NET_WM_ICON | grep -E "WM_NAME|Icon \(" >"$WORK/window.txt"
kill "$app"
wait "$app" 2>/dev/null || true
EOF

WORK="$work" APP="$app" unshare --map-root-user --net \
  xvfb-run --auto-servernum --server-args="-screen 0 1400x1000x24" bash "$work/inside.sh" ||
  { echo "FAIL: could not run the window under Xvfb in a private network namespace" >&2; exit 1; }

if [[ ! -s "$work/window.txt" ]]; then
  echo "FAIL: no window of class dravik-zudev carries an icon" >&2
  cat "$work/app.log" >&2
  exit 1
fi
grep -qF 'WM_NAME(STRING) = "Dravik Zudev"' "$work/window.txt" || {
  echo "FAIL: the window is not titled Dravik Zudev: $(cat "$work/window.txt")" >&2
  exit 1
}
echo "window icon: $(grep -o 'Icon ([0-9]* x [0-9]*)' "$work/window.txt" | tr '\n' ' ')"
