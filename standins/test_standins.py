"""Checks the development stand-ins against the contract the shell's tests rely on.

    python3 -m unittest discover -s standins -p 'test_*.py' -v

Lays out a resources directory in a temporary folder and runs the stand-ins
from it as real processes on real loopback ports.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
LAYOUT = os.path.join(HERE, "layout.py")
_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def get(url, data=None, headers=None):
    """(status, content type, body) of one request; HTTP errors are answers too."""
    request = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with _direct.open(request, timeout=5) as response:
            return response.status, response.headers.get("Content-Type"), response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read()


def eventually(predicate, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def run_layout(dest):
    return subprocess.run([sys.executable, LAYOUT, dest], capture_output=True, text=True, timeout=120)


class StandinTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The physical path: a Mac's TMPDIR passes through a link (/var is
        # /private/var), and a child's getcwd() reports the folder without it.
        cls.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quillora-standins-"))
        cls.res = os.path.join(cls.tmp, "resources")
        done = run_layout(cls.res)
        if done.returncode != 0:
            raise RuntimeError(f"layout failed:\n{done.stdout}{done.stderr}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="case-", dir=self.tmp)
        self.children = []

    def tearDown(self):
        for child, out in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
            out.close()

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PYTHON", "QUILLORA_"))}
        env.update(extra)
        return env

    def spawn(self, service, args=(), env=None, pass_fds=()):
        """Starts a stand-in the way the shell does; output goes to a log file."""
        log = os.path.join(self.work, f"{service}.log")
        out = open(log, "ab")
        if service == "backend":
            argv = [os.path.join(self.res, "python", "bin", "python3"), "-m", "src.main"]
            cwd = os.path.join(self.res, "app")
            env = dict(env or self.env())
            env.setdefault("PYTHONHOME", os.path.join(self.res, "python"))
            env.setdefault("PYTHONPATH", os.path.join(self.res, "app"))
        else:
            argv = [os.path.join(self.res, "qdrant" if service == "qdrant" else "quillora-sysaudio"), *args]
            cwd = self.work
        child = subprocess.Popen(argv, cwd=cwd, env=env or self.env(), stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT, pass_fds=pass_fds)
        self.children.append((child, out))
        return child, log

    def qdrant_config(self, http_port, grpc_port):
        storage = os.path.join(self.work, "data dir", "qdrant")
        os.makedirs(os.path.join(storage, "snapshots"))
        path = os.path.join(self.work, "data dir", "qdrant-config.yaml")
        with open(path, "w") as out:
            out.write("log_level: INFO\nstorage:\n"
                      f"  storage_path: {storage}\n  snapshots_path: {storage}/snapshots\n"
                      "service:\n  host: 127.0.0.1\n"
                      f"  http_port: {http_port}\n  grpc_port: {grpc_port}\n"
                      "  enable_cors: true\ntelemetry_disabled: true\n")
        return path

    def start(self, service, env=None, pass_fds=()):
        """Starts `service` on fresh ports; returns (child, log, port it answers HTTP on)."""
        port = free_port()
        env = dict(env or self.env())
        if service == "backend":
            env["QUILLORA_PORT"] = str(port)
            child, log = self.spawn("backend", env=env, pass_fds=pass_fds)
        elif service == "qdrant":
            config = self.qdrant_config(port, free_port())
            child, log = self.spawn("qdrant", ["--config-path", config, "--disable-telemetry"], env, pass_fds)
        else:
            child, log = self.spawn("sysaudio", ["--port", str(port)], env, pass_fds)
        return child, log, port

    def read(self, path):
        with open(path, encoding="utf-8") as stream:
            return stream.read()


class LayoutTest(StandinTestCase):
    def test_interpreter_finds_its_standard_library_through_pythonhome(self):
        python = os.path.join(self.res, "python", "bin", "python3")
        env = self.env(PYTHONHOME=os.path.join(self.res, "python"))
        done = subprocess.run([python, "-c", "import json, http.server, socket, ssl, sys; print(sys.prefix)"],
                              env=env, cwd=self.work, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), os.path.join(self.res, "python"))

    def test_rerun_keeps_what_is_right_and_replaces_what_is_stale(self):
        dest = os.path.join(self.work, "again")
        self.assertEqual(run_layout(dest).returncode, 0)
        main = os.path.join(dest, "app", "src", "main.py")
        qdrant = os.path.join(dest, "qdrant")
        ffmpeg = os.path.join(dest, "ffmpeg")
        os.unlink(main)
        os.symlink("/nonexistent/backend.py", main)
        with open(qdrant, "w") as out:
            out.write("#!/usr/bin/false\n")
        if os.path.lexists(ffmpeg):
            os.unlink(ffmpeg)
        os.symlink("/nonexistent/ffmpeg", ffmpeg)

        done = run_layout(dest)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.path.realpath(main), os.path.join(HERE, "backend.py"))
        self.assertIn(f"wrote {qdrant}", done.stdout)
        self.assertIn(f"kept {os.path.join(dest, 'python', 'bin', 'python3')}", done.stdout)
        self.assertTrue(os.access(qdrant, os.X_OK))
        # A dangling ffmpeg link would make the shell hand the backend a broken path.
        if shutil.which("ffmpeg"):
            self.assertTrue(os.path.isfile(ffmpeg))
        else:
            self.assertFalse(os.path.lexists(ffmpeg))
        self.assertFalse([n for n in os.listdir(dest) if ".layout-" in n], "temporary names left behind")

    def test_refuses_a_folder_it_did_not_make(self):
        dest = os.path.join(self.work, "foreign")
        os.makedirs(dest)
        with open(os.path.join(dest, "notes.txt"), "w") as out:
            out.write("mine\n")
        done = run_layout(dest)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("not laid out by this script", done.stderr)
        self.assertEqual(os.listdir(dest), ["notes.txt"])

    def test_ffmpeg_link_only_when_the_machine_has_one(self):
        ffmpeg = os.path.join(self.res, "ffmpeg")
        found = shutil.which("ffmpeg")
        if found:
            self.assertEqual(os.path.realpath(ffmpeg), os.path.realpath(found))
        else:
            self.assertFalse(os.path.lexists(ffmpeg))


class BackendTest(StandinTestCase):
    def test_health_carries_the_desktop_marker(self):
        child, log, port = self.start("backend")
        self.assertTrue(eventually(lambda: accepts(port)), self.read(log))
        status, ctype, body = get(f"http://127.0.0.1:{port}/health")
        self.assertEqual((status, ctype, body), (200, "application/json", b'{"status":"ok","desktop":true}'))
        first = self.read(log).splitlines()[0]
        self.assertIn("development stand-in", first)

    def test_page_is_self_contained(self):
        child, log, port = self.start("backend")
        self.assertTrue(eventually(lambda: accepts(port)), self.read(log))
        status, ctype, body = get(f"http://127.0.0.1:{port}/?v=1700000000")
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/html"))
        page = body.decode("utf-8")
        # Anything fetched from elsewhere would fail offline and leak the user's use.
        for external in ("http://", "https://", "//fonts.", "@import"):
            self.assertNotIn(external, page)

    def test_status_reports_what_it_was_handed_and_who_answers(self):
        qdrant, qlog, qport = self.start("qdrant")
        audio, alog, aport = self.start("sysaudio")
        self.assertTrue(eventually(lambda: accepts(qport) and accepts(aport)), self.read(qlog) + self.read(alog))
        data = os.path.join(self.work, "data")
        env = self.env(QUILLORA_DATA=data, QUILLORA_QDRANT_HOST="127.0.0.1", QUILLORA_QDRANT_PORT=str(qport),
                       QUILLORA_SYS_AUDIO=f"http://127.0.0.1:{aport}", HF_HOME=os.path.join(data, "models"),
                       QUILLORA_FFMPEG="/nonexistent/ffmpeg")
        child, log, port = self.start("backend", env)
        self.assertTrue(eventually(lambda: accepts(port)), self.read(log))

        status = json.loads(get(f"http://127.0.0.1:{port}/api/status")[2])
        self.assertEqual(status["api"]["port"], str(port))
        self.assertEqual(status["data_dir"], data)
        self.assertEqual(status["hf_home"], os.path.join(data, "models"))
        self.assertEqual(status["pythonhome"], os.path.join(self.res, "python"))
        self.assertEqual(status["ffmpeg"], {"path": "/nonexistent/ffmpeg", "exists": False})
        self.assertTrue(status["qdrant"]["answers"], status)
        self.assertTrue(status["sysaudio"]["answers"], status)

        qdrant.kill()
        audio.kill()
        qdrant.wait()
        audio.wait()
        status = json.loads(get(f"http://127.0.0.1:{port}/api/status")[2])
        self.assertFalse(status["qdrant"]["answers"])
        self.assertFalse(status["sysaudio"]["answers"])

    def test_bridge_reports_become_one_log_line_each(self):
        child, log, port = self.start("backend")
        self.assertTrue(eventually(lambda: accepts(port)), self.read(log))
        url = f"http://127.0.0.1:{port}/api/bridge-log"
        headers = {"Content-Type": "application/json"}
        cases = [  # (body sent, HTTP status, line expected in the log or None)
            ({"outcome": "resolved", "detail": "locale=zh-CN result=null"}, 200,
             "bridge resolved locale=zh-CN result=null"),
            ({"outcome": "rejected", "detail": "command not allowed\nfrom this origin"}, 200,
             "bridge rejected command not allowed from this origin"),
            ({"outcome": "absent", "detail": "window.quillora is absent"}, 200,
             "bridge absent window.quillora is absent"),
            ({"outcome": "maybe", "detail": "x"}, 400, None),
            ("not an object", 400, None),
        ]
        for body, want_status, _ in cases:
            with self.subTest(body=body):
                status = get(url, json.dumps(body).encode(), headers)[0]
                self.assertEqual(status, want_status)
        status = get(url, b"{not json", headers)[0]
        self.assertEqual(status, 400)

        bridge_lines = [line for line in self.read(log).splitlines() if line.startswith("bridge ")]
        self.assertEqual(bridge_lines, [line for _, _, line in cases if line])


class SwitchTest(StandinTestCase):
    SERVICES = ("backend", "qdrant", "sysaudio")

    def test_exit_prints_one_line_and_exits_3(self):
        for service in self.SERVICES:
            with self.subTest(service=service):
                child, log, port = self.start(service, self.env(QUILLORA_STANDIN=f"{service}:exit"))
                self.assertEqual(child.wait(timeout=10), 3)
                self.assertEqual(self.read(log), f"stand-in {service}: exiting as asked\n")

    def test_never_listen_stays_up_without_listening(self):
        started = [(service, *self.start(service, self.env(QUILLORA_STANDIN=f"{service}:never-listen")))
                   for service in self.SERVICES]
        time.sleep(1.5)
        for service, child, log, port in started:
            with self.subTest(service=service):
                self.assertIsNone(child.poll(), self.read(log))
                self.assertFalse(accepts(port))

    def test_late_listens_only_after_the_delay(self):
        switch = ",".join(f"{service}:late=1.5" for service in self.SERVICES)
        started = [(service, *self.start(service, self.env(QUILLORA_STANDIN=switch))) for service in self.SERVICES]
        time.sleep(0.5)
        for service, child, log, port in started:
            with self.subTest(service=service, phase="early"):
                self.assertFalse(accepts(port))
        for service, child, log, port in started:
            with self.subTest(service=service, phase="late"):
                self.assertTrue(eventually(lambda: accepts(port)), self.read(log))

    def test_no_marker_drops_only_the_marker(self):
        child, log, port = self.start("backend", self.env(QUILLORA_STANDIN="qdrant:exit,backend:no-marker"))
        self.assertTrue(eventually(lambda: accepts(port)), self.read(log))
        self.assertEqual(get(f"http://127.0.0.1:{port}/health")[:3:2], (200, b'{"status":"ok"}'))

    def test_malformed_switches_are_refused_loudly(self):
        for switch in ("backend", "backend:explode", "audio:exit", "qdrant:no-marker", "backend:late=soon",
                       "backend:late=-1", "backend:exit=1"):
            with self.subTest(switch=switch):
                child, log, port = self.start("backend", self.env(QUILLORA_STANDIN=switch))
                self.assertEqual(child.wait(timeout=10), 2)
                self.assertIn("bad QUILLORA_STANDIN", self.read(log))


def plain_report(path):
    """The KEY=VALUE form read back into the JSON form's shape."""
    def unescape(text):
        return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), text)
    report = {"argv": [], "env": {}}
    with open(path, encoding="utf-8", newline="") as stream:
        for line in stream.read().split("\n")[:-1]:
            key, _, value = line.partition("=")
            value = unescape(value)
            if key == "argv":
                report["argv"].append(value)
            elif key == "env":
                name, _, text = value.partition("=")
                report["env"][name] = text
            elif key == "fds":
                report["fds"] = [int(fd) for fd in value.split(",")]
            elif key in ("pid", "ppid", "pgid"):
                report[key] = int(value)
            else:
                report[key] = value
    return report


