#!/usr/bin/env python3
"""An HTTP proxy that asks for credentials, for the tests of the application's
web reader, written from HTTP (RFC 9110, 9112), its authentication framework
(RFC 7235, 9110 section 11), Basic (RFC 7617) and Digest (RFC 7616, 2617).

auth_proxy.py <control-folder> --scheme none|basic|digest-md5|digest-sha256|digest-both|
                                        digest-md5-sess|digest-sha256-sess
              [--user NAME --password WORD] [--stale-once] [--keep-alive]
    Listens on 127.0.0.1 at a port the system picks and prints "PORT <n>".
    Takes "CONNECT host:port" (a tunnel, relayed both ways) and "GET
    http://host:port/..." (forwarded without the Proxy-Authorization field,
    the answer relayed); both only to loopback addresses. Without valid
    credentials in the scheme asked for it answers 407 with its challenge
    ("digest-both" offers SHA-256 and MD5, and Basic too; the "-sess" ones
    the session forms, whose A1 takes the nonce and the answer's cnonce;
    "none" asks nothing). "--stale-once" answers the first valid Digest answer with a
    new nonce and stale=true. "--keep-alive" keeps the connection after a
    407 (the body of the 407 says so), else it closes it.
    Each request goes to <control-folder>/proxy.log as one line:
    "<request line> | <Proxy-Authorization or -> | <verdict>", verdict one of
    "asked", "stale", "refused", "passed".
    The proxy ends when its standard input closes.
"""

import argparse
import base64
import hashlib
import os
import secrets
import socket
import socketserver
import sys
import threading

from loopback_server import serve_until_stdin_closes

REALM = "drovana-test@127.0.0.1"
HASHES = {"MD5": hashlib.md5, "SHA-256": hashlib.sha256}


def parse_params(text):
    """name=value pairs of a Digest answer, values unquoted."""
    params = {}
    at = 0
    while at < len(text):
        while at < len(text) and text[at] in " ,\t":
            at += 1
        eq = text.find("=", at)
        if eq < 0:
            break
        name = text[at:eq].strip().lower()
        at = eq + 1
        if at < len(text) and text[at] == '"':
            at += 1
            value = ""
            while at < len(text) and text[at] != '"':
                if text[at] == "\\":
                    at += 1
                value += text[at]
                at += 1
            at += 1
        else:
            end = text.find(",", at)
            end = len(text) if end < 0 else end
            value = text[at:end].strip()
            at = end
        params[name] = value
    return params


