"""DEVELOPMENT STAND-IN support code, not part of any real Quillora service.

Shared by the three stand-ins (backend, qdrant, sysaudio): the start-up
report, the behaviour switches read from QUILLORA_STANDIN, and the output
conventions. Standard library only, so it runs on whatever interpreter the
resources directory links to.
"""

import json
from http.server import BaseHTTPRequestHandler
import math
import os
import sys
import time

SERVICES = ("backend", "qdrant", "sysaudio")

# Where each behaviour is allowed; anything else in QUILLORA_STANDIN is a typo
# in a test, and a typo that silently means "behave normally" would let a test
# pass for the wrong reason.
_BEHAVIOURS = {
    "exit": SERVICES,
    "never-listen": SERVICES,
    "late": SERVICES,
    "no-marker": ("backend",),
    "unavailable": ("backend",),
    "spawn-worker": ("backend",),
    "orphans": ("backend",),
    "killpg": ("backend",),
    "mute": ("qdrant",),
    "read-stdin": ("backend",),
    "chatty": ("backend",),
}

EXIT_AS_ASKED = 3
EXIT_BAD_SWITCH = 2


class SwitchError(ValueError):
    pass


class Switches:
    def __init__(self):
        self.exit = False
        self.never_listen = False
        self.late = None  # seconds, float
        self.no_marker = False
        self.unavailable = False
        self.spawn_worker = False
        self.orphans = False
        self.killpg = False
        self.read_stdin = False
        self.mute = False
        self.chatty = False


def parse_switches(text, service):
    """Returns the Switches for `service`; raises SwitchError on any bad item.

    Every item is checked, not only this service's, so a malformed value is
    reported by whichever stand-in starts first.
    """
    mine = Switches()
    for raw in text.split(","):
        item = raw.strip()
        if not item:
            continue
        name, sep, behaviour = item.partition(":")
        if not sep:
            raise SwitchError(f"'{item}' is not service:behaviour")
        if name not in SERVICES:
            raise SwitchError(f"'{item}': unknown service '{name}' (one of {', '.join(SERVICES)})")
        key, has_value, value = behaviour.partition("=")
        if key not in _BEHAVIOURS:
            raise SwitchError(f"'{item}': unknown behaviour '{key}' "
                              f"(one of exit, never-listen, late=SECONDS, no-marker, unavailable, spawn-worker, "
                              f"orphans, killpg, read-stdin, mute, chatty)")
        if name not in _BEHAVIOURS[key]:
            raise SwitchError(f"'{item}': '{key}' applies to {', '.join(_BEHAVIOURS[key])} only")
        if key == "late":
            try:
                seconds = float(value) if has_value else math.nan
            except ValueError:
                seconds = math.nan
            if not math.isfinite(seconds) or seconds < 0:
                raise SwitchError(f"'{item}': late needs a number of seconds, e.g. late=2.5")
        elif has_value:
            raise SwitchError(f"'{item}': '{key}' takes no value")
        if name != service:
            continue
        # Each switch sets the attribute of its name ("never-listen": never_listen).
        setattr(mine, key.replace("-", "_"), seconds if key == "late" else True)
    return mine


def _open_descriptors():
    """Descriptors open in this process, as the spawning parent left them."""
    for folder in ("/proc/self/fd", "/dev/fd"):  # macos-ok: the Mac lists /dev/fd
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        fds = []
        for name in names:
            if not name.isdigit():
                continue
            fd = int(name)
            # The descriptor that listdir used is closed again by now; checking
            # each entry drops it without guessing its number.
            try:
                os.fstat(fd)
            except OSError:
                continue
            fds.append(fd)
        return sorted(fds)
    return []


def _file_identity(fd):
    """"{device}:{inode}" of what is open on this descriptor (a file, a
    device), or None when it is closed: the same on every system, where a
    path would need Linux's own interfaces."""
    try:
        st = os.fstat(fd)
    except OSError:
        return None
    return f"{st.st_dev}:{st.st_ino}"


def _plain(report):
    """The report as KEY=VALUE lines, one per list item or environment entry
    (env=NAME=VALUE), with backslash and line feed escaped: a C++ test reads
    it without a JSON parser."""
    def escape(value):
        return ("" if value is None else str(value)).replace("\\", "\\\\").replace("\n", "\\n")
    lines = []
    for key in sorted(report):
        value = report[key]
        if key == "fds":
            lines.append("fds=" + ",".join(map(str, value)))
        elif key == "env":
            lines += ["env=" + escape(name + "=" + text) for name, text in sorted(value.items())]
        elif isinstance(value, list):
            lines += [key + "=" + escape(item) for item in value]
        else:
            lines.append(key + "=" + escape(value))
    return "\n".join(lines) + "\n"


