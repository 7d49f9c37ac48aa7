#!/usr/bin/env python3
"""DEVELOPMENT STAND-IN for the Quillora backend service.

Not the real backend: it does none of the product's work. Laid out as the
package `src` (app/src/main.py) and run as `python3 -m src.main` from the app
folder, it serves on 127.0.0.1:$QUILLORA_PORT:

  GET  /health           {"status":"ok","desktop":true}
  GET  /                 a small page showing what the desktop shell handed over,
                         with an English / 中文 switch that calls the page bridge
  GET  /api/status       the same facts as JSON, with live checks of the vector
                         store and the audio capture service
  POST /api/bridge-log   {"outcome": ..., "detail": ...} -> one stdout line
                         "bridge {outcome} {detail}"

Behaviour switches (QUILLORA_STANDIN, QUILLORA_STANDIN_REPORT_DIR) are
described in standins/README.md.
"""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from http.server import ThreadingHTTPServer

try:
    from . import spa
    from . import standin_common as common
except ImportError:
    import spa
    import standin_common as common

SERVICE = "backend"
CHECK_TIMEOUT = 1.0
BRIDGE_OUTCOMES = ("resolved", "rejected", "absent", "timeout")
MAX_BRIDGE_REPORT = 64 * 1024

# The checks talk to loopback services; a proxy from the environment must not
# get in between.
_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http_check(url):
    """(answers, detail) for a GET of `url`; answers means a status below 400."""
    try:
        with _direct.open(url, timeout=CHECK_TIMEOUT) as response:
            return True, f"HTTP {response.status}"
    except urllib.error.HTTPError as error:
        return error.code < 400, f"HTTP {error.code}"
    except urllib.error.URLError as error:
        return False, str(error.reason)
    except (OSError, ValueError) as error:
        return False, str(error) or type(error).__name__


def status():
    env = os.environ
    qdrant_host = env.get("QUILLORA_QDRANT_HOST") or "127.0.0.1"
    qdrant_port = env.get("QUILLORA_QDRANT_PORT")
    sys_audio = env.get("QUILLORA_SYS_AUDIO")
    ffmpeg = env.get("QUILLORA_FFMPEG")
    result = {
        "standin": True,
        "api": {"host": env.get("QUILLORA_HOST") or "127.0.0.1", "port": env.get("QUILLORA_PORT")},
        "data_dir": env.get("QUILLORA_DATA"),
        "qdrant": {"host": qdrant_host, "port": qdrant_port, "answers": None, "detail": "not given"},
        "sysaudio": {"address": sys_audio, "answers": None, "detail": "not given"},
        "ffmpeg": {"path": ffmpeg, "exists": bool(ffmpeg) and os.path.isfile(ffmpeg)},
        "hf_home": env.get("HF_HOME"),
        "pythonhome": env.get("PYTHONHOME"),
        "frontend_dist": env.get("QUILLORA_FRONTEND_DIST"),
        "desktop": env.get("QUILLORA_DESKTOP"),
        "pid": os.getpid(),
    }

    def check(entry, url):
        entry["answers"], entry["detail"] = http_check(url)

    # Both checks at once, so the page waits for the slower one only.
    checks = []
    if qdrant_port:
        checks.append(threading.Thread(target=check, args=(result["qdrant"], f"http://{qdrant_host}:{qdrant_port}/")))
    if sys_audio:
        checks.append(threading.Thread(target=check, args=(result["sysaudio"], sys_audio.rstrip("/") + "/health")))
    for thread in checks:
        thread.start()
    for thread in checks:
        thread.join()
    return result


def one_line(text):
    # A report is one log line, whatever the page sent.
    return re.sub(r"[\x00-\x1f\x7f]+", " ", text).strip()[:2000]


