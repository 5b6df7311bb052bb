#!/usr/bin/env python3
"""Stand-in of the central message service, written from its wire formats.

Frames: u16 MessageLength (whole frame), u32 Checksum, u32 SourceAddr,
u32 DestinationAddr, u16 Command (bit 15 = primary), u32 SeqNumber,
u32 SourceClient, all little-endian (struct '<HIIIHII', 24 bytes), then the
body. Addresses: bit 31 server, bits 30-16 server type, bits 15-0 server id.

After the login reply (command 2) carries EncodeType 1, both sides code every
frame: the sender puts Adler-32 over (4 seed bytes + frame with bytes 2-5
zero) into bytes 2-5, most significant byte first, then runs an RC4
keystream (keyed with 16 bytes, first 256 keystream bytes dropped) over bytes
2..n-1; the keystream of each direction runs on across frames. The 40 bytes
of the login reply's RandomBuffer, each XORed with the service's 40 mixing
bytes (DROVANA_SERVICE_KEY_MIX, 80 hex digits, or --key-mix), give in order:
the client's decoder key (16), encoder key (16), decoder seed (4), encoder
seed (4). This side's encoder uses the client's decoder secrets and so on.

Roles are classes with a table of command handlers. --role node runs one
service node; --role service runs a load balancer and one node per --node
option (a comma list of knobs), sharing one registry of signed-in clients so
that nodes relay messages between them. Prints "PORT <n>" (the load balancer
in --role service) and "NODE <i> <port>" once listening; stops on
SIGTERM/SIGINT or after --lifetime seconds. Per connection, when it ends, it
prints "STATS ok=<frames decoded> bad=<frames that failed the checksum>";
with --trace every decoded frame as "RECV <role> cmd=<id> client=<SourceClient>
body=<hex>"; a frame whose command the role has no handler for prints
"UNHANDLED <role> cmd=<id>" (the load balancer's role is "lb", a node's
"node<i>"). Every user-id request (29) and connection request (4) is
recorded as "REQUEST <node> cmd=<id> client=<sender cid> ms=<CLOCK_MONOTONIC
milliseconds>", so tests can check when a client asked; with
--swallow-connection-requests connection requests are recorded and not
forwarded (the peer never hears of them).

Mail requests (66) print "MAIL context=<id> device=<type> to=<user hex>", are
written to --mail-dir as mail-<context>.xml and answered with 35 (same
context) as --mail-answer says (sent, failed, or held unanswered). Messages
queued for an offline user (62) print "QUEUED to=<user hex> context=<n>
text=<text>" and reach that user as 55 at its next sign-in ("DELIVER ...").
Every user message relayed (58 -> 59) whose text begins with "EVENT" prints
"EVENT from=<hex> to=<hex> text=<text>"; every transfer request (60) prints
"FILEINFO to=<hex> online=<0|1>" (delivered as 61 only when online).
"""

import argparse
import base64
import os
import select
import signal
import socket
import struct
import sys
import threading
import time
import zlib

HEADER = struct.Struct("<HIIIHII")
MAX_FRAME = 18432

CMD_LOGIN = 1
CMD_LOGIN_REPLY = 2
CMD_LOGOUT = 3
CMD_CONNECTION_REQUEST = 4
CMD_CONNECTION_REPLY = 5
CMD_KEEPALIVE = 6
CMD_KEEPALIVE_REPLY = 7
CMD_SN_LIST_REQUEST = 9
CMD_SN_LIST_REPLY = 10
CMD_INITIATE2 = 25
CMD_INITIATE = 28
CMD_USER_ID_REQUEST = 29
CMD_USER_ID_REPLY = 30
CMD_SEND_MAIL = 34
CMD_SEND_MAIL_REPLY = 35
CMD_SEND_ONLINE = 53
CMD_SEND_ONLINE_REPLY = 54
CMD_ONLINE_NOTIFY = 55
CMD_GET_CONTACT = 56
CMD_FWD_GET_CONTACT = 57
CMD_CONTACT_REPLY = 58
CMD_GET_CONTACT_REPLY = 59
CMD_REGISTER_DOWNLOAD = 60
CMD_FWD_REGISTER_DOWNLOAD = 61
CMD_ADD_TO_QUEUE = 62
CMD_SEND_NOTIFICATION = 66
# A command id the service leaves free; the node echoes it back unchanged.
CMD_ECHO = 500

