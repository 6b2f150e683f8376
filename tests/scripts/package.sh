#!/usr/bin/env bash
# The Debian package built by tools/build-deb from the release build: what it installs and the
# runtime packages it asks for. (./test builds the release program first, so this stays quick.)
set -euo pipefail

source_dir="${DZ_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$source_dir/tools/build-deb" "$work" >/dev/null 2>"$work/build.log" || fail "tools/build-deb failed: $(cat "$work/build.log")"
debs=("$work"/dravik-zudev_*_"$(dpkg --print-architecture)".deb)
[[ ${#debs[@]} == 1 && -f "${debs[0]}" ]] || fail "no single package in the output: $(ls "$work")"
deb="${debs[0]}"

field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == dravik-zudev ]] || fail "package name $(field Package)"
# The package carries the project version, written once in CMakeLists.txt.
version="${DZ_PROJECT_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$source_dir/build/release/CMakeCache.txt" 2>/dev/null || true)}"
[[ -n "$version" ]] || fail "no project version from the build"
[[ "$(field Version)" == "$version" ]] || fail "version $(field Version), project $version"

# Every runtime package is named, each as Debian 12 calls it.
runtime=(libwebkit2gtk-4.1-0 libgtk-3-0 libsqlite3-0 libicu72 libcpp-httplib0.11
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav ffmpeg xdg-utils yt-dlp)
known="$(apt-cache show --no-all-versions "${runtime[@]}" 2>/dev/null | awk '/^Package:/ { print $2 }')"
depends=", $(field Depends),"
for package in "${runtime[@]}"; do
  grep -qxF "$package" <<<"$known" || fail "no Debian package is called $package"
  [[ $package == yt-dlp || "$depends" =~ ,\ $package[\ ,] ]] || fail "Depends lacks $package: $depends"
done
[[ "$(field Recommends)" == yt-dlp ]] || fail "Recommends: $(field Recommends)"

dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|/$||' | sort >"$work/contents"
for path in ./usr/bin/dravik-zudev ./usr/lib/dravik-zudev/libdz_window.so ./usr/share/dravik-zudev/templates/index.html \
  ./usr/share/dravik-zudev/static/app.css ./usr/share/applications/dravik-zudev.desktop \
  ./usr/share/icons/hicolor/scalable/apps/dravik-zudev.svg ./usr/share/icons/hicolor/48x48/apps/dravik-zudev.png \
  ./usr/share/man/man1/dravik-zudev.1.gz; do
  grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
grep -v -e '^\./usr/bin' -e '^\./usr/lib/dravik-zudev' -e '^\./usr/lib$' -e '^\./usr/share' -e '^\./usr$' -e '^\.$' "$work/contents" &&
  fail "the package installs outside /usr/bin, /usr/lib/dravik-zudev and /usr/share"

mkdir "$work/unpacked"
dpkg-deb --extract "$deb" "$work/unpacked"
! readelf --section-headers "$work/unpacked/usr/bin/dravik-zudev" | grep -q "\.symtab" || fail "the program is not stripped"
! readelf --dynamic "$work/unpacked/usr/bin/dravik-zudev" | grep -q "libasan" || fail "the packaged program is a sanitizer build"
zcat "$work/unpacked/usr/share/man/man1/dravik-zudev.1.gz" | grep -q '^\.B \\-\\-server' || fail "the manual page does not document --server"

echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
