#!/usr/bin/env python3
"""Reference encoder for the member-list wire form, written from the format
description alone: members in declaration order, no tags, no padding,
integers little-endian at their natural width, enumerations as u32, booleans
as one byte, 16-byte ids raw, strings as u16 (length + 1) + characters + NUL,
vectors as u16 count + elements, byte buffers behind a u16 or u32 length,
nested records inline.

Prints one line per case: "<name> <hex bytes>". The C++ tests build the same
values with the library's serialiser and compare byte for byte.
"""

import struct
import sys


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def i8(v):
    return struct.pack("<b", v)


def i16(v):
    return struct.pack("<h", v)


def i32(v):
    return struct.pack("<i", v)


def i64(v):
    return struct.pack("<q", v)


def boolean(v):
    return struct.pack("<B", 1 if v else 0)


def enum32(v):
    return struct.pack("<I", v)


def text(s):
    raw = s.encode("latin-1")
    return struct.pack("<H", len(raw) + 1) + raw + b"\x00"


def ident(raw):
    assert len(raw) == 16
    return bytes(raw)


def vector(items, encode):
    return struct.pack("<H", len(items)) + b"".join(encode(item) for item in items)


def buffer16(raw):
    return struct.pack("<H", len(raw)) + bytes(raw)


def buffer32(raw):
    return struct.pack("<I", len(raw)) + bytes(raw)


def ipv4(a, b, c, d):
    # host-order value with the first dotted number most significant
    return u32((a << 24) | (b << 16) | (c << 8) | d)


def full_ip(a, b, c, d, port):
    return ipv4(a, b, c, d) + u16(port)


IDENT = bytes(range(16))


def node(a, b, c, d, port):
    return full_ip(a, b, c, d, port)


CASES = {
    "u8": u8(0xAB),
    "u16": u16(0x1234),
    "u32": u32(0x01020304),
    "u64": u64(0x0102030405060708),
    "ulonglong": u64(0xFFEEDDCCBBAA9988),
    "i8": i8(-2),
    "i16": i16(-300),
    "i32": i32(-2),
    "i64": i64(-5),
    "bool_true": boolean(True),
    "bool_false": boolean(False),
    "enum_two": enum32(2),
    "string_abc": text("abc"),
    "string_empty": text(""),
    "ident": ident(IDENT),
    "vector_u32": vector([1, 2], u32),
    "vector_string": vector(["x", "", "yz"], text),
    "vector_empty": vector([], u32),
    "buffer5": buffer16(b"\x10\x20\x30\x40\x50"),
    "buffer_empty": buffer16(b""),
    "largebuffer3": buffer32(b"\xAA\xBB\xCC"),
    "ptr_nodes": vector([(127, 0, 0, 1, 1864), (10, 0, 0, 5, 52228)],
                        lambda n: node(*n)),
    "ipaddress": ipv4(1, 2, 3, 4),
    "fulladdress": full_ip(127, 0, 0, 1, 52228),
    # A record of every kind, with a nested record inline.
    "composite": (u8(7) + u16(513) + u32(0xDEADBEEF) + u64(1 << 40) + boolean(True)
                  + enum32(3) + text("hello") + ident(IDENT)
                  + vector([5, 6, 7], u16) + buffer16(b"\x01\x02")
                  + buffer32(b"\x03") + full_ip(192, 168, 1, 20, 80)
                  + (u32(9) + text("in"))
                  + vector([(1, 2, 3, 4, 5)], lambda n: node(*n))),
}


def main():
    names = sys.argv[1:] or sorted(CASES)
    for name in names:
        print(name, CASES[name].hex())


if __name__ == "__main__":
    main()