def is_loopback(host):
    try:
        infos = socket.getaddrinfo(host, None)
    except OSError:
        return False
    for info in infos:
        address = info[4][0]
        if not (address.startswith("127.") or address == "::1"):
            return False
    return bool(infos)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--scheme", default="none")
    parser.add_argument("--user", default="ann")
    parser.add_argument("--password", default="s3cret")
    parser.add_argument("--stale-once", action="store_true")
    parser.add_argument("--keep-alive", action="store_true")
    options = parser.parse_args()
    lock = threading.Lock()
    nonces = {}  # nonce -> highest nc seen
    stale_sent = [False]

    def log(line):
        with lock:
            with open(os.path.join(options.folder, "proxy.log"), "a", encoding="utf-8") as out:
                out.write(line + "\n")

    def new_nonce():
        nonce = secrets.token_urlsafe(24)
        with lock:
            nonces[nonce] = 0
        return nonce

    def offered_algorithms():
        return {"digest-md5": ["MD5"], "digest-sha256": ["SHA-256"], "digest-both": ["SHA-256", "MD5"],
                "digest-md5-sess": ["MD5-sess"], "digest-sha256-sess": ["SHA-256-sess"]}.get(options.scheme, [])

    def challenge(stale=False):
        lines = []
        scheme = options.scheme
        for algorithm in offered_algorithms():
            lines.append('Proxy-Authenticate: Digest realm="%s", qop="auth, auth-int", algorithm=%s, '
                         'nonce="%s", opaque="op4que"%s' % (REALM, algorithm, new_nonce(),
                                                         ", stale=true" if stale else ""))
        if scheme in ("basic", "digest-both"):
            lines.append('Proxy-Authenticate: Basic realm="%s", charset="UTF-8"' % REALM)
        return lines

    def check(method, authorization):
        """The verdict on a request's credentials."""
        if options.scheme == "none":
            return "passed"
        if not authorization:
            return "asked"
        kind, _, rest = authorization.partition(" ")
        kind = kind.lower()
        if kind == "basic" and options.scheme in ("basic", "digest-both"):
            expected = base64.b64encode(("%s:%s" % (options.user, options.password)).encode()).decode()
            return "passed" if rest.strip() == expected else "refused"
        if kind != "digest" or options.scheme == "basic":
            return "refused"
        p = parse_params(rest)
        algorithm = p.get("algorithm", "MD5")
        if algorithm not in offered_algorithms() or p.get("realm") != REALM or p.get("username") != options.user:
            return "refused"
        session = algorithm.endswith("-sess")
        hash_name = algorithm[:-len("-sess")] if session else algorithm
        if p.get("qop") != "auth" or not p.get("cnonce") or len(p.get("nc", "")) != 8:
            return "refused"
        if p.get("opaque") != "op4que":
            return "refused"
        nonce = p.get("nonce", "")
        with lock:
            if nonce not in nonces:
                return "refused"
            nc = int(p["nc"], 16)
            if nc <= nonces[nonce]:
                return "refused"

        def h(text):
            return HASHES[hash_name](text.encode()).hexdigest()

        ha1 = h("%s:%s:%s" % (options.user, REALM, options.password))
        if session:
            # RFC 7616 3.4.2 (RFC 2617 3.2.2.2 for MD5-sess).
            ha1 = h("%s:%s:%s" % (ha1, nonce, p["cnonce"]))
        ha2 = h("%s:%s" % (method, p.get("uri", "")))
        expected = h(":".join([ha1, nonce, p["nc"], p["cnonce"], "auth", ha2]))
        if p.get("response") != expected:
            return "refused"
        with lock:
            nonces[nonce] = nc
            if options.stale_once and not stale_sent[0]:
                stale_sent[0] = True
                del nonces[nonce]
                return "stale"
        return "passed"

    class Handler(socketserver.BaseRequestHandler):
        def read_head(self, conn):
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(4096)
                if not data:
                    return None, b""
                head += data
                if len(head) > 65536:
                    return None, b""
            head, _, rest = head.partition(b"\r\n\r\n")
            return head.decode("latin-1"), rest

        def handle(self):
            conn = self.request
            while True:
                head, rest = self.read_head(conn)
                if head is None:
                    return
                lines = head.split("\r\n")
                request_line = lines[0]
                fields = []
                authorization = ""
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "proxy-authorization":
                        authorization = value.strip()
                    else:
                        fields.append(line)
                parts = request_line.split(" ")
                method = parts[0] if parts else ""
                target = parts[1] if len(parts) > 1 else ""
                verdict = check(method, authorization)
                log("%s | %s | %s" % (request_line, authorization or "-", verdict))
                if verdict != "passed":
                    body = b"credentials wanted"
                    reply = ["HTTP/1.1 407 Proxy Authentication Required"] + challenge(verdict == "stale")
                    reply += ["Content-Length: %d" % len(body),
                              "Connection: %s" % ("keep-alive" if options.keep_alive else "close")]
                    conn.sendall(("\r\n".join(reply) + "\r\n\r\n").encode("latin-1") + body)
                    if options.keep_alive:
                        continue
                    return
                if method == "CONNECT":
                    self.tunnel(conn, target, rest)
                else:
                    self.forward(conn, method, target, fields, rest)
                return

        def connect_to(self, host, port):
            if not is_loopback(host):
                return None
            try:
                return socket.create_connection((host, port), timeout=30)
            except OSError:
                return None

        def tunnel(self, conn, target, rest):
            host, _, port = target.rpartition(":")
            upstream = self.connect_to(host.strip("[]"), int(port or 443))
            if upstream is None:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            self.relay(conn, upstream)

        def forward(self, conn, method, target, fields, rest):
            if not target.startswith("http://"):
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                return
            authority, _, path = target[len("http://"):].partition("/")
            host, _, port = authority.rpartition(":")
            upstream = self.connect_to(host.strip("[]"), int(port or 80))
            if upstream is None:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            head = "%s /%s HTTP/1.1\r\n%s\r\n\r\n" % (method, path, "\r\n".join(fields))
            upstream.sendall(head.encode("latin-1") + rest)
            self.relay(conn, upstream)

        def relay(self, conn, upstream):
            def pump(source, sink):
                try:
                    while True:
                        data = source.recv(65536)
                        if not data:
                            break
                        sink.sendall(data)
                except OSError:
                    pass
                for end in (sink, source):
                    try:
                        end.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

            other = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
            other.start()
            pump(conn, upstream)
            other.join(30)
            upstream.close()

    serve_until_stdin_closes(Handler)


if __name__ == "__main__":
    main()
