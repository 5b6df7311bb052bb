#!/usr/bin/env python3
"""An encoder of Qt's data stream format, version 12 (big-endian), written
from the format alone, for the golden bytes of the application's data files.

qdatastream12.py < description.json   prints the file's bytes as hex;
qdatastream12.py --to <file> < description.json   writes them to the file.

The description names the file and its values:
  {"format": "contacts", "contacts": [{"uid": "{...}", "name": "...",
     "email": "...", "time": [y, m, d, h, min, s, ms], "popularity": 0,
     "device": 2}, ...]}
  {"format": "contacts", "series": 100001} the address book of that many
     contacts made by a rule (contact i: uid {<i+1 as 8 hex digits>-0000-
     4000-8000-000000000001}, name P<i>, email p<i>@example.org, time
     2026-12-12 10:20:<i % 60>.400, popularity i % 7, device 2): a large
     book without a description as large.
  {"format": "notify", "next_id": 7, "notices": [{"id": 1, "time": [...],
     "lifetime": -1, "icon": 3, "text": "...", "uid": "{...}",
     "actions": "Approve,Reject"}, ...]}
Times are local times (spec byte 0xff: local, as written by version 12).
  {"format": "transferslot", ...}, {"format": "sharelink", ...},
  {"format": "inboxentry", ...}, {"format": "history", ...},
  {"format": "history_journal", "records": [...]},
  {"format": "linktoreceive", "held": ms, "link": "..."} (a link the command
  port took, kept until worked off),
  {"format": "filestoshare", "held": ms, "files": [...]} (files handed over
  to share, kept the same way) and
  {"format": "status", ...} (the older version's status file): the fields
  as the functions below read them from the description. Ids are texts,
  null strings are null (None).
"""

import datetime
import json
import struct
import sys
import uuid
import zlib


def i8(v): return struct.pack(">b", v)
def i16(v): return struct.pack(">h", v)
def i32(v): return struct.pack(">i", v)
def u32(v): return struct.pack(">I", v)
def i64(v): return struct.pack(">q", v)


def qstring(text):
    if text is None:
        return u32(0xFFFFFFFF)
    data = text.encode("utf-16-be")
    return u32(len(data)) + data


def quuid(text):
    # data1 (32 bits), data2, data3 (16 bits each), then the 8 bytes of data4.
    raw = uuid.UUID(text).bytes
    return raw


def qdatetime_local(parts):
    y, mo, d, h, mi, s, ms = parts
    julian_day = datetime.date(y, mo, d).toordinal() + 1721425
    msecs = ((h * 60 + mi) * 60 + s) * 1000 + ms
    return u32(julian_day) + u32(msecs) + i8(-1)


def uuid_sort_key(text):
    return uuid_bytes_sort_key(uuid.UUID(text).bytes)


def uuid_bytes_sort_key(raw):
    first = raw[8]
    if raw == bytes(16):
        variant = -1
    elif first & 0x80 == 0:
        variant = 0
    elif first & 0xC0 == 0x80:
        variant = 2
    elif first & 0xE0 == 0xC0:
        variant = 6
    else:
        variant = 7
    return (variant, raw)


def contact_series(count):
    for i in range(count):
        name = "P%d" % i
        yield {"uid": "{%08x-0000-4000-8000-000000000001}" % (i + 1), "name": name,
               "email": name.lower() + "@example.org", "time": [2026, 12, 12, 10, 20, i % 60, 400],
               "popularity": i % 7, "device": 2}


def contacts(desc):
    out = bytearray(qstring("Contacts V1"))
    listed = desc["contacts"] if "contacts" in desc else contact_series(desc["series"])
    # Each id read once: a large book parsed them three times over.
    entries = sorted(((uuid.UUID(c["uid"]).bytes, c) for c in listed),
                     key=lambda e: uuid_bytes_sort_key(e[0]), reverse=True)
    out += u32(len(entries))
    for raw, c in entries:
        out += raw + raw + qstring(c["name"]) + qstring(c["email"])
        out += qdatetime_local(c["time"]) + i32(c["popularity"]) + i32(c["device"]) + i64(0)
    return out


def notify(desc):
    out = bytearray(qstring("Notify V1") + i64(desc["next_id"]) + u32(len(desc["notices"])))
    for n in desc["notices"]:
        out += i64(n["id"]) + qdatetime_local(n["time"]) + i16(n["lifetime"]) + i8(n["icon"])
        out += qstring(n["text"]) + quuid(n["uid"]) + qstring(n["actions"]) + i32(0)
    return out


NULL_ID = "{00000000-0000-0000-0000-000000000000}"


def boolean(v): return b"\x01" if v else b"\x00"


def qbytearray(data):
    if data is None:
        return u32(0xFFFFFFFF)
    return u32(len(data)) + data


def qdatetime_utc(parts):
    y, mo, d, h, mi, s, ms = parts
    julian_day = datetime.date(y, mo, d).toordinal() + 1721425
    msecs = ((h * 60 + mi) * 60 + s) * 1000 + ms
    return u32(julian_day) + u32(msecs) + i8(2)


def reserved_block():
    return i64(0) * 4 + qstring("") * 4


