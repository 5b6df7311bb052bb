#!/usr/bin/env python3
"""Benchmark of the Ant transport on this machine (not a test).

Runs, in one go, over 127.0.0.1 only:
  1. raw one-way UDP throughput with 1272-byte datagrams, and TCP throughput
     (antrawbench);
  2. antcat over loopback, one way, for each priority, and reports Ant's
     goodput as a ratio to both (each data packet costs an Ack and an Ack2,
     so a third of the raw datagram rate is the ceiling of the design);
  3. antcat through the stand-in's relay at 25 ms each way, without loss and
     with 1 % loss, against the window bound: 64 packets of 1264 bytes per
     round trip;
and the CPU the sending antcat used, which shows whether its ANT thread
spins while its window is full.

    python3 bench/ant/ant_bench.py --build build [--loopback-mb 200] [--relay-mb 20]

MB are 10^6 bytes. Targets: Ant on loopback at least 20 % of raw UDP; at
least 90 % of the window bound through the lossless relay.
"""

import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
STANDIN = os.path.join(SOURCE, "tests", "standins", "ant_handshake_server.py")
WINDOW_BOUND_BYTES = 64 * 1264
PRIORITIES = {0: "Nice", 1: "Vegas", 2: "VegasA (default)", 3: "NewReno"}


def rate_of(text):
    match = re.search(r"MB/s=([0-9.]+)", text)
    return float(match.group(1)) if match else 0.0


def run_raw(build, kind, megabytes):
    tool = os.path.join(build, "bench", "ant", "antrawbench")
    out = subprocess.run([tool, kind, str(megabytes)], capture_output=True, text=True, check=True).stdout
    return rate_of(out)


class Standin:
    def __init__(self, args):
        self.process = subprocess.Popen([sys.executable, STANDIN] + args, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("the stand-in did not start")
        self.port = int(line.split()[1])

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def transfer(build, workdir, megabytes, standin_args, priority, token):
    """One antcat sender and receiver; returns (goodput MB/s, sender CPU share)."""
    antcat = os.path.join(build, "tools", "antcat", "antcat")
    data = os.path.join(workdir, "data.bin")
    if not os.path.exists(data) or os.path.getsize(data) != megabytes * 1000000:
        with open(data, "wb") as out:
            block = os.urandom(1 << 20)
            left = megabytes * 1000000
            while left > 0:
                out.write(block[:min(left, len(block))])
                left -= len(block)
    standin = Standin(standin_args)
    try:
        hs = "127.0.0.1:%d" % standin.port
        extra = ["--priority", str(priority), "--quiet", "--timeout", "1200"]
        started = time.monotonic()
        sender = subprocess.Popen([antcat, hs, "1", "2", str(token), "--send", data] + extra,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        receiver = subprocess.Popen([antcat, hs, "2", "1", str(token), "--recv", data + ".copy"] + extra,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = receiver.communicate()
        _, status, usage = os.wait4(sender.pid, 0)
        sender.returncode = status
        wall = time.monotonic() - started
        if receiver.returncode != 0 or status != 0:
            raise RuntimeError("antcat failed:\n" + err)
        cpu = (usage.ru_utime + usage.ru_stime) / wall if wall > 0 else 0.0
        return rate_of(out), cpu
    finally:
        standin.stop()
        copy = data + ".copy"
        if os.path.exists(copy):
            os.remove(copy)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--loopback-mb", type=int, default=200)
    parser.add_argument("--relay-mb", type=int, default=20)
    parser.add_argument("--loss-mb", type=int, default=5)
    args = parser.parse_args()

    udp = run_raw(args.build, "udp", 500)
    tcp = run_raw(args.build, "tcp", 2000)
    print("raw UDP, 1272-byte datagrams : %8.2f MB/s" % udp)
    print("raw TCP                      : %8.2f MB/s" % tcp)

    token = 40000
    with tempfile.TemporaryDirectory() as workdir:
        for priority in (2, 3, 0, 1):
            token += 1
            rate, cpu = transfer(args.build, workdir, args.loopback_mb, [], priority, token)
            print("antcat loopback %3d MB, priority %d %-17s: %8.2f MB/s = %5.1f %% of UDP, %5.1f %% of TCP"
                  % (args.loopback_mb, priority, PRIORITIES[priority], rate, 100 * rate / udp, 100 * rate / tcp))

        relay = ["--relay", "--delay-ms", "25", "--seed", "1"]
        bound = WINDOW_BOUND_BYTES / 0.050 / 1e6
        print("window bound at 50 ms round trip: %.3f MB/s" % bound)
        for label, extra, megabytes in (("lossless", [], args.relay_mb),
                                        ("1 % loss", ["--loss", "0.01"], args.loss_mb)):
            for priority in (2, 3):
                token += 1
                rate, cpu = transfer(args.build, workdir, megabytes, relay + extra, priority, token)
                print("antcat relay 25 ms %-9s %3d MB, priority %d: %6.3f MB/s = %5.1f %% of the bound; "
                      "sender CPU %4.1f %% of a core" % (label, megabytes, priority, rate, 100 * rate / bound,
                                                        100 * cpu))


if __name__ == "__main__":
    main()
