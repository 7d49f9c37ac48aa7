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
python_entitlements="$root/cmake/entitlements-python.plist"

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
# The Python tree's programs (the interpreter, and in a framework build the
# Python.app it hands over to): entitlements belong to the program that runs,
# never to the libraries it loads.
is_python_program() {
  case "$1" in
    "$resources/python/"*) file -b "$1" | grep -q "executable" ;;
    *) return 1 ;;
  esac
}
machos=()
while IFS= read -r -d '' file; do
  [ "$file" = "$main_exe" ] && continue
  if file -b "$file" | grep -q "Mach-O"; then machos+=("$file"); fi
done < <(find "$app/Contents" -type f -print0)
signed=0
while IFS= read -r file; do
  [ -n "$file" ] || continue
  case "${file##*/}" in
    # The one service that captures audio (the shell that starts it holds the
    # same entitlement, as the process responsible for it); no other binary may.
    quillora-sysaudio|sysaudio) codesign "${sign_flags[@]}" --entitlements "$audio_entitlements" "$file" ;;
    *)
      if is_python_program "$file"; then
        codesign "${sign_flags[@]}" --entitlements "$python_entitlements" "$file"
      else
        codesign "${sign_flags[@]}" "$file"
      fi
      ;;
  esac
  signed=$((signed + 1))
done < <(printf '%s\n' "${machos[@]+"${machos[@]}"}" | awk -F/ '{ print NF "\t" $0 }' | sort -rn | cut -f2-)
echo "Signed $signed nested Mach-O files"
codesign "${sign_flags[@]}" --entitlements "$entitlements" "$app"
codesign --verify --strict --deep --verbose=2 "$app"

# A ctypes callback (libffi closure) on the signed interpreter, as the backend
# would make one: an interpreter signed without the entitlement its libffi
# needs fails here (MemoryError, or killed) rather than on a user's Mac.
# -B: nothing is written into the sealed bundle.
if [ -n "$python" ]; then
  if "$python" -I -B -c '
import ctypes
calls = []
Compare = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))
def compare(a, b):
    calls.append(1)
    return (a[0] > b[0]) - (a[0] < b[0])
values = (ctypes.c_int * 5)(5, 1, 4, 2, 3)
qsort = ctypes.CDLL(None).qsort
qsort.argtypes = (ctypes.POINTER(ctypes.c_int), ctypes.c_size_t, ctypes.c_size_t, Compare)
qsort.restype = None
qsort(values, len(values), ctypes.sizeof(ctypes.c_int), Compare(compare))
if list(values) != [1, 2, 3, 4, 5] or not calls:
    raise SystemExit("qsort through a ctypes callback gave %r" % list(values))
'; then
    echo "The signed interpreter runs a ctypes callback"
  else
    echo "The signed interpreter ($python) cannot run a ctypes callback: see cmake/entitlements-python.plist" >&2
    exit 1
  fi
fi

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
# --wait returns 0 whatever the verdict (an Invalid image included): the
# verdict is the status in the JSON answer, and the service's log says why.
submission="$out/notarization.json"
if ! xcrun notarytool submit "$dmg" "${notary[@]}" --wait --output-format json >"$submission"; then
  echo "notarytool submit failed:" >&2
  cat "$submission" >&2
  exit 1
fi
json_field() {
  plutil -extract "$1" raw -o - "$submission" 2>/dev/null ||
    python3 -I -c 'import json, sys; print(json.load(open(sys.argv[2]))[sys.argv[1]])' "$1" "$submission" 2>/dev/null ||
    true
}
status=$(json_field status)
if [ "$status" != Accepted ]; then
  echo "Notarization of $dmg ended with status '${status:-unknown}':" >&2
  cat "$submission" >&2
  echo >&2
  id=$(json_field id)
  if [ -n "$id" ]; then
    xcrun notarytool log "$id" "$out/notarization-log.json" "${notary[@]}" >&2 || true
    if [ -f "$out/notarization-log.json" ]; then cat "$out/notarization-log.json" >&2; fi
  fi
  exit 1
fi
echo "Notarized: $(json_field id)"
xcrun stapler staple "$dmg"
xcrun stapler validate "$dmg"
spctl --assess --type open --context context:primary-signature --verbose=2 "$dmg"
# The app as Gatekeeper sees it after the copy out of the image.
mount=$(mktemp -d)
hdiutil attach -nobrowse -readonly -mountpoint "$mount" "$dmg" >/dev/null
trap 'hdiutil detach "$mount" >/dev/null 2>&1 || true' EXIT
spctl --assess --type execute --verbose=2 "$mount/Quillora.app"
echo "Released $dmg (signed, notarized, stapled)"
