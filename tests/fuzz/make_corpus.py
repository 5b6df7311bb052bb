#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (corpus/<target>/) from the
independent reference encoders of the tests. Run it again after a format
changes; the seeds are kept in the tree."""

import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ant"))
sys.path.insert(0, os.path.join(HERE, "..", "transfer"))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
sys.path.insert(0, os.path.join(HERE, "..", "app", "kit"))
sys.path.insert(0, os.path.join(HERE, "..", "transport"))

import ant_codec  # noqa: E402
import data_channel as dc  # noqa: E402
import persist_reference as ref  # noqa: E402
import qdatastream12 as qds  # noqa: E402
import service_node as service  # noqa: E402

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


def command_documents():
    def request(action, body=b""):
        return b"<Request><ACTION>" + action + b"</ACTION>" + body + b"</Request>"
    get_param = request(b"GetParam", b"<PARAMS><PARAM><Name>OUTLOOK_THRESHOLD</Name></PARAM>"
                                     b"<PARAM><Name>PICASA_THRESHOLD</Name></PARAM></PARAMS>")
    return [get_param,
            get_param[:25] + MARK + get_param[25:60] + MARK + get_param[60:],
            request(b"GetFileLink", b"<PARAMS><FILES><F>/no/such/file</F><F>/no/such/folder/</F></FILES></PARAMS>"),
            request(b"SendFile", b"<PARAMS><FILES><F>/a</F><F>/b</F></FILES>"
                                 b"<TO><R type=\"to\">x@y</R><R type=\"cc\">z@y</R></TO></PARAMS>"),
            b"<R><AddonInfo Type=\"Outlook\"/>" + request(b"OpenWindow", b"<PARAMS><WINDOW>1</WINDOW><TAB>2</TAB>"
                                                                          b"</PARAMS>") + b"</R>",
            request(b"ReceiveFile", b"<PARAMS><LINK>http://h/fl.php?ID=abc</LINK></PARAMS>"),
            request(b"SetParam", b"<PARAMS><PARAM><Name>X</Name></PARAM></PARAMS>"),
            b'<?xml version="1.0" encoding="UTF-8"?>\n' + request(b"Dance") + b"\n<!-- end -->",
            b"/usr/bin/drovana\r\n/home/ann/a b.txt\r\ndrovana://x",
            b"<Drovana>" + b"<a>" * 254 + b"<ACTION>GetParam</ACTION>" + b"</a>" * 254 + b"</Drovana>",
            b'<!DOCTYPE R [<!ENTITY e "GetParam">]><R><ACTION>&e;</ACTION></R>',
            request(b"GetParam") + request(b"GetParam"),
            # A second start's line, its end marked by a zero byte, in two pieces.
            b"/usr/bin/drovana\r\n/home/ann" + MARK + b"/a b.txt\x00rest",
            # Bodies that hold marks of markup, cut inside them and their end marks.
            request(b"GetParam", b"<!-- a > b -" + MARK + b"- --><![CDATA[ <R/> ]" + MARK + b"] ]]]><?p a ?" + MARK +
                    b" > ?>&amp;"),
            # A declaration with blanks and quoted marks, cut inside it; a
            # broken one whose open quote reaches a '<'.
            b"<?xml" + b" " * 300 + b"version = '1.0' encoding=\"UT" + MARK + b"F-8\"  ?>" + get_param,
            b"<?xml version='1.0' st\x00andalone='yes?>" + request(b"GetParam") + b"'>/usr/bin/drovana\r\n/a\x00",
            # DTDs, the second inside the root, cut inside its keyword; an
            # element with one attribute more than allowed.
            b"<!DOCTYPE" + b" " * 300 + b"R>" + get_param,
            b"<Request><!DOC" + MARK + b"TYPE R [<!ENTITY e 'x'>]><ACTION>&e;</ACTION></Request>",
            b"<Request" + b"".join(b" a%d='%d'" % (i, i) for i in range(257)) + b"><ACTION>GetParam</ACTION></Request>"]


def service_frames():
    """Byte 0: codec (bits 0-1) and raw (bit 2); pieces are frames without
    their length field, which fuzz_service_frames adds and codes."""
    def piece(command, body):
        return service.HEADER.pack(service.HEADER.size + len(body), 0, service.server_addr(2, 1), 1000,
                                   command, 7, 0)[2:] + body
    uid = bytes(range(16))
    login = struct.pack("<IHHH", 1000, 30, 0, 2) + service.pack_buffer(bytes(range(40))) + \
        struct.pack("<IHI", 0x7F000001, 0, 1700000000)
    nodes = struct.pack("<BBH", 1, 2, 2) + struct.pack("<IH", 0x7F000001, 1864) * 2 + struct.pack("<HH", 3, 15)
    pieces = [piece(2, login), piece(10, nodes), piece(7, struct.pack("<I", 7)),
              piece(30, uid + uid[::-1] + struct.pack("<I", 4242)),
              piece(55, uid + struct.pack("<I", 5) + service.pack_string(b"<x/>")),
              piece(38, uid + service.pack_string(b"maintenance")), piece(46, struct.pack("<IHI", 0x80020001, 53, 9))]
    frames = [struct.pack("<H", len(p) + 2) + p for p in pieces]
    return [b"\x00" + MARK.join(pieces), b"\x01" + MARK.join(pieces), b"\x03" + MARK.join(pieces),
            b"\x02" + bytes(range(64)) + MARK + b"\x00" * 40,
            b"\x04" + b"".join(frames) + b"\x02\x00" + b"\xff\x7f",
            b"\x05" + frames[0] + frames[2], b"\x01" + pieces[0][:10] + MARK + pieces[1]]


def tunnel_replies():
    return [b"HTTP/1.0 200 OK\r\nimsess: 7001\r\ncontent-length: 0\r\n\r\n",
            b"HTTP/1.0 200 OK\r\ntransfer-encoding: base64\r\ncontent-length: 8\r\n\r" + MARK +
            b"\naGVs" + MARK + b"bG8=",
            b"HTTP/1.0 200 OK\r\ncontent-length: 4\r\n\r\nabcdHTTP/1.0 404 Not Found\r\ncontent-length: 0\r\n\r\n",
            b"HTTP/1.0 200 OK\r\ncontent-length: 4294967301\r\n\r\nhelloworld",
            b"HTTP/1.0 408 Request Timeout\r\n\r\n",
            b"HTTP/1.0 200 OK\r\nimsess: 99999999999\r\ncontent-length: 2\r\n\r\nok"]


PEER = "{fedcba98-7654-4321-8fed-cba987654321}"
UPLOAD = "{6f1c2a3b-4d5e-4f60-8172-a3b4c5d6e7f8}"
DOWNLOAD = "{01020304-0506-4708-890a-0b0c0d0e0f10}"
NULL_ID = "{00000000-0000-0000-0000-000000000000}"
TIME = [2026, 12, 12, 10, 20, 30, 400]


def app_data_files():
    """The data files of the application (fuzz_app_data_files.cpp): one byte
    naming the reader, then the file."""
    slot = {"created": 1699999999123, "type": 1, "transfer": DOWNLOAD, "share": UPLOAD,
            "url": "http://example.org/fl.php?ID=abc", "peer": PEER, "peer_name": "Zo\u00eb",
            "peer_address": "zoe@example.org", "message": "Hi", "pending": True,
            "reserved_flag": False, "pause_reason": 2}
    with_files = dict(slot, folder="/dl/x/", files=[
        {"uid": UPLOAD, "name": "a.txt", "size": 12}, {"uid": DOWNLOAD, "name": "sub/b.bin", "size": 4}])
    summary = dict(slot, file_count=2, name="a.txt, b.bin", data_type="", size=16)
    listed = qds.transferslot(with_files)
    url_at = 4 + 30 + 8 + 1 + 16 + 16
    odd_url = listed[:url_at] + b"\x00\x00\x00\x41" + listed[url_at + 4:url_at + 4 + 0x40] + b"\x7f" + \
        listed[url_at + 4 + 0x40:]
    share = qds.sharelink({"created": 1690000000000, "share": UPLOAD, "online": None, "base": "/home/ann/",
                           "files": [{"path": "Docs/x.txt", "share_name": "x.txt", "bookmark": "0102",
                                      "size": 12}],
                           "recipients": ["<b>Bob</b> (bob@example.org)"]})
    inbox = qds.inboxentry({"created": 1, "transfer_created": 2, "transfer": DOWNLOAD, "share": UPLOAD,
                            "url": "", "peer": PEER, "peer_name": "Bob", "peer_address": "bob@example.org",
                            "message": "", "pending": True, "reserved_flag": False, "folder": "",
                            "files": [{"uid": UPLOAD, "name": "../a.txt", "size": 4, "moved": 0},
                                      {"uid": DOWNLOAD, "name": "b.txt", "size": 4, "moved": 5}]})
    entry = {"created": 5, "transfer_created": 4, "transfer": DOWNLOAD, "type": 1, "name": "a, b",
             "size": 10, "transferred": 10, "share": UPLOAD, "url": "", "peer": PEER, "peer_name": "Bob",
             "peer_address": "bob@example.org", "file_count": 2, "file_path": "/dl/x/", "status": 1}
    history = qds.history({"start": TIME, "up": 0, "down": 10,
                           "entries": [entry, dict(entry, type=5, status=9)]})
    contacts = qds.contacts({"contacts": [
        {"uid": PEER, "name": "Bob", "email": "bob@example.org", "time": TIME, "popularity": 3, "device": 2},
        {"uid": UPLOAD, "name": "Cy", "email": "cy@example.org", "time": TIME, "popularity": 0, "device": 1}]})
    notify = qds.notify({"next_id": 9, "notices": [
        {"id": 8, "time": TIME, "lifetime": -1, "icon": 3, "text": "Approve <b>x</b>?", "uid": DOWNLOAD,
         "actions": "Approve,Reject"}]})
    old_file = {"uid": UPLOAD, "path": "\\a\\b\\x", "name": "x", "size": 11}
    nested = {"uid": DOWNLOAD, "direction": 1, "pause": 4, "peer": PEER, "peer_name": "Bob",
              "peer_email": "bob@example.org", "share_flag": False, "files": [], "names": "n", "type": "",
              "size": 0, "share_uid": NULL_ID, "waiting": True, "file_count": 3}
    package = {"uid": UPLOAD, "direction": 0, "pause": 0, "peer": PEER, "peer_name": "Bob",
               "peer_email": "bob@example.org", "share_flag": True, "files": [old_file], "names": "x",
               "type": "txt", "size": 11, "share_uid": DOWNLOAD, "waiting": False, "file_count": 1,
               "nested": [nested]}
    status = qds.status({"version": "2.0.1", "map": [[1, 2]], "uploads": [package], "downloads": [],
                         "pendings": []})
    def huge_count(data, at):
        return data[:at] + b"\xff\xff\xff\xff" + data[at + 4:]

    # The history's journal: a record is its length, its CRC-32 and its
    # bytes (a kind, the counters after it, then what the kind names).
    def journal_record(kind, body):
        payload = qds.i8(kind) + qds.qdatetime_utc(TIME) + qds.i64(0) + qds.i64(10) + body
        return struct.pack(">II", len(payload), zlib.crc32(payload)) + payload

    no_entry = qds.history({"start": TIME, "up": 0, "down": 10, "entries": []})
    one_entry = qds.history({"start": TIME, "up": 0, "down": 10, "entries": [entry]})[len(no_entry):]
    journal = qds.qstring("History Journal V1") + journal_record(1, one_entry) + \
        journal_record(2, qds.quuid(DOWNLOAD) + qds.i8(1) + qds.i64(5)) + journal_record(3, b"") + \
        journal_record(1, one_entry) + journal_record(4, b"")

    recipients_at = len(share) - (4 + 2 * 28) - 4
    return [b"\x00" + listed, b"\x00" + qds.transferslot(summary), b"\x00" + odd_url,
            b"\x00" + listed[:34] + bytes.fromhex("000000056c11110005"),
            b"\x01" + share, b"\x01" + huge_count(share, recipients_at),
            b"\x02" + inbox, b"\x03" + history, b"\x04" + contacts,
            b"\x04" + huge_count(contacts, 4 + 2 * 11), b"\x05" + notify,
            b"\x05" + huge_count(notify, 4 + 2 * 9 + 8), b"\x06" + status,
            b"\x0a" + journal, b"\x0a" + journal[:-7]]


def app_peer_texts():
    """Texts of peers as the application takes them (fuzz_app_peer_texts.cpp):
    one byte naming the way in, then the text."""
    card = ("CONTACT|ID=%s&Name=Bob&Email=bob@example.org&DeviceType=3&Image=(null)" % PEER).encode()
    events = [("EVENT|1|%s|%d%s" % (transfer, code, argument)).encode()
              for transfer, code, argument in [(UPLOAD, 1, ""), (DOWNLOAD, 1, "|2"), (UPLOAD, 1, "|4"),
                                               (DOWNLOAD, 2, "|1"), (UPLOAD, 3, ""), (DOWNLOAD, 4, ""),
                                               (UPLOAD, 5, "|-1"), (DOWNLOAD, 6, ""), (UPLOAD, 7, ""),
                                               (DOWNLOAD, 1, "|99")]]
    pushed = link_strings()[0]
    return ([b"\x00" + card, b"\x00" + ("%s|Bob|bob@example.org|89504e470d0a1a0a" % PEER).encode(),
             b"\x00" + events[1]] + [b"\x01" + event for event in events] +
            [b"\x02" + pushed, b"\x03" + pushed, b"\x04" + card[len("CONTACT|"):], b"\x04" + pushed])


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


def capped_reply():
    """Web servers' replies to the capped reader (fuzz_capped_reply.cpp): one
    byte with the redirect policy (low two bits: default, manual, no less
    safe, same origin), the most redirects (next three bits) and whether the
    server holds the connection open after its reads (bit 5), two bytes of
    the cap on the body, then what the server sends, in reads."""
    def setup(policy, redirects, cap, held=False):
        return bytes([policy | redirects << 2 | (0x20 if held else 0)]) + struct.pack(">H", cap)

    default, manual, safe, same = 0, 1, 2, 3
    ok = b"HTTP/1.1 200 OK\r\n"
    hello = ok + b"Content-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world"
    chunked = (ok + b"Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n" + MARK + b"6\r\n wor"
               + MARK + b"ld\r\n0\r\nExpires: never\r\nX-Sum: 11\r\n\r\n")
    moved = b"HTTP/1.1 301 Moved Permanently\r\nLocation: /moved?to=here\r\nContent-Length: 5\r\n\r\nmoved"
    found = b"HTTP/1.1 302 Found\r\nLocation: http://example.org/elsewhere\r\nContent-Length: 0\r\n\r\n"
    return [
        setup(safe, 3, 4096) + hello,
        setup(default, 3, 4096) + ok + b"Content-Le" + MARK + b"ngth: 11\r\n\r\nhel" + MARK + b"lo world",
        setup(safe, 3, 4096) + chunked,
        setup(safe, 3, 4096) + moved + MARK + hello,
        setup(same, 3, 4096) + b"HTTP/1.1 307 Temporary Redirect\r\nLocation: moved\r\n\r\n" + MARK
        + b"HTTP/1.1 308 Permanent Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n" + MARK + chunked,
        setup(safe, 1, 4096) + moved + MARK + moved + MARK + hello,
        setup(manual, 3, 4096) + found + MARK + hello,
        setup(safe, 3, 4096) + found + MARK + hello,
        setup(same, 3, 4096) + b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/\r\n\r\n",
        setup(safe, 3, 4096) + b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
        setup(safe, 3, 4096) + b"HTTP/1.1 100 Continue\r\n\r\n" + MARK + b"HTTP/1.1 204 No Content\r\n\r\n",
        setup(safe, 3, 16) + ok + b"Content-Length: 100\r\n\r\n" + b"x" * 100,
        setup(safe, 3, 16) + ok + b"Connection: close\r\n\r\n" + b"y" * 10 + MARK + b"y" * 10,
        setup(safe, 3, 16) + ok + b"Transfer-Encoding: chunked\r\n\r\n8\r\n" + b"z" * 8 + b"\r\n" + MARK
        + b"10\r\n" + b"z" * 16 + b"\r\n0\r\n\r\n",
        setup(safe, 3, 4096) + b"HTTP/1.0 200 OK\nContent-Length: 4\n\nbare",
        setup(safe, 3, 4096) + ok + b"Content-Length: 100\r\n\r\nshort",
        setup(safe, 3, 4096, held=True) + hello,
        setup(safe, 3, 4096, held=True) + ok + b"Content-Length: 100\r\n\r\nshort" + MARK + b"er",
        setup(safe, 3, 4096, held=True) + ok + b"Connection: close\r\n\r\nuntil the close",
        setup(safe, 3, 4096, held=True) + b"HTTP/1.1 100 Continue\r\n\r\n" + MARK + ok + b"X-Pad: a",
        setup(safe, 3, 4096) + ok + b"Transfer-Encoding: chunked\r\n\r\n2;" + b"e" * 900 + b"\r\nhi\r\n0\r\n"
        + b"X-T: " + b"t" * 900 + b"\r\n\r\n",
    ]


CORPORA = {
    "ant_datagram": ant_datagram_corpus, "link_strings": link_strings,
    "xml_documents": xml_documents, "packages_idx": packages_idx, "ddt": ddt,
    "member_lists": member_lists, "http_header": http_header, "http_filter": http,
    "socks_replies": socks_replies, "command_documents": command_documents,
    "service_frames": service_frames, "tunnel_replies": tunnel_replies,
    "app_data_files": app_data_files, "app_peer_texts": app_peer_texts,
    "data_channel": data_channel, "capped_reply": capped_reply,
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
