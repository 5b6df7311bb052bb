#!/usr/bin/env python3
"""Stand-in for the web services, built on Python's http.server (written
from the request formats only).

web_standin.py <control-folder>
    Serves HTTP on 127.0.0.1 at a port the system picks and prints
    "PORT <n>". Every request line ("GET /path?query HTTP/1.1") is appended
    to <control-folder>/requests.log as it arrives. The reply comes from the
    first rule of <control-folder>/replies.json (read at each request) whose
    "path" is a prefix of the request's path (the target before "?"):
        {"path": "/linker.php", "status": 200, "body": "abc",
         "delay_ms": 0, "silent": false}
    "silent" sends nothing and holds the connection until the stand-in
    ends; an empty "body" sends an empty body. Without a matching rule the
    reply is 200 with an empty body. The stand-in ends when its standard
    input closes, or after 600 seconds.
"""

import http.server
import json
import os
import socketserver
import sys
import threading
import time


def main():
    folder = sys.argv[1]
    log_path = os.path.join(folder, "requests.log")
    rules_path = os.path.join(folder, "replies.json")
    log_lock = threading.Lock()

    def rules():
        try:
            with open(rules_path, encoding="utf-8") as handle:
                return json.load(handle)
        except (OSError, ValueError):
            return []

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            with log_lock:
                with open(log_path, "a", encoding="utf-8") as log:
                    log.write(self.requestline + "\n")
            path = self.path.split("?", 1)[0]
            rule = next((r for r in rules() if path.startswith(r.get("path", ""))), {})
            if rule.get("silent"):
                time.sleep(600)
                return
            time.sleep(rule.get("delay_ms", 0) / 1000.0)
            body = rule.get("body", "").encode("utf-8")
            self.send_response(rule.get("status", 200))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    time.sleep(600)
    os._exit(0)


if __name__ == "__main__":
    main()
