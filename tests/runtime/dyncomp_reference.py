#!/usr/bin/env python3
"""Reference coder for the dynamic compression stream of the message service.

Written from the stream's format description alone: a bit stream (least
significant bit of each byte first) of Huffman-coded literal/length symbols
(274) and distance classes (13), raw fields, an end mark per message, codes
rebuilt from running occurrence counts whenever more than 16384 uncompressed
bytes have passed before a message, and a 4096-byte history that starts out
as zeros.

The decoder walks the code tree bit by bit and models the history as a list
of absolute positions; the encoder makes its own matching choices, including
forms a normal compressor never writes (long lengths below 21, distance
classes with leading zero bits, zero-length matches, distances 4097..4099),
so that a decoder under test sees streams it did not make itself.

Files exchanged with the tests are sequences of records: a 32-bit
little-endian length followed by that many bytes.

Usage:
  dyncomp_reference.py decode [--flat] COMPRESSED_RECORDS PLAIN_RECORDS_OUT
  dyncomp_reference.py encode [--flat] [--seed N] PLAIN_RECORDS COMPRESSED_RECORDS_OUT
  dyncomp_reference.py selftest
"""

import random
import struct
import sys

# Initial counts of the message service's compressing codecs.
STATISTICS = [
    145, 27, 16, 16, 13, 13, 10, 9, 10, 14, 13, 10, 7, 9, 7, 6,
    8, 8, 7, 7, 6, 7, 6, 7, 6, 9, 10, 8, 16, 13, 7, 7,
    20, 11, 9, 7, 13, 7, 9, 7, 9, 7, 6, 8, 6, 7, 9, 6,
    8, 6, 7, 8, 9, 7, 7, 7, 6, 6, 6, 19, 7, 8, 9, 8,
    7, 6, 7, 6, 7, 7, 7, 7, 6, 7, 9, 7, 9, 9, 6, 8,
    7, 7, 6, 7, 7, 7, 9, 6, 8, 7, 8, 8, 6, 7, 7, 8,
    8, 23, 9, 12, 10, 16, 7, 10, 10, 11, 8, 9, 10, 15, 15, 10,
    12, 8, 13, 13, 7, 14, 6, 12, 7, 11, 8, 6, 6, 6, 9, 6,
    10, 7, 6, 6, 7, 7, 6, 7, 7, 7, 6, 7, 6, 6, 7, 8,
    8, 6, 8, 7, 7, 8, 6, 6, 8, 7, 7, 6, 8, 12, 9, 6,
    7, 6, 7, 7, 6, 7, 7, 7, 8, 6, 6, 7, 6, 6, 8, 8,
    7, 6, 6, 7, 7, 6, 9, 7, 6, 7, 6, 6, 7, 9, 8, 6,
    7, 8, 6, 6, 6, 7, 6, 6, 7, 6, 7, 6, 7, 6, 8, 7,
    7, 6, 7, 7, 7, 6, 6, 12, 6, 6, 6, 7, 7, 6, 9, 6,
    8, 7, 6, 7, 6, 8, 6, 7, 7, 6, 6, 7, 6, 10, 7, 8,
    7, 7, 7, 6, 7, 7, 7, 7, 6, 8, 6, 6, 8, 6, 6, 8,
    34, 12, 22, 11, 19, 16, 6, 21, 6, 10, 6, 6, 6, 6, 6, 6,
    6, 6,
]
POS_STATISTICS = [6, 6, 8, 8, 6, 40, 17, 19, 10, 9, 6, 6, 6]
assert len(STATISTICS) == 274 and len(POS_STATISTICS) == 13

END = 256
LONG = 257
RING = 4096
REBUILD_AFTER = 16384

LEAF_MISSING_1 = 268435457  # 2^28 + 1
LEAF_MISSING_2 = 268435458  # 2^28 + 2
NODE_UNMADE = 16777216      # 2^24


class StreamError(Exception):
    pass


