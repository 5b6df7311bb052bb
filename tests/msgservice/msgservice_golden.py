#!/usr/bin/env python3
"""Reference encoder of the message-service frame header and message bodies,
written from the wire description alone: integers little-endian, 16-byte ids
raw, strings as u16 (characters + 1), the characters and a NUL, byte buffers
as u16 length and bytes, IPv4 addresses as the host-order number written
little-endian followed by a u16 port, node lists as u16 count and records.

Prints one line per case: "<name> <hex bytes>".
"""

import struct

A = bytes(range(1, 17))
B = bytes(range(0x20, 0x30))
TOKEN = 0x1122334455667788
LOCALHOST = 0x7F000001


def s(text):
    data = text.encode()
    return struct.pack("<H", len(data) + 1) + data + b"\0"


def buf(data):
    return struct.pack("<H", len(data)) + data


def ip(address, port):
    return struct.pack("<IH", address, port)


def addr(server_type, server_id):
    return 0x80000000 | (server_type << 16) | server_id


CASES = [
    ("header_example", struct.pack("<HIIIHII", 30, 0, 258, 0, 1, 0, 0)),
    ("header_full", struct.pack("<HIIIHII", 24, 0xA1B2C3D4, 1000, addr(2, 0xFFFC), 0x8005, 77, 1234)),
    ("addr_4_fffc", struct.pack("<I", addr(4, 0xFFFC))),
    ("command_8005", struct.pack("<H", 0x8005)),
    # sent by the client
    ("CLoginMsg", A + struct.pack("<HHH", 0, 21, 3)),
    ("CLogoutMsg", A),
    ("CConnectionReqMsg", struct.pack("<I", 1234) + A + struct.pack("<II", 5678, 99)),
    ("CConnectionReqReplyMsg", struct.pack("<IIIIB", 5678, 1234, 99, 0, 1)),
    ("CKeepAliveMsg", b""),
    ("CAvailableSNListReqMsg", struct.pack("<HH", 0, 21)),
    ("CUserIDRequestMsg", A + B),
    ("CSendMailMsg", struct.pack("<I", 77) + s("<mail/>")),
    ("CSendStatisticsMsg", s("")),
    ("CSysMessageMsg", A + s("hello")),
    ("CSendOnlineFileMsg", B + struct.pack("<I", 5) + s("text")),
    ("CGetContactInfoMsg", A + B),
    ("CFwdGetContactInfoReplyMsg", A + B + s("x")),
    ("CRegisterFileDownloadMsg", A + B + s("link")),
    ("CMQAddMessageToQueue", A + B + struct.pack("<I", 9) + s("queued")),
    ("CSendNotificationMsg", struct.pack("<II", 11, 2) + B + s("<n/>")),
    # received by the client
    ("CLoginReplyMsg", struct.pack("<IHHH", 1000, 60, 0, 1) + buf(bytes(range(40)))
     + ip(LOCALHOST, 5000) + struct.pack("<I", 123456)),
    ("CKeepAliveReplyMsg", struct.pack("<I", 7)),
    ("CAvailableSNListReplyMsg", struct.pack("<BBH", 1, 3, 2) + ip(LOCALHOST, 4000) + ip(0x0A000002, 4001)
     + struct.pack("<HH", 5, 30)),
    ("CInitiateUDPHandshake2", struct.pack("<IIQB", 1234, 99, TOKEN, 1) + ip(LOCALHOST, 7000)),
    ("CInitiateUDPHandshake", struct.pack("<IIQB", 1234, 99, TOKEN, 0)),
    ("CUserIDReplyMsg", A + B + struct.pack("<I", 1234)),
    ("CSendMailReplyMsg", struct.pack("<IB", 77, 1)),
    ("CHostUnreachableMsg", struct.pack("<IHI", addr(2, 0xFFFC), 0x8005, 42)),
    ("CSendOnlineFileReplyMsg", B + struct.pack("<IB", 5, 1)),
    ("COnlineFileNotifyMsg", A + struct.pack("<I", 5) + s("hi")),
    ("CFwdGetContactInfoMsg", A),
    ("CGetContactInfoReplyMsg", B + s("<x/>")),
    ("CFwdRegisterFileDownloadMsg", B + s("link")),
]

if __name__ == "__main__":
    for name, data in CASES:
        print(name, data.hex())
