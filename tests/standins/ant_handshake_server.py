#!/usr/bin/env python3
"""Stand-in of the Ant handshake server, with an optional impairment relay.

Written from the Ant wire format: every datagram starts with an 8-byte header
(version u8 = 2, flags u8, context u16 LE, op u32 LE). A control op has bit 31
set, the packet type in bits 24..30 and a 16-bit ack sequence number in bits
0..15. Peers send AntHS (type 1):
    myID u32, peerID u32, token u64, localPort u16, count u16, count * IPv4 u32
and the server answers each peer with AntHSReply (type 2):
    peer IPv4 u32, peer port u16, reserved u16, token u64,
    peerLocalPort u16, count u16, count * IPv4 u32
carrying the token and the *other* peer's public and LAN addresses. All
integers are little-endian; IPv4 addresses are host-order values written LE.

Two peers are paired by token. Modes (--mode) make the server misbehave so
tests can see how peers cope:
    normal       answer both peers once both have registered
    silent       never answer
    one-sided    answer only the peer that registered first
    wrong-token  answer with a token that differs from the AntHS's
    delayed      answer after --delay-ms
    other-port   send the answers from a different UDP port than the one the
                 peers sent their AntHS to

With --relay, the server puts an impairment relay between the peers: each
peer is told that the other sits at a relay port on 127.0.0.1, and the relay
forwards datagrams with seeded one-way delay, jitter, loss, duplication,
reordering and a rate limit. LAN addresses are withheld in relay mode so the
peers cannot go around it.

On start it prints "PORT <n>" (the handshake port) on stdout and flushes.
It stops on SIGTERM/SIGINT or after --lifetime seconds.
"""

import argparse
import heapq
import random
import selectors
import signal
import socket
import struct
import sys
import time

HEADER = struct.Struct("<BBHI")
TYPE_ANTHS = 1
TYPE_ANTHS_REPLY = 2


def control_op(ptype, ack_seq):
    return 0x80000000 | ((ptype & 0x7F) << 24) | (ack_seq & 0xFFFF)


def parse_antHS(data):
    """Returns (ack_seq, myID, peerID, token, localPort, [ips]) or None."""
    if len(data) < HEADER.size + 20:
        return None
    _version, _flags, _context, op = HEADER.unpack_from(data, 0)
    if not op & 0x80000000 or (op >> 24) & 0x7F != TYPE_ANTHS:
        return None
    my_id, peer_id, token, local_port, count = struct.unpack_from("<IIQHH", data, HEADER.size)
    offset = HEADER.size + 20
    if len(data) < offset + 4 * count:
        return None
    ips = list(struct.unpack_from("<%dI" % count, data, offset))
    return op & 0xFFFF, my_id, peer_id, token, local_port, ips


def build_reply(ack_seq, token, peer_ip, peer_port, peer_local_port, peer_local_ips):
    header = HEADER.pack(2, 0, 0, control_op(TYPE_ANTHS_REPLY, ack_seq))
    body = struct.pack("<IHHQHH", peer_ip, peer_port, 0, token, peer_local_port, len(peer_local_ips))
    body += b"".join(struct.pack("<I", ip) for ip in peer_local_ips)
    return header + body


def ip_to_int(text):
    return struct.unpack("!I", socket.inet_aton(text))[0]


class Registration:
    def __init__(self, addr, my_id, peer_id, token, local_port, ips):
        self.addr = addr
        self.my_id = my_id
        self.peer_id = peer_id
        self.token = token
        self.local_port = local_port
        self.ips = ips
        self.ack_seq = 0
        self.answered = False


class Relay:
    """Forwards datagrams between two peers through two alias sockets."""

    def __init__(self, selector, args, rng, scheduler):
        self.args = args
        self.rng = rng
        self.scheduler = scheduler
        # alias_of_b is where peer A sends (it believes B is there), and the
        # socket B's packets to A leave from; likewise alias_of_a.
        self.alias_of_a = self._socket(selector)
        self.alias_of_b = self._socket(selector)
        self.addr_a = None
        self.addr_b = None
        self.next_free = {0: 0.0, 1: 0.0}
        self.forwarded = 0
        self.dropped = 0

    def _socket(self, selector):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        s.bind(("127.0.0.1", 0))
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, ("relay", self))
        return s

    def port_of(self, sock):
        return sock.getsockname()[1]

    def on_readable(self, sock):
        while True:
            try:
                data, src = sock.recvfrom(65536)
            except BlockingIOError:
                return
            if sock is self.alias_of_b and src == self.addr_a:
                self._forward(0, data, self.alias_of_a, self.addr_b)
            elif sock is self.alias_of_a and src == self.addr_b:
                self._forward(1, data, self.alias_of_b, self.addr_a)
            # Anything else is not part of this pair and is dropped.

    def _forward(self, direction, data, out_sock, dest):
        a = self.args
        if dest is None:
            return
        if a.loss > 0 and self.rng.random() < a.loss:
            self.dropped += 1
            return
        copies = 2 if a.dup > 0 and self.rng.random() < a.dup else 1
        now = time.monotonic()
        for _ in range(copies):
            delay = a.delay_ms / 1000.0
            if a.jitter_ms > 0:
                delay += self.rng.uniform(0, a.jitter_ms / 1000.0)
            if a.reorder > 0 and self.rng.random() < a.reorder:
                delay += a.reorder_ms / 1000.0
            when = now + delay
            if a.rate_kbps > 0:
                # Serialise the direction at the configured rate; the queue
                # behind the bottleneck adds its own delay.
                start = max(now, self.next_free[direction])
                self.next_free[direction] = start + len(data) * 8 / (a.rate_kbps * 1000.0)
                when = max(when, self.next_free[direction] + delay)
            self.scheduler.push(when, out_sock, data, dest)
            self.forwarded += 1


