#!/usr/bin/env python3
"""A web server that sends replies byte for byte as a test scripts them, for
the tests of the application's own HTTP reader.

scripted_http_server.py <control-folder> [--tls CERT KEY]
    Listens on 127.0.0.1 (speaking TLS with that certificate and key when
    --tls is given) at a port the system picks and prints "PORT <n>".
    Each request line (as it came) is appended to <control-folder>/requests.log,
    its header lines to heads.log (one line a request, " | " between). The reply
    comes from the rule of <control-folder>/script.json (read at each
    request) named by the request's path (the target before "?"):
        {"pieces": ["HTTP/1.1 200 OK\\r\\n...", ...], "pause_ms": 0,
         "body": "x", "repeat": 0, "chunked": false, "delay_ms": 0,
         "silent": false, "drip": "", "drip_ms": 100, "drip_bytes": 0,
         "tail": []}
    After delay_ms the pieces are sent as they stand (Latin-1), pause_ms
    apart; then "drip_bytes" bytes of "drip" (over and over) one byte at a
    time, drip_ms apart; then "body" repeated "repeat" times in writes of
    about 64 KiB, each its own chunk when "chunked" (with the last chunk
    after them); then the "tail" pieces as they stand.
    Then the connection closes. "silent" sends nothing and holds the
    connection. The send buffer is kept small, so that a sender whose
    client stopped reading is held back early. Each reply's fate goes to
    <control-folder>/sent.log as "<path> <bytes sent> whole" or "<path>
    <bytes sent> cut" (the client hung up first). The server ends when its
    standard input closes.
"""

import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "standins"))
from loopback_server import serve_until_stdin_closes  # noqa: E402

SEND_BUFFER = 32 * 1024


def main():
    folder = sys.argv[1]
    tls = None
    if len(sys.argv) == 5 and sys.argv[2] == "--tls":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[3], sys.argv[4])
    lock = threading.Lock()

    def append(name, line):
        with lock:
            with open(os.path.join(folder, name), "a", encoding="utf-8") as log:
                log.write(line + "\n")

    def rule_for(path):
        try:
            with open(os.path.join(folder, "script.json"), encoding="utf-8") as handle:
                return json.load(handle).get(path, {})
        except (OSError, ValueError):
            return {}

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            conn = self.request
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
            if tls is not None:
                try:
                    conn = tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    # A client that does not trust the certificate hangs up.
                    append("handshakes.log", "refused")
                    return
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(4096)
                if not data:
                    return
                head += data
            request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
            append("requests.log", request_line)
            append("heads.log", " | ".join(
                line.decode("latin-1") for line in head.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]))
            target = request_line.split(" ")[1] if " " in request_line else "/"
            if target.startswith("http://"):
                # As a proxy is asked: the absolute address.
                target = "/" + target.split("/", 3)[3]
            path = target.split("?", 1)[0]
            rule = rule_for(path)
            if rule.get("silent"):
                time.sleep(600)
                return
            time.sleep(rule.get("delay_ms", 0) / 1000.0)
            sent = 0
            fate = "whole"
            try:
                for index, piece in enumerate(rule.get("pieces", [])):
                    if index > 0:
                        time.sleep(rule.get("pause_ms", 0) / 1000.0)
                    conn.sendall(piece.encode("latin-1"))
                    sent += len(piece)
                drip = rule.get("drip", "").encode("latin-1")
                for index in range(int(rule.get("drip_bytes", 0)) if drip else 0):
                    conn.sendall(drip[index % len(drip):index % len(drip) + 1])
                    sent += 1
                    time.sleep(rule.get("drip_ms", 100) / 1000.0)
                body = rule.get("body", "").encode("latin-1")
                repeat = int(rule.get("repeat", 0))
                per_write = max(1, 65536 // max(1, len(body)))
                done = 0
                while done < repeat:
                    count = min(per_write, repeat - done)
                    data = body * count
                    if rule.get("chunked"):
                        data = b"%x\r\n" % len(data) + data + b"\r\n"
                    conn.sendall(data)
                    sent += len(data)
                    done += count
                if rule.get("chunked") and repeat > 0:
                    conn.sendall(b"0\r\n\r\n")
                    sent += 5
                for piece in rule.get("tail", []):
                    conn.sendall(piece.encode("latin-1"))
                    sent += len(piece)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                fate = "cut"
            append("sent.log", "%s %d %s" % (path, sent, fate))
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    serve_until_stdin_closes(Handler)


if __name__ == "__main__":
    main()
