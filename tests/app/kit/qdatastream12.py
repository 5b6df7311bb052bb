#!/usr/bin/env python3
"""An encoder of Qt's data stream format, version 12 (big-endian), written
from the format alone, for the golden bytes of the application's data files.

qdatastream12.py < description.json   prints the file's bytes as hex.

The description names the file and its values:
  {"format": "contacts", "contacts": [{"uid": "{...}", "name": "...",
     "email": "...", "time": [y, m, d, h, min, s, ms], "popularity": 0,
     "device": 2}, ...]}
  {"format": "notify", "next_id": 7, "notices": [{"id": 1, "time": [...],
     "lifetime": -1, "icon": 3, "text": "...", "uid": "{...}",
     "actions": "Approve,Reject"}, ...]}
Times are local times (spec byte 0xff: local, as written by version 12).
"""

import datetime
import json
import struct
import sys
import uuid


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
    raw = uuid.UUID(text).bytes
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


def contacts(desc):
    out = qstring("Contacts V1")
    entries = sorted(desc["contacts"], key=lambda c: uuid_sort_key(c["uid"]), reverse=True)
    out += u32(len(entries))
    for c in entries:
        out += quuid(c["uid"])
        out += quuid(c["uid"]) + qstring(c["name"]) + qstring(c["email"])
        out += qdatetime_local(c["time"]) + i32(c["popularity"]) + i32(c["device"]) + i64(0)
    return out


def notify(desc):
    out = qstring("Notify V1") + i64(desc["next_id"]) + u32(len(desc["notices"]))
    for n in desc["notices"]:
        out += i64(n["id"]) + qdatetime_local(n["time"]) + i16(n["lifetime"]) + i8(n["icon"])
        out += qstring(n["text"]) + quuid(n["uid"]) + qstring(n["actions"]) + i32(0)
    return out


def main():
    desc = json.load(sys.stdin)
    data = {"contacts": contacts, "notify": notify}[desc["format"]](desc)
    sys.stdout.write(data.hex() + "\n")


if __name__ == "__main__":
    main()
