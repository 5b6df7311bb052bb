#!/usr/bin/env python3
"""Moves one file between two peers on this machine, to watch the system work.

    tools/demo_send.py [--build DIR] FILE

Starts the handshake-server and message-service stand-ins and two peer
drivers on 127.0.0.1, each peer with its own folders and user id; peer A
offers FILE to peer B, B downloads it, and the script prints B's progress and
the final MB/s, then checks the copy byte for byte. Everything it starts is
stopped at the end; its folders are removed.
"""

import argparse
import hashlib
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUID_A = "a1a2a3a4a5a6a7a8a9aaabacadaeaf01"
GUID_B = "b1b2b3b4b5b6b7b8b9babbbcbdbebf02"


class Process:
    def __init__(self, argv, name, env, stdin=False):
        self.name = name
        self.lines = queue.Queue()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, timeout, show=False):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=max(0.05, deadline - time.time()))
            except queue.Empty:
                break
            if line is None:
                break
            if show:
                print("  %s: %s" % (self.name, line), flush=True)
            if line.startswith(prefix):
                return line
        raise RuntimeError("%s: no '%s' within %ss" % (self.name, prefix, timeout))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--timeout", type=float, default=1800)
    args = parser.parse_args()
    source = os.path.abspath(args.file)
    driver = os.path.join(args.build, "tools", "peerdriver", "peerdriver")
    if not os.path.exists(driver):
        sys.exit("no %s: build it with cmake --build %s --target peerdriver" % (driver, args.build))
    env = dict(os.environ)
    env["DROVANA_SERVICE_KEY_MIX"] = os.urandom(40).hex()
    work = tempfile.mkdtemp(prefix="drovana-demo-")
    started = []
    try:
        hs = Process([sys.executable, os.path.join(ROOT, "tests/standins/ant_handshake_server.py"), "--lifetime",
                      str(int(args.timeout) + 60)], "hs", env)
        started.append(hs)
        hs_port = hs.expect("PORT ", 10).split()[1]
        service = Process([sys.executable, os.path.join(ROOT, "tests/standins/service_node.py"), "--role", "service",
                           "--lifetime", str(int(args.timeout) + 60), "--hs", "127.0.0.1:" + hs_port], "service", env)
        started.append(service)
        lb = "127.0.0.1:" + service.expect("PORT ", 10).split()[1]
        env["DROVANA_HS_HOST"] = "127.0.0.1:" + hs_port
        peers = {}
        for name, guid, extra in (("A", GUID_A, []), ("B", GUID_B, ["--auto-download"])):
            folders = {}
            for kind in ("data", "temp", "down"):
                folders[kind] = os.path.join(work, name, kind)
                os.makedirs(folders[kind])
            peer = Process([driver, "--service", lb, "--guid", guid, "--data", folders["data"], "--temp",
                            folders["temp"], "--down", folders["down"]] + extra, name, env, stdin=True)
            started.append(peer)
            peer.folders = folders
            peers[name] = peer
            peer.send("signin")
            peer.expect("OK signin", 30)
            peer.send("wait-connected 30")
            peer.expect("OK connected", 35)
        a, b = peers["A"], peers["B"]
        size = os.path.getsize(source)
        print("sending %s (%d bytes) from A to B" % (source, size), flush=True)
        a.send("offer %s %s" % (GUID_B, source))
        a.expect("OK offer", 30)
        line = b.expect("OK download id=", 60)
        download_id = line.split()[2].split("=")[1]
        b.send("watch %s %d" % (download_id, int(args.timeout)))
        done = None
        while done is None:
            line = b.expect("", args.timeout)
            if line.startswith("PROGRESS"):
                bytes_so_far = int(line.split("bytes=")[1])
                print("  %5.1f%%  %d bytes" % (100.0 * bytes_so_far / max(size, 1), bytes_so_far), flush=True)
            elif line.startswith("DONE") or line.startswith("ERR watch"):
                done = line
        print(done, flush=True)
        file_line = None
        copy = None
        for name in os.listdir(b.folders["temp"]):
            path = os.path.join(b.folders["temp"], name)
            if name.endswith(".dat") and os.path.getsize(path) == size:
                copy = path
        if copy and sha256(copy) == sha256(source):
            rate = done.split("MB/s=")[1] if "MB/s=" in done else "?"
            print("the copy is byte-exact; %s MB/s" % rate, flush=True)
            return 0
        print("the copy is missing or differs", flush=True)
        return 1
    finally:
        for peer in started:
            if peer.name in ("A", "B") and peer.proc.poll() is None:
                try:
                    peer.send("quit")
                    peer.proc.wait(15)
                except Exception:
                    pass
        for process in reversed(started):
            process.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
