"""Benchmark mode of the backend stand-in.

With QUILLORA_STANDIN_SPA naming a folder (swagger-ui-dist, as
bench/desktop/page.sh installs it), the backend serves that single-page app
as its page instead of its own: "/" is the folder's index.html with a
reporter added, other paths the folder's files, "/openapi.json" a small
description for the app to draw. The reporter posts "/__painted" once the
page has loaded and two animation frames have passed.

With QUILLORA_STANDIN_TIMES naming a file, the moments a benchmark needs are
appended to it, once each, as "NAME SECONDS" on CLOCK_MONOTONIC: started,
listening, health (the first answer), page (the first request for "/"),
painted.
"""

import json
import mimetypes
import os
import threading
import time

MAX_FILE = 16 * 1024 * 1024
REPORTER = (b"<script>addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame("
            b"() => fetch('/__painted', {method: 'POST'}))));</script>")
INITIALIZER = (b"window.onload = () => { window.ui = SwaggerUIBundle({url: '/openapi.json', dom_id: '#swagger-ui',"
               b" presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset], layout: 'StandaloneLayout'}); };")
OPENAPI = {
    "openapi": "3.0.3",
    "info": {"title": "Quillora backend (stand-in)", "version": "0"},
    "paths": {
        f"/api/{name}": {
            "get": {"summary": f"The {name}", "responses": {"200": {"description": "OK"}}},
            "post": {"summary": f"Change the {name}", "responses": {"204": {"description": "Done"}}},
        }
        for name in ("notes", "recordings", "transcripts", "search", "settings", "status")
    },
}

_folder = os.environ.get("QUILLORA_STANDIN_SPA") or None
_times = os.environ.get("QUILLORA_STANDIN_TIMES") or None
_marked = set()
_lock = threading.Lock()


def mark(name):
    """Notes the first moment of `name`, when a times file was named."""
    if not _times:
        return
    now = time.monotonic()
    with _lock:
        if name in _marked:
            return
        _marked.add(name)
        with open(_times, "a", encoding="ascii") as out:
            out.write(f"{name} {now:.6f}\n")


def _file(path):
    """The bytes of a file inside the folder, or None; never outside it."""
    root = os.path.realpath(_folder)
    full = os.path.realpath(os.path.join(root, path.lstrip("/")))
    if not full.startswith(root + os.sep) or not os.path.isfile(full) or os.path.getsize(full) > MAX_FILE:
        return None
    with open(full, "rb") as f:
        return f.read(MAX_FILE)


def route(handler, path, body):
    """Answers GET/HEAD for the app; False when the path is not the app's."""
    if not _folder:
        return False
    if path in ("/", "/index.html"):
        mark("page")
        page = _file("index.html") or b"<!doctype html><p>no index.html in the app folder"
        page = page.replace(b"</body>", REPORTER + b"</body>", 1) if b"</body>" in page else page + REPORTER
        handler.send_bytes(200, "text/html; charset=utf-8", page, body)
    elif path == "/swagger-initializer.js":
        handler.send_bytes(200, "text/javascript", INITIALIZER, body)
    elif path == "/openapi.json":
        handler.send_json(200, OPENAPI, body)
    else:
        data = _file(path)
        if data is None:
            return False
        kind = mimetypes.guess_type(path)[0] or "application/octet-stream"
        handler.send_bytes(200, kind, data, body)
    return True


def posted(handler, path):
    """Takes the page's paint report; False for any other POST."""
    if path != "/__painted":
        return False
    mark("painted")
    handler.send_json(200, {"noted": True})
    return True