class ReportTest(StandinTestCase):
    def test_report_shows_what_the_parent_handed_over(self):
        reports = os.path.join(self.work, "reports")
        os.makedirs(reports)
        leaked_read, leaked_write = os.pipe()
        try:
            for service in ("backend", "qdrant", "sysaudio"):
                with self.subTest(service=service):
                    env = self.env(QUILLORA_STANDIN_REPORT_DIR=reports, QUILLORA_STANDIN=f"{service}:exit",
                                   MARKER_VALUE="with space and ümlaut", MARKER_LINES="a\\b\nc=d")
                    child, log, port = self.start(service, env, pass_fds=(leaked_write,))
                    self.assertEqual(child.wait(timeout=10), 3)
                    with open(os.path.join(reports, f"{service}.json")) as stream:
                        report = json.load(stream)
                    self.assertEqual(report["fds"], [0, 1, 2, leaked_write])
                    self.assertEqual(report["pid"], child.pid)
                    self.assertEqual(report["ppid"], os.getpid())
                    self.assertEqual(report["pgid"], os.getpgid(0))
                    self.assertEqual(report["env"]["MARKER_VALUE"], "with space and ümlaut")
                    self.assertEqual(plain_report(os.path.join(reports, f"{service}.report")), report)
                    log_stat = os.stat(log)
                    log_identity = f"{log_stat.st_dev}:{log_stat.st_ino}"
                    self.assertEqual(report["stdout_file"], log_identity)
                    self.assertEqual(report["stderr_file"], log_identity)
                    self.assertTrue(os.path.isabs(report["executable"]))
                    if service == "backend":
                        self.assertEqual(report["cwd"], os.path.join(self.res, "app"))
                        self.assertEqual(report["argv"], [os.path.join(self.res, "app", "src", "main.py")])
                    elif service == "qdrant":
                        self.assertEqual(report["argv"][0], os.path.join(self.res, "qdrant"))
                        self.assertEqual(report["argv"][1::2], ["--config-path", "--disable-telemetry"])
                    else:
                        self.assertEqual(report["argv"], [os.path.join(self.res, "quillora-sysaudio"),
                                                          "--port", str(port)])
            self.assertEqual(sorted(os.listdir(reports)), ["backend.json", "backend.report", "qdrant.json",
                                                           "qdrant.report", "sysaudio.json", "sysaudio.report"])
        finally:
            os.close(leaked_read)
            os.close(leaked_write)


