#!/usr/bin/env python3
"""Independent encoder and decoder of Ant datagrams, for golden-byte tests.

Written from the wire format alone:

  header (8 bytes): version u8 (2), flags u8 (bit0 ImmediateAck, bit1
  Retransmit, bit2 AskAck2, bit3 Options), context u16, op u32.
  op bit 31 clear: data packet, bits 0..28 the data sequence number.
  op bit 31 set: control packet, bits 24..30 the type, bits 16..23 zero,
  bits 0..15 the ack sequence number.
  All integers little-endian. An IPv4 address is its host-order value as a
  u32 (127.0.0.1 -> 01 00 00 7F), a port a u16, a vector a u16 count first.

Payloads by type:
  0 Keepalive    largestSeqNum u32
  1 AntHS        myID u32, peerID u32, token u64, localPort u16,
                 vector<IPv4> localIPs
  2 AntHSReply   peer IP u32, peer port u16, reserved u16, token u64,
                 peerLocalPort u16, vector<IPv4> peerLocalIPs
  3 Syn          token u64, reserved u16, context u16, initialSeqNum u32,
                 windowSize u32, myID u32, peerID u32
  4 SynAck       token u64, myID u32, peerID u32
  5 Ack          seqNum, rtt, rttVar, rttMin, numRecvd, numAcked (u32 each),
                 then optionally SACK: count u16, count * seq u32
  6 Ack2         seqNum, rtt, rttVar, rttMin (u32 each)
  7 Nak          u32 words to the end: a single lost packet is one word with
                 bit 31 clear; a range [first, last) of two or more is
                 first | 0x80000000 followed by last
  8 Fin, 9 FinAck, 10 ConWarn: no payload
  11 LatencyRequest  probTime u64
  12 LatencyReply    probTime u64, replyTime u64

Usage:
  ant_codec.py encode   lines "<id> <kind> key=value ..." -> "<id> <hex>"
  ant_codec.py decode   lines "<id> <hex>" -> "<id> <kind> key=value ..."
  ant_codec.py selftest
Input on stdin, output on stdout, one line per input line.
"""

import struct
import sys

SEQ_MOD = 1 << 29

KINDS = {
    "keepalive": 0, "anths": 1, "anthsreply": 2, "syn": 3, "synack": 4,
    "ack": 5, "ack2": 6, "nak": 7, "fin": 8, "finack": 9, "conwarn": 10,
    "latreq": 11, "latreply": 12,
}
TYPE_NAMES = {v: k for k, v in KINDS.items()}

# Payload fields in wire order: (key, struct code). "ips" is a vector of
# IPv4 addresses, "ip" a single address.
LAYOUTS = {
    "keepalive": [("largest", "I")],
    "anths": [("myid", "I"), ("peerid", "I"), ("token", "Q"), ("lport", "H"),
              ("ips", "ips")],
    "anthsreply": [("ip", "ip"), ("port", "H"), ("reserved", "H"),
                   ("token", "Q"), ("plport", "H"), ("ips", "ips")],
    "syn": [("token", "Q"), ("reserved", "H"), ("sctx", "H"), ("iseq", "I"),
            ("win", "I"), ("myid", "I"), ("peerid", "I")],
    "synack": [("token", "Q"), ("myid", "I"), ("peerid", "I")],
    "ack": [("seq", "I"), ("rtt", "I"), ("rttvar", "I"), ("rttmin", "I"),
            ("recvd", "I"), ("acked", "I")],
    "ack2": [("seq", "I"), ("rtt", "I"), ("rttvar", "I"), ("rttmin", "I")],
    "fin": [], "finack": [], "conwarn": [],
    "latreq": [("probe", "Q")],
    "latreply": [("probe", "Q"), ("reply", "Q")],
}

MASKS = {"B": 0xFF, "H": 0xFFFF, "I": 0xFFFFFFFF, "Q": 0xFFFFFFFFFFFFFFFF}


