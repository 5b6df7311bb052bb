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

Roles are classes with a table of command handlers, so the stand-in can grow
(load balancer, tunnel, relays). Prints "PORT <n>" once listening; stops on
SIGTERM/SIGINT or after --lifetime seconds. Per connection, when it ends, it
prints "STATS ok=<frames decoded> bad=<frames that failed the checksum>".
"""

import argparse
import os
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
CMD_KEEPALIVE = 6
CMD_KEEPALIVE_REPLY = 7
# A command id the service leaves free; the node echoes it back unchanged.
CMD_ECHO = 500

SERVER_FLAG = 0x80000000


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
        self.seq = (self.seq + 1) & 0xFFFFFFFF
        self.sent += 1
        options = self.role.options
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
        with self.lock:
            self.sock.sendall(frame)

    def serve(self):
        try:
            while True:
                frame = self.read_frame()
                if frame is None:
                    break
                if not frame:
                    continue
                header = HEADER.unpack_from(frame, 0)
                if not self.role.handle(self, header, frame[HEADER.size:]):
                    break
        except OSError:
            pass
        finally:
            print("STATS ok=%d bad=%d" % (self.ok, self.bad), flush=True)
            self.sock.close()


class Role:
    """A server role: its own address and a table of command handlers."""

    address = server_addr(2, 1)

    def __init__(self, options):
        self.options = options
        self.handlers = {}

    def handle(self, conn, header, body):
        """False ends the connection."""
        command = header[4] & 0x7FFF
        handler = self.handlers.get(command)
        if handler is None:
            return True
        return handler(conn, header, body) is not False


class ServiceNode(Role):
    """Login, keep-alive and an echo command."""

    def __init__(self, options):
        super().__init__(options)
        self.next_cid = options.cid
        self.handlers.update({
            CMD_LOGIN: self.on_login,
            CMD_KEEPALIVE: self.on_keepalive,
            CMD_ECHO: self.on_echo,
        })

    def on_login(self, conn, header, body):
        if len(body) < 22:
            return False
        conn.client_addr = self.next_cid
        self.next_cid += 1
        encode_type = self.options.encode_type
        random_bytes = os.urandom(40) if encode_type else b""
        reply = struct.pack("<IHHH", conn.client_addr, self.options.keepalive_interval,
                            self.options.login_status, encode_type)
        reply += pack_buffer(random_bytes) + struct.pack("<IHI", 0x7F000001, 0, int(time.time()))
        conn.send(CMD_LOGIN_REPLY, reply, self.address)
        if encode_type and len(random_bytes) == 40:
            conn.encoder, conn.decoder = server_coders(random_bytes, self.options.key_mix)
        return self.options.login_status == 0

    def on_keepalive(self, conn, header, body):
        conn.send(CMD_KEEPALIVE_REPLY, struct.pack("<I", self.options.online_users), self.address)

    def on_echo(self, conn, header, body):
        conn.send(CMD_ECHO, body, self.address)


ROLES = {"node": ServiceNode}


def serve(listener, role):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        if role.options.refuse:
            sock.close()
            continue
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=Connection(sock, role).serve, daemon=True).start()


def parse_options(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--role", choices=sorted(ROLES), default="node")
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
    options = parser.parse_args(argv)
    if options.encode_type:
        options.key_mix = key_mix(options.key_mix)
    return options


def main(argv):
    options = parse_options(argv)
    role = ROLES[options.role](options)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    threading.Thread(target=serve, args=(listener, role), daemon=True).start()
    print("PORT %d" % listener.getsockname()[1], flush=True)
    time.sleep(options.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