class Scheduler:
    def __init__(self):
        self.heap = []
        self.counter = 0

    def push(self, when, sock, data, dest):
        self.counter += 1
        heapq.heappush(self.heap, (when, self.counter, sock, data, dest))

    def timeout(self):
        if not self.heap:
            return 0.05
        return max(0.0, min(0.05, self.heap[0][0] - time.monotonic()))

    def run_due(self):
        now = time.monotonic()
        while self.heap and self.heap[0][0] <= now:
            _, _, sock, data, dest = heapq.heappop(self.heap)
            try:
                sock.sendto(data, dest)
            except OSError:
                pass


class Server:
    def __init__(self, args):
        self.args = args
        self.selector = selectors.DefaultSelector()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((args.host, args.port))
        self.sock.setblocking(False)
        self.selector.register(self.sock, selectors.EVENT_READ, ("hs", None))
        self.reply_sock = self.sock
        if args.mode == "other-port":
            self.reply_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.reply_sock.bind((args.host, 0))
        self.rng = random.Random(args.seed)
        self.scheduler = Scheduler()
        self.registrations = {}  # token -> {myID: Registration}
        self.relays = {}  # token -> Relay
        self.first_of_token = {}
        self.running = True

    def port(self):
        return self.sock.getsockname()[1]

    def on_antHS(self, data, src):
        parsed = parse_antHS(data)
        if parsed is None:
            return
        ack_seq, my_id, peer_id, token, local_port, ips = parsed
        peers = self.registrations.setdefault(token, {})
        reg = peers.get(my_id)
        if reg is None or reg.addr != src:
            reg = Registration(src, my_id, peer_id, token, local_port, ips)
            peers[my_id] = reg
            self.first_of_token.setdefault(token, my_id)
        reg.ack_seq = ack_seq
        other = next((r for r in peers.values() if r.my_id != my_id and r.my_id == peer_id), None)
        if other is None:
            return
        self.answer(reg, other)
        if not other.answered:
            # The other peer only repeats its AntHS every few seconds: answer
            # it now so the pair meets without waiting for that.
            self.answer(other, reg)

    def answer(self, to, about):
        mode = self.args.mode
        if mode == "silent":
            return
        if mode == "one-sided" and to.my_id != self.first_of_token.get(to.token):
            return
        token = to.token ^ 0x5A5A if mode == "wrong-token" else to.token
        peer_ip, peer_port = ip_to_int(about.addr[0]), about.addr[1]
        local_port, local_ips = about.local_port, about.ips
        if self.args.relay:
            relay = self.relays.get(to.token)
            if relay is None:
                relay = Relay(self.selector, self.args, self.rng, self.scheduler)
                self.relays[to.token] = relay
            if relay.addr_a is None or relay.addr_a == to.addr:
                relay.addr_a = to.addr
                relay.addr_b = about.addr
                alias = relay.alias_of_b
            else:
                alias = relay.alias_of_a
            peer_ip, peer_port = ip_to_int("127.0.0.1"), relay.port_of(alias)
            local_port, local_ips = 0, []
        reply = build_reply(to.ack_seq, token, peer_ip, peer_port, local_port, local_ips)
        to.answered = True
        when = time.monotonic() + (self.args.delay_ms / 1000.0 if mode == "delayed" else 0)
        self.scheduler.push(when, self.reply_sock, reply, to.addr)

    def run(self):
        deadline = time.monotonic() + self.args.lifetime
        while self.running and time.monotonic() < deadline:
            for key, _ in self.selector.select(self.scheduler.timeout()):
                kind, relay = key.data
                if kind == "hs":
                    while True:
                        try:
                            data, src = self.sock.recvfrom(65536)
                        except BlockingIOError:
                            break
                        self.on_antHS(data, src)
                else:
                    relay.on_readable(key.fileobj)
            self.scheduler.run_due()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mode", default="normal",
                   choices=["normal", "silent", "one-sided", "wrong-token", "delayed", "other-port"])
    p.add_argument("--delay-ms", type=float, default=0.0,
                   help="answer delay in 'delayed' mode; one-way delay of the relay")
    p.add_argument("--relay", action="store_true")
    p.add_argument("--jitter-ms", type=float, default=0.0)
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--dup", type=float, default=0.0)
    p.add_argument("--reorder", type=float, default=0.0, help="share of datagrams held back")
    p.add_argument("--reorder-ms", type=float, default=5.0, help="extra delay of a held-back datagram")
    p.add_argument("--rate-kbps", type=float, default=0.0, help="per-direction rate limit, 0 = none")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--lifetime", type=float, default=3600.0)
    args = p.parse_args()
    if args.mode == "delayed" and args.relay:
        p.error("--delay-ms means the relay's delay with --relay; use normal mode")
    if not args.host.startswith("127."):
        p.error("the stand-in serves the loopback range only")

    server = Server(args)

    def stop(*_):
        server.running = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("PORT %d" % server.port(), flush=True)
    server.run()
    for token, relay in server.relays.items():
        print("RELAY token=%d forwarded=%d dropped=%d" % (token, relay.forwarded, relay.dropped),
              file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
