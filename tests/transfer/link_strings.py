#!/usr/bin/env python3
"""Independent writer of the two text forms of a transfer link.

Input: on standard input, a JSON list of cases (UTF-8); each
case is {"kind": "link", ...} or {"kind": "offline", ...}. Output: one line
per case, the text the format gives for it.

Link cases: ids as 32 hex digits in stored byte order ("package", "share",
"from_uid", "to_uid"), texts "from_email", "from_name", "to_email",
"to_name", "subject", "message", flags "published", "requested", "total",
and "files": a list of {"name", "guid", "size"}. "full" adds the mail pairs.

Offline cases: "user", "share" (hex id), "name", "total", "count".
"""
import base64
import json
import sys

KEPT = set(b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz~!*()'")
DIGITS64_URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
NAME_BUDGET = 1024


def value_encode(text):
    out = []
    for byte in text.encode("utf-8"):
        out.append(chr(byte) if byte in KEPT else "%{:02x}".format(byte))
    return "".join(out)


def uid_text(hex_id, url_safe=False):
    raw = bytes.fromhex(hex_id)
    enc = base64.urlsafe_b64encode(raw) if url_safe else base64.b64encode(raw)
    return enc.decode("ascii")


def is_zero(hex_id):
    return bytes.fromhex(hex_id) == bytes(16)


def link_string(case):
    pairs = []
    if case.get("from_email"):
        pairs.append(("fe", case["from_email"]))
    if not is_zero(case["to_uid"]):
        pairs.append(("tg", uid_text(case["to_uid"])))
    if not is_zero(case["from_uid"]):
        pairs.append(("fg", uid_text(case["from_uid"])))
    if case.get("to_email"):
        pairs.append(("te", case["to_email"]))
    if case.get("to_name"):
        pairs.append(("tn", case["to_name"]))
    pairs.append(("ts", str(case["total"])))
    pairs.append(("pg", uid_text(case["package"])))
    pairs.append(("pp", uid_text(case["share"])))
    files = case["files"]
    if files:
        pairs.append(("tt", uid_text(files[0]["guid"])))
    if case.get("from_name"):
        pairs.append(("fp", case["from_name"]))
    pairs.append(("pl", "1" if case["published"] else "0"))
    pairs.append(("fr", "1" if case["requested"] else "0"))
    text = "".join(key + "=" + value_encode(value) + "&" for key, value in pairs)
    text += "tc=" + str(len(files)) + "&fn="
    # Up to three names; once the encoded text and the raw list reach the
    # budget, a name is replaced by ".". Lengths are counted in bytes.
    names = b""
    for index, entry in enumerate(files[:3]):
        if index > 0:
            names += b"|"
        if len(text.encode("utf-8")) + len(names) >= NAME_BUDGET:
            names += b"."
        else:
            names += entry["name"].encode("utf-8")
    text += value_encode(names.decode("utf-8"))
    if case.get("full"):
        if case.get("subject"):
            text += "&ps=" + value_encode(case["subject"])
        if case.get("message"):
            text += "&pm=" + value_encode(case["message"])
    return text


def number_digits(value):
    digits = ""
    while value:
        value, rest = divmod(value, 64)
        digits = DIGITS64_URL[rest] + digits
    return digits


def offline_string(case):
    name = case["name"].replace(", ", ",").replace(" ", "_").encode("utf-8")
    if len(name) >= 21:
        name = name[:20] + b"*"
    guid = uid_text(case["share"], url_safe=True)
    assert guid.endswith("==")
    return ("u=" + number_digits(case["user"]) + "&g=" + guid[:-2] + "&c=" +
            number_digits(case["count"]) + "&s=" + number_digits(case["total"]) + "&n=" +
            name.decode("utf-8", errors="surrogateescape"))


def main():
    cases = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    out = sys.stdout.buffer
    for case in cases:
        if case["kind"] == "link":
            line = link_string(case)
        else:
            line = offline_string(case)
        out.write(line.encode("utf-8", errors="surrogateescape") + b"\n")


if __name__ == "__main__":
    main()
