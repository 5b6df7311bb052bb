#!/usr/bin/env python3
"""Independent reference of the transfer engine's stored file formats.

Written from the format descriptions only: the transfer index
(".packages.idx"), the transfer state file (".ddt"), and the XML documents
(package document, mail document, "PendingMessages.xml"). The C++ tests call
it to build the expected bytes and to read back what the library wrote.

Usage: persist_reference.py COMMAND < input
  encode-index   JSON {"records": [[id, guid_hex], ...]}     -> hex
  decode-index   hex                                          -> JSON records
  encode-ddt     JSON {"id", "flags", "xml_size", "peer", "entries"} -> hex
  decode-ddt     hex                                          -> JSON
  package-xml    JSON link                                    -> document
  mail-xml       JSON link                                    -> document
  pending-xml    JSON {"direct": [[user_hex, link]], "uploads": [[id, link]]} -> document
  read-pending   document                                     -> JSON (same shape)
  read-package   JSON {"document", "use_full_path"}           -> JSON
A link is a JSON object with the members named below (ids as 32 hex digits).
"""

import base64
import json
import struct
import sys
import xml.etree.ElementTree as ET

INDEX_MAGIC = b"IDX0"
DDT_MAGIC = b"DDT0"
DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>'
MAX_LISTED_FILES = 3


# --- transfer index -------------------------------------------------------

def encode_index(records):
    out = bytearray(INDEX_MAGIC)
    for ident, guid in sorted(records, key=lambda r: r[0]):
        guid = bytes.fromhex(guid)
        assert len(guid) == 16
        out += struct.pack("<Q", ident) + guid
    return bytes(out)


def decode_index(data):
    records = []
    pos = 4
    while pos + 24 <= len(data):
        (ident,) = struct.unpack_from("<Q", data, pos)
        records.append([ident, data[pos + 8:pos + 24].hex()])
        pos += 24
    return {"magic": data[:4].decode("latin-1"), "records": records}


# --- transfer state file --------------------------------------------------

def encode_ddt(spec):
    out = bytearray(48)
    out[0:4] = DDT_MAGIC
    struct.pack_into("<I", out, 16, spec.get("id", 0) & 0xFFFFFFFF)
    struct.pack_into("<I", out, 20, spec.get("flags", 0))
    struct.pack_into("<Q", out, 24, spec.get("xml_size", 0))
    peer = bytes.fromhex(spec.get("peer", "00" * 16))
    out[32:48] = peer
    entries = spec.get("entries", [])
    if entries:
        out += bytes(16)  # reserved up to the first entry
        for value in entries:
            out += struct.pack("<Q", value)
    return bytes(out)


def decode_ddt(data):
    def field(fmt, offset):
        size = struct.calcsize(fmt)
        if len(data) < offset + size:
            return 0
        return struct.unpack_from(fmt, data, offset)[0]

    entries = []
    pos = 64
    while pos + 8 <= len(data):
        entries.append(struct.unpack_from("<Q", data, pos)[0])
        pos += 8
    return {
        "magic": data[:4].decode("latin-1"),
        "id": field("<I", 16),
        "flags": field("<I", 20),
        "xml_size": field("<Q", 24),
        "peer": data[32:48].hex() if len(data) >= 48 else "",
        "entries": entries,
    }


# --- XML documents --------------------------------------------------------

def b64id(hex_id):
    raw = bytes.fromhex(hex_id)
    assert len(raw) == 16
    return base64.b64encode(raw).decode("ascii")


def id_from_b64(text):
    return base64.b64decode(text).hex()


def esc_text(value):
    # "&" and "<" cannot stand in text, nor the ">" of a "]]>".
    value = value.replace("&", "&amp;").replace("<", "&lt;")
    return value.replace("]]>", "]]&gt;")


def esc_cdata(value):
    return value.replace("]]>", "]]]]><![CDATA[>")


def element(name, value, cdata=False):
    if cdata:
        return "<%s><![CDATA[%s]]></%s>" % (name, esc_cdata(value), name)
    return "<%s>%s</%s>" % (name, esc_text(value), name)


