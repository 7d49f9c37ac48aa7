#!/usr/bin/env bash
# Builds the program and runs it against the development stand-in services.
#
#   tools/run.sh
#
# Without a DISPLAY it brings up its own X desktop (Xvfb, openbox, trayer)
# and you look at build/screenshot.png, saved once the backend page is shown.
# On macOS it builds build/Quillora.app and runs the shell inside it, on your
# own screen (no private desktop, no screenshot).
# Ctrl-C stops everything: the shell gets SIGTERM and stops its services on
# the way out, then the desktop goes.
#
# The program runs with a throwaway HOME, build/run-home, so its data folder
# and logs land there and not in yours. Settings from the environment:
#   QUILLORA_RUN_HOME=DIR             use DIR as HOME instead (QUILLORA_RUN_HOME=$HOME: your own)
#   QUILLORA_DESKTOP_RESOURCES=DIR    run against the services in DIR (an absolute path) instead
#                                     of the stand-ins, e.g. a folder whose app/ is your backend checkout
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
macos=0
[ "$(uname -s)" = Darwin ] && macos=1

ensure_tools() {
  if [ "$macos" = 1 ]; then
    # The tools come from Homebrew (see the README); nothing is installed here.
    local tool
    for tool in cmake pkg-config python3; do
      command -v "$tool" >/dev/null || { echo "Missing $tool: brew install cmake pkg-config python" >&2; exit 1; }
    done
  else
    # shellcheck source=tools/deps.sh
    source tools/deps.sh
    quillora_ensure_packages
  fi
}
ensure_tools

cmake -S . -B build
if [ "$macos" = 1 ]; then
  # The shell inside its bundle: its bundle identity, Info.plist and icon are
  # part of how it runs (the Dock, the menu bar, a second launch).
  cmake --build build -j"$(sysctl -n hw.ncpu 2>/dev/null || echo 2)" --target quillora_app
  program=build/Quillora.app/Contents/MacOS/quillora-desktop
else
  cmake --build build -j2 --target quillora-desktop
  program=build/quillora-desktop
fi
if [ -z "${QUILLORA_DESKTOP_RESOURCES:-}" ]; then
  python3 standins/layout.py build/standin-resources
  export QUILLORA_DESKTOP_RESOURCES="$root/build/standin-resources"
fi
echo "Services from: $QUILLORA_DESKTOP_RESOURCES"

run_home=${QUILLORA_RUN_HOME:-$root/build/run-home}
mkdir -p "$run_home"
run_home=$(cd "$run_home" && pwd)
if [ "$run_home" != "${HOME:-}" ]; then
  echo "HOME for this run: $run_home (set QUILLORA_RUN_HOME=\$HOME to use your own)"
  # XDG_DATA_HOME would send the data out of the throwaway HOME.
  unset XDG_DATA_HOME
fi
export HOME=$run_home

shell_pid=""
desktop_pids=()

stop() {
  trap - INT TERM EXIT
  if [ -n "$shell_pid" ] && kill -0 "$shell_pid" 2>/dev/null; then
    kill -TERM "$shell_pid" 2>/dev/null || true
    wait "$shell_pid" 2>/dev/null || true
  fi
  local i
  for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${desktop_pids[$i]}" 2>/dev/null || true
    wait "${desktop_pids[$i]}" 2>/dev/null || true
  done
}
trap 'stop; exit 130' INT TERM
trap stop EXIT

if [ "$macos" = 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # Xvfb picks a free display number and writes it to the descriptor.
  exec {display_fd}<> <(:)
  Xvfb -displayfd "$display_fd" -screen 0 1440x900x24 -nolisten tcp >build/xvfb.log 2>&1 &
  desktop_pids+=($!)
  read -r -t 10 -u "$display_fd" number || { echo "Xvfb did not start (see build/xvfb.log)" >&2; exit 1; }
  exec {display_fd}<&-
  export DISPLAY=":$number"
  openbox --sm-disable >build/openbox.log 2>&1 &
  desktop_pids+=($!)
  for _ in $(seq 50); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
    --SetDockType true --SetPartialStrut true >build/trayer.log 2>&1 &
  desktop_pids+=($!)
  sleep 0.5
  echo "Running on a private X display $DISPLAY (no DISPLAY was set)."
fi

if [ "$macos" = 1 ]; then
  log="$HOME/Library/Application Support/Quillora/logs/desktop.log"
elif [ -n "${XDG_DATA_HOME:-}" ] && [ "${XDG_DATA_HOME#/}" != "$XDG_DATA_HOME" ]; then
  log="$XDG_DATA_HOME/Quillora/logs/desktop.log"
else
  log="$HOME/.local/share/Quillora/logs/desktop.log"
fi
seen=0
[ -f "$log" ] && seen=$(wc -l <"$log")

"$program" &
shell_pid=$!
echo "$program runs as pid $shell_pid; desktop log: $log"

# The boot's outcome is the first "ready " or "ERROR " line written after the start.
outcome=""
while kill -0 "$shell_pid" 2>/dev/null; do
  if [ -f "$log" ]; then
    outcome=$(tail -n +"$((seen + 1))" "$log" | grep -m1 -E '^(ready |ERROR )' || true)
    [ -n "$outcome" ] && break
  fi
  sleep 0.2
done

if [ -n "$outcome" ]; then
  echo "$outcome"
  if [ "$macos" = 0 ]; then
    # Give the page a moment to paint.
    sleep 2
    window=$(wmctrl -l 2>/dev/null | awk '$NF == "Quillora" { print $1; exit }')
    if import -window "${window:-root}" build/screenshot.png 2>/dev/null; then
      echo "Screenshot: build/screenshot.png"
    fi
  fi
  echo "Press Ctrl-C to stop."
fi

set +e
wait "$shell_pid"
status=$?
shell_pid=""
exit "$status"