class QdrantTest(StandinTestCase):
    def test_answers_http_and_accepts_grpc_connections(self):
        http_port, grpc_port = free_port(), free_port()
        config = self.qdrant_config(http_port, grpc_port)
        # A PYTHONHOME meant for the backend reaches the other services too; it must not break them.
        env = self.env(PYTHONHOME="/nonexistent", PYTHONPATH="/nonexistent")
        child, log = self.spawn("qdrant", ["--config-path", config, "--disable-telemetry"], env)
        self.assertTrue(eventually(lambda: accepts(http_port)), self.read(log))
        status, ctype, body = get(f"http://127.0.0.1:{http_port}/")
        self.assertEqual((status, ctype), (200, "application/json"))
        self.assertIn("version", json.loads(body))
        self.assertTrue(accepts(grpc_port))

    def test_unusable_configuration_ends_with_the_reason_as_last_line(self):
        missing = os.path.join(self.work, "missing.yaml")
        partial = os.path.join(self.work, "partial.yaml")
        with open(partial, "w") as out:
            out.write("storage:\n  storage_path: /x\n  snapshots_path: /x/s\nservice:\n  http_port: 99999\n")
        for config, reason in ((missing, missing), (partial, "grpc_port")):
            with self.subTest(config=config):
                child, log = self.spawn("qdrant", ["--config-path", config, "--disable-telemetry"])
                self.assertEqual(child.wait(timeout=10), 1)
                self.assertIn(reason, self.read(log).strip().splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