SERVER_FLAG = 0x80000000

OUTPUT_LOCK = threading.Lock()


def say(line):
    """One whole line on stdout: print() from several threads can put a
    line's text and its newline apart, and tests read these lines."""
    with OUTPUT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def server_addr(server_type, server_id):
    return SERVER_FLAG | (server_type << 16) | server_id


class Rc4:
    """RC4 whose keystream runs on across calls."""

    def __init__(self, key, drop=0):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0
        self.process(bytes(drop))

    def process(self, data):
        s, i, j = self.s, self.i, self.j
        out = bytearray(len(data))
        for n, byte in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[n] = byte ^ s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)


def seeded_adler(seed, data):
    return struct.pack(">I", zlib.adler32(seed + data) & 0xFFFFFFFF)


class FrameCoder:
    """One direction of a coded connection."""

    def __init__(self, key, seed):
        self.cipher = Rc4(key, drop=256)
        self.seed = seed

    def encode(self, frame):
        frame = bytearray(frame)
        frame[2:6] = bytes(4)
        frame[2:6] = seeded_adler(self.seed, bytes(frame))
        return bytes(frame[:2]) + self.cipher.process(bytes(frame[2:]))

    def decode(self, frame):
        """(ok, clear frame); the keystream is used up either way."""
        clear = bytearray(frame[:2] + self.cipher.process(frame[2:]))
        stored = bytes(clear[2:6])
        clear[2:6] = bytes(4)
        ok = seeded_adler(self.seed, bytes(clear)) == stored
        clear[2:6] = stored
        return ok, bytes(clear)


def key_mix(text):
    mix = bytes.fromhex(text)
    if len(mix) != 40:
        raise ValueError("the key mix is 80 hex digits")
    return mix


def server_coders(random_bytes, mix):
    """(encoder, decoder) of the service's side of a connection."""
    mixed = bytes(a ^ b for a, b in zip(random_bytes, mix))
    client_dec_key, client_enc_key = mixed[0:16], mixed[16:32]
    client_dec_seed, client_enc_seed = mixed[32:36], mixed[36:40]
    return FrameCoder(client_dec_key, client_dec_seed), FrameCoder(client_enc_key, client_enc_seed)


def pack_buffer(data):
    return struct.pack("<H", len(data)) + data


class Connection:
    """One client connection: framing, codecs and sending."""

    def __init__(self, sock, role):
        self.sock = sock
        self.role = role
        self.encoder = None
        self.decoder = None
        self.seq = 0
        self.sent = 0
        self.ok = 0
        self.bad = 0
        self.client_addr = 0
        self.guid = None
        self.lock = threading.Lock()

    def recv_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def read_frame(self):
        """A decoded frame, b"" for one that failed its checksum, None at the end."""
        head = self.recv_exact(2)
        if head is None:
            return None
        (length,) = struct.unpack("<H", head)
        if length <= 2 or length > MAX_FRAME:
            return None
        rest = self.recv_exact(length - 2)
        if rest is None:
            return None
        frame = head + rest
        if self.decoder:
            ok, frame = self.decoder.decode(frame)
            if not ok:
                self.bad += 1
                return b""
        self.ok += 1
        return frame

    def send(self, command, body, source, destination=None, source_client=0):
        if destination is None:
            destination = self.client_addr
        frame = HEADER.pack(HEADER.size + len(body), 0, source, destination, command, self.seq,
                            source_client) + body
        options = self.role.options
        with self.lock:
            self.seq = (self.seq + 1) & 0xFFFFFFFF
            self.sent += 1
            if options.delay_ms:
                time.sleep(options.delay_ms / 1000.0)
            if self.encoder:
                frame = self.encoder.encode(frame)
            if self.sent == options.drop_reply:
                return
            if self.sent == options.corrupt_reply:
                frame = bytearray(frame)
                frame[len(frame) - 1] ^= 0x01
                frame = bytes(frame)
            try:
                self.sock.sendall(frame)
            except OSError:
                pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def serve(self):
        try:
            while True:
                frame = self.read_frame()
                if frame is None:
                    break
                if not frame:
                    continue
                header = HEADER.unpack_from(frame, 0)
                if self.role.options.trace:
                    say("RECV %s cmd=%d client=%d body=%s" % (self.role.name, header[4] & 0x7FFF, header[6],
                                                              frame[HEADER.size:].hex()))
                if not self.role.handle(self, header, frame[HEADER.size:]):
                    break
        except OSError:
            pass
        finally:
            self.role.gone(self)
            say("STATS ok=%d bad=%d" % (self.ok, self.bad))
            self.sock.close()