def transferslot(d):
    out = bytearray(qstring("TransferSlot V1") + i64(d["created"]) + i8(d["type"]) + quuid(d["transfer"]))
    out += quuid(d["share"]) + qstring(d["url"]) + quuid(d["peer"]) + qstring(d["peer_name"])
    out += qstring(d["peer_address"]) + qstring(d["message"]) + boolean(d["pending"])
    out += boolean(d["reserved_flag"]) + i8(d["pause_reason"]) + reserved_block()
    if "files" in d:
        out += i32(0) + qstring(d["folder"]) + i32(len(d["files"]))
        for f in d["files"]:
            out += quuid(f["uid"]) + qstring(f["name"]) + i64(f["size"]) + i64(0) + i64(0)
    else:
        out += i32(d["file_count"]) + qstring(d["name"]) + qstring(d["data_type"]) + i64(d["size"])
    return out


def sharelink(d):
    out = bytearray(qstring("ShareLink V2") + i64(d["created"]) + quuid(d["share"]) + qstring(d["online"]))
    out += reserved_block() + qstring(d["base"]) + i32(len(d["files"]))
    for f in d["files"]:
        bookmark = None if f["bookmark"] is None else bytes.fromhex(f["bookmark"])
        out += qstring(f["path"]) + qstring(f["share_name"]) + qbytearray(bookmark) + i64(f["size"]) + i64(0)
    out += i32(len(d["recipients"]))
    for r in d["recipients"]:
        out += qstring(r)
    return out


def inboxentry(d):
    out = bytearray(qstring("InboxEntry V1") + i64(d["created"]) + i64(d["transfer_created"]) +
                    quuid(d["transfer"]))
    out += quuid(d["share"]) + qstring(d["url"]) + quuid(d["peer"]) + qstring(d["peer_name"])
    out += qstring(d["peer_address"]) + qstring(d["message"]) + boolean(d["pending"])
    out += boolean(d["reserved_flag"]) + reserved_block() + qstring(d["folder"]) + i32(len(d["files"]))
    for f in d["files"]:
        out += quuid(f["uid"]) + qstring(f["name"]) + i64(f["size"]) + i64(f["moved"]) + i64(0)
    return out


def history_entry(e):
    out = bytearray(i64(e["created"]) + i64(e["transfer_created"]) + quuid(e["transfer"]) + i8(e["type"]))
    out += qstring(e["name"]) + qstring("") + i64(e["size"]) + i64(e["transferred"]) + quuid(e["share"])
    out += qstring(e["url"]) + quuid(e["peer"]) + qstring(e["peer_name"]) + qstring(e["peer_address"])
    out += i32(e["file_count"]) + qstring(e["file_path"]) + i8(e["status"]) + reserved_block()
    return out


def history(d):
    out = bytearray(qstring("History V3") + qdatetime_utc(d["start"]) + i64(d["up"]) + i64(d["down"]))
    out += i32(len(d["entries"]))
    for e in d["entries"]:
        out += history_entry(e)
    return out


def history_journal(d):
    """The history's journal: its header, then per change its length, its
    CRC-32 and its bytes: the kind (1 an entry put in place of any of the
    same transfer and direction, 2 one dropped, 3 all cleared, 4 the
    counters alone), the counters after it, then what the kind names."""
    out = bytearray(qstring("History Journal V1"))
    for r in d["records"]:
        payload = i8(r["kind"]) + qdatetime_utc(r["start"]) + i64(r["up"]) + i64(r["down"])
        if r["kind"] == 1:
            payload += history_entry(r["entry"])
        elif r["kind"] == 2:
            payload += quuid(r["transfer"]) + i8(r["type"]) + i64(r["created"])
        out += u32(len(payload)) + u32(zlib.crc32(payload)) + payload
    return out


def old_package(p):
    out = quuid(p["uid"]) + i32(p["direction"]) + i32(p["pause"]) + quuid(p["peer"])
    out += qstring(p["peer_name"]) + qstring(p["peer_email"]) + boolean(p["share_flag"]) + boolean(False)
    out += u32(len(p["files"]))
    for f in p["files"]:
        out += quuid(f["uid"]) + qstring(f["path"]) + qstring(f["name"]) + qstring("unused")
        out += i64(f["size"]) + boolean(True) + i64(1) + i64(2) + i64(3) + i16(4)
    out += qstring(p["names"]) + qstring(p["type"]) + i64(p["size"]) + quuid(p["share_uid"])
    out += boolean(False) + boolean(p["waiting"]) + i64(9) + i8(1) + i32(p["file_count"]) + i8(2)
    out += old_list(p.get("nested", []))
    return out


def old_list(packages):
    return u32(len(packages)) + b"".join(old_package(p) for p in packages)


def linktoreceive(d):
    return qstring("LinkToReceive V1") + i64(d["held"]) + qstring(d["link"])


def filestoshare(d):
    out = qstring("FilesToShare V1") + i64(d["held"]) + u32(len(d["files"]))
    for name in d["files"]:
        out += qstring(name)
    return out


def status(d):
    out = qstring(d["version"]) + u32(len(d["map"]))
    for k, v in d["map"]:
        out += i32(k) + i32(v)
    return out + old_list(d["uploads"]) + old_list(d["downloads"]) + old_list(d["pendings"])


def main():
    # The outputs grow by appending to a bytearray: large lists (100,000
    # records and more) take linear time.
    desc = json.load(sys.stdin)
    formats = {"contacts": contacts, "notify": notify, "transferslot": transferslot, "sharelink": sharelink,
               "inboxentry": inboxentry, "history": history, "history_journal": history_journal,
               "status": status, "linktoreceive": linktoreceive,
               "filestoshare": filestoshare}
    data = formats[desc["format"]](desc)
    if len(sys.argv) == 3 and sys.argv[1] == "--to":
        with open(sys.argv[2], "wb") as out:
            out.write(data)
    else:
        sys.stdout.write(data.hex() + "\n")


if __name__ == "__main__":
    main()
