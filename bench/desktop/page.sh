#!/usr/bin/env bash
# Launch to the backend's page painted, with a real single-page app as that
# page: swagger-ui-dist from npm (about 1.5 MB of script), served by the
# backend stand-in's benchmark mode (standins/spa.py), which notes when it
# started, listened, first answered /health, was asked for the page, and
# heard the page report its paint (after load and two animation frames).
# Beside it, in interleaved rounds, page_floor.c: a bare GTK window with one
# WebKitGTK view loading the same page from a backend that is already up.
#
#   bench/desktop/page.sh [BUILD_DIR]     (default: build; RelWithDebInfo GTK build)
#
# RUNS=N rounds (default 7) after one warm-up round. Needs npm the first
# time (the app goes into BUILD_DIR/bench-page). Not a test: it prints
# figures and asserts nothing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
exe="$build/quillora-desktop"
resources="$build/standin-resources"
runs=${RUNS:-7}
[ -x "$exe" ] || { echo "no $exe: build it first (tools/run.sh or cmake --build)" >&2; exit 1; }
python3 "$root/standins/layout.py" "$resources" >/dev/null

app="$build/bench-page/node_modules/swagger-ui-dist"
if [ ! -f "$app/index.html" ]; then
  npm install --prefix "$build/bench-page" --no-audit --no-fund --no-save --ignore-scripts swagger-ui-dist@5 >/dev/null
fi

# shellcheck source=bench/desktop/session.sh
source "$root/bench/desktop/session.sh"
# shellcheck disable=SC2046
cc -O2 -o "$work/page_floor" "$root/bench/desktop/page_floor.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)

echo "## Launch to the backend's page painted: swagger-ui-dist $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$app/package.json")"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$root/bench/desktop/page_rounds.py" --shell "$exe" --resources "$resources" --app "$app" \
  --floor "$work/page_floor" --work "$work" --runs "$runs" --floor-env "$renderer"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