class Role:
    """A server role: its own address and a table of command handlers."""

    address = server_addr(2, 1)
    name = "role"

    def __init__(self, options):
        self.options = options
        self.handlers = {}
        self.refuse = options.refuse

    def handle(self, conn, header, body):
        """False ends the connection."""
        command = header[4] & 0x7FFF
        handler = self.handlers.get(command)
        if handler is None:
            say("UNHANDLED %s cmd=%d" % (self.name, command))
            return True
        return handler(conn, header, body) is not False

    def gone(self, conn):
        pass


class LoadBalancer(Role):
    """Answers the node-list request (9) with the list of the nodes."""

    address = server_addr(7, 1)
    name = "lb"

    def __init__(self, options, nodes=()):
        super().__init__(options)
        self.nodes = list(nodes)
        self.refuse = options.lb_refuse
        self.requests = 0
        self.handlers[CMD_SN_LIST_REQUEST] = self.on_list_request

    def on_list_request(self, conn, header, body):
        if self.options.lb_silent:
            return True
        self.requests += 1
        empty = self.options.lb_empty or self.requests <= self.options.lb_empty_first
        nodes = [] if empty else self.nodes
        reply = struct.pack("<BBH", 1 if self.options.lb_update_type else 0, self.options.lb_update_type,
                            len(nodes))
        for port in nodes:
            reply += struct.pack("<IH", 0x7F000001, port)
        reply += struct.pack("<HH", 3, self.options.sn_wait)
        conn.send(CMD_SN_LIST_REPLY, reply, self.address)


class Registry:
    """Signed-in clients of every node, by id and by client id."""

    def __init__(self, first_cid=1000):
        self.lock = threading.Lock()
        self.by_guid = {}
        self.by_cid = {}
        self.next_cid = first_cid
        # Messages queued (62) for users not signed in, by recipient id.
        self.queued = {}

    def sign_in(self, conn, guid):
        with self.lock:
            cid = self.next_cid
            self.next_cid += 1
            conn.client_addr, conn.guid = cid, guid
            self.by_guid[guid] = conn
            self.by_cid[cid] = conn
            return cid

    def sign_out(self, conn):
        with self.lock:
            if self.by_guid.get(conn.guid) is conn:
                del self.by_guid[conn.guid]
            if self.by_cid.get(conn.client_addr) is conn:
                del self.by_cid[conn.client_addr]

    def find_guid(self, guid):
        with self.lock:
            return self.by_guid.get(guid)

    def find_cid(self, cid):
        with self.lock:
            return self.by_cid.get(cid)


def string_at(body, offset):
    (count,) = struct.unpack_from("<H", body, offset)
    text = body[offset + 2:offset + 2 + count]
    return text.split(b"\0", 1)[0], offset + 2 + count


def pack_string(text):
    return struct.pack("<H", len(text) + 1) + text + b"\0"