class Handler(common.JsonHandler):
    SERVICE = SERVICE
    server_version = "QuilloraBackendStandin/1"
    no_marker = False
    unavailable = False
    cache_control = "no-store"

    def route(self, body):
        path = self.path.split("?", 1)[0]
        if path == "/health" and self.unavailable:
            self.send_json(503, {"status": "starting", "desktop": True}, body)
        elif path == "/health":
            payload = {"status": "ok"} if self.no_marker else {"status": "ok", "desktop": True}
            self.send_json(200, payload, body)
            spa.mark("health")
        elif spa.route(self, path, body):
            pass
        elif path in ("/", "/index.html"):
            self.send_bytes(200, "text/html; charset=utf-8", PAGE.encode("utf-8"), body)
        elif path == "/api/status":
            self.send_json(200, status(), body)
        else:
            self.send_json(404, {"error": "not found", "path": path}, body)

    def do_POST(self):
        if spa.posted(self, self.path.split("?", 1)[0]):
            return
        if self.path.split("?", 1)[0] != "/api/bridge-log":
            self.send_json(404, {"error": "not found"})
            return
        try:
            length = int(self.headers.get("Content-Length") or "0")
        except ValueError:
            length = -1
        if not 0 < length <= MAX_BRIDGE_REPORT:
            self.send_json(400, {"error": "a JSON body of at most 64 KiB is required"})
            return
        try:
            report = json.loads(self.rfile.read(length).decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self.send_json(400, {"error": "body is not JSON"})
            return
        outcome = report.get("outcome") if isinstance(report, dict) else None
        if outcome not in BRIDGE_OUTCOMES:
            self.send_json(400, {"error": f"outcome must be one of {', '.join(BRIDGE_OUTCOMES)}"})
            return
        detail = report.get("detail")
        detail = detail if isinstance(detail, str) else json.dumps(detail)
        print(f"bridge {outcome} {one_line(detail)}".rstrip(), flush=True)
        self.send_json(200, {"logged": True})


def main():
    spa.mark("started")
    switches = common.start(SERVICE, "the Quillora backend service")
    port_text = os.environ.get("QUILLORA_PORT", "")
    if not port_text.isdigit() or not 0 < int(port_text) < 65536:
        common.say(SERVICE, f"QUILLORA_PORT '{port_text}' is not a port; nothing to serve on")
        sys.exit(1)
    port = int(port_text)
    common.say(SERVICE, f"working directory {os.getcwd()}")
    for name in ("QUILLORA_DATA", "QUILLORA_QDRANT_HOST", "QUILLORA_QDRANT_PORT", "QUILLORA_SYS_AUDIO",
                 "QUILLORA_FFMPEG", "HF_HOME", "PYTHONHOME", "QUILLORA_FRONTEND_DIST"):
        common.say(SERVICE, f"{name}={os.environ.get(name, '(not set)')}")
    if switches.spawn_worker:
        # A process of the backend's own, as a real backend's worker pool would be.
        worker = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(3600)"],
                                  stdin=subprocess.DEVNULL)
        common.say(SERVICE, f"worker {worker.pid}")
    if switches.orphans:
        # What a tool that backgrounds a job does: the shell it ran ends at
        # once, its job lives on for a moment without a parent.
        def leave_orphans():
            while True:
                subprocess.run(["sh", "-c", "sleep 0.05 &"], stdin=subprocess.DEVNULL)
                time.sleep(0.1)
        threading.Thread(target=leave_orphans, daemon=True).start()
        common.say(SERVICE, "leaving a short-lived orphan every 0.1 s, as asked")
    if switches.chatty:
        # A backend stuck logging in a loop: about 50 MB/s of whole lines.
        def chatter():
            block = "".join(f"stand-in backend: chatty line {n:06d} {'.' * 60}\n" for n in range(10700)).encode()
            while True:
                sys.stdout.buffer.write(block)
                sys.stdout.buffer.flush()
                time.sleep(0.02)
        common.say(SERVICE, "writing about 50 MB/s of output, as asked")
        threading.Thread(target=chatter, daemon=True).start()
    if switches.read_stdin:
        # As ffmpeg does without -nostdin: a terminal here would stop the
        # reader's whole process group, an open pipe would hold it for ever.
        common.say(SERVICE, "reading standard input to its end, as asked")
        taken = len(sys.stdin.buffer.read())
        common.say(SERVICE, f"read {taken} bytes of standard input")
    Handler.no_marker = switches.no_marker
    if switches.no_marker:
        common.say(SERVICE, "/health will answer without the desktop marker, as asked")
    Handler.unavailable = switches.unavailable
    if switches.unavailable:
        common.say(SERVICE, "/health will answer 503, as asked")
    common.hold(SERVICE, switches)
    try:
        server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    except OSError as error:
        common.say(SERVICE, f"cannot listen on 127.0.0.1:{port}: {error}")
        sys.exit(1)
    server.daemon_threads = True
    spa.mark("listening")
    common.say(SERVICE, f"listening on http://127.0.0.1:{port}")
    if switches.killpg:
        # What a careless clean-up does: SIGTERM to "everyone in my group".
        def signal_own_group():
            time.sleep(0.3)
            common.say(SERVICE, "sending SIGTERM to its own process group, as asked")
            os.killpg(0, signal.SIGTERM)
        threading.Thread(target=signal_own_group, daemon=True).start()
    common.run_forever(SERVICE, server.serve_forever)


