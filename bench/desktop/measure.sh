#!/usr/bin/env bash
# Desktop figures for docs/performance.md ("Desktop"): launch to splash
# painted, beside two floors (a bare GTK window with one WebKit view, and one
# drawing the same look natively), the process tree's memory while the
# splash shows, the shell's own memory, and its activity while idle. Runs on
# a private Xvfb + openbox + trayer desktop and a private session bus.
#
#   bench/desktop/measure.sh [BUILD_DIR]     (default: build; RelWithDebInfo GTK build)
#
# BEFORE=PATH adds another quillora-desktop (an older build) to the same
# interleaved rounds; IDLE_SECONDS=0 leaves out the idle runs.
# Not a test: it prints figures and asserts nothing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
exe="$build/quillora-desktop"
resources="$build/standin-resources"
runs=${RUNS:-10}
idle_seconds=${IDLE_SECONDS:-60}
[ -x "$exe" ] || { echo "no $exe: build it first (tools/run.sh or cmake --build)" >&2; exit 1; }
[ -d "$resources" ] || python3 "$root/standins/layout.py" "$resources"

# shellcheck source=bench/desktop/session.sh
source "$root/bench/desktop/session.sh"

cc -O2 -o "$work/splash_probe" "$root/bench/desktop/splash_probe.c" -lX11
# shellcheck disable=SC2046
cc -O2 -o "$work/webview_floor" "$root/bench/desktop/webview_floor.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)

cc -O2 -o "$work/native_floor" "$root/bench/desktop/native_floor.c" $(pkg-config --cflags --libs gtk+-3.0)

# The programs, timed in interleaved rounds so that a change of load on this
# shared machine reaches each of them alike: label|program|env(1) arguments.
# The WebKit floor uses the renderer the shell would choose here.
programs=("quillora-desktop|$exe|")
[ -n "${BEFORE:-}" ] && programs+=("quillora-desktop (before)|$BEFORE|")
programs+=("WebKit floor (webview_floor.c)|$work/webview_floor|$renderer" "native floor (native_floor.c)|$work/native_floor|")

# One launch: PROGRAM ENV...; prints the milliseconds (and with
# SPLASH_PROBE_TREE_AFTER_MS the tree's PSS and RSS). A fresh HOME each time.
launch() {
  local program=$1 home="$work/home-launch-$RANDOM"
  shift
  mkdir -p "$home"
  # shellcheck disable=SC2086
  env "$@" HOME="$home" QUILLORA_DESKTOP_RESOURCES="$resources" "$work/splash_probe" "$program"
  rm -rf "$home"
}

p50() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "## Launch to splash painted ($runs interleaved rounds after one warm-up round)"
if compgen -G "/dev/dri/renderD*" >/dev/null; then
  echo "(a GPU render node exists: the shell keeps WebKit's DMA-BUF renderer)"
else
  echo "(no GPU render node: the shell turns WebKit's DMA-BUF renderer off)"
fi
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 0 "$runs"); do
  for i in "${!programs[@]}"; do
    IFS='|' read -r label program args <<<"${programs[$i]}"
    # shellcheck disable=SC2086
    t=$(launch "$program" $args)
    [ "$round" -gt 0 ] && echo "$t" >>"$work/times-$i"
    sleep 0.5
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
floor=""
for i in "${!programs[@]}"; do
  IFS='|' read -r label _ _ <<<"${programs[$i]}"
  [[ $label == WebKit* ]] && floor=$(p50 <"$work/times-$i")
done
for i in "${!programs[@]}"; do
  IFS='|' read -r label _ _ <<<"${programs[$i]}"
  m=$(p50 <"$work/times-$i")
  printf '%-32s p50 %7.1f ms  (%s ms)  %.2f x the WebKit floor\n' "$label" "$m" \
    "$(sort -n "$work/times-$i" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }')" \
    "$(awk -v a="$m" -v b="$floor" 'BEGIN { print a / b }')"
done

