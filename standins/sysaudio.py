#!/usr/bin/env python3
"""DEVELOPMENT STAND-IN for the Quillora audio capture service ("quillora-sysaudio").

Not the real service: it captures nothing. It takes `--port N` and answers
GET /health with 200 on 127.0.0.1:N, which is all the desktop shell needs of
it. Behaviour switches (QUILLORA_STANDIN, QUILLORA_STANDIN_REPORT_DIR) are
described in standins/README.md.
"""

import argparse
import sys
from http.server import ThreadingHTTPServer

try:
    from . import standin_common as common
except ImportError:
    import standin_common as common

SERVICE = "sysaudio"


class Handler(common.JsonHandler):
    SERVICE = SERVICE
    server_version = "QuilloraSysaudioStandin/1"

    def route(self, body):
        path = self.path.split("?", 1)[0]
        if path == "/health":
            self.send_json(200, {"status": "ok", "service": "quillora-sysaudio", "standin": True}, body)
        else:
            self.send_json(404, {"error": "not found", "path": path}, body)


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
