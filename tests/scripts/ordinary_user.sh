#!/usr/bin/env bash
# Tests that only mean something without the superuser's rights (an unreadable folder), run
# again as the unprivileged "nobody" when the suite itself runs as root, as it does on a fresh
# machine set up with sudo. As an ordinary user the suite runs them itself.
set -euo pipefail
: "${DZ_BUILD_DIR:?set by ctest}"
only_unprivileged="LibraryRoutes.UnreadableFolderHasNoVideos"

if [[ "$(id -u)" != 0 ]]; then
  echo "ordinary user already: the suite ran $only_unprivileged itself"
  exit 0
fi
command -v setpriv >/dev/null || { echo "setpriv is missing (util-linux)" >&2; exit 1; }

# The test program is copied into a folder of nobody's own, since the build tree may lie where
# nobody cannot reach it (under /root, for instance).
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$DZ_BUILD_DIR/tests/test_service" "$work/"
chown -R 65534:65534 "$work"
output="$(cd "$work" && setpriv --reuid=65534 --regid=65534 --clear-groups \
  env HOME="$work" TMPDIR="$work" "$work/test_service" --gtest_filter="$only_unprivileged" 2>&1)" || {
  echo "$output" >&2
  exit 1
}
if ! grep -q '^\[  PASSED  \] 1 test' <<<"$output" || grep -q SKIPPED <<<"$output"; then
  echo "$output" >&2
  echo "$only_unprivileged did not run as nobody" >&2
  exit 1
fi
echo "$only_unprivileged: passed as nobody"
