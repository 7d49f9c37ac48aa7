#!/usr/bin/env python3
"""DEVELOPMENT STAND-IN for the Quillora audio capture service ("quillora-sysaudio").

Not the real service: it captures nothing. It takes `--port N` and answers
GET /health with 200 on 127.0.0.1:N, which is all the desktop shell needs of
it. Behaviour switches (QUILLORA_STANDIN, QUILLORA_STANDIN_REPORT_DIR) are
described in standins/README.md.
"""

import argparse
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

try:
    from . import standin_common as common
except ImportError:
    import standin_common as common

SERVICE = "sysaudio"


class Handler(BaseHTTPRequestHandler):
    server_version = "QuilloraSysaudioStandin/1"

    def _send_json(self, status, payload, body=True):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            self.wfile.write(data)

    def _route(self, body):
        path = self.path.split("?", 1)[0]
        if path == "/health":
            self._send_json(200, {"status": "ok", "service": "quillora-sysaudio", "standin": True}, body)
        else:
            self._send_json(404, {"error": "not found", "path": path}, body)

    def do_GET(self):
        self._route(True)

    def do_HEAD(self):
        self._route(False)

    def log_request(self, code="-", size="-"):
        common.say(SERVICE, f"{self.command} {self.path} {code}")

    def log_message(self, format, *args):
        common.say(SERVICE, format % args)


def main():
    parser = argparse.ArgumentParser(description="Development stand-in for quillora-sysaudio.")
    parser.add_argument("--port", type=int, required=True)
    # Switches first: "exit" must leave at once, whatever the arguments.
    switches = common.start(SERVICE, "the audio capture service")
    args, unknown = parser.parse_known_args()
    if unknown:
        common.say(SERVICE, f"ignoring arguments {unknown}")
    if not 0 < args.port < 65536:
        parser.error(f"--port {args.port} is not a port")
    common.hold(SERVICE, switches)
    try:
        server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    except OSError as error:
        common.say(SERVICE, f"cannot listen on 127.0.0.1:{args.port}: {error}")
        sys.exit(1)
    server.daemon_threads = True
    common.say(SERVICE, f"listening on http://127.0.0.1:{args.port} (GET /health)")
    common.run_forever(SERVICE, server.serve_forever)


if __name__ == "__main__":
    main()
