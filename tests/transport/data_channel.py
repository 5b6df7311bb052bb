#!/usr/bin/env python3
"""Independent encoder of the data-channel frames between two peers, written
from the wire format:

  frame  = header u32 LE ((length << 8) | command, length counts the whole
           frame) + body
  body   = fields in declared order, little-endian, no padding; ids 16 raw
           bytes; enums u32; string = u16 count (len + 1), bytes, one 0 byte;
           Buffer = u16 count + bytes; LargeBuffer = u32 count + bytes
  chunk checksum = Adler-32 of four zero bytes followed by the chunk, its
           digest bytes big-endian (s2 high .. s1 low) as the field's bytes

Usage (every frame printed as one hex line):
  data_channel.py msg NAME ARGS...      one message (see MESSAGES)
  data_channel.py chunk FILE START SIZE ENCODING SEED [options]
        the chunk header and its parts as a sender cuts them (8192 bytes per
        part, NumParts = EncodedSize // 8192 + 1); then a line "data HEX" with
        the decoded chunk. ENCODING 0 stored, 1 bzip2, other values as given.
        SEED 0 gives compressible text, others pseudo-random bytes.
        --bad-checksum   flip the checksum
        --parts N        announce N parts (and cut parts of ceil(size/N))
  data_channel.py checksum HEX          the 4 checksum field bytes
  data_channel.py checksum-file PATH    the same for the bytes of a file
"""
import bz2
import random
import struct
import sys
import zlib


def frame(command, body):
    length = 4 + len(body)
    return struct.pack('<I', ((length << 8) | command) & 0xFFFFFFFF) + body


def uid(text):
    data = bytes.fromhex(text)
    assert len(data) == 16
    return data


def string(text):
    raw = text.encode()
    return struct.pack('<H', len(raw) + 1) + raw + b'\0'


def checksum(data):
    # Adler-32 started from the state after four zero bytes: s1 = 1, s2 = 4.
    value = zlib.adler32(data, 0x00040001)
    return struct.pack('>I', value)


MESSAGES = {
    # name: (command, encoder of the arguments)
    'request-package': (2, lambda a: uid(a[0]) + uid(a[1])),
    'request-file': (3, lambda a: uid(a[0]) + uid(a[1])),
    'reply-file': (4, lambda a: uid(a[0]) + string(a[1]) + struct.pack('<Q', int(a[2]))),
    'segment-completed': (5, lambda a: uid(a[0]) + struct.pack('<I', int(a[1]))),
    'close': (6, lambda a: struct.pack('<I', int(a[0]))),
    'command7': (7, lambda a: b''),
    'list-directory': (8, lambda a: string(a[0])),
    'xml': (10, lambda a: string(a[0])),
    'chunk-header': (11, lambda a: uid(a[0]) + struct.pack('<QIIII', int(a[1]), int(a[2]), int(a[3]), int(a[4]),
                                                              int(a[5])) + bytes.fromhex(a[6])),
    'part': (12, lambda a: uid(a[0]) + struct.pack('<I', int(a[1])) + struct.pack('<H', len(bytes.fromhex(a[2])))
             + bytes.fromhex(a[2])),
    'ack': (13, lambda a: uid(a[0]) + struct.pack('<I', int(a[1]))),
    'chunk-complete': (14, lambda a: uid(a[0]) + struct.pack('<QII', int(a[1]), int(a[2]), int(a[3]))),
    'request-segment': (15, lambda a: uid(a[0]) + struct.pack('<QQ', int(a[1]), int(a[2]))),
    'file-chunk': (1, lambda a: struct.pack('<I', int(a[0])) + (checksum(bytes.fromhex(a[2])) if a[1] == 'auto'
                                                                   else bytes.fromhex(a[1]))
                   + struct.pack('<Q', int(a[3])) + struct.pack('<I', len(chunk_bytes(a)))
                   + chunk_bytes(a)),
}


def chunk_bytes(a):
    data = bytes.fromhex(a[2])
    return bz2.compress(data) if int(a[0]) == 1 else data


def chunk_data(size, seed):
    if seed == 0:
        text = b'the quick brown fox jumps over the lazy dog. '
        return (text * (size // len(text) + 1))[:size]
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(size))


def chunk(args):
    file_id, start, size, encoding, seed = args[0], int(args[1]), int(args[2]), int(args[3]), int(args[4])
    options = args[5:]
    data = chunk_data(size, seed)
    encoded = bz2.compress(data) if encoding == 1 else data
    check = checksum(data)
    if '--bad-checksum' in options:
        check = bytes(b ^ 0xFF for b in check)
    if '--parts' in options:
        parts = int(options[options.index('--parts') + 1])
        step = -(-len(encoded) // parts) if parts else 0
        pieces = [encoded[i * step:(i + 1) * step] for i in range(parts)]
    else:
        parts = len(encoded) // 8192 + 1
        pieces = [encoded[i * 8192:(i + 1) * 8192] for i in range(parts)]
    out = [frame(11, uid(file_id) + struct.pack('<QIIII', start, size, len(encoded), parts, encoding) + check)]
    for number, piece in enumerate(pieces):
        out.append(frame(12, uid(file_id) + struct.pack('<IH', number, len(piece)) + piece))
    for f in out:
        print(f.hex())
    print('data ' + data.hex())


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    if argv[1] == 'msg':
        command, encode = MESSAGES[argv[2]]
        print(frame(command, encode(argv[3:])).hex())
    elif argv[1] == 'chunk':
        chunk(argv[2:])
    elif argv[1] == 'checksum-file':
        with open(argv[2], 'rb') as source:
            print(checksum(source.read()).hex())
    elif argv[1] == 'checksum':
        print(checksum(bytes.fromhex(argv[2] if len(argv) > 2 else '')).hex())
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
