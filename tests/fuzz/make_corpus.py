#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (corpus/<target>/) from the
independent reference encoders of the tests. Run it again after a format
changes; the seeds are kept in the tree."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ant"))
sys.path.insert(0, os.path.join(HERE, "..", "transfer"))
sys.path.insert(0, os.path.join(HERE, "..", "transport"))

import ant_codec  # noqa: E402
import data_channel as dc  # noqa: E402
import persist_reference as ref  # noqa: E402

MARK = b"\xff\xfe"  # splits one input into pieces (FuzzSupport.h)


def ids(seed):
    return bytes(range(seed, seed + 16)).hex()


def link(seed=1, files=2):
    return {
        "from_email": "ann@example.org", "from_name": "Ann", "from_uid": ids(seed),
        "to_uid": ids(seed + 1), "package": ids(seed + 2), "to_email": "bob@example.org",
        "to_name": "Bob", "subject": "Holiday photos", "message": "Here & there <3",
        "total_size": 12345, "is_package": files > 1, "url": "http://drovana.example/s/abc",
        "published": True, "requested": False,
        "files": [{"short_name": "f%d.jpg" % i, "full_path": "/p/f%d.jpg" % i,
                   "guid": ids(seed + 10 + i), "size": 100 + i} for i in range(files)],
    }


def ant_datagrams():
    e = ant_codec.encode
    return [
        e("syn", {"ctx": "0", "token": "0x1122334455667788", "sctx": "11", "iseq": "5",
                  "win": "64", "myid": "101", "peerid": "202"}),
        e("synack", {"ctx": "11", "token": "0x1122334455667788", "myid": "101", "peerid": "202"}),
        e("data", {"ctx": "11", "seq": "5", "data": "68656c6c6f"}),
        e("ack", {"ctx": "11", "seq": "6", "rtt": "100", "rttvar": "10", "rttmin": "50",
                  "recvd": "1", "acked": "1", "sack": "8,9"}),
        e("ack2", {"ctx": "11", "ack": "3", "seq": "6"}),
        e("nak", {"ctx": "11", "ranges": "7-9,12"}),
        e("keepalive", {"ctx": "11", "largest": "5"}),
        e("latreq", {"ctx": "11", "probe": "123456"}),
        e("latreply", {"ctx": "11", "probe": "0x8000000000000000",
                       "reply": "0x7fffffffffffffff"}),
        e("anthsreply", {"ip": "127.0.0.1", "port": "5002", "token": "0x1122334455667788",
                         "plport": "5002", "ips": "127.0.0.1,10.0.0.2"}),
        e("fin", {"ctx": "11"}) + MARK + e("finack", {"ctx": "11"}),
    ]


def ant_datagram_corpus():
    d = ant_datagrams()
    return d + [d[2] + MARK + d[3] + MARK + d[5]]


def link_strings():
    return [
        b"fe=ann%40example.org&fg=SElKS0xNTk9QUVJTVFVWVw%3d%3d&ts=1000&pg=QUJDREVGR0hJSktMTU5PUA%3d%3d"
        b"&pp=QUJDREVGR0hJSktMTU5PUA%3d%3d&tt=SElKS0xNTk9QUVJTVFVWVw%3d%3d&fp=Ann&pl=1&fr=0"
        b"&tc=3&fn=a%7cb%7cc&ps=Hi&pm=There",
        b"http://drovana.example/d?fe=a%00b&tn=%e2%82%ac&tc=2&fn=x",
        b"u=AQAAAAAAAAA&g=U0hBUkVTSEFSRVNIQVJFUw&c=AwAAAAAAAAA&s=6AMAAAAAAAA&n=Holiday_photos",
        b"tc=65536&" * 4 + b"tc=1",
        b"fn=" + b"|" * 64,
    ]


def xml_documents():
    pending = ref.pending_xml({"direct": [[ids(40), link(1)]], "uploads": [[65536, link(2, 3)]]})
    package = ref.package_xml(link(3, 2))
    return [pending.encode(), package.encode(),
            b'<?xml version="1.0"?><Error><UID>QUJDREVGR0hJSktMTU5PUA==</UID></Error>',
            b"<EmailError><PackageUID>QUJDREVGR0hJSktMTU5PUA==</PackageUID></EmailError>",
            b"<FilesPackage><a>\xf1"]


def packages_idx():
    top = (1 << 64) - 1
    return [ref.encode_index([[65536, ids(1)], [65540, ids(2)]]),
            ref.encode_index([[top - 1, ids(3)]]),
            ref.encode_index([[top - 3, ids(4)], [top, ids(5)]]) + b"\x01\x02"]


def ddt():
    return [ref.encode_ddt({"id": 65536, "flags": 0x4003, "xml_size": 420, "peer": ids(7),
                            "entries": [10, 20, 30]}),
            ref.encode_ddt({"id": 7, "flags": 0})]


