#!/usr/bin/env bash
# Server-only mode: the announced line, the page on port 8086, one copy per port, and start-up
# failures that end the process at once with one line saying why.
set -euo pipefail
data=$(mktemp -d)
log=$(mktemp)
err=$(mktemp)
blocker=$(mktemp)
pid=
trap 'if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$data" "$log" "$err" "$blocker"' EXIT

# Runs the program in server mode with the given data directory; it must end by itself within
# five seconds with status 1, one line on standard error and nothing on standard output.
expect_start_failure() {
  local what=$1 data_dir=$2 expected=$3 copy status=0
  DRAVIK_ZUDEV_DATA="$data_dir" "$DZ_APP_BINARY" --server >"$log" 2>"$err" &
  copy=$!
  for _ in $(seq 50); do kill -0 "$copy" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$copy" 2>/dev/null; then
    kill "$copy"; wait "$copy" || true
    echo "$what: still running after 5 s"; exit 1
  fi
  wait "$copy" || status=$?
  [[ $status == 1 ]] || { echo "$what: ended with status $status, not 1"; cat "$err"; exit 1; }
  [[ $(wc -l <"$err") == 1 ]] && grep -q "^Dravik Zudev could not start: .*$expected" "$err" ||
    { echo "$what: expected one line naming \"$expected\" on standard error, got:"; cat "$err"; exit 1; }
  echo "$what: $(cat "$err")"
}

# Start-up that throws (the data directory cannot be made where a file lies) is reported, not
# a crash.
expect_start_failure "unusable data directory" "$blocker" "$blocker"
[[ ! -s "$log" ]] || { echo "nothing should be announced before the store is ready:"; cat "$log"; exit 1; }

DRAVIK_ZUDEV_DATA="$data" "$DZ_APP_BINARY" --server >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8086/ && break; sleep 0.1; done

grep -qx "Dravik Zudev (server mode) -> http://127.0.0.1:8086" "$log" || { echo "wrong server line:"; cat "$log"; exit 1; }
curl -sf http://127.0.0.1:8086/ | grep -q '<title>Dravik Zudev</title>' || { echo "page not served"; exit 1; }
[[ -f "$data/draviklearn.db" && -d "$data/thumbs" ]] || { echo "data directory not prepared"; exit 1; }

# A second copy cannot listen on 8086 beside the first; it ends by itself.
other=$(mktemp -d -p "$data")
expect_start_failure "second copy" "$other" "cannot listen on 127.0.0.1:8086"
# ... and every connection still reaches the first copy.
for _ in $(seq 20); do
  curl -sf http://127.0.0.1:8086/ | grep -q '<title>Dravik Zudev</title>' || { echo "first copy lost a connection"; exit 1; }
done
echo "server mode: ok"
