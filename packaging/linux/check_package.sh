#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and holds it to
# what Debian tools expect: lintian finds no error, the dependencies come
# from the linked libraries, and the files sit where the desktop looks.
#   check_package.sh BUILD_DIR SCRATCH_DIR
set -euo pipefail
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2; exit 1; }
deb=$(ls "$out"/*.deb)
echo "package: $deb"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The package names alone, one a line.
names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0; do
  if ! grep -qxF "$lib" <<<"$names"; then
    echo "the dependencies name no $lib" >&2
    exit 1
  fi
done

contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for path in ./usr/bin/quillora-desktop ./usr/bin/quillora-reaper ./usr/share/quillora-desktop/ \
    ./usr/share/applications/app.quillora.desktop.desktop \
    ./usr/share/metainfo/app.quillora.desktop.metainfo.xml \
    ./usr/share/icons/hicolor/16x16/apps/app.quillora.desktop.png \
    ./usr/share/icons/hicolor/512x512/apps/app.quillora.desktop.png; do
  grep -qxF "$path" <<<"$contents" || { echo "the package holds no $path" >&2; exit 1; }
done

# Errors fail the check; warnings and notes are shown for the reader.
lintian --fail-on error --no-tag-display-limit "$deb"
echo "lintian: no error"
