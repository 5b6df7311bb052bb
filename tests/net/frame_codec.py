#!/usr/bin/env python3
"""Independent encoder of the two frame formats carried by the message-socket
framing, written from their descriptions:

  data-session header: one unsigned 32-bit little-endian word,
                       (length << 8) | command, length counting the whole
                       frame including these 4 bytes.
  thread message:      u32 LE whole length (8-byte header included),
                       u32 LE command, then the arguments in member-list form
                       (u32 LE for unsigned 32-bit values, u64 LE for pointers).

Usage:
  frame_codec.py svdata COMMAND LENGTH [COMMAND LENGTH]...
                                 -> hex of the 4 header bytes, one line each
  frame_codec.py svdata-decode HEX [HEX]...   -> "COMMAND LENGTH", one line each
  frame_codec.py ipc COMMAND [u32:V|u64:V]... -> hex of the whole message
"""
import struct
import sys


def svdata(command, length):
    return struct.pack('<I', ((length << 8) | command) & 0xFFFFFFFF)


def svdata_decode(data):
    (word,) = struct.unpack('<I', data[:4])
    return word & 0xFF, word >> 8


def ipc(command, args):
    body = b''
    for arg in args:
        kind, value = arg.split(':', 1)
        if kind == 'u32':
            body += struct.pack('<I', int(value, 0))
        elif kind == 'u64':
            body += struct.pack('<Q', int(value, 0))
        else:
            raise SystemExit('unknown argument kind ' + kind)
    return struct.pack('<II', 8 + len(body), command) + body


def main(argv):
    if len(argv) >= 4 and len(argv) % 2 == 0 and argv[1] == 'svdata':
        for i in range(2, len(argv), 2):
            print(svdata(int(argv[i], 0), int(argv[i + 1], 0)).hex())
    elif len(argv) >= 3 and argv[1] == 'svdata-decode':
        for text in argv[2:]:
            command, length = svdata_decode(bytes.fromhex(text))
            print(command, length)
    elif len(argv) >= 3 and argv[1] == 'ipc':
        print(ipc(int(argv[2], 0), argv[3:]).hex())
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
