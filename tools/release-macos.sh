#!/usr/bin/env bash
# Signs, packages, notarizes and staples Quillora.app (macOS only).
#   tools/release-macos.sh [APP] [OUT_DIR]      default build/Quillora.app, dist/
# Environment:
#   QUILLORA_SIGN_IDENTITY   a "Developer ID Application: ..." identity in the keychain;
#                            without it everything is signed ad hoc and nothing is notarized
#   QUILLORA_NOTARY_PROFILE  a notarytool keychain profile (xcrun notarytool store-credentials), or
#   QUILLORA_NOTARY_APPLE_ID, QUILLORA_NOTARY_TEAM_ID, QUILLORA_NOTARY_PASSWORD (app-specific password)
# Steps and reasons: docs/release-macos.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app_in=${1:-build/Quillora.app}
out=${2:-dist}
identity=${QUILLORA_SIGN_IDENTITY:-}
entitlements="$root/cmake/entitlements.plist"
audio_entitlements="$root/cmake/entitlements-audio.plist"

[ "$(uname -s)" = Darwin ] || { echo "release-macos.sh runs on macOS only" >&2; exit 1; }
[ -d "$app_in/Contents/MacOS" ] || { echo "no bundle at $app_in (build it first)" >&2; exit 1; }
version=$(plutil -extract CFBundleShortVersionString raw -o - "$app_in/Contents/Info.plist")

if [ -n "$identity" ]; then
  sign_flags=(--force --options runtime --timestamp --sign "$identity")
  echo "Signing with: $identity"
else
  # No hardened runtime: its library validation accepts only libraries of the
  # same team, and ad-hoc signatures have no team, so the interpreter would
  # refuse its own extension modules.
  sign_flags=(--force --sign -)
  echo "QUILLORA_SIGN_IDENTITY is not set: AD-HOC signature only, without the hardened runtime."
  echo "The result runs on this Mac; it is not notarized and Gatekeeper will refuse it on any other Mac."
fi

rm -rf "$out"
mkdir -p "$out/stage"
app="$out/stage/Quillora.app"
ditto "$app_in" "$app"
ln -s /Applications "$out/stage/Applications"

# Python's bytecode, made before anything is signed: otherwise the interpreter
# writes __pycache__ into the bundle at the first start, which breaks its seal
# (or fails where the bundle is read-only). The bundled interpreter compiles,
# so the files carry its own version tag. unchecked-hash: they are used
# whatever the sources' times say (a copy that does not keep the times would
# otherwise make them stale, and rewritten); under a valid signature the
# sources cannot change anyway. -I: the build host's PYTHON* settings and
# user site do not steer it.
resources="$app/Contents/Resources"
python=""
for candidate in "$resources/python/bin/python3" "$resources/python/bin/python"; do
  if [ -x "$candidate" ]; then python=$candidate; break; fi
done
if [ -n "$python" ]; then
  sources=()
  for dir in "$resources/python" "$resources/app"; do
    if [ -d "$dir" ]; then sources+=("$dir"); fi
  done
  python_version=$("$python" -I -c 'import sys; print(sys.version.split()[0])')
  if "$python" -I -m compileall -q -j 0 --invalidation-mode unchecked-hash "${sources[@]}"; then
    echo "Compiled the Python sources to bytecode with the bundled Python $python_version"
  else
    # The standard library ships files meant not to compile (test data); they stay sources.
    echo "Compiled the Python sources with the bundled Python $python_version; the files listed above stay sources only"
  fi
else
  echo "No bundled interpreter (python/bin/python3 or python/bin/python): no bytecode made"
fi

# Inside out: every Mach-O (the watchdog, the audio service, the vector store,
# ffmpeg, the interpreter, each .so/.dylib of the Python tree), deepest path
# first, then the bundle itself, which seals them.
main_exe="$app/Contents/MacOS/quillora-desktop"
machos=()
while IFS= read -r -d '' file; do
  [ "$file" = "$main_exe" ] && continue
  if file -b "$file" | grep -q "Mach-O"; then machos+=("$file"); fi
done < <(find "$app/Contents" -type f -print0)
signed=0
while IFS= read -r file; do
  [ -n "$file" ] || continue
  case "${file##*/}" in
    # The one binary that captures audio; nothing else may ask for the microphone.
    quillora-sysaudio|sysaudio) codesign "${sign_flags[@]}" --entitlements "$audio_entitlements" "$file" ;;
    *) codesign "${sign_flags[@]}" "$file" ;;
  esac
  signed=$((signed + 1))
done < <(printf '%s\n' "${machos[@]+"${machos[@]}"}" | awk -F/ '{ print NF "\t" $0 }' | sort -rn | cut -f2-)
echo "Signed $signed nested Mach-O files"
codesign "${sign_flags[@]}" --entitlements "$entitlements" "$app"
codesign --verify --strict --deep --verbose=2 "$app"

dmg="$out/Quillora-$version.dmg"
hdiutil create -volname Quillora -srcfolder "$out/stage" -format UDZO -ov "$dmg" >/dev/null
if [ -z "$identity" ]; then
  echo "Built $dmg (ad hoc, not notarized)"
  exit 0
fi
codesign --force --timestamp --sign "$identity" "$dmg"

if [ -n "${QUILLORA_NOTARY_PROFILE:-}" ]; then
  notary=(--keychain-profile "$QUILLORA_NOTARY_PROFILE")
elif [ -n "${QUILLORA_NOTARY_APPLE_ID:-}" ] && [ -n "${QUILLORA_NOTARY_TEAM_ID:-}" ] && [ -n "${QUILLORA_NOTARY_PASSWORD:-}" ]; then
  notary=(--apple-id "$QUILLORA_NOTARY_APPLE_ID" --team-id "$QUILLORA_NOTARY_TEAM_ID" --password "$QUILLORA_NOTARY_PASSWORD")
else
  echo "No notary credentials: $dmg is signed but NOT notarized" >&2
  exit 1
fi
xcrun notarytool submit "$dmg" "${notary[@]}" --wait
xcrun stapler staple "$dmg"
xcrun stapler validate "$dmg"
spctl --assess --type open --context context:primary-signature --verbose=2 "$dmg"
# The app as Gatekeeper sees it after the copy out of the image.
mount=$(mktemp -d)
hdiutil attach -nobrowse -readonly -mountpoint "$mount" "$dmg" >/dev/null
trap 'hdiutil detach "$mount" >/dev/null 2>&1 || true' EXIT
spctl --assess --type execute --verbose=2 "$mount/Quillora.app"
echo "Released $dmg (signed, notarized, stapled)"
