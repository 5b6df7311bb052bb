#!/usr/bin/env python3
"""Stand-in for the web services: a small HTTP/1.1 server on plain sockets,
one thread per connection (written from the request formats only).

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

    Connections persist as HTTP/1.1 has it: one stays open after a reply
    unless the request said "Connection: close" (or was HTTP/1.0 without
    "Connection: keep-alive") or the reply closes it. Only GET is served:
    another method gets 501; a request line or header block it cannot read,
    or one without a version (HTTP/0.9), gets 400, 414, 431 or 505; each of
    those closes the connection. A request body named by Content-Length is
    read and dropped, so that the next request on the connection is found.
"""

# Several hundred test cases start this stand-in each, so it starts on the
# interpreter's built-in modules only (the HTTP server module and even the
# os, socket, threading and json wrappers cost several times the calls made
# here at import) and keeps its code short, as parsing it is most of the rest.
import _json
import _socket
import _thread
import posix
import sys
import time

LIMIT = 65536  # of the request line, and of the header block
HEADER_LINES = 100
PHRASES = dict((int(entry[:3]), entry[4:]) for entry in """100 Continue|101 Switching Protocols|\
102 Processing|103 Early Hints|200 OK|201 Created|202 Accepted|203 Non-Authoritative Information|\
204 No Content|205 Reset Content|206 Partial Content|207 Multi-Status|208 Already Reported|\
226 IM Used|300 Multiple Choices|301 Moved Permanently|302 Found|303 See Other|304 Not Modified|\
305 Use Proxy|307 Temporary Redirect|308 Permanent Redirect|400 Bad Request|401 Unauthorized|\
402 Payment Required|403 Forbidden|404 Not Found|405 Method Not Allowed|406 Not Acceptable|\
407 Proxy Authentication Required|408 Request Timeout|409 Conflict|410 Gone|411 Length Required|\
412 Precondition Failed|413 Request Entity Too Large|414 Request-URI Too Long|\
415 Unsupported Media Type|416 Requested Range Not Satisfiable|417 Expectation Failed|\
418 I'm a Teapot|421 Misdirected Request|422 Unprocessable Entity|423 Locked|\
424 Failed Dependency|425 Too Early|426 Upgrade Required|428 Precondition Required|\
429 Too Many Requests|431 Request Header Fields Too Large|451 Unavailable For Legal Reasons|\
500 Internal Server Error|501 Not Implemented|502 Bad Gateway|503 Service Unavailable|\
504 Gateway Timeout|505 HTTP Version Not Supported|506 Variant Also Negotiates|\
507 Insufficient Storage|508 Loop Detected|510 Not Extended|\
511 Network Authentication Required""".split("|"))
EXPLAINED = {400: "Bad request syntax or unsupported method", 414: "URI is too long",
             431: "The server is unwilling to process the request because its header fields are too large",
             501: "Server does not support this operation", 505: "Cannot fulfill request"}
ERROR_PAGE = """\
<!DOCTYPE HTML>
<html lang="en">
    <head>
        <meta charset="utf-8">
        <title>Error response</title>
    </head>
    <body>
        <h1>Error response</h1>
        <p>Error code: %(code)d</p>
        <p>Message: %(message)s.</p>
        <p>Error code explanation: %(code)s - %(explain)s.</p>
    </body>
</html>
"""
SERVER = "web_standin Python/" + sys.version.split()[0]
links = False
kept = {}
folder = "."
lock = _thread.allocate_lock()


class Refused(Exception):
    """A request it cannot serve: (status, message[, explanation])."""


