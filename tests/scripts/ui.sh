#!/usr/bin/env bash
# Browser tests: the page in Debian's Chromium (headless) against the real application in
# server-only mode on port 8086, one fresh application and data folder per test file.
# Screenshots land in $DZ_BUILD_DIR/screenshots.
set -euo pipefail
: "${DZ_APP_BINARY:?set by ctest}" "${DZ_BUILD_DIR:?set by ctest}"
ui_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../ui" && pwd)"

for tool in node /usr/bin/chromium ffmpeg flock; do
  command -v "$tool" >/dev/null || { echo "ui tests need $tool (tools/ensure-deps --test installs it)" >&2; exit 1; }
done
if [[ ! -d "$ui_dir/node_modules/playwright-core" ]]; then
  (cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
mkdir -p "$DZ_BUILD_DIR/screenshots"

# Server-only mode always takes port 8086: tests that start the application take this lock so
# they never meet there (the window test holds it only while its window picks a port).
exec 9>"$DZ_BUILD_DIR/port-8086.lock"
flock -w 500 9 || { echo "port 8086 stayed taken by another test" >&2; exit 1; }

cd "$ui_dir"
export DZ_APP_BINARY DZ_BUILD_DIR DZ_SOURCE_DIR="${DZ_SOURCE_DIR:-$(cd "$ui_dir/../.." && pwd)}"
exec node --test --test-concurrency=1 ./*.test.mjs
