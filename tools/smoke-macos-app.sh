#!/usr/bin/env bash
# Launches a built Quillora.app against the stand-in services and checks what
# only the real program on a Mac shows (the macOS workflow runs it after the
# bundle checks):
#   tools/smoke-macos-app.sh [build/Quillora.app]
# 1. The shell boots: the desktop log says "ready".
# 2. A second launch while it runs exits 0, and the running copy logs the
#    re-open request that reached it.
# 3. SIGKILL to the shell leaves none of its services alive 2 s later (the
#    watchdog ends them).
# The stand-ins are laid out in a temporary folder and the shell runs with a
# temporary HOME. Every wait is bounded, and every process it started is
# ended on the way out, whatever the way. Written for the bash 3.2 and the
# commands macOS 13 ships, plus python3 to lay out the stand-ins.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-build/Quillora.app}
# How the shell's desktop log line for a re-open request begins (a second
# launch, or a click on the Dock icon, asks for one).
reopen_line='^reopen requested'

die() {
  echo "FAIL: $*" >&2
  exit 1
}

[ "$(uname -s)" = Darwin ] || die "smoke-macos-app.sh runs on macOS only"
[ -x "$app/Contents/MacOS/quillora-desktop" ] || die "no built bundle at $app"
app=$(cd "$app" && pwd)
exe="$app/Contents/MacOS/quillora-desktop"

scratch=${TMPDIR:-/tmp}
work=$(mktemp -d "${scratch%/}/quillora-smoke.XXXXXX") || die "cannot make a temporary folder"
first_pid=""
second_pid=""
logs=""
# One line per service of the first copy: "pid|start time", both from ps
# while the shell that started it was alive.
services="$work/services"
: >"$services"

# ---- processes -------------------------------------------------------------

is_pid() {
  case "${1:-}" in
    "" | *[!0-9]*) return 1 ;;
  esac
  [ "$1" -gt 1 ]
}

# Ours: the shell this script started as $1 (a child of this script, alive
# or a zombie not yet waited for), and no process that took its pid since.
is_our_shell() {
  local line ppid command
  is_pid "$1" || return 1
  line=$(ps -o ppid= -o command= -p "$1" 2>/dev/null) || return 1
  read -r ppid command <<<"$line"
  [ "$ppid" = "$$" ] && case "$command" in *"$exe"*) true ;; *) false ;; esac
}

# True once our shell $1 has ended: gone, or a zombie.
shell_ended() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null | tr -d ' ') || return 0
  case "$state" in "" | Z*) return 0 ;; esac
  return 1
}

# Waits up to $2 tenths of a second for our shell $1 to end; true if it did.
wait_shell_end() {
  local tenths=0
  while [ "$tenths" -lt "$2" ]; do
    shell_ended "$1" && return 0
    sleep 0.1
    tenths=$((tenths + 1))
  done
  shell_ended "$1"
}

# Ends our shell $1 (SIGTERM, the normal exit path that stops its services,
# then SIGKILL) and collects its status once it has ended. Only signals it
# while it is ours; never waits unbounded.
stop_shell() {
  local pid=$1
  is_pid "$pid" || return 0
  if ! shell_ended "$pid" && is_our_shell "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    if ! wait_shell_end "$pid" 50 && is_our_shell "$pid"; then
      kill -KILL "$pid" 2>/dev/null
      wait_shell_end "$pid" 50
    fi
  fi
  if shell_ended "$pid"; then wait "$pid" 2>/dev/null; fi
}

# True while the service recorded as pid $1, started at $2, is still the
# process with that pid and has not ended (a zombie has: launchd reaps it).
service_alive() {
  local line state start
  line=$(ps -o stat= -o lstart= -p "$1" 2>/dev/null) || return 1
  read -r state start <<<"$line"
  case "$state" in "" | Z*) return 1 ;; esac
  [ "$start" = "$2" ]
}

# The recorded services still alive, as "pid pid ...".
services_alive() {
  local pid start
  while IFS='|' read -r pid start; do
    if is_pid "$pid" && service_alive "$pid" "$start"; then printf '%s ' "$pid"; fi
  done <"$services"
}

end_services() {
  local pid start
  while IFS='|' read -r pid start; do
    if is_pid "$pid" && service_alive "$pid" "$start"; then kill -KILL "$pid" 2>/dev/null; fi
  done <"$services"
}

