#!/usr/bin/env bash
# Checks a built Quillora.app on macOS (CI runs it after the build):
#   tools/check-bundle.sh [build/Quillora.app] [VERSION]
# - every program in Contents/MacOS says minos 13.0 and is arm64 only
# - Info.plist is well formed and holds exactly the expected values and the
#   permission prompts' texts, no LSUIElement
# - icon.icns holds the 1024 px image (ic10) the Finder and the Dock show
#   at their largest
# - the ad-hoc (or real) signature verifies strictly
# - no program links a library outside the system and the bundle
set -euo pipefail
app=${1:-build/Quillora.app}
version=${2:-}
if [ -z "$version" ]; then
  version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
fi
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

[ -d "$app/Contents" ] || { echo "no bundle at $app" >&2; exit 1; }
plist="$app/Contents/Info.plist"

for exe in quillora-desktop quillora-watchdog; do
  [ -x "$app/Contents/MacOS/$exe" ] || fail "Contents/MacOS/$exe missing"
done
icns="$app/Contents/Resources/icon.icns"
if [ -f "$icns" ]; then
  # Each entry: a 4-byte type and a 4-byte length (header included); a PNG
  # entry's IHDR gives its width and height at bytes 16 and 20 of the PNG.
  if python3 -I - "$icns" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
sizes = {}
at = 8
while at + 8 <= len(data):
    kind, length = data[at:at + 4], struct.unpack(">I", data[at + 4:at + 8])[0]
    if length < 8:
        break
    body = data[at + 8:at + length]
    if body[:8] == b"\x89PNG\r\n\x1a\n":
        sizes[kind] = struct.unpack(">II", body[16:24])
    at += length
sys.exit(0 if data[:4] == b"icns" and sizes.get(b"ic10") == (1024, 1024) else 1)
PY
  then ok "icon.icns holds a 1024x1024 image (ic10)"; else fail "icon.icns has no 1024x1024 PNG image (ic10)"; fi
else
  fail "Contents/Resources/icon.icns missing"
fi

for exe in "$app"/Contents/MacOS/*; do
  name=${exe##*/}
  minos=$(vtool -show-build "$exe" | awk '$1 == "minos" { print $2; exit }')
  if [ "$minos" = "13.0" ]; then ok "$name minos $minos"; else fail "$name minos is '$minos', not 13.0"; fi
  archs=$(lipo -archs "$exe")
  if [ "$archs" = "arm64" ]; then ok "$name archs $archs"; else fail "$name archs are '$archs', not arm64"; fi
  # The first line names the file itself; the rest are its libraries.
  while read -r lib _; do
    case "$lib" in
      /usr/lib/*|/System/Library/*|@executable_path/*|@loader_path/*) ;;
      *) fail "$name links $lib, outside the system and the bundle" ;;
    esac
  done < <(otool -L "$exe" | tail -n +2)
done

if plutil -lint "$plist" >/dev/null; then ok "Info.plist lints"; else fail "plutil -lint $plist"; fi
expect() {
  local key=$1 want=$2 got
  got=$(plutil -extract "$key" raw -o - "$plist" 2>/dev/null || echo "<missing>")
  if [ "$got" = "$want" ]; then ok "$key = $got"; else fail "$key is '$got', not '$want'"; fi
}
expect CFBundleIdentifier app.quillora.desktop
expect CFBundleName Quillora
expect CFBundleDisplayName Quillora
expect CFBundleExecutable quillora-desktop
expect CFBundlePackageType APPL
expect CFBundleShortVersionString "$version"
expect CFBundleVersion "$version"
expect CFBundleIconFile icon.icns
expect LSMinimumSystemVersion 13.0
expect NSHighResolutionCapable true
expect NSPrincipalClass NSApplication
# The texts of the system's permission prompts: Apple events (bringing a
# running copy forward), and the microphone and the Mac's own sound, which the
# audio capture service records and macOS attributes to Quillora.app.
for key in NSAppleEventsUsageDescription NSMicrophoneUsageDescription NSAudioCaptureUsageDescription; do
  description=$(plutil -extract "$key" raw -o - "$plist" 2>/dev/null || true)
  if [ -n "$description" ]; then ok "$key present"; else fail "$key missing"; fi
done
if plutil -extract LSUIElement raw -o - "$plist" >/dev/null 2>&1; then
  fail "LSUIElement is set: the Dock icon would disappear"
fi

if codesign --verify --strict --verbose=2 "$app"; then ok "signature verifies (--strict)"; else fail "codesign --verify --strict"; fi

if [ "$failures" -gt 0 ]; then
  echo "$failures bundle check(s) failed" >&2
  exit 1
fi
echo "bundle checks passed: $app"
