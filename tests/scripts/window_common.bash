# Shared by the window tests: run under Xvfb in a private network namespace (so the port the
# window takes is nobody else's), and start the application in window mode.
# Sourced, not run: the test scripts are the *.sh files beside it.

# Re-runs the calling script inside Xvfb and a private network namespace, once the tools it
# needs are there.
enter_private_display() {  # script, arguments...
  local script="$1"
  shift
  for tool in xvfb-run xdotool import ss ip unshare ffmpeg node curl; do
    command -v "$tool" >/dev/null || { echo "window test needs $tool (tools/ensure-deps --test installs it)" >&2; exit 1; }
  done
  mkdir -p "$DZ_BUILD_DIR/screenshots"
  exec unshare --map-root-user --net xvfb-run -a -s "-screen 0 1280x1024x24" bash "$script" --inside "$@"
}

# Inside the private display: brings up the namespace's loopback and gives the application a
# home and data folder of its own in a work folder that goes, with any application still
# running, when the script ends. Sets work; start_window_app sets app_pid.
enter_private_home() {
  ip link set lo up
  work="$(mktemp -d)"
  app_pid=""
  trap leave_private_home EXIT
  export HOME="$work/home" DRAVIK_ZUDEV_DATA="$work/data" NO_AT_BRIDGE=1
  mkdir -p "$HOME" "$DRAVIK_ZUDEV_DATA"
}

leave_private_home() {
  if [[ -n "$app_pid" ]]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# Waits until the X server answers: on a busy machine Xvfb can still be starting when the
# script goes on, and the application would then find no display and fall back to a browser.
wait_for_display() {
  for _ in $(seq 1 200); do
    xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the X display $DISPLAY never answered" >&2
  exit 1
}

# Starts the application's window; sets app_pid and port (the port it listens on).
start_window_app() {  # log file
  wait_for_display
  "$DZ_APP_BINARY" >"$1" 2>&1 &
  app_pid=$!
  port=""
  for _ in $(seq 1 300); do
    port="$(ss -ltnpH | awk -v pid="pid=$app_pid," 'index($0, pid) { n = split($4, part, ":"); print part[n]; exit }')"
    [[ -n "$port" ]] && return 0
    kill -0 "$app_pid" 2>/dev/null || { echo "the application ended at start:" >&2; cat "$1" >&2; exit 1; }
    sleep 0.1
  done
  echo "the application never listened" >&2
  cat "$1" >&2
  exit 1
}