# The whole process tree (web engine processes and watchdog included, the
# services left out) 2 s after the splash showed; the shell's backend is
# held back so that its window still shows the splash.
echo
echo "## Process tree while the splash shows (PSS / RSS summed, services left out; p50 of 3)"
for i in "${!programs[@]}"; do
  IFS='|' read -r label program args <<<"${programs[$i]}"
  : >"$work/tree-$i"
  for _ in 1 2 3; do
    # shellcheck disable=SC2086
    launch "$program" $args QUILLORA_STANDIN=backend:late=30 SPLASH_PROBE_TREE_AFTER_MS=2000 \
      SPLASH_PROBE_EXCLUDE="$resources" >>"$work/tree-$i"
    sleep 0.5
  done
  printf '%-32s PSS %6d kB  RSS %6d kB\n' "$label" "$(awk '{ print $2 }' "$work/tree-$i" | p50)" \
    "$(awk '{ print $3 }' "$work/tree-$i" | p50)"
done

echo
# One copy of the shell left alone after its boot. $1: a label; $2: the
# resources directory; $3: the desktop log line that ends the boot.
idle_run() {
  local label=$1 res=$2 outcome=$3 home="$work/home-$RANDOM"
  mkdir -p "$home"
  local log="$home/.local/share/Quillora/logs/desktop.log"
  HOME="$home" XDG_DATA_HOME= QUILLORA_DESKTOP_RESOURCES="$res" "$exe" >"$work/shell.out" 2>&1 &
  local shell=$!
  pids+=($shell)
  for _ in $(seq 600); do grep -q "^$outcome" "$log" 2>/dev/null && break; sleep 0.1; done
  grep -q "^$outcome" "$log" || { echo "the boot did not end with $outcome" >&2; exit 1; }
  sleep 5  # the page loads and settles

  echo "### $label"
  local rss pss
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$shell/status")
  pss=$(awk '/^Pss:/ { print $2 }' "/proc/$shell/smaps_rollup")
  echo "shell pid $shell: RSS $((rss / 1024)) MiB ($rss kB), PSS $((pss / 1024)) MiB ($pss kB)"
  grep -E "^Rss(Anon|File|Shmem)" "/proc/$shell/status" | tr -s " \t" " " | sed "s/^/  /"
  echo "  largest resident mappings (kB):"
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 } /^Rss:/ { r[name] += $2 } END { for (n in r) print r[n], n }' \
    "/proc/$shell/smaps" | sort -rn | head -5 | sed "s/^/    /"
  for p in $(pgrep -P "$shell" -f WebKit || true); do
    echo "  (not counted) $(tr '\0' ' ' <"/proc/$p/cmdline" | cut -c1-60): RSS $(awk '/^VmRSS/ { print $2 }' "/proc/$p/status") kB"
  done

  ticks() { awk '{ print $14 + $15 }' "/proc/$shell/stat"; }
  switches() {  # thread id, name, context switches; one thread a line
    for t in /proc/"$shell"/task/*; do
      printf '%s %s %s\n' "$(basename "$t")" "$(tr ' ' '_' <"$t/comm")" \
        "$(awk '/ctxt_switches/ { s += $2 } END { print s }' "$t/status")"
    done
  }
  switches >"$work/before"
  local t0 t1
  t0=$(ticks)
  sleep "$idle_seconds"
  t1=$(ticks)
  switches >"$work/after"
  awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$idle_seconds" \
    'BEGIN { printf "idle %d s: CPU %.3f %% of one core (%d ticks)\n", s, 100 * d / hz / s, d }'
  echo "  context switches over the idle period (thread id, name, count; the main thread first):"
  join <(sort "$work/before") <(sort "$work/after") | awk '{ printf "    %s %s %d\n", $1, $2, $5 - $3 }' |
    sort -n | awk '$3 > 0 || NR == 1'
  kill -TERM "$shell"
  wait "$shell" 2>/dev/null || true
}

[ "$idle_seconds" -gt 0 ] || exit 0
echo
echo "## Memory and idle activity of the shell's own process"
idle_run "backend stand-in page (it refreshes itself every 10 s)" "$resources" "ready "
# A missing vector store fails the boot at once; the failure page is static.
idle_run "static failure page" "$work/no-resources" "ERROR "