class AdaptiveCode:
    """One Huffman code with its running counts."""

    def __init__(self, counts):
        self.counts = [max(0, c) for c in counts]
        self.size = len(self.counts)
        self.tree = None     # internal node -> (zero_child, one_child)
        self.paths = None    # symbol -> list of branch bits from the root

    def _limits_exceeded(self):
        return any(c >= NODE_UNMADE for c in self.counts) or sum(self.counts) >= 1 << 28

    def _halve(self):
        self.counts = [max(1, (c + 1) // 2) for c in self.counts]

    def rebuild(self):
        for attempt in range(65):
            if attempt == 64:
                self.counts = [1] * self.size
            elif self._limits_exceeded():
                self._halve()
                continue
            self._make_tree()
            if max(len(p) for p in self.paths.values()) <= 32:
                return
            self._halve()

    def _make_tree(self):
        n = self.size
        # Leaves sorted by count; Python's sort is stable, so equal counts
        # keep ascending symbol order.
        order = sorted(range(n), key=lambda sym: self.counts[sym])
        weight = [self.counts[sym] for sym in order]
        weight += [LEAF_MISSING_1, LEAF_MISSING_2]
        weight += [NODE_UNMADE] * n  # internal nodes n+2 .. 2n, plus one spare
        item = [("leaf", sym) for sym in order]
        item += [None, None]
        item += [("node", k) for k in range(n + 2, 2 * n + 2)]
        tree = {}
        r, s = 0, n + 2
        for k in range(n + 2, 2 * n + 1):
            if weight[r + 1] < weight[s]:
                tree[k] = (item[r], item[r + 1])
                weight[k] = weight[r] + weight[r + 1]
                r += 2
            elif weight[s + 1] < weight[r]:
                tree[k] = (item[s], item[s + 1])
                weight[k] = weight[s] + weight[s + 1]
                s += 2
            else:
                tree[k] = (item[r], item[s])
                weight[k] = weight[r] + weight[s]
                r += 1
                s += 1
        self.tree = tree
        self.root = 2 * n
        paths = {}
        stack = [(("node", self.root), [])]
        while stack:
            (kind, ident), path = stack.pop()
            if kind == "leaf":
                paths[ident] = path
            else:
                zero, one = tree[ident]
                stack.append((zero, path + [0]))
                stack.append((one, path + [1]))
        assert len(paths) == n
        self.paths = paths
        # Flat form for reading: per internal node its two children, a leaf
        # given as ~symbol.
        ref = lambda it: ~it[1] if it[0] == "leaf" else it[1]
        self.zero = [0] * (2 * n + 1)
        self.one = [0] * (2 * n + 1)
        for k, (zero, one) in tree.items():
            self.zero[k] = ref(zero)
            self.one[k] = ref(one)

    def read(self, bits):
        node = self.root
        data, pos, limit = bits.bits, bits.pos, bits.limit
        zero, one = self.zero, self.one
        while node >= 0:
            bit = data[pos] if pos < limit else 0
            pos += 1
            node = one[node] if bit else zero[node]
        bits.pos = pos
        if bits.overrun():
            raise StreamError("symbol runs past the end of the input")
        symbol = ~node
        self.counts[symbol] += 1
        return symbol

    def write(self, bits, symbol):
        for b in self.paths[symbol]:
            bits.put(b)
        self.counts[symbol] += 1


_BITS_OF = [bytes((b >> i) & 1 for i in range(8)) for b in range(256)]


class BitReader:
    def __init__(self, data):
        # One entry per bit, least significant bit of each byte first.
        self.bits = b"".join(_BITS_OF[b] for b in data)
        self.pos = 0
        self.limit = len(self.bits)

    def bit(self):
        p = self.pos
        self.pos += 1
        return self.bits[p] if p < self.limit else 0

    def number(self, width):
        value = 0
        for i in range(width):
            value |= self.bit() << i
        return value

    def overrun(self):
        return self.pos > self.limit


class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, b):
        self.bits.append(b & 1)

    def number(self, value, width):
        for i in range(width):
            self.put(value >> i)

    def to_bytes(self):
        out = bytearray((len(self.bits) + 7) // 8)
        for i, b in enumerate(self.bits):
            if b:
                out[i // 8] |= 1 << (i % 8)
        return bytes(out)


class History:
    """Every byte ever produced, after 4096 leading zeros; only the last
    4096 are reachable, the way a ring of that size would hold them."""

    def __init__(self):
        self.data = bytearray(RING)

    def ring_byte(self, q):
        # The ring slot q mod 4096 holds the byte of the one absolute
        # position in [now - 4096, now) congruent to q.
        now = len(self.data)
        return self.data[now - RING + ((q - now) % RING)]

    def copy(self, distance, length):
        now = len(self.data)
        start = now - distance
        return bytes(self.ring_byte(start + i) for i in range(length))

    def extend(self, chunk):
        self.data += chunk
        if len(self.data) > 8 * RING:
            del self.data[: len(self.data) - 2 * RING]


class Stream:
    """One direction of a connection: codes, counts and history."""

    def __init__(self, flat):
        self.literals = AdaptiveCode([6] * 274 if flat else STATISTICS)
        self.classes = AdaptiveCode([6] * 13 if flat else POS_STATISTICS)
        self.history = History()
        self.since_rebuild = REBUILD_AFTER + 1

    def _before_message(self):
        if self.since_rebuild > REBUILD_AFTER:
            self.literals.rebuild()
            self.classes.rebuild()
            self.since_rebuild = 0

    def decode(self, data):
        self._before_message()
        bits = BitReader(data)
        out = bytearray()
        while True:
            sym = self.literals.read(bits)
            if sym == END:
                break
            if sym < 256:
                out.append(sym)
                self.history.extend(bytes([sym]))
                continue
            length = bits.number(6) if sym == LONG else sym - 253
            if bits.overrun():
                raise StreamError("length field runs past the end")
            cls = self.classes.read(bits)
            value = bits.number(cls) if cls else 0
            if bits.overrun():
                raise StreamError("distance field runs past the end")
            chunk = self.history.copy(value + 4, length)
            out += chunk
            self.history.extend(chunk)
        self.since_rebuild += len(out)
        return bytes(out)

    # -- encoder with its own choices ------------------------------------

    def _write_length(self, bits, length, rng):
        if 5 <= length <= 20 and rng.random() < 0.8:
            self.literals.write(bits, length + 253)
        else:
            self.literals.write(bits, LONG)
            bits.number(length, 6)

    def _write_distance(self, bits, distance, rng):
        value = distance - 4
        cls = value.bit_length()
        if rng.random() < 0.15 and cls < 12:
            cls = rng.randint(cls + 1, 12)  # leading zero bits, still valid
        self.classes.write(bits, cls)
        if cls:
            bits.number(value, cls)

    def encode(self, message, rng):
        self._before_message()
        bits = BitWriter()
        hist = self.history
        p = 0
        n = len(message)
        while p < n:
            if rng.random() < 0.01:
                # A match of length 0 copies nothing.
                self.literals.write(bits, LONG)
                bits.number(0, 6)
                self._write_distance(bits, rng.randint(4, 4099), rng)
                continue
            best_len, best_dist = 0, 0
            candidates = [4, 5, 6, 8, 4097, 4098, 4099]
            candidates += [rng.randint(4, 4099) for _ in range(4)]
            # Recent exact occurrences of the next byte pair.
            now = len(hist.data)
            window = hist.data[max(0, now - RING):]
            key = message[p:p + 2]
            if len(key) == 2:
                idx = window.rfind(key)
                tries = 0
                while idx >= 0 and tries < 6:
                    candidates.append(len(window) - idx)
                    idx = window.rfind(key, 0, idx)
                    tries += 1
            limit = min(63, n - p)
            for d in candidates:
                if not 4 <= d <= 4099:
                    continue
                start = now - d
                length = 0
                while length < limit and hist.ring_byte(start + length) == message[p + length]:
                    length += 1
                if length > best_len:
                    best_len, best_dist = length, d
            if best_len >= 3:
                self._write_length(bits, best_len, rng)
                self._write_distance(bits, best_dist, rng)
                chunk = hist.copy(best_dist, best_len)
                assert chunk == message[p:p + best_len]
                hist.extend(chunk)
                p += best_len
            else:
                self.literals.write(bits, message[p])
                hist.extend(message[p:p + 1])
                p += 1
        self.literals.write(bits, END)
        self.since_rebuild += n
        return bits.to_bytes()


def read_records(path):
    with open(path, "rb") as f:
        data = f.read()
    records = []
    i = 0
    while i < len(data):
        if i + 4 > len(data):
            raise ValueError("truncated record header")
        (length,) = struct.unpack_from("<I", data, i)
        i += 4
        if i + length > len(data):
            raise ValueError("truncated record")
        records.append(data[i:i + length])
        i += length
    return records


def write_records(path, records):
    with open(path, "wb") as f:
        for r in records:
            f.write(struct.pack("<I", len(r)))
            f.write(r)


def selftest():
    rng = random.Random(7)
    messages = [b"", b"abc", b"a" * 100, b"hello world " * 50, bytes(rng.randrange(256) for _ in range(3000))]
    messages += [b"<msg id='%d'>payload %d</msg>" % (i, i * i) for i in range(2000)]
    enc = Stream(False)
    dec = Stream(False)
    for m in messages:
        c = enc.encode(m, rng)
        assert dec.decode(c) == m
    print("selftest ok")


def main(argv):
    args = list(argv[1:])
    flat = "--flat" in args
    if flat:
        args.remove("--flat")
    seed = 1
    if "--seed" in args:
        i = args.index("--seed")
        seed = int(args[i + 1])
        del args[i:i + 2]
    if not args:
        print(__doc__)
        return 2
    if args[0] == "selftest":
        selftest()
        return 0
    if args[0] == "decode" and len(args) == 3:
        stream = Stream(flat)
        try:
            out = [stream.decode(r) for r in read_records(args[1])]
        except StreamError as e:
            print("decode failed: %s" % e, file=sys.stderr)
            return 1
        write_records(args[2], out)
        return 0
    if args[0] == "encode" and len(args) == 3:
        stream = Stream(flat)
        rng = random.Random(seed)
        write_records(args[2], [stream.encode(r, rng) for r in read_records(args[1])])
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