def ip_to_int(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def int_to_ip(value):
    return ".".join(str((value >> s) & 0xFF) for s in (24, 16, 8, 0))


def parse_int(text):
    return int(text, 0)


def encode_header(version, flags, context, op):
    return struct.pack("<BBHI", version, flags, context, op)


def control_op(ptype, ack_seq):
    return 0x80000000 | (ptype << 24) | (ack_seq & 0xFFFF)


def encode_nak(ranges_text):
    out = b""
    if not ranges_text:
        return out
    for item in ranges_text.split(","):
        if "-" in item:
            first, last = (parse_int(x) for x in item.split("-"))
            dist = (last - first) % SEQ_MOD
            if dist == 0 or dist >= SEQ_MOD // 2:
                raise ValueError("range goes backwards")
            if dist == 1:
                out += struct.pack("<I", first)
            else:
                out += struct.pack("<II", first | 0x80000000, last)
        else:
            out += struct.pack("<I", parse_int(item))
    return out


def encode(kind, fields):
    version = parse_int(fields.get("ver", "2"))
    flags = parse_int(fields.get("flags", "0"))
    context = parse_int(fields.get("ctx", "0"))
    if kind == "data":
        seq = parse_int(fields["seq"]) & (SEQ_MOD - 1)
        return encode_header(version, flags, context, seq) + bytes.fromhex(fields.get("data", ""))
    if kind == "header":
        return encode_header(version, flags, context, parse_int(fields["op"]))
    ptype = KINDS[kind]
    out = encode_header(version, flags, context, control_op(ptype, parse_int(fields.get("ack", "0"))))
    if kind == "nak":
        return out + encode_nak(fields.get("ranges", ""))
    for key, code in LAYOUTS[kind]:
        if code == "ips":
            ips = [x for x in fields.get(key, "").split(",") if x]
            out += struct.pack("<H", len(ips))
            for ip in ips:
                out += struct.pack("<I", ip_to_int(ip))
        elif code == "ip":
            out += struct.pack("<I", ip_to_int(fields[key]))
        else:
            out += struct.pack("<" + code, parse_int(fields.get(key, "0")) & MASKS[code])
    if kind == "ack" and "sack" in fields:
        seqs = [parse_int(x) for x in fields["sack"].split(",") if x]
        out += struct.pack("<H", len(seqs))
        for s in seqs:
            out += struct.pack("<I", s)
    return out


class Short(Exception):
    pass


def take(data, pos, code):
    size = struct.calcsize("<" + code)
    if pos + size > len(data):
        raise Short()
    return struct.unpack_from("<" + code, data, pos)[0], pos + size


def decode(data):
    """Returns (kind, [(key, text)]) or raises Short / ValueError."""
    version, pos = take(data, 0, "B")
    flags, pos = take(data, pos, "B")
    context, pos = take(data, pos, "H")
    op, pos = take(data, pos, "I")
    head = [("ver", str(version)), ("flags", str(flags)), ("ctx", str(context))]
    if not op & 0x80000000:
        seq = (op & 0x7FFFFFFF) % SEQ_MOD
        return "data", head + [("seq", str(seq)), ("data", data[pos:].hex())]
    ptype = (op >> 24) & 0x7F
    if ptype not in TYPE_NAMES:
        raise ValueError("unknown type %d" % ptype)
    kind = TYPE_NAMES[ptype]
    out = head + [("ack", str(op & 0xFFFF))]
    if kind == "nak":
        if (len(data) - pos) % 4:
            raise ValueError("NAK not a whole number of words")
        words = [struct.unpack_from("<I", data, p)[0] for p in range(pos, len(data), 4)]
        ranges = []
        i = 0
        while i < len(words):
            w = words[i]
            if w & 0x80000000:
                if i + 1 >= len(words):
                    raise ValueError("range word without its end")
                ranges.append("%d-%d" % (w & 0x7FFFFFFF, words[i + 1]))
                i += 2
            else:
                ranges.append(str(w))
                i += 1
        return kind, out + [("ranges", ",".join(ranges))]
    for key, code in LAYOUTS[kind]:
        if code == "ips":
            count, pos = take(data, pos, "H")
            ips = []
            for _ in range(count):
                value, pos = take(data, pos, "I")
                ips.append(int_to_ip(value))
            out.append((key, ",".join(ips)))
        elif code == "ip":
            value, pos = take(data, pos, "I")
            out.append((key, int_to_ip(value)))
        else:
            value, pos = take(data, pos, code)
            out.append((key, str(value)))
    if kind == "ack" and pos < len(data):
        count, pos = take(data, pos, "H")
        seqs = []
        for _ in range(count):
            value, pos = take(data, pos, "I")
            seqs.append(str(value))
        out.append(("sack", ",".join(seqs)))
    if pos != len(data):
        raise ValueError("%d bytes left over" % (len(data) - pos))
    return kind, out


def run_encode(lines):
    for line in lines:
        parts = line.split()
        if not parts:
            continue
        ident, kind = parts[0], parts[1]
        fields = dict(p.split("=", 1) for p in parts[2:])
        try:
            print(ident, encode(kind, fields).hex())
        except (ValueError, KeyError, struct.error) as e:
            print(ident, "ERROR", type(e).__name__)


def run_decode(lines):
    for line in lines:
        parts = line.split()
        if not parts:
            continue
        ident = parts[0]
        data = bytes.fromhex(parts[1] if len(parts) > 1 else "")
        try:
            kind, fields = decode(data)
            print(ident, kind, " ".join("%s=%s" % kv for kv in fields))
        except Short:
            print(ident, "ERROR Short")
        except ValueError as e:
            print(ident, "ERROR", str(e).replace(" ", "_"))


def selftest():
    checks = [
        # op word of a Syn with handshake counter 5
        (encode("syn", {"ack": "5"})[4:8], bytes.fromhex("05000083")),
        # Keepalive op word
        (encode("keepalive", {})[4:8], struct.pack("<I", 0x80000000)),
        # data packet with the largest sequence number
        (encode("data", {"seq": "0x1FFFFFFF"})[4:8], struct.pack("<I", 0x1FFFFFFF)),
        # context 0x1234, ImmediateAck and Retransmit
        (encode("data", {"ctx": "0x1234", "flags": "3", "seq": "0"})[:4], bytes.fromhex("02033412")),
        # AntHS without local connections ends with port 0, count 0
        (encode("anths", {"lport": "0"})[-4:], bytes(4)),
        # 127.0.0.1 as an address
        (encode("anthsreply", {"ip": "127.0.0.1"})[8:12], bytes.fromhex("0100007f")),
        (len(encode("syn", {})) - 8, 28),
        (len(encode("synack", {})) - 8, 16),
        (len(encode("ack", {"sack": "1,2,3"})) - 8, 24 + 2 + 12),
        (encode("nak", {"ranges": "7"})[8:], struct.pack("<I", 7)),
        (encode("nak", {"ranges": "7-10"})[8:], struct.pack("<II", 7 | 0x80000000, 10)),
        (encode("nak", {"ranges": "7-8"})[8:], struct.pack("<I", 7)),
    ]
    failed = 0
    for i, (got, want) in enumerate(checks):
        if got != want:
            print("check %d: got %r want %r" % (i, got, want))
            failed += 1
    try:
        encode("nak", {"ranges": "7-7"})
        print("empty range accepted")
        failed += 1
    except ValueError:
        pass
    samples = [
        ("anths", {"myid": "1", "peerid": "2", "token": "3", "lport": "5000", "ips": "10.0.0.1"}),
        ("ack", {"seq": "12", "rtt": "1000", "sack": "13,15"}),
        ("nak", {"ranges": "3,7-10,536870911"}),
        ("latreply", {"probe": "99", "reply": "100"}),
    ]
    for kind, fields in samples:
        got_kind, decoded = decode(encode(kind, fields))
        d = dict(decoded)
        for k, v in fields.items():
            if d.get(k) != str(v) and not (k in ("seq", "rtt") and d.get(k) == str(parse_int(v))):
                print("round trip", kind, k, d.get(k), v)
                failed += 1
        if got_kind != kind:
            failed += 1
    print("selftest", "failed" if failed else "passed")
    return 1 if failed else 0


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("encode", "decode", "selftest"):
        print(__doc__, file=sys.stderr)
        return 2
    if sys.argv[1] == "selftest":
        return selftest()
    lines = sys.stdin.read().splitlines()
    if sys.argv[1] == "encode":
        run_encode(lines)
    else:
        run_decode(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