class ServiceNode(Role):
    """Sign-in, keep-alive, an echo command and the relays between clients.

    Knobs (a comma list per node): refuse (connections are refused),
    refuse-direct (refused, but reachable through the tunnel service),
    silent-login (never answer the login), no-keepalive (never answer
    keep-alives), drop-first-session (close the first signed-in session),
    close-after-login (close every session after its login reply),
    close-after-logout (close the session that logs out)."""

    name = "node"

    def __init__(self, options, registry=None, knobs=(), index=1):
        super().__init__(options)
        self.registry = registry or Registry(options.cid)
        self.knobs = set(knobs)
        self.refuse = options.refuse or "refuse" in self.knobs
        self.index = index
        self.name = "node%d" % index
        self.sessions = 0
        self.address = server_addr(2, index)
        self.handlers.update({
            CMD_LOGIN: self.on_login,
            CMD_LOGOUT: self.on_logout,
            CMD_KEEPALIVE: self.on_keepalive,
            CMD_ECHO: self.on_echo,
            CMD_CONNECTION_REQUEST: self.on_connection_request,
            CMD_CONNECTION_REPLY: self.on_connection_reply,
            CMD_USER_ID_REQUEST: self.on_user_id_request,
            CMD_SEND_MAIL: self.on_send_mail,
            CMD_SEND_NOTIFICATION: self.on_send_notification,
            CMD_SEND_ONLINE: self.on_send_online,
            CMD_GET_CONTACT: self.on_get_contact,
            CMD_CONTACT_REPLY: self.on_contact_reply,
            CMD_REGISTER_DOWNLOAD: self.on_register_download,
            CMD_ADD_TO_QUEUE: self.on_add_to_queue,
        })
        self.held_mails = []

    def gone(self, conn):
        self.registry.sign_out(conn)

    def on_login(self, conn, header, body):
        if len(body) < 22 or "silent-login" in self.knobs:
            return True
        cid = self.registry.sign_in(conn, body[:16])
        encode_type = self.options.encode_type
        random_bytes = os.urandom(40) if encode_type else b""
        reply = struct.pack("<IHHH", cid, self.options.keepalive_interval, self.options.login_status, encode_type)
        reply += pack_buffer(random_bytes) + struct.pack("<IHI", 0x7F000001, 0, int(time.time()))
        conn.send(CMD_LOGIN_REPLY, reply, self.address)
        if encode_type and len(random_bytes) == 40:
            conn.encoder, conn.decoder = server_coders(random_bytes, self.options.key_mix)
        self.sessions += 1
        say("LOGIN %s cid=%d" % (self.name, cid))
        with self.registry.lock:
            queued = self.registry.queued.pop(body[:16], [])
        for sender, context, xml in queued:
            say("DELIVER to=%s context=%d" % (body[:16].hex(), context))
            conn.send(CMD_ONLINE_NOTIFY, sender + struct.pack("<I", context) + pack_string(xml), self.address)
        if self.options.push:
            with open(self.options.push) as lines:
                for line in lines:
                    parts = line.split()
                    if parts:
                        conn.send(int(parts[0]), bytes.fromhex(parts[1] if len(parts) > 1 else ""), self.address)
        if "close-after-login" in self.knobs or ("drop-first-session" in self.knobs and self.sessions == 1):
            conn.close()
            return False
        return self.options.login_status == 0

    def on_logout(self, conn, header, body):
        say("LOGOUT %s type=%d" % (self.name, (header[3] >> 16) & 0x7FFF))
        if "close-after-logout" in self.knobs:
            conn.close()
            return False

    def on_keepalive(self, conn, header, body):
        if "no-keepalive" in self.knobs:
            return
        say("KEEPALIVE %s" % self.name)
        conn.send(CMD_KEEPALIVE_REPLY, struct.pack("<I", self.options.online_users), self.address)

    def on_echo(self, conn, header, body):
        conn.send(CMD_ECHO, body, self.address)

    def record(self, conn, command):
        say("REQUEST %s cmd=%d client=%d ms=%.1f" % (self.name, command, conn.client_addr or 0,
                                                     time.monotonic() * 1000))

    def on_user_id_request(self, conn, header, body):
        self.record(conn, CMD_USER_ID_REQUEST)
        user, file_id = body[:16], body[16:32]
        peer = self.registry.find_guid(user)
        conn.send(CMD_USER_ID_REPLY, user + file_id + struct.pack("<I", peer.client_addr if peer else 0),
                  self.address)

    def on_connection_request(self, conn, header, body):
        self.record(conn, CMD_CONNECTION_REQUEST)
        if self.options.swallow_connection_requests:
            return
        (peer_cid,) = struct.unpack_from("<I", body, 0)
        peer = self.registry.find_cid(peer_cid)
        if peer:
            peer.send(CMD_CONNECTION_REQUEST, body, self.address)

    def on_connection_reply(self, conn, header, body):
        peer_cid, requesting_cid, context, _token, status = struct.unpack_from("<IIIIB", body, 0)
        say("CONNREPLY %s client=%d status=%d" % (self.name, header[6], status))
        requester = self.registry.find_cid(requesting_cid)
        if requester:
            requester.send(CMD_CONNECTION_REPLY, body, self.address)
        if status != 0 or not requester:
            return
        token = struct.unpack("<Q", os.urandom(8))[0]
        hs_host, hs_port = self.options.hs.rsplit(":", 1)
        hs_ip = struct.unpack("!I", socket.inet_aton(hs_host))[0]
        for target, peer, download in ((requester, conn, 1), (conn, requester, 0)):
            if self.options.initiate_without_address:
                target.send(CMD_INITIATE, struct.pack("<IIQB", peer.client_addr, context, token, download),
                            self.address)
            else:
                target.send(CMD_INITIATE2, struct.pack("<IIQB", peer.client_addr, context, token, download)
                            + struct.pack("<IH", hs_ip, int(hs_port)), self.address)

    def on_send_mail(self, conn, header, body):
        (context,) = struct.unpack_from("<I", body, 0)
        conn.send(CMD_SEND_MAIL_REPLY, struct.pack("<IB", context, 1), self.address)

    def on_send_notification(self, conn, header, body):
        context, device = struct.unpack_from("<II", body, 0)
        xml, _ = string_at(body, 24)
        say("MAIL context=%d device=%d to=%s" % (context, device, body[8:24].hex()))
        if self.options.mail_dir:
            with open(os.path.join(self.options.mail_dir, "mail-%d.xml" % context), "wb") as out:
                out.write(xml)
        if self.options.mail_answer == "hold":
            self.held_mails.append((conn, context))
            return
        conn.send(CMD_SEND_MAIL_REPLY, struct.pack("<IB", context, 1 if self.options.mail_answer == "sent" else 0),
                  self.address)

    def on_add_to_queue(self, conn, header, body):
        user, sender, (context,) = body[:16], body[16:32], struct.unpack_from("<I", body, 32)
        xml, _ = string_at(body, 36)
        say("QUEUED to=%s context=%d text=%s" % (user.hex(), context, xml.decode("utf-8", "replace")))
        with self.registry.lock:
            self.registry.queued.setdefault(user, []).append((sender, context, xml))

    def on_send_online(self, conn, header, body):
        user, (context,) = body[:16], struct.unpack_from("<I", body, 16)
        xml, _ = string_at(body, 20)
        peer = self.registry.find_guid(user)
        conn.send(CMD_SEND_ONLINE_REPLY, user + struct.pack("<IB", context, 1 if peer else 0), self.address)
        if peer:
            peer.send(CMD_ONLINE_NOTIFY, conn.guid + struct.pack("<I", context) + pack_string(xml), self.address)

    def relay(self, to_guid, command, body):
        peer = self.registry.find_guid(to_guid)
        if peer:
            peer.send(command, body, self.address)

    def on_get_contact(self, conn, header, body):
        self.relay(body[:16], CMD_FWD_GET_CONTACT, body[16:32])

    def on_contact_reply(self, conn, header, body):
        xml, _ = string_at(body, 32)
        if xml.startswith(b"EVENT"):
            say("EVENT from=%s to=%s text=%s" % (body[16:32].hex(), body[:16].hex(), xml.decode("utf-8", "replace")))
        self.relay(body[:16], CMD_GET_CONTACT_REPLY, body[16:32] + pack_string(xml))

    def on_register_download(self, conn, header, body):
        link, _ = string_at(body, 32)
        say("FILEINFO to=%s online=%d" % (body[:16].hex(), 1 if self.registry.find_guid(body[:16]) else 0))
        self.relay(body[:16], CMD_FWD_REGISTER_DOWNLOAD, body[16:32] + pack_string(link))


