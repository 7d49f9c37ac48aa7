#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and holds it to
# what Debian tools expect: lintian finds nothing, pedantic tags included,
# beyond the overrides the package carries with their reasons; the
# dependencies come from the linked libraries plus the tools the program
# runs; the files sit where the desktop and the distribution look; the
# programs carry the distribution's hardening.
#   check_package.sh BUILD_DIR SCRATCH_DIR PRIVATE_DIR
set -euo pipefail
build=$1
out=$2
private=${3:-lib/quillora-desktop}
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
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 curl procps; do
  if ! grep -qxF "$lib" <<<"$names"; then
    echo "the dependencies name no $lib" >&2
    exit 1
  fi
done

contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for path in ./usr/bin/quillora-desktop "./usr/$private/quillora-watchdog" "./usr/$private/resources/" \
    ./usr/share/doc/quillora-desktop/README.Debian.gz ./usr/share/man/man1/quillora-desktop.1.gz \
    ./usr/share/applications/app.quillora.desktop.desktop \
    ./usr/share/metainfo/app.quillora.desktop.metainfo.xml \
    ./usr/share/icons/hicolor/16x16/apps/app.quillora.desktop.png \
    ./usr/share/icons/hicolor/512x512/apps/app.quillora.desktop.png; do
  grep -qxF "$path" <<<"$contents" || { echo "the package holds no $path" >&2; exit 1; }
done
# Nothing of the program's own under share/quillora-desktop, nor a helper in bin/.
for path in ./usr/share/quillora-desktop/ ./usr/bin/quillora-watchdog; do
  if grep -qxF "$path" <<<"$contents"; then echo "the package still holds $path" >&2; exit 1; fi
done

# Every tag fails the check, pedantic and informational ones included,
# apart from what the package overrides; those are shown, with their
# reasons, for the reader.
lintian --pedantic --display-info --fail-on error,warning,info,pedantic --tag-display-limit 0 "$deb"
echo "lintian: clean (pedantic), apart from these overrides:"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/lintian/overrides/quillora-desktop