def _write_atomically(folder, name, text):
    # Readers poll for the file; the rename makes it appear complete or not at all.
    final = os.path.join(folder, name)
    temporary = os.path.join(folder, f".{name}.{os.getpid()}.tmp")
    with open(temporary, "w", encoding="utf-8", errors="surrogateescape") as out:
        out.write(text)
    os.replace(temporary, final)


def write_report(service):
    """Writes DIR/{service}.json, and the same as DIR/{service}.report in
    KEY=VALUE lines, when QUILLORA_STANDIN_REPORT_DIR is set.

    Runs before anything else opens a file, so "fds" shows exactly what the
    parent handed over. The plain form is written first: once the JSON is
    there, both are.
    """
    folder = os.environ.get("QUILLORA_STANDIN_REPORT_DIR")
    if not folder:
        return
    fds = _open_descriptors()
    report = {
        "service": service,
        "argv": list(sys.argv),
        "executable": sys.executable,
        "cwd": os.getcwd(),
        "env": dict(os.environ),
        "fds": fds,
        "pid": os.getpid(),
        "ppid": os.getppid(),
        "pgid": os.getpgid(0),
        "stdin_file": _file_identity(0),
        "stdout_file": _file_identity(1),
        "stderr_file": _file_identity(2),
    }
    try:
        os.makedirs(folder, exist_ok=True)
        _write_atomically(folder, f"{service}.report", _plain(report))
        _write_atomically(folder, f"{service}.json", json.dumps(report, indent=1, sort_keys=True) + "\n")
    except OSError as error:
        print(f"stand-in {service}: cannot write the report in {folder}: {error}", file=sys.stderr, flush=True)
        sys.exit(EXIT_BAD_SWITCH)


def say(service, message):
    print(f"stand-in {service}: {message}", flush=True)


def start(service, what):
    """The common opening of every stand-in; returns its Switches.

    Order matters: the report first (it must see the inherited descriptors),
    then the switches that end the process, then the banner.
    """
    write_report(service)
    try:
        switches = parse_switches(os.environ.get("QUILLORA_STANDIN", ""), service)
    except SwitchError as error:
        print(f"stand-in {service}: bad QUILLORA_STANDIN: {error}", file=sys.stderr, flush=True)
        sys.exit(EXIT_BAD_SWITCH)
    if switches.exit:
        # Exactly this one line: the shell quotes a failed service's last line.
        print(f"stand-in {service}: exiting as asked", flush=True)
        sys.exit(EXIT_AS_ASKED)
    say(service, f"development stand-in for {what}, not the real service (pid {os.getpid()})")
    return switches


def hold(service, switches):
    """Delays or withholds listening as the switches ask; called just before binding."""
    if switches.never_listen:
        say(service, "never listening, as asked")
        while True:
            time.sleep(3600)
    if switches.late is not None:
        say(service, f"waiting {switches.late:g} s before listening, as asked")
        time.sleep(switches.late)


def run_forever(service, serve):
    """Runs `serve()` and turns Ctrl-C into a quiet exit when run by hand."""
    try:
        serve()
    except KeyboardInterrupt:
        say(service, "interrupted, stopping")


class JsonHandler(BaseHTTPRequestHandler):
    """Request handler shared by the stand-ins: GET and HEAD go to route(body),
    every request is one line of the service's output."""

    SERVICE = "standin"
    cache_control = None

    def send_bytes(self, status, content_type, data, body=True):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        if self.cache_control:
            self.send_header("Cache-Control", self.cache_control)
        self.end_headers()
        if body:
            self.wfile.write(data)

    def send_json(self, status, payload, body=True):
        self.send_bytes(status, "application/json", json.dumps(payload, separators=(",", ":")).encode(), body)

    def route(self, body):
        raise NotImplementedError

    def do_GET(self):
        self.route(True)

    def do_HEAD(self):
        self.route(False)

    def log_request(self, code="-", size="-"):
        say(self.SERVICE, f"{self.command} {self.path} {code}")

    def log_message(self, format, *args):
        say(self.SERVICE, format % args)