show_logs() {
  local file
  for file in "$work"/*.out "$work"/*.err ${logs:+"$logs"/*.log}; do
    [ -s "$file" ] || continue
    echo "---- $file" >&2
    tail -n 40 "$file" >&2
  done
}

finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  stop_shell "$second_pid"
  stop_shell "$first_pid"
  end_services
  [ "$status" = 0 ] || show_logs
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---- the run ---------------------------------------------------------------

python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3 # the build's choice for the stand-ins too
"$python" "$root/standins/layout.py" "$work/resources" >"$work/layout.out" 2>&1 ||
  die "the stand-ins could not be laid out"

mkdir -p "$work/home"
export HOME="$work/home"
export QUILLORA_DESKTOP_RESOURCES="$work/resources"
# Each stand-in writes DIR/{service}.report (pid= among its lines) as it starts.
export QUILLORA_STANDIN_REPORT_DIR="$work/reports"
unset QUILLORA_STANDIN XDG_DATA_HOME
logs="$HOME/Library/Application Support/Quillora/logs"
log="$logs/desktop.log"

# Prints the first desktop log line matching $1 within $2 tenths of a second;
# gives up at once when our shell $3 ends.
await_line() {
  local tenths=0 line
  while [ "$tenths" -lt "$2" ]; do
    if [ -f "$log" ]; then
      line=$(grep -m 1 -E "$1" "$log" 2>/dev/null) && {
        echo "$line"
        return 0
      }
    fi
    shell_ended "$3" && return 1
    sleep 0.1
    tenths=$((tenths + 1))
  done
  return 1
}

"$exe" </dev/null >"$work/first.out" 2>"$work/first.err" &
first_pid=$!
echo "first launch: pid $first_pid, HOME=$HOME"
if ! outcome=$(await_line '^(ready |ERROR )' 1200 "$first_pid"); then
  shell_ended "$first_pid" && die "the first launch ended before its boot did"
  die "the first launch logged neither ready nor ERROR within 120 s"
fi
case "$outcome" in ready*) echo "$outcome" ;; *) die "the boot failed: $outcome" ;; esac

# The services it started, as their reports name them: each a child of the
# shell, alive now. The audio service is optional: the boot goes on without it.
for service in backend qdrant sysaudio; do
  report="$work/reports/$service.report"
  pid=""
  [ -f "$report" ] && pid=$(sed -n 's/^pid=\([0-9][0-9]*\)$/\1/p' "$report")
  line=""
  is_pid "$pid" && line=$(ps -o ppid= -o lstart= -p "$pid" 2>/dev/null)
  if [ -z "$line" ]; then
    [ "$service" = sysaudio ] || die "the $service stand-in is not running (report: ${pid:-none})"
    echo "sysaudio is not running (optional)"
    continue
  fi
  read -r ppid start <<<"$line"
  [ "$ppid" = "$first_pid" ] || die "$service (pid $pid) is not a child of the shell (its parent is $ppid)"
  echo "$pid|$start" >>"$services"
  echo "$service runs as pid $pid"
done

# A second launch gives way to the running copy and asks it forward.
"$exe" </dev/null >"$work/second.out" 2>"$work/second.err" &
second_pid=$!
wait_shell_end "$second_pid" 300 || die "the second launch (pid $second_pid) was still running after 30 s"
wait "$second_pid"
second_status=$?
second_pid=""
[ "$second_status" = 0 ] || die "the second launch exited with status $second_status, not 0"
echo "second launch exited 0"
shell_ended "$first_pid" && die "the first copy ended when the second was launched"
reopen=$(await_line "$reopen_line" 100 "$first_pid") ||
  die "the first copy logged no re-open request within 10 s (expected a line matching '$reopen_line')"
echo "first copy: $reopen"

# SIGKILL: no exit path of the shell's runs; the watchdog alone ends the services.
is_our_shell "$first_pid" || die "the first copy (pid $first_pid) is no longer ours to signal"
kill -KILL "$first_pid"
wait_shell_end "$first_pid" 50 || die "the first copy outlived SIGKILL by 5 s"
wait "$first_pid" 2>/dev/null
first_pid=""
tenths=0
left=$(services_alive)
while [ -n "$left" ] && [ "$tenths" -lt 20 ]; do
  sleep 0.1
  tenths=$((tenths + 1))
  left=$(services_alive)
done
[ -z "$left" ] || die "services still running 2 s after the shell was killed: pids $left"
echo "no service outlived the killed shell (all gone within $(((tenths + 1) * 100)) ms of its end)"
echo "smoke test passed: $app"
