#!/usr/bin/env python3
"""A scripted SOCKS server for client tests, written from the protocols
(SOCKS 4 as published by its authors, SOCKS 5 in RFC 1928, user name and
password in RFC 1929).

It listens on 127.0.0.1 at a port the system picks, prints "PORT <n>", serves
one client connection by the chosen scenario and prints each protocol message
it received as "RECV <what> <hex bytes>", then "END" when the client is gone.
After a granted connect it echoes what the client sends, standing in for the
target. Only loopback traffic.

Scenarios:
  socks4-grant     request read, reply 00 5A and six bytes, then echo
  socks4-refuse    reply 00 5B and six bytes, then close
  socks4-short     reply 00 5A only, then close
  socks5-noauth    method 00 chosen, connect granted, then echo
  socks5-userpass  method 02 chosen, credentials accepted, connect granted
  socks5-badpass   method 02 chosen, credentials refused (status 01)
  socks5-nomethod  method FF: nothing acceptable, then wait for the close
  socks5-refuse    method 00, connect refused with reply 05 (refused)
  socks5-gssapi    method 01, which the client never offered
  socks4-silent    request read, then no reply until the client closes
  socks5-silent    method 00 chosen, connect request read, then no reply
Options (after the scenario):
  --bind-type ipv4|domain|ipv6   address type of the connect reply (ipv4)
  --dribble                      send the connect reply one byte at a time
"""

import argparse
import socket
import struct
import sys
import time


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError("client closed after %d of %d bytes" % (len(data), n))
        data += part
    return data


def read_until_nul(conn, limit=4096):
    data = b""
    while len(data) < limit:
        c = read_exact(conn, 1)
        data += c
        if c == b"\0":
            return data
    raise ValueError("no NUL within %d bytes" % limit)


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def send_reply(conn, reply, dribble):
    if not dribble:
        conn.sendall(reply)
        return
    for i in range(len(reply)):
        conn.sendall(reply[i:i + 1])
        time.sleep(0.02)


def socks5_bound_address(kind):
    if kind == "domain":
        name = b"proxy.invalid"
        return bytes([3, len(name)]) + name + struct.pack(">H", 1080)
    if kind == "ipv6":
        return bytes([4]) + socket.inet_pton(socket.AF_INET6, "::1") + struct.pack(">H", 1080)
    return bytes([1]) + socket.inet_aton("127.0.0.1") + struct.pack(">H", 1080)


def wait_for_close(conn):
    while conn.recv(4096):
        pass


def serve_socks4(conn, scenario):
    head = read_exact(conn, 8)
    user = read_until_nul(conn)
    say("RECV request " + (head + user).hex())
    if scenario == "socks4-silent":
        wait_for_close(conn)
        return
    if scenario == "socks4-short":
        conn.sendall(b"\x00\x5a")
        return
    if scenario == "socks4-refuse":
        conn.sendall(b"\x00\x5b" + head[2:8])
        return
    conn.sendall(b"\x00\x5a" + head[2:8])
    echo(conn)


def serve_socks5(conn, scenario, bind_type, dribble):
    greeting = read_exact(conn, 2)
    greeting += read_exact(conn, greeting[1])
    say("RECV greeting " + greeting.hex())
    method = {"socks5-userpass": 2, "socks5-badpass": 2, "socks5-nomethod": 0xFF,
              "socks5-gssapi": 1}.get(scenario, 0)
    conn.sendall(bytes([5, method]))
    if method == 0xFF:
        rest = b""
        while True:
            part = conn.recv(4096)
            if not part:
                break
            rest += part
        say("RECV after-refusal " + rest.hex())
        return
    if method == 1:
        rest = conn.recv(4096)
        say("RECV after-gssapi " + rest.hex())
        return
    if method == 2:
        auth = read_exact(conn, 2)
        auth += read_exact(conn, auth[1])
        plen = read_exact(conn, 1)
        auth += plen + read_exact(conn, plen[0])
        say("RECV auth " + auth.hex())
        if scenario == "socks5-badpass":
            conn.sendall(b"\x01\x01")
            return
        conn.sendall(b"\x01\x00")
    request = read_exact(conn, 4)
    kind = request[3]
    if kind == 1:
        request += read_exact(conn, 4 + 2)
    elif kind == 3:
        n = read_exact(conn, 1)
        request += n + read_exact(conn, n[0] + 2)
    elif kind == 4:
        request += read_exact(conn, 16 + 2)
    say("RECV connect " + request.hex())
    if scenario == "socks5-silent":
        wait_for_close(conn)
        return
    code = 5 if scenario == "socks5-refuse" else 0
    send_reply(conn, bytes([5, code, 0]) + socks5_bound_address(bind_type), dribble)
    if code == 0:
        echo(conn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario")
    parser.add_argument("--bind-type", default="ipv4", choices=["ipv4", "domain", "ipv6"])
    parser.add_argument("--dribble", action="store_true")
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    say("PORT %d" % listener.getsockname()[1])
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        say("END no client")
        return
    listener.close()
    conn.settimeout(30)
    try:
        if args.scenario.startswith("socks4"):
            serve_socks4(conn, args.scenario)
        else:
            serve_socks5(conn, args.scenario, args.bind_type, args.dribble)
    except (EOFError, ConnectionError, socket.timeout, ValueError) as error:
        say("NOTE " + str(error))
    finally:
        conn.close()
    say("END")


if __name__ == "__main__":
    main()