def value_encode(text):
    """Link value encoding: 0-9 A-Z a-z ~ ! * ( ) ' stay, others %xx."""
    keep = set(b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz~!*()'")
    return "".join(chr(b) if b in keep else "%%%02x" % b for b in text.encode("utf-8"))


def package_xml(link):
    parts = [DECLARATION, "<FilesPackage>", element("UID", b64id(link["package"]), True), "<FL>"]
    for f in link["files"]:
        parts += ["<File>", element("Name", f["short_name"], True),
                  element("Path", f["full_path"], True), element("Size", str(f["size"])),
                  element("FileUID", b64id(f["guid"]), True), "</File>"]
    parts += ["</FL>", "</FilesPackage>"]
    return "".join(parts)


def mail_xml(link):
    parts = [DECLARATION, "<FLEmail>",
             element("FromName", link["from_name"], True),
             element("FromEmail", link["from_email"]),
             element("ToName", link["to_name"], True),
             element("ToEmail", link["to_email"]),
             element("Subject", link["subject"], True),
             element("Message", link["message"], True),
             element("FL", value_encode(link["url"]), True),
             element("PackageUID", b64id(link["package"]), True)]
    if bytes.fromhex(link["to_uid"]) != bytes(16):
        parts.append(element("Offline", "true", True))
    parts.append(element("TotalFiles", str(len(link["files"])), True))
    parts.append("<FilesList>")
    for f in link["files"][:MAX_LISTED_FILES]:
        parts += ["<File>", element("Name", f["short_name"].replace("&", "%26")),
                  element("Path", f["full_path"].replace("&", "%26")),
                  element("Size", str(f["size"])), "</File>"]
    parts.append("</FilesList>")
    parts.append(element("Size", str(link["total_size"])))
    parts.append("</FLEmail>")
    return "".join(parts)


def link_fields(link):
    parts = [element("from_user_email", link["from_email"]),
             element("from_user_name", link["from_name"]),
             element("from_user_uid", b64id(link["from_uid"])),
             element("to_user_uid", b64id(link["to_uid"])),
             element("package_uid", b64id(link["package"])),
             element("to_email", link["to_email"]),
             element("to_name", link["to_name"]),
             element("subject", link["subject"]),
             element("message", link["message"]),
             element("totalfilesize", str(link["total_size"])),
             element("bPackage", "1" if link["is_package"] else "0"),
             element("hashIdValue", link["url"], True),
             element("bIsPublished", "1" if link["published"] else "0"),
             element("bIsFileRequested", "1" if link["requested"] else "0"),
             "<files>"]
    for f in link["files"][:MAX_LISTED_FILES]:
        parts += ["<file>", element("short_name", f["short_name"]),
                  element("full_name", f["full_path"]), element("uid", b64id(f["guid"])),
                  element("size", str(f["size"])), "</file>"]
    parts.append("</files>")
    return "".join(parts)


def pending_xml(spec):
    parts = [DECLARATION, "<pending>", "<pendinglinks>"]
    # Requests are ordered by the byte-wise order of the Base64 package ids.
    direct = sorted(spec.get("direct", []), key=lambda e: b64id(e[1]["package"]).encode())
    for user, link in direct:
        parts += ["<filelink>", "<userGUID>", b64id(user), "</userGUID>", link_fields(link),
                  "</filelink>"]
    for ident, link in sorted(spec.get("uploads", []), key=lambda e: e[0]):
        parts += ["<uploadfilelink>", "<pID>", str(ident), "</pID>", link_fields(link),
                  "</uploadfilelink>"]
    parts += ["</pendinglinks>", "</pending>"]
    return "".join(parts)


def text_of(parent, name):
    child = parent.find(name)
    if child is None:
        raise ValueError("missing " + name)
    return child.text or ""


def read_link(node):
    link = {
        "from_email": text_of(node, "from_user_email"),
        "from_name": text_of(node, "from_user_name"),
        "from_uid": id_from_b64(text_of(node, "from_user_uid")),
        "to_uid": id_from_b64(text_of(node, "to_user_uid")),
        "package": id_from_b64(text_of(node, "package_uid")),
        "to_email": text_of(node, "to_email"),
        "to_name": text_of(node, "to_name"),
        "subject": text_of(node, "subject"),
        "message": text_of(node, "message"),
        "total_size": int(text_of(node, "totalfilesize")),
        "is_package": int(text_of(node, "bPackage")) != 0,
        "url": text_of(node, "hashIdValue"),
        "published": int(text_of(node, "bIsPublished")) != 0,
        "requested": int(text_of(node, "bIsFileRequested")) != 0,
        "files": [],
    }
    files = node.find("files")
    if files is not None:
        for f in files.findall("file")[:MAX_LISTED_FILES]:
            link["files"].append({"short_name": text_of(f, "short_name"),
                                  "full_path": text_of(f, "full_name"),
                                  "guid": id_from_b64(text_of(f, "uid")),
                                  "size": int(text_of(f, "size"))})
    return link


def read_pending(document):
    root = ET.fromstring(document.encode("utf-8"))
    if root.tag != "pending":
        raise ValueError("root is not pending")
    links = root.find("pendinglinks")
    direct = [[id_from_b64(text_of(e, "userGUID")), read_link(e)]
              for e in links.findall("filelink")]
    uploads = [[int(text_of(e, "pID")), read_link(e)] for e in links.findall("uploadfilelink")]
    return {"direct": direct, "uploads": uploads}


def read_package(spec):
    root = ET.fromstring(spec["document"].encode("utf-8"))
    files = []
    for f in root.find("FL").findall("File"):
        name = text_of(f, "Path") if spec.get("use_full_path") else text_of(f, "Name")
        files.append({"name": name, "size": int(text_of(f, "Size")),
                      "guid": id_from_b64(text_of(f, "FileUID"))})
    return {"package": id_from_b64(text_of(root, "UID")), "files": files}


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    command = sys.argv[1]
    raw = sys.stdin.buffer.read()
    text = raw.decode("utf-8")
    out = sys.stdout
    if command == "encode-index":
        out.write(encode_index(json.loads(text)["records"]).hex())
    elif command == "decode-index":
        out.write(json.dumps(decode_index(bytes.fromhex(text.strip()))))
    elif command == "encode-ddt":
        out.write(encode_ddt(json.loads(text)).hex())
    elif command == "decode-ddt":
        out.write(json.dumps(decode_ddt(bytes.fromhex(text.strip()))))
    elif command == "package-xml":
        sys.stdout.buffer.write(package_xml(json.loads(text)).encode("utf-8"))
    elif command == "mail-xml":
        sys.stdout.buffer.write(mail_xml(json.loads(text)).encode("utf-8"))
    elif command == "pending-xml":
        sys.stdout.buffer.write(pending_xml(json.loads(text)).encode("utf-8"))
    elif command == "read-pending":
        out.write(json.dumps(read_pending(text), sort_keys=True))
    elif command == "read-package":
        out.write(json.dumps(read_package(json.loads(text)), sort_keys=True))
    else:
        sys.stderr.write("unknown command " + command + "\n")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