def member_lists():
    record = (bytes([7]) + struct.pack("<H", 300) + struct.pack("<Q", 1 << 40) + b"\x01" +
              struct.pack("<I", 3) + struct.pack("<H", 4) + b"abc\0" + bytes(range(16)) +
              struct.pack("<H", 2) + struct.pack("<II", 1, 2) +
              struct.pack("<H", 2) + struct.pack("<H", 2) + b"a\0" + struct.pack("<H", 1) +
              struct.pack("<H", 3) + b"xyz\x0f" + struct.pack("<I", 2) + b"pq\x0f\x0f" +
              struct.pack("<IH", 0x7F000001, 80) +
              struct.pack("<H", 1) + struct.pack("<IH", 0x7F000001, 81) + struct.pack("<H", 1) + b"\0")
    return [record, b"\x00" * 20 + b"\xff\xff", record[:40]]


def http():
    post = (b"POST /ve2.php HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")
    chunked = (b"POST /ve2.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"3;x=1\r\nabc\r\n0\r\nT: v\r\n\r\n")
    reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    return [post, post[:20] + MARK + post[20:], chunked, reply,
            b"HTTP/1.1 200 OK\r\nServer: s\r\n\r\nbody until close",
            b"GET /test.txt HTTP/1.1\r\n\r\n", b"HTTP/1.1 404 Not Found\r\n\r\n",
            post + post]


def http_header():
    return [b"GET http://host:8080/path?q=1 HTTP/1.1\r\nHost: host\r\nProxy-Authorization: "
            b"Basic dTpw\r\n\r\nrest",
            b"HTTP/1.0 200 Connection established\r\nA: 1\r\n" + MARK + b"B: 2\r\n\r\n",
            b"HTTP/1.1 407 Proxy\r\nContent-Length: 0\r\nTransfer-Encoding: base64\r\n\r\n"]


def socks_replies():
    return [b"\x00\x5a\x10\x92\x7f\x00\x00\x01", b"\x00\x5b\x00\x00\x00\x00\x00\x00",
            b"\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38",
            b"\x05\x02\x01\x00\x05\x00\x00\x03\x05proxy\x04\x38",
            b"\x05\x00\x05\x00\x00\x04" + bytes(16) + b"\x04\x38", b"\x05\xff", b"\x05\x00"]


def data_channel():
    """First byte: bit 0 the sending side, bit 1 a peer that reads."""
    receiver, sender, reads = 0, 1, 2

    def msg(name, *args):
        command, encode = dc.MESSAGES[name]
        return dc.frame(command, encode([str(a) for a in args]))

    def chunk(file_id, start, data, encoding=0):
        import bz2
        encoded = bz2.compress(data) if encoding == 1 else data
        parts = len(encoded) // 8192 + 1
        out = msg("chunk-header", file_id, start, len(data), len(encoded), parts, encoding,
                  dc.checksum(data).hex())
        for number in range(parts):
            out += msg("part", file_id, number, encoded[number * 8192:(number + 1) * 8192].hex())
        return out

    f = ids(192)
    text = b"the quick brown fox jumps over the lazy dog. " * 60
    # A peer that never reads sends a chunk header with NumParts 0xFFFFFFFF
    # and then empty parts, each drawing an acknowledgement.
    endless = (msg("chunk-header", f, 0, 16, 16, 0xFFFFFFFF, 0, "00000000")
               + b"".join(msg("part", f, i, "") for i in range(150)))
    small_chunks = b"".join(chunk(f, 100 * i, bytes([i]) * 100) for i in range(20))
    return [
        bytes([receiver | reads]) + chunk(f, 0, text[:2500]) + MARK + chunk(f, 2500, text, 1)
        + msg("segment-completed", f, 2) + msg("xml", "<x/>") + msg("reply-file", f, "a.bin", 9) + msg("close", 3),
        bytes([receiver]) + endless,
        bytes([receiver]) + small_chunks,
        bytes([receiver | reads]) + msg("file-chunk", 0, "auto", text[:300].hex(), 7) + msg("close", 1)
        + msg("chunk-header", f, 0, 3000, 3000, 1, 0, "00040001") + msg("part", f, 0, (b"z" * 3000).hex()),
        bytes([sender | reads]) + msg("request-package", f, ids(1)) + msg("request-file", f, ids(2))
        + msg("request-segment", ids(2), 0, 20000) + msg("ack", ids(2), 0) + MARK + msg("ack", ids(2), 1)
        + msg("request-segment", ids(2), 5000, 6000) + msg("ack", ids(2), 2) + msg("ack", ids(2), 0)
        + msg("chunk-complete", ids(2), 0, 20000, 0) + msg("segment-completed", ids(2), 7) + msg("xml", "<y/>")
        + msg("close", 4),
        bytes([sender]) + msg("request-segment", ids(2), 0, 65536) * 90,
        bytes([sender | reads]) + msg("list-directory", "/")[:3] + MARK + msg("list-directory", "/")[3:],
    ]


CORPORA = {
    "ant_datagram": ant_datagram_corpus, "link_strings": link_strings,
    "xml_documents": xml_documents, "packages_idx": packages_idx, "ddt": ddt,
    "member_lists": member_lists, "http_header": http_header, "http_filter": http,
    "socks_replies": socks_replies, "data_channel": data_channel,
}


def main():
    for name, make in CORPORA.items():
        folder = os.path.join(HERE, "corpus", name)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            os.remove(os.path.join(folder, old))
        for i, seed in enumerate(make()):
            with open(os.path.join(folder, "seed-%02d" % i), "wb") as out:
                out.write(seed)


if __name__ == "__main__":
    main()
