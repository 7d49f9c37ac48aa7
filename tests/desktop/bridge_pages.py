#!/usr/bin/env python3
"""Pages for the page-bridge test, served on 127.0.0.1 and reachable as
localhost too, so one server gives two origins. The top page calls the bridge
in every way a page can, embeds a frame from the other origin that tries to
use it as well, and POSTs everything it saw to /report, which lands in
REPORT_FILE. Prints "port N" once listening."""

import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOP = """<!doctype html><meta charset="utf-8"><title>bridge</title><body><script>
const settle = (p) => Promise.resolve().then(() => p).then(
  (v) => ({ ok: true, value: v === undefined ? "undefined" : v }),
  (e) => ({ ok: false, error: e instanceof Error, message: e && e.message }));
(async () => {
  const out = {};
  out.resolve = await settle(window.quillora.invoke("accept", { text: "h\\u00e9", number: 1, nested: { a: 1 }, nothing: null }));
  out.reject = await settle(window.quillora.invoke("refuse", { text: "x" }));
  out.noargs = await settle(window.quillora.invoke("noargs"));
  out.forged = await settle(window.webkit.messageHandlers.quillora.postMessage({ token: "guess", command: "forged", args: {} }));
  out.frame = await new Promise((resolve) => {
    window.addEventListener("message", (e) => resolve(e.data));
    const f = document.createElement("iframe");
    f.src = "http://localhost:PORT/frame.html";
    document.body.appendChild(f);
  });
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
})();
</script>"""

FRAME = """<!doctype html><meta charset="utf-8"><script>
(async () => {
  const out = { bridge: typeof window.quillora };
  try { top.quillora.invoke("from-frame-via-top"); out.top = "reachable"; } catch (e) { out.top = "blocked"; }
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillora;
  if (h) {
    try { await h.postMessage({ token: "", command: "from-frame", args: {} }); out.direct = "resolved"; }
    catch (e) { out.direct = "rejected"; }
  } else {
    out.direct = "no handler";
  }
  parent.postMessage(out, "*");
})();
</script>"""


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        port = str(self.server.server_address[1])
        body = {"/top.html": TOP, "/frame.html": FRAME}.get(self.path)
        if body is None:
            self.send_error(404)
            return
        data = body.replace("PORT", port).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(sys.argv[1] + ".tmp", "wb") as out:
            out.write(data)
        os.replace(sys.argv[1] + ".tmp", sys.argv[1])
        self.send_response(204)
        self.end_headers()


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
server.serve_forever()