PAGE = r"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillora</title>
<link rel="icon" href="data:,">
<style>
  :root {
    --bg: #f6f5f1; --card: #fbfaf7; --line: #e4e2db; --ink: #2e322e; --grey: #6a706a;
    --accent: #6b8f71; --accent-soft: #e3ebe1; --bad: #a1665a; --bad-soft: #f2e4e0; --none-soft: #ecebe6;
  }
  * { box-sizing: border-box; }
  html, body { margin: 0; background: var(--bg); color: var(--ink); }
  body {
    font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", "Noto Sans",
          "PingFang SC", "Noto Sans CJK SC", "Microsoft YaHei", Arial, sans-serif;
    -webkit-font-smoothing: antialiased;
  }
  main { max-width: 780px; margin: 0 auto; padding: 52px 28px 40px; }
  header { display: flex; justify-content: space-between; align-items: flex-start; gap: 24px; margin-bottom: 30px; }
  h1 { margin: 0; font-size: 28px; font-weight: 600; letter-spacing: .01em; display: flex; align-items: center; gap: 12px; }
  h1 .mark { width: 12px; height: 12px; border-radius: 50%; background: var(--accent);
             box-shadow: 0 0 0 5px var(--accent-soft); }
  .sub { margin: 8px 0 0; color: var(--grey); font-size: 14px; }
  .switch { display: inline-flex; padding: 3px; border: 1px solid var(--line); border-radius: 999px; background: var(--card); flex: none; }
  .switch button { border: 0; background: transparent; color: var(--grey); font: inherit; font-size: 13px;
                   padding: 5px 15px; border-radius: 999px; cursor: pointer; transition: background .15s, color .15s; }
  .switch button:hover { color: var(--ink); }
  .switch button[aria-pressed="true"] { background: var(--accent); color: #fff; }
  .card { background: var(--card); border: 1px solid var(--line); border-radius: 14px; padding: 4px 22px 6px; margin-bottom: 18px; }
  .card h2 { margin: 16px 0 2px; font-size: 11.5px; font-weight: 600; letter-spacing: .09em; text-transform: uppercase; color: var(--grey); }
  .row { display: grid; grid-template-columns: 200px 1fr auto; gap: 14px; align-items: baseline; padding: 11px 0; border-top: 1px solid var(--line); }
  .card h2 + .row { border-top: 0; }
  .row dt { color: var(--grey); font-size: 14px; }
  .row dd { margin: 0; font: 13px/1.45 ui-monospace, "SF Mono", Menlo, "DejaVu Sans Mono", monospace; word-break: break-all; }
  .row dd.prose { font: inherit; font-size: 14px; word-break: normal; }
  .state { font-size: 12px; padding: 1px 10px; border-radius: 999px; white-space: nowrap; }
  .state:empty { display: none; }
  .state.ok { color: var(--accent); background: var(--accent-soft); }
  .state.bad { color: var(--bad); background: var(--bad-soft); }
  .state.none { color: var(--grey); background: var(--none-soft); }
  .muted { color: var(--grey); }
  footer { display: flex; justify-content: space-between; align-items: center; margin-top: 6px; color: var(--grey); font-size: 13px; }
  footer button { font: inherit; font-size: 13px; color: var(--accent); background: transparent; border: 1px solid var(--line);
                  border-radius: 999px; padding: 4px 14px; cursor: pointer; }
  footer button:hover { background: var(--accent-soft); }
  @media (max-width: 620px) { .row { grid-template-columns: 1fr auto; } .row dd { grid-column: 1 / -1; grid-row: 2; } }
</style>
</head>
<body>
<main>
  <header>
    <div>
      <h1><span class="mark"></span><span data-i18n="title">Quillora</span></h1>
      <p class="sub" data-i18n="subtitle"></p>
    </div>
    <div class="switch" role="group" aria-label="Language / 语言">
      <button type="button" data-locale="en" aria-pressed="true">English</button>
      <button type="button" data-locale="zh-CN" aria-pressed="false">中文</button>
    </div>
  </header>

  <section class="card">
    <h2 data-i18n="services"></h2>
    <div class="row"><dt data-i18n="api"></dt><dd id="api"></dd><span class="state" id="api-state"></span></div>
    <div class="row"><dt data-i18n="qdrant"></dt><dd id="qdrant"></dd><span class="state" id="qdrant-state"></span></div>
    <div class="row"><dt data-i18n="sysaudio"></dt><dd id="sysaudio"></dd><span class="state" id="sysaudio-state"></span></div>
  </section>

  <section class="card">
    <h2 data-i18n="locations"></h2>
    <div class="row"><dt data-i18n="data"></dt><dd id="data"></dd><span class="state"></span></div>
    <div class="row"><dt data-i18n="ffmpeg"></dt><dd id="ffmpeg"></dd><span class="state" id="ffmpeg-state"></span></div>
    <div class="row"><dt data-i18n="hfhome"></dt><dd id="hfhome"></dd><span class="state"></span></div>
    <div class="row"><dt data-i18n="pythonhome"></dt><dd id="pythonhome"></dd><span class="state"></span></div>
  </section>

  <section class="card">
    <h2 data-i18n="desktop"></h2>
    <div class="row"><dt data-i18n="bridge"></dt><dd class="prose" id="bridge"></dd><span class="state" id="bridge-state"></span></div>
  </section>

  <footer><span id="checked"></span><button type="button" id="refresh" data-i18n="refresh"></button></footer>
</main>
<script>
(function () {
  "use strict";
  var BRIDGE_TIMEOUT_MS = 10000;
  var REFRESH_MS = 10000;
  var TEXT = {
    "en": {
      title: "Quillora",
      subtitle: "Development stand-in for the backend service \u2014 not the real Quillora backend.",
      services: "Services", locations: "Locations", desktop: "Desktop shell",
      api: "API port", qdrant: "Vector store", sysaudio: "Audio capture service",
      data: "Data directory", ffmpeg: "ffmpeg", hfhome: "Model cache (HF_HOME)", pythonhome: "Python home",
      bridge: "Page bridge",
      serving: "serving", answers: "answers", noAnswer: "no answer", notGiven: "not given",
      found: "found", missing: "missing", checking: "checking\u2026", unreachable: "status unavailable",
      refresh: "Refresh", checked: "Checked at",
      bridgeReady: "Present: the language switch also relabels the tray menu.",
      bridgeAbsent: "Absent: this page is not inside the Quillora window, so the switch relabels only the page.",
      bridgeWaiting: "Asking the shell to switch to",
      bridgeResolved: "The shell accepted the language",
      bridgeRejected: "The shell refused:",
      bridgeTimeout: "No answer from the shell within 10 s.",
      present: "present", absent: "absent", accepted: "accepted", refused: "refused", waiting: "waiting"
    },
    "zh-CN": {
      title: "Quillora",
      subtitle: "后端服务的开发替身 \u2014 不是真正的 Quillora 后端。",
      services: "服务", locations: "位置", desktop: "桌面外壳",
      api: "API 端口", qdrant: "向量数据库", sysaudio: "音频采集服务",
      data: "数据目录", ffmpeg: "ffmpeg", hfhome: "模型缓存 (HF_HOME)", pythonhome: "Python 主目录",
      bridge: "页面桥接",
      serving: "服务中", answers: "有响应", noAnswer: "无响应", notGiven: "未提供",
      found: "已找到", missing: "不存在", checking: "检查中\u2026", unreachable: "无法获取状态",
      refresh: "刷新", checked: "检查时间",
      bridgeReady: "可用：切换语言时也会更新托盘菜单。",
      bridgeAbsent: "不可用：此页面不在 Quillora 窗口中，切换只影响页面本身。",
      bridgeWaiting: "正在请求外壳切换到",
      bridgeResolved: "外壳已接受语言",
      bridgeRejected: "外壳拒绝：",
      bridgeTimeout: "外壳在 10 秒内没有回应。",
      present: "可用", absent: "不可用", accepted: "已接受", refused: "已拒绝", waiting: "等待中"
    }
  };

  var lang = "en";
  var last = null;          // last /api/status answer
  var lastError = null;     // why the last refresh failed
  var checkedAt = null;
  var bridgeNote = hasBridge()
    ? { kind: "ok", state: "present", key: "bridgeReady", detail: "" }
    : { kind: "none", state: "absent", key: "bridgeAbsent", detail: "" };

  function $(id) { return document.getElementById(id); }
  function t(key) { return (TEXT[lang] && TEXT[lang][key]) || TEXT.en[key] || key; }
  function hasBridge() { return !!(window.quillora && typeof window.quillora.invoke === "function"); }

  function put(id, text, muted) {
    var el = $(id);
    el.textContent = text;
    el.classList.toggle("muted", !!muted);
  }
  function state(id, kind, key, tip) {
    var el = $(id);
    el.className = "state " + (kind || "");
    el.textContent = key ? t(key) : "";
    el.title = tip || "";
  }
  function value(id, text) {
    if (text) put(id, text, false); else put(id, t("notGiven"), true);
  }

  function render() {
    document.documentElement.lang = lang;
    document.title = t("title");
    var labelled = document.querySelectorAll("[data-i18n]");
    for (var i = 0; i < labelled.length; i++) labelled[i].textContent = t(labelled[i].getAttribute("data-i18n"));
    var buttons = document.querySelectorAll(".switch button");
    for (var j = 0; j < buttons.length; j++)
      buttons[j].setAttribute("aria-pressed", String(buttons[j].getAttribute("data-locale") === lang));

    var s = last;
    if (!s) {
      ["api", "qdrant", "sysaudio", "data", "ffmpeg", "hfhome", "pythonhome"].forEach(function (id) {
        put(id, lastError ? t("unreachable") : t("checking"), true);
      });
      ["api-state", "qdrant-state", "sysaudio-state", "ffmpeg-state"].forEach(function (id) { state(id); });
    } else {
      put("api", s.api.host + ":" + s.api.port, false);
      state("api-state", lastError ? "bad" : "ok", lastError ? "unreachable" : "serving", lastError || "");
      if (s.qdrant.port) {
        put("qdrant", s.qdrant.host + ":" + s.qdrant.port, false);
        state("qdrant-state", s.qdrant.answers ? "ok" : "bad", s.qdrant.answers ? "answers" : "noAnswer", s.qdrant.detail);
      } else {
        value("qdrant", "");
        state("qdrant-state", "none", "notGiven");
      }
      value("sysaudio", s.sysaudio.address);
      if (s.sysaudio.address)
        state("sysaudio-state", s.sysaudio.answers ? "ok" : "bad", s.sysaudio.answers ? "answers" : "noAnswer", s.sysaudio.detail);
      else
        state("sysaudio-state", "none", "notGiven");
      value("data", s.data_dir);
      value("ffmpeg", s.ffmpeg.path);
      if (s.ffmpeg.path) state("ffmpeg-state", s.ffmpeg.exists ? "ok" : "bad", s.ffmpeg.exists ? "found" : "missing");
      else state("ffmpeg-state", "none", "notGiven");
      value("hfhome", s.hf_home);
      value("pythonhome", s.pythonhome);
    }
    put("bridge", t(bridgeNote.key) + (bridgeNote.detail ? " " + bridgeNote.detail : ""), bridgeNote.kind === "none");
    state("bridge-state", bridgeNote.kind, bridgeNote.state);
    put("checked", checkedAt ? t("checked") + " " + checkedAt.toLocaleTimeString(lang) : "", true);
  }

  function refresh() {
    return fetch("/api/status", { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(function (s) { last = s; lastError = null; checkedAt = new Date(); })
      .catch(function (e) { lastError = String(e && e.message || e); })
      .then(render);
  }

  function report(outcome, detail, locale, source) {
    return fetch("/api/bridge-log", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ outcome: outcome, detail: detail, locale: locale, source: source })
    }).catch(function () { /* the backend is gone; nothing left to tell */ });
  }

  function messageOf(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    try { return JSON.stringify(error); } catch (e) { return String(error); }
  }

  function callBridge(locale, source) {
    if (!hasBridge()) {
      bridgeNote = { kind: "none", state: "absent", key: "bridgeAbsent", detail: "" };
      render();
      return report("absent", "window.quillora is absent", locale, source);
    }
    bridgeNote = { kind: "none", state: "waiting", key: "bridgeWaiting", detail: locale };
    render();
    var timer = null;
    var timeout = new Promise(function (resolve) {
      timer = setTimeout(function () { resolve({ timedOut: true }); }, BRIDGE_TIMEOUT_MS);
    });
    var call = new Promise(function (resolve) {
      // A bridge that throws instead of rejecting still counts as a refusal.
      resolve(window.quillora.invoke("set_ui_locale", { locale: locale }));
    }).then(function (result) { return { result: result }; });
    return Promise.race([call, timeout]).then(function (outcome) {
      clearTimeout(timer);
      if (outcome.timedOut) {
        bridgeNote = { kind: "bad", state: "refused", key: "bridgeTimeout", detail: "" };
        render();
        return report("timeout", "no answer within " + (BRIDGE_TIMEOUT_MS / 1000) + " s", locale, source);
      }
      var shown = outcome.result === undefined ? "undefined" : JSON.stringify(outcome.result);
      bridgeNote = { kind: "ok", state: "accepted", key: "bridgeResolved", detail: locale };
      render();
      return report("resolved", "locale=" + locale + " result=" + shown, locale, source);
    }, function (error) {
      clearTimeout(timer);
      var message = messageOf(error);
      bridgeNote = { kind: "bad", state: "refused", key: "bridgeRejected", detail: message };
      render();
      return report("rejected", message, locale, source);
    });
  }

  function switchTo(locale, source) {
    lang = locale === "zh-CN" ? "zh-CN" : "en";
    render();
    return callBridge(locale, source);
  }

  var buttons = document.querySelectorAll(".switch button");
  for (var i = 0; i < buttons.length; i++) {
    buttons[i].addEventListener("click", function (event) {
      switchTo(event.currentTarget.getAttribute("data-locale"), "switch");
    });
  }
  $("refresh").addEventListener("click", refresh);

  render();
  refresh();
  setInterval(refresh, REFRESH_MS);

  var params = new URLSearchParams(location.search);
  var auto = params.get("auto");
  if (auto) switchTo(auto, "auto");
  if (params.get("probe") === "1") callBridge("zh-CN", "probe");
})();
</script>
</body>
</html>
"""


if __name__ == "__main__":
    main()
