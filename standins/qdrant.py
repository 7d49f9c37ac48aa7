#!/usr/bin/env python3
"""DEVELOPMENT STAND-IN for the Qdrant vector-search server.

Not Qdrant: it stores nothing and answers no vector queries. It reads the
configuration file named by `--config-path` (the ten-line YAML the desktop
shell writes), answers HTTP on 127.0.0.1:http_port (GET / -> 200 with a small
JSON) and accepts TCP connections on 127.0.0.1:grpc_port. Behaviour switches
(QUILLORA_STANDIN, QUILLORA_STANDIN_REPORT_DIR) are described in
standins/README.md.
"""

import argparse
import os
import socket
import sys
import threading
import time
from http.server import ThreadingHTTPServer

try:
    from . import standin_common as common
except ImportError:
    import standin_common as common

SERVICE = "qdrant"
VERSION = "0.0.0-standin"
REQUIRED_KEYS = ("storage_path", "snapshots_path", "http_port", "grpc_port")


class ConfigError(Exception):
    pass


def _scalar(value):
    """A value as the shell writes it: plain, or double-quoted with \\, \\" and
    \\xNN escapes when a YAML parser would otherwise misread it."""
    value = value.strip()
    if len(value) < 2 or not (value.startswith('"') and value.endswith('"')):
        return value
    body, out, i = value[1:-1], [], 0
    while i < len(body):
        if body[i] == "\\" and i + 1 < len(body):
            if body[i + 1] == "x" and i + 3 < len(body):
                out.append(chr(int(body[i + 2:i + 4], 16)))
                i += 4
                continue
            out.append(body[i + 1])
            i += 2
            continue
        out.append(body[i])
        i += 1
    return "".join(out)


def read_config(path):
    """Reads the keys this stand-in needs from the shell's configuration file.

    Only the flat `key: value` lines are looked at: the file the shell writes is
    fixed and plain, and this is not a YAML parser.
    """
    try:
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
    except (OSError, UnicodeDecodeError) as error:
        raise ConfigError(f"cannot read the configuration {path}: {error}") from error
    values = {}
    for line in text.splitlines():
        key, sep, value = line.strip().partition(":")
        if sep and key in REQUIRED_KEYS and key not in values:
            values[key] = _scalar(value)
    missing = [key for key in REQUIRED_KEYS if not values.get(key)]
    if missing:
        raise ConfigError(f"configuration {path} lacks {', '.join(missing)}")
    for key in ("http_port", "grpc_port"):
        text_port = values[key]
        if not text_port.isdigit() or not 0 < int(text_port) < 65536:
            raise ConfigError(f"configuration {path}: {key} '{text_port}' is not a port")
        values[key] = int(text_port)
    return values


class Handler(common.JsonHandler):
    SERVICE = SERVICE
    server_version = "QdrantStandin/1"

    def route(self, body):
        path = self.path.split("?", 1)[0]
        if path == "/":
            self.send_json(200, {"title": "qdrant stand-in (development, not the real server)",
                                  "version": VERSION, "standin": True}, body)
        elif path in ("/healthz", "/livez", "/readyz"):
            self.send_json(200, {"status": "ok"}, body)
        else:
            self.send_json(404, {"status": {"error": f"not found: {path}"}}, body)


def accept_grpc(listener):
    # Nothing speaks gRPC here; accepting is enough for anything that only
    # checks that the port is there.
    while True:
        try:
            connection, peer = listener.accept()
        except OSError:
            return
        common.say(SERVICE, f"grpc port: connection from {peer[0]}:{peer[1]}, closed")
        connection.close()


def main():
    parser = argparse.ArgumentParser(description="Development stand-in for the Qdrant server.")
    parser.add_argument("--config-path", required=True)
    parser.add_argument("--disable-telemetry", action="store_true")
    switches = common.start(SERVICE, "the Qdrant vector store")
    args, unknown = parser.parse_known_args()
    if unknown:
        common.say(SERVICE, f"ignoring arguments {unknown}")
    try:
        config = read_config(args.config_path)
    except ConfigError as error:
        # The shell quotes the last line of a vector store that never listens.
        common.say(SERVICE, str(error))
        sys.exit(1)
    common.say(SERVICE, f"configuration {os.path.abspath(args.config_path)}")
    for key in ("storage_path", "snapshots_path"):
        state = "present" if os.path.isdir(config[key]) else "missing"
        common.say(SERVICE, f"{key} {config[key]} ({state}; left untouched)")
    common.say(SERVICE, "telemetry " + ("disabled" if args.disable_telemetry else "not disabled by argument"))
    common.hold(SERVICE, switches)

    # gRPC first: once the HTTP port answers, the shell takes the store as up.
    try:
        grpc = socket.create_server(("127.0.0.1", config["grpc_port"]), reuse_port=False)
    except OSError as error:
        common.say(SERVICE, f"cannot listen for gRPC on 127.0.0.1:{config['grpc_port']}: {error}")
        sys.exit(1)
    try:
        server = ThreadingHTTPServer(("127.0.0.1", config["http_port"]), Handler)
    except OSError as error:
        common.say(SERVICE, f"cannot listen for HTTP on 127.0.0.1:{config['http_port']}: {error}")
        sys.exit(1)
    server.daemon_threads = True
    if switches.mute:
        # Connections complete in the listen queue and wait there, as with a
        # server that is stopped or stuck.
        common.say(SERVICE, f"listening on HTTP 127.0.0.1:{config['http_port']} but never answering, as asked")
        while True:
            time.sleep(3600)
    threading.Thread(target=accept_grpc, args=(grpc,), daemon=True).start()
    common.say(SERVICE, f"listening: HTTP http://127.0.0.1:{config['http_port']}, "
                        f"gRPC 127.0.0.1:{config['grpc_port']} (accept only)")
    common.run_forever(SERVICE, server.serve_forever)


if __name__ == "__main__":
    main()