def head(status, fields, message=None):
    """The reply's status line and header block."""
    # English names: the interpreter leaves LC_TIME in the C locale.
    date = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
    lines = ["HTTP/1.1 %d %s" % (status, PHRASES.get(status, "") if message is None else message),
             "Server: " + SERVER, "Date: " + date] + ["%s: %s" % field for field in fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", "strict")


def append(name, line):
    with lock:
        with open(folder + "/" + name, "a", encoding="utf-8") as log:
            log.write(line)


class JsonRules:
    """What json.loads gives its C scanner: strict, without hooks."""
    strict = True
    object_hook = object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = {"-Infinity": -float("inf"), "Infinity": float("inf"), "NaN": float("nan")}.get


scan_json = _json.make_scanner(JsonRules)


def rules():
    """The rules as json.load reads them; none where the file is missing or
    not JSON."""
    try:
        with open(folder + "/replies.json", encoding="utf-8") as handle:
            text = handle.read().strip(" \t\n\r")
        found, end = scan_json(text, 0)
        return found if end == len(text) else []
    except (OSError, ValueError, StopIteration):
        return []


def serve(conn, address):
    """One connection: its requests in turn until one ends it."""
    # The socket's descriptor read through a buffer of its own, which gives
    # lines of a bounded length.
    rfile = open(conn.fileno(), "rb", closefd=False)
    try:
        while True:
            request = read_request(conn, rfile)
            if request is None or not answer(conn, *request):
                return
    except Exception:
        import traceback
        sys.stderr.write("%s\nException during the request from %r\n" % ("-" * 40, address))
        traceback.print_exc()
        sys.stderr.write("-" * 40 + "\n")
    finally:
        try:
            conn.shutdown(_socket.SHUT_WR)
        except OSError:
            pass
        conn.close()


def read_request(conn, rfile):
    """The next GET as (request line, target, whether the connection may
    stay open), its body dropped; None where the connection ends."""
    method = None
    try:
        line = rfile.readline(LIMIT + 1)
        if len(line) > LIMIT:
            raise Refused(414, "Request-URI Too Long")
        requestline = str(line, "iso-8859-1").rstrip("\r\n")
        words = requestline.split()
        if not words:
            return None  # the end of the stream, or an empty line
        # A request line without a version is HTTP/0.9's, not served here.
        version = words[-1] if len(words) > 2 else "HTTP/0.9"
        major, dot, minor = version[5:].partition(".")
        numbers = (major, minor) if version[:5] == "HTTP/" and dot else ()
        if not (numbers and all(n.isdigit() and n.isascii() and len(n) <= 10 for n in numbers)):
            raise Refused(400, "Bad request version (%r)" % version)
        if int(major) >= 2:
            raise Refused(505, "Invalid HTTP version (%s)" % version[5:])
        if len(words) != 3:
            raise Refused(400, "Bad request syntax (%r)" % requestline)
        method, target = words[:2]
        fields = read_fields(rfile)
        keep = (int(major), int(minor)) >= (1, 1)
        keep = {"close": False, "keep-alive": True}.get(fields.get("connection", "").lower(), keep)
        # A body of a length not given: the next request cannot be found.
        keep = keep and "transfer-encoding" not in fields
        if method != "GET":
            raise Refused(501, "Unsupported method (%r)" % method)
        if fields.get("expect", "").lower() == "100-continue" and version >= "HTTP/1.1":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        length = fields.get("content-length", "0")
        if not (length.isdigit() and length.isascii()):
            raise Refused(400, "Bad Content-Length (%r)" % length)
        length = int(length)
        while length > 0:
            got = len(rfile.read(min(length, LIMIT)))
            if not got:
                return None  # the client left within the body
            length -= got
    except Refused as refused:
        refuse(conn, method, *refused.args)
        return None
    if target.startswith("//"):
        target = "/" + target.lstrip("/")
    return requestline, target, keep


def read_fields(rfile):
    """The header block up to its blank line: lower-case names to the first
    value given under each."""
    fields = {}
    size = 0
    for _ in range(HEADER_LINES + 1):
        line = rfile.readline(LIMIT + 1)
        size += len(line)
        if len(line) > LIMIT:
            raise Refused(431, "Line too long", "got more than %d bytes when reading header line" % LIMIT)
        if size > LIMIT:
            raise Refused(431, "Too many headers", "got more than %d bytes of headers" % LIMIT)
        if line in (b"\r\n", b"\n", b""):
            return fields
        name, colon, value = str(line, "iso-8859-1").partition(":")
        if colon and name.lower() not in fields and name[:1] not in " \t":
            fields[name.lower()] = value.strip()
    raise Refused(431, "Too many headers", "got more than %d headers" % HEADER_LINES)


def refuse(conn, method, status, message, explain=None):
    """The error reply, which ends the connection."""
    escaped = message.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    body = ERROR_PAGE % {"code": status, "message": escaped, "explain": explain or EXPLAINED[status]}
    body = body.encode("utf-8", "replace")
    fields = [("Connection", "close"), ("Content-Type", "text/html;charset=utf-8"), ("Content-Length", len(body))]
    conn.sendall(head(status, fields, message) + (b"" if method == "HEAD" else body))


def answer(conn, requestline, target, keep):
    """Answers a GET; whether the connection stays open."""
    append("requests.log", requestline + "\n")
    path = target.split("?", 1)[0]
    rule = next((r for r in rules() if path.startswith(r.get("path", ""))), None)
    if rule is None and links and path in ("/linker.php", "/unlinker.php"):
        query = target.split("?", 1)[1] if "?" in target else ""
        status = 200
        with lock:
            if path == "/linker.php":
                body = "L%d" % (len(kept) + 1)
                kept[body] = query.split("&sguid=", 1)[0]
            else:
                short = query[3:] if query.startswith("ID=") else ""
                body = kept.get(short, "")
                status = 200 if short in kept else 404
        body = body.encode("utf-8")
        conn.sendall(head(status, [("Content-Type", "text/plain"), ("Content-Length", len(body))]) + body)
        return keep
    rule = rule or {}
    if rule.get("silent"):
        time.sleep(600)
        return keep
    time.sleep(rule.get("delay_ms", 0) / 1000.0)
    if "body_hex" in rule:
        body = bytes.fromhex(rule["body_hex"])
    else:
        body = rule.get("body", "").encode("utf-8")
    repeat = int(rule.get("repeat", 1))
    fields = list(rule.get("headers", {}).items()) + [("Content-Type", "text/plain")]
    for name, value in fields:
        if name.lower() == "connection" and value.lower() in ("close", "keep-alive"):
            keep = value.lower() == "keep-alive"
    if rule.get("no_length"):
        fields.append(("Connection", "close"))
        keep = False
    elif "length" in rule:
        fields.append(("Content-Length", rule["length"]))
        keep = False
    else:
        fields.append(("Content-Length", len(body) * repeat))
    conn.sendall(head(rule.get("status", 200), fields))
    sent = 0
    fate = "whole"
    # In pieces of about 64 KiB, so that a client hanging up is seen long
    # before a large body is through.
    per_piece = max(1, 65536 // max(1, len(body)))
    try:
        while sent < len(body) * repeat:
            count = min(per_piece, repeat - sent // max(1, len(body)))
            conn.sendall(body * count)
            sent += len(body) * count
    except (BrokenPipeError, ConnectionResetError):
        fate = "cut"
        keep = False
    append("sent.log", "%s %d %s\n" % (path, sent, fate))
    return keep


def accept_forever(listener):
    while True:
        try:
            fd, address = listener._accept()
        except OSError:
            time.sleep(0.05)
            continue
        conn = _socket.socket(_socket.AF_INET, _socket.SOCK_STREAM, 0, fd)
        _thread.start_new_thread(serve, (conn, address))


def watch_stdin():
    sys.stdin.buffer.read()
    posix._exit(0)


def main():
    global links, folder
    args = sys.argv[1:]
    links = "--links" in args
    args = [a for a in args if a != "--links"]
    lifetime = 600.0
    if "--lifetime" in args:
        at = args.index("--lifetime")
        lifetime = float(args[at + 1])
        del args[at:at + 2]
    folder = args[0]
    listener = _socket.socket(_socket.AF_INET, _socket.SOCK_STREAM)
    listener.setsockopt(_socket.SOL_SOCKET, _socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    _thread.start_new_thread(accept_forever, (listener,))
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    _thread.start_new_thread(watch_stdin, ())
    time.sleep(lifetime)
    posix._exit(0)


if __name__ == "__main__":
    main()
