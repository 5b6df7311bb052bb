#!/usr/bin/env python3
"""Stand-in for the web services, built on Python's http.server (written
from the request formats only).

web_standin.py [--links] [--lifetime SECONDS] <control-folder>
    Serves HTTP on 127.0.0.1 at a port the system picks and prints
    "PORT <n>". Every request line ("GET /path?query HTTP/1.1") is appended
    to <control-folder>/requests.log as it arrives. The reply comes from the
    first rule of <control-folder>/replies.json (read at each request) whose
    "path" is a prefix of the request's path (the target before "?"):
        {"path": "/linker.php", "status": 200, "body": "abc",
         "delay_ms": 0, "silent": false}
    "silent" sends nothing and holds the connection until the stand-in
    ends; an empty "body" sends an empty body. "body_hex" gives a binary
    body in hexadecimal instead of "body"; "headers" (an object) adds
    reply headers, such as a "Location" of a redirect. "repeat" (a count)
    sends the body that many times over, and "no_length" leaves out the
    Content-Length, so that the body ends when the connection closes;
    "length" names that Content-Length instead of the body's own, and the
    connection closes after the body (a reply cut short). Each
    reply's fate is appended to <control-folder>/sent.log as "<path>
    <bytes sent> whole" or "<path> <bytes sent> cut" (the client hung up
    first). Without a matching rule the reply is 200 with an empty body. The
    stand-in ends when its standard input closes, or after 600 seconds
    (--lifetime).

    --links plays the link service where no rule matches: "/linker.php?<link
    string>&sguid=..." keeps the link string under a new short id ("L1",
    "L2", ...) and answers the id; "/unlinker.php?ID=<id>" answers the link
    string kept under it, 404 for an id it never gave.
"""

import http.server
import json
import os
import socketserver
import sys
import threading
import time


def main():
    args = sys.argv[1:]
    links = "--links" in args
    args = [a for a in args if a != "--links"]
    lifetime = 600.0
    if "--lifetime" in args:
        at = args.index("--lifetime")
        lifetime = float(args[at + 1])
        del args[at:at + 2]
    folder = args[0]
    kept = {}
    log_path = os.path.join(folder, "requests.log")
    sent_path = os.path.join(folder, "sent.log")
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
            rule = next((r for r in rules() if path.startswith(r.get("path", ""))), None)
            if rule is None and links and path in ("/linker.php", "/unlinker.php"):
                self.link_service(path)
                return
            rule = rule or {}
            if rule.get("silent"):
                time.sleep(600)
                return
            time.sleep(rule.get("delay_ms", 0) / 1000.0)
            if "body_hex" in rule:
                body = bytes.fromhex(rule["body_hex"])
            else:
                body = rule.get("body", "").encode("utf-8")
            repeat = int(rule.get("repeat", 1))
            self.send_response(rule.get("status", 200))
            for name, value in rule.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", "text/plain")
            if rule.get("no_length"):
                self.send_header("Connection", "close")
                self.close_connection = True
            elif "length" in rule:
                self.send_header("Content-Length", str(rule["length"]))
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body) * repeat))
            self.end_headers()
            self.send_body(path, body, repeat)

        def send_body(self, path, body, repeat):
            sent = 0
            fate = "whole"
            # In pieces of about 64 KiB, so that a client hanging up is seen
            # long before a large body is through.
            per_piece = max(1, 65536 // max(1, len(body)))
            try:
                while sent < len(body) * repeat:
                    count = min(per_piece, repeat - sent // max(1, len(body)))
                    self.wfile.write(body * count)
                    self.wfile.flush()
                    sent += len(body) * count
            except (BrokenPipeError, ConnectionResetError):
                fate = "cut"
                self.close_connection = True
            with log_lock:
                with open(sent_path, "a", encoding="utf-8") as log:
                    log.write("%s %d %s\n" % (path, sent, fate))

        def link_service(self, path):
            query = self.path.split("?", 1)[1] if "?" in self.path else ""
            status = 200
            with log_lock:
                if path == "/linker.php":
                    short = "L%d" % (len(kept) + 1)
                    kept[short] = query.split("&sguid=", 1)[0]
                    body = short
                else:
                    short = query[3:] if query.startswith("ID=") else ""
                    body = kept.get(short, "")
                    status = 200 if short in kept else 404
            body = body.encode("utf-8")
            self.send_response(status)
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
    time.sleep(lifetime)
    os._exit(0)


if __name__ == "__main__":
    main()
