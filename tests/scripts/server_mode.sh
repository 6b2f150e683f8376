#!/usr/bin/env bash
# Server-only mode: the announced line, the page on port 8086, and a clean failure when the
# port is taken.
set -euo pipefail
data=$(mktemp -d)
log=$(mktemp)
trap 'kill $pid 2>/dev/null || true; rm -rf "$data" "$log"' EXIT

DRAVIK_ZUDEV_DATA="$data" "$DZ_APP_BINARY" --server >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8086/ && break; sleep 0.1; done

grep -qx "Dravik Zudev (server mode) -> http://127.0.0.1:8086" "$log" || { echo "wrong server line:"; cat "$log"; exit 1; }
curl -sf http://127.0.0.1:8086/ | grep -q '<title>Dravik Zudev</title>' || { echo "page not served"; exit 1; }
[[ -f "$data/draviklearn.db" && -d "$data/thumbs" ]] || { echo "data directory not prepared"; exit 1; }

# A second copy cannot bind 8086 and ends with a failure status.
if DRAVIK_ZUDEV_DATA="$data" timeout 10 "$DZ_APP_BINARY" --server >/dev/null 2>&1; then
  echo "second server-mode copy should fail while 8086 is taken"; exit 1
fi
echo "server mode: ok"