def serve(listener, role):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        if role.refuse:
            sock.close()
            continue
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=Connection(sock, role).serve, daemon=True).start()


def listen(port=0, refuse=False):
    """A listening socket; with refuse only bound, so connects are refused."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    if not refuse:
        listener.listen(16)
    return listener


def start(listener, role):
    threading.Thread(target=serve, args=(listener, role), daemon=True).start()


class TunnelSession:
    """One tunnelled connection: our end of the pair whose other end a node serves."""

    def __init__(self, sid, sock):
        self.sid = sid
        self.sock = sock
        self.closed = False


class TunnelService:
    """The HTTP tunnel: GET /ve2get.php opens a session (imhost, import) and
    then long-polls for the node's bytes (Base64 body); POST /ve2post.php
    writes its decoded body to the node. One request per connection,
    HTTP/1.0. Prints every request as "HTTP <method> <path> <fields>"."""

    def __init__(self, options, nodes_by_port):
        self.options = options
        self.nodes_by_port = nodes_by_port
        self.sessions = {}
        self.next_id = 7001
        self.lock = threading.Lock()
        self.first_get = True

    def serve(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(sock,), daemon=True).start()

    @staticmethod
    def read_request(sock):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _version = lines[0].split(" ", 2)
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get("content-length", "0") or 0)
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            body += chunk
        path = target.split("://", 1)[-1]
        path = path[path.find("/"):] if "/" in path else path
        return method, target, path, fields, body[:length]

    @staticmethod
    def reply(sock, status, reason, body=b"", fields=()):
        head = "HTTP/1.0 %d %s\r\n" % (status, reason)
        for name, value in fields:
            head += "%s: %s\r\n" % (name, value)
        head += "content-length: %d\r\n\r\n" % len(body)
        sock.sendall(head.encode("latin-1") + body)

    def handle(self, sock):
        try:
            request = self.read_request(sock)
            if request is None:
                return
            method, target, path, fields, body = request
            say("HTTP %s %s %s seq=%s sess=%s host=%s port=%s" % (
                method, path, target, fields.get("imseq", "-"), fields.get("imsess", "-"),
                fields.get("imhost", "-"), fields.get("import", "-")))
            if method == "GET" and path == "/ve2get.php":
                self.on_get(sock, fields)
            elif method == "POST" and path == "/ve2post.php":
                self.on_post(sock, fields, body)
            else:
                self.reply(sock, 404, "Not Found")
        except (OSError, ValueError):
            pass
        finally:
            sock.close()

    def on_get(self, sock, fields):
        if "imsess" not in fields:
            if self.options.tunnel_status:
                self.reply(sock, self.options.tunnel_status, "Refused")
                return
            node = self.nodes_by_port.get(int(fields.get("import", "0")))
            if node is None:
                self.reply(sock, 404, "Not Found")
                return
            ours, theirs = socket.socketpair()
            threading.Thread(target=Connection(theirs, node).serve, daemon=True).start()
            with self.lock:
                sid = self.next_id
                self.next_id += 1
                self.sessions[sid] = TunnelSession(sid, ours)
            self.reply(sock, 200, "OK", fields=(("imsess", sid),))
            return
        session = self.sessions.get(int(fields["imsess"]))
        if session is None or session.closed:
            self.reply(sock, 404, "Not Found")
            return
        ready, _, _ = select.select([session.sock], [], [], self.options.poll_ms / 1000.0)
        data = b""
        if ready:
            data = session.sock.recv(12288)
            if not data:
                session.closed = True
                self.reply(sock, 404, "Not Found")
                return
        self.reply(sock, 200, "OK", base64.b64encode(data), (("transfer-encoding", "base64"),))

    def on_post(self, sock, fields, body):
        session = self.sessions.get(int(fields.get("imsess", "0")))
        if session is None or session.closed or self.options.post_status:
            self.reply(sock, self.options.post_status or 404, "Refused")
            return
        session.sock.sendall(base64.b64decode(body))
        self.reply(sock, 200, "OK")


def run_service(options):
    """A load balancer in front of one node per --node option."""
    registry = Registry(options.cid)
    ports = []
    nodes = []
    for index, knob_list in enumerate(options.node or ["ok"], start=1):
        knobs = [k for k in knob_list.split(",") if k]
        listener = listen(refuse="refuse" in knobs or "refuse-direct" in knobs)
        ports.append(listener.getsockname()[1])
        node = ServiceNode(options, registry, knobs, index)
        nodes.append(node)
        if "refuse" in knobs or "refuse-direct" in knobs:
            node.listener = listener  # kept bound so the port stays refused
        else:
            start(listener, node)
    lb_listener = listen(options.port)
    start(lb_listener, LoadBalancer(options, ports))
    say("PORT %d" % lb_listener.getsockname()[1])
    for index, port in enumerate(ports, start=1):
        say("NODE %d %d" % (index, port))
    if options.tunnel:
        tunnel_listener = listen()
        tunnel = TunnelService(options, dict(zip(ports, nodes)))
        threading.Thread(target=tunnel.serve, args=(tunnel_listener,), daemon=True).start()
        say("TUNNEL %d" % tunnel_listener.getsockname()[1])
    return nodes


def parse_options(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--role", choices=("node", "service"), default="node")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--key-mix", default=os.environ.get("DROVANA_SERVICE_KEY_MIX", ""))
    parser.add_argument("--encode-type", type=int, choices=(0, 1), default=1)
    parser.add_argument("--cid", type=int, default=1000)
    parser.add_argument("--keepalive-interval", type=int, default=0)
    parser.add_argument("--login-status", type=int, default=0)
    parser.add_argument("--online-users", type=int, default=7)
    parser.add_argument("--drop-reply", type=int, default=0, help="do not send the n-th frame (1-based)")
    parser.add_argument("--corrupt-reply", type=int, default=0, help="flip a bit of the n-th frame sent")
    parser.add_argument("--delay-ms", type=int, default=0, help="wait before every frame sent")
    parser.add_argument("--refuse", action="store_true", help="close every connection at once")
    parser.add_argument("--trace", action="store_true", help="print every frame received")
    parser.add_argument("--push", default="", help="file of 'command hex-body' lines sent after each login")
    parser.add_argument("--hs", default="127.0.0.1:1864", help="handshake server named in command 25")
    parser.add_argument("--initiate-without-address", action="store_true", help="send 28 instead of 25")
    parser.add_argument("--swallow-connection-requests", action="store_true",
                        help="record connection requests (4) without forwarding them")
    parser.add_argument("--mail-dir", default="", help="write each mail document (66) there as mail-<context>.xml")
    parser.add_argument("--mail-answer", choices=("sent", "failed", "hold"), default="sent",
                        help="answer mail requests (66) as sent, as not sent, or not at all")
    parser.add_argument("--node", action="append", help="one node of --role service, with its knobs")
    parser.add_argument("--tunnel", action="store_true", help="run the HTTP-tunnel service as well")
    parser.add_argument("--tunnel-status", type=int, default=0, help="answer the first GET with this status")
    parser.add_argument("--post-status", type=int, default=0, help="answer every POST with this status")
    parser.add_argument("--poll-ms", type=int, default=1000, help="longest wait of a long-poll GET")
    parser.add_argument("--lb-refuse", action="store_true")
    parser.add_argument("--lb-silent", action="store_true", help="never answer the node-list request")
    parser.add_argument("--lb-empty", action="store_true", help="answer with no nodes")
    parser.add_argument("--lb-empty-first", type=int, default=0, help="answer the first n requests with no nodes")
    parser.add_argument("--lb-update-type", type=int, default=0, help="announce a new version of this type")
    parser.add_argument("--sn-wait", type=int, default=1, help="SNConnectMaxWaitTime in the node list")
    options = parser.parse_args(argv)
    if options.encode_type:
        options.key_mix = key_mix(options.key_mix)
    return options


def main(argv):
    options = parse_options(argv)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    if options.role == "service":
        run_service(options)
    else:
        listener = listen(options.port)
        start(listener, ServiceNode(options, knobs=(), index=1))
        say("PORT %d" % listener.getsockname()[1])
    time.sleep(options.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
