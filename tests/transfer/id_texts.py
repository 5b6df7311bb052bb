#!/usr/bin/env python3
"""Independent id texts for the transfer tests.

Reads one 16-byte id per line as 32 hexadecimal digits (the bytes in stored
order) and prints, tab-separated: the GUID text of the id taken as a GUID in
its usual memory layout (first three fields little-endian), its standard
Base64 text and its URL-safe Base64 text, both with "=" fill.
"""
import base64
import sys
import uuid


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        raw = bytes.fromhex(line)
        if len(raw) != 16:
            raise SystemExit("not a 16-byte id: " + line)
        print("\t".join([
            str(uuid.UUID(bytes_le=raw)),
            base64.b64encode(raw).decode("ascii"),
            base64.urlsafe_b64encode(raw).decode("ascii"),
        ]))


if __name__ == "__main__":
    main()
