#!/usr/bin/env bash
# Browser tests: the page in Debian's Chromium (headless) against the real application in
# server-only mode, one fresh application and data folder per test file. Server-only mode always
# takes port 8086, so the tests run in a private network namespace whose loopback is their own.
# Screenshots land in $DZ_BUILD_DIR/screenshots.
set -euo pipefail
: "${DZ_APP_BINARY:?set by ctest}" "${DZ_BUILD_DIR:?set by ctest}"
ui_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../ui" && pwd)"

if [[ "${1:-}" != "--inside-netns" ]]; then
  for tool in node /usr/bin/chromium ffmpeg unshare ip; do
    command -v "$tool" >/dev/null || { echo "ui tests need $tool (tools/ensure-deps --test installs it)" >&2; exit 1; }
  done
  if [[ ! -d "$ui_dir/node_modules/playwright-core" ]]; then
    (cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  mkdir -p "$DZ_BUILD_DIR/screenshots"
  exec unshare --map-root-user --net bash "${BASH_SOURCE[0]}" --inside-netns
fi

ip link set lo up
cd "$ui_dir"
export DZ_APP_BINARY DZ_BUILD_DIR DZ_SOURCE_DIR="${DZ_SOURCE_DIR:-$(cd "$ui_dir/../.." && pwd)}"
exec node --test --test-concurrency=1 ./*.test.mjs
