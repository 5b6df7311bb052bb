#!/usr/bin/env python3
"""HTTP/1.1 peers for the stream-filter tests, built on Python's own
http.server and http.client (no knowledge of the library's code).

server <requests> [--chunked] [--status N]
    Serves on 127.0.0.1 at a port the system picks and prints "PORT <n>".
    Every POST is answered with the body "echo:" + the request body, with a
    Content-Length, or with --chunked as chunks of at most 7 bytes; the
    request line, its Content-Length and Authorization lines are printed as
    "REQUEST <line>", "LENGTH <value>", "AUTH <value>". With --status the
    answer is that status with a short text body instead. Ends with "END"
    after <requests> requests, or after 30 seconds.

    A GET is answered with the body "GET <target>" followed by one line per
    header field as received ("name: value"). Every request counts.

client <port> <body-hex>...
    Sends each body as one POST to /ve2.php on one HTTP/1.1 connection to
    127.0.0.1:<port> and prints for every reply "STATUS <code>",
    "CHUNKED <yes|no>" and "BODY <hex>". Then sends GET /test.txt and
    GET /other.txt on new connections and prints their status and body the
    same way.

get <port> <target>
    Sends one GET for <target> with the fields "X-Probe: 1" and
    "Accept: text/plain" and prints "STATUS <code>", "REASON <text>",
    "HEADER <name>: <value>" for each reply field and "BODY <hex>".
"""

import http.client
import http.server
import socketserver
import sys
import threading


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def run_server(args):
    remaining = [int(args[0])]
    done = threading.Event()
    chunked = "--chunked" in args
    status = None
    if "--status" in args:
        status = int(args[args.index("--status") + 1])

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            try:
                self.answer_get()
            finally:
                remaining[0] -= 1
                if remaining[0] <= 0:
                    done.set()

        def answer_get(self):
            lines = ["GET " + self.path]
            lines += ["%s: %s" % (name, value) for name, value in self.headers.items()]
            text = ("\n".join(lines)).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(text)))
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            self.wfile.write(text)

        def do_POST(self):
            try:
                self.answer()
            finally:
                remaining[0] -= 1
                if remaining[0] <= 0:
                    done.set()

        def answer(self):
            say("REQUEST " + self.requestline)
            length = self.headers.get("Content-Length")
            say("LENGTH " + str(length))
            auth = self.headers.get("Authorization")
            if auth is not None:
                say("AUTH " + auth)
            body = self.rfile.read(int(length or 0))
            if status is not None:
                text = b"refused"
                self.send_response(status)
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)
                return
            answer = b"echo:" + body
            self.send_response(200)
            if not chunked:
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)
                return
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(answer), 7):
                piece = answer[i:i + 7]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    say("PORT %d" % server.server_address[1])
    done.wait(30)
    server.shutdown()
    say("END")


def report(response):
    body = response.read()
    say("STATUS %d" % response.status)
    chunked = (response.getheader("Transfer-Encoding") or "").lower() == "chunked"
    say("CHUNKED " + ("yes" if chunked else "no"))
    say("BODY " + body.hex())


def run_client(args):
    port = int(args[0])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for body_hex in args[1:]:
        body = bytes.fromhex(body_hex) if body_hex != "-" else b""
        connection.request("POST", "/ve2.php", body=body,
                           headers={"Content-Type": "application/octet-stream"})
        report(connection.getresponse())
    connection.close()
    for path in ("/test.txt", "/other.txt"):
        probe = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        probe.request("GET", path)
        report(probe.getresponse())
        probe.close()
    say("END")


def run_get(args):
    connection = http.client.HTTPConnection("127.0.0.1", int(args[0]), timeout=10)
    connection.request("GET", args[1], headers={"X-Probe": "1", "Accept": "text/plain"})
    response = connection.getresponse()
    say("STATUS %d" % response.status)
    say("REASON " + response.reason)
    for name, value in response.getheaders():
        say("HEADER %s: %s" % (name, value))
    say("BODY " + response.read().hex())
    connection.close()
    say("END")


def main():
    if sys.argv[1] == "server":
        run_server(sys.argv[2:])
    elif sys.argv[1] == "get":
        run_get(sys.argv[2:])
    else:
        run_client(sys.argv[2:])


if __name__ == "__main__":
    main()
