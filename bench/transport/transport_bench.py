#!/usr/bin/env python3
"""Benchmark of one data session through the transport manager (not a test).

Two transportpeer processes move a file over Ant on 127.0.0.1, met at the
handshake stand-in:
  1. on loopback (256 MiB unless told): MB/s, and the measured round trip of
     one part (from one acknowledgement to the next, which is one part sent
     and acknowledged), against the protocol's bound: one 8192-byte part per
     round trip, nine round trips per 65536-byte chunk;
  2. through the stand-in's relay at 5 ms and 25 ms each way: MB/s against
     the same bound at the relay's round trip (2 x the one-way delay).

    python3 bench/transport/transport_bench.py --build build [--loopback-mb 256]
            [--relay5-mb 8] [--relay25-mb 2]

MB are 10^6 bytes, MiB 2^20. Targets: at least 80 % of the protocol's bound
at 25 ms; on loopback a part round trip under 0.5 ms.
"""

import argparse
import hashlib
import os
import random
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ant"))
from ant_bench import Standin  # noqa: E402  (the handshake stand-in's runner)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PART = 8192
CHUNK = 65536
PARTS_PER_CHUNK = CHUNK // PART + 1  # the last, empty part costs a round trip too
PACKAGE = "5a1f00e2c3d4b5a6978869504a3b2c1d"


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for block in iter(lambda: source.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def field(text, name):
    match = re.search(name + r"=([0-9.]+)", text)
    return float(match.group(1)) if match else 0.0


def transfer(build, workdir, size, standin_args):
    """Returns (MB/s at the receiver, mean and median part round trip, mean
    round trip across a chunk boundary, in us)."""
    peer = os.path.join(build, "tools", "transportpeer", "transportpeer")
    data = os.path.join(workdir, "data-%d.bin" % size)
    if not os.path.exists(data):
        with open(data, "wb") as out:
            left = size
            while left > 0:
                n = min(left, 1 << 20)
                out.write(os.urandom(n))
                left -= n
    copy = data + ".copy"
    standin = Standin(standin_args)
    try:
        token = str(random.getrandbits(63))
        common = ["--hs", "127.0.0.1:%d" % standin.port, "--token", token, "--package", PACKAGE,
                  "--timeout", "1800"]
        up = subprocess.Popen([peer, "--upload", data, "--own", "1", "--peer", "2"] + common,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        down = subprocess.Popen([peer, "--download", copy, "--own", "2", "--peer", "1"] + common,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        down_out, down_err = down.communicate()
        up_out, up_err = up.communicate()
        if down.returncode != 0 or up.returncode != 0:
            raise RuntimeError("transportpeer failed:\n" + down_err[-2000:] + up_err[-2000:])
        if sha256(copy) != sha256(data):
            raise RuntimeError("the copy differs")
        return (field(down_out, "MB/s"), field(up_out, "part_rtt_mean_us"), field(up_out, "part_rtt_us"),
                field(up_out, "chunk_gap_mean_us"))
    finally:
        standin.stop()
        if os.path.exists(copy):
            os.remove(copy)


def bound(rtt_seconds):
    """The protocol's bound in MB/s: one chunk per nine part round trips."""
    return CHUNK / (PARTS_PER_CHUNK * rtt_seconds) / 1e6 if rtt_seconds > 0 else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--loopback-mb", type=int, default=256, help="MiB moved on loopback")
    parser.add_argument("--relay5-mb", type=float, default=8, help="MiB moved through the 5 ms relay")
    parser.add_argument("--relay25-mb", type=float, default=2, help="MiB moved through the 25 ms relay")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as workdir:
        size = args.loopback_mb << 20
        started = time.monotonic()
        rate, rtt_us, median_us, boundary_us = transfer(args.build, workdir, size, [])
        print("loopback %d MiB: %.2f MB/s (%.1f s with set-up and checks)"
              % (args.loopback_mb, rate, time.monotonic() - started))
        print("  part round trip (acknowledgement to acknowledgement): mean %.3f ms, median %.3f ms "
              "(target < 0.5 ms); across a chunk boundary %.3f ms" % (rtt_us / 1000, median_us / 1000,
                                                                      boundary_us / 1000))
        print("  protocol bound at the mean round trip: %.2f MB/s (one part per round trip: %.2f MB/s); "
              "reached %.1f %%" % (bound(rtt_us / 1e6), PART / (rtt_us / 1e6) / 1e6 if rtt_us else 0,
                                   100 * rate / bound(rtt_us / 1e6) if rtt_us else 0))
        for one_way_ms, megabytes in ((5, args.relay5_mb), (25, args.relay25_mb)):
            relay = ["--relay", "--delay-ms", str(one_way_ms), "--seed", "1"]
            rate, rtt_us, _, _ = transfer(args.build, workdir, int(megabytes * (1 << 20)), relay)
            limit = bound(2 * one_way_ms / 1000.0)
            print("relay %2d ms each way, %.1f MiB: %.3f MB/s = %.1f %% of the bound %.3f MB/s "
                  "(measured part round trip %.2f ms)"
                  % (one_way_ms, megabytes, rate, 100 * rate / limit, limit, rtt_us / 1000))


if __name__ == "__main__":
    main()
