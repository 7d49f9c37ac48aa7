# Sourced by the desktop benchmarks: a private desktop to measure on (Xvfb
# 1440 x 900 x 24, a session bus, openbox, trayer) and a `work` folder, all
# gone when the script exits. Adds to `pids` what it starts; the caller may
# add its own.
work=$(mktemp -d)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1440x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 -u "$fd" number
exec {fd}<&-
export DISPLAY=":$number"
unset WAYLAND_DISPLAY
dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
  --SetDockType true --SetPartialStrut true >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

# The renderer the shell would choose here, for the floors: env(1) arguments.
if compgen -G "/dev/dri/renderD*" >/dev/null; then
  renderer="-u WEBKIT_DISABLE_DMABUF_RENDERER"
else
  renderer="WEBKIT_DISABLE_DMABUF_RENDERER=1"
fi
