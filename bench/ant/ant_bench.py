#!/usr/bin/env python3
"""Benchmark of the Ant transport on this machine (not a test).

Runs, in one go, over 127.0.0.1 only:
  1. raw one-way UDP throughput with 1272-byte datagrams, and TCP throughput
     (antrawbench);
  2. antcat over loopback, one way, for each priority 0..3, as a ratio to raw
     UDP and to the ceiling of the design (each data packet costs an Ack and
     an Ack2 as well, so a third of the raw datagram rate), with the CPU time
     each side used per data packet (1264 bytes of payload), and beside it
     how much of that was antcat's own thread (its file and socket I/O; an
     antcat that does not report it gets no such line);
  3. system calls per data packet on each side, counted by strace -c -f in a
     separate short run (strace slows the processes down, so these runs are
     not timed);
  4. antcat through the stand-in's relay at 25 ms each way, without loss and
     with 1 % loss, against the window bound: 64 packets of 1264 bytes per
     round trip.

With --baseline OTHER_BUILD every antcat case also runs with the antcat of
that build, right after the same case of --build, so that both are measured
under the same load (the machine may be shared).

With --busy-cpus the loopback runs take place beside one spinning process
per CPU at the lowest scheduling priority: no CPU goes idle, so a thread
woken by a datagram runs at once instead of after its CPU has left an idle
state (which a virtual machine pays dearly for). The delay-based strategies
see that wake-up in every round trip.

    python3 bench/ant/ant_bench.py --build build [--baseline OTHER_BUILD]
        [--loopback-mb 200] [--relay-mb 20] [--loss-mb 20] [--strace-mb 20]
        [--repeat N] [--priorities 0,1,2,3] [--no-strace] [--no-relay]
        [--busy-cpus]

MB are 10^6 bytes. Targets: NewReno on loopback at least 85 % of the
one-third ceiling; at least 90 % of the window bound through the lossless
relay.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
STANDIN = os.path.join(SOURCE, "tests", "standins", "ant_handshake_server.py")
PAYLOAD = 1264
WINDOW_BOUND_BYTES = 64 * PAYLOAD
PRIORITIES = {0: "Nice", 1: "Vegas", 2: "VegasA (default)", 3: "NewReno"}

# *_own: the CPU of antcat's own thread (its file and socket I/O, the
# transport's user), None when antcat does not report it.
Result = collections.namedtuple("Result", "rate sender_cpu receiver_cpu wall sender_own receiver_own")


def rate_of(text):
    match = re.search(r"MB/s=([0-9.]+)", text)
    return float(match.group(1)) if match else 0.0


def own_cpu_of(text):
    match = re.search(r"antcat: user thread cpu=([0-9.]+)", text)
    return float(match.group(1)) if match else None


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


def data_file(workdir, megabytes):
    data = os.path.join(workdir, "data%d.bin" % megabytes)
    if not os.path.exists(data):
        with open(data, "wb") as out:
            block = os.urandom(1 << 20)
            left = megabytes * 1000000
            while left > 0:
                out.write(block[:min(left, len(block))])
                left -= len(block)
    return data


def transfer(build, workdir, megabytes, standin_args, priority, token, strace=None):
    """One antcat sender and receiver. Returns a Result; with strace set to a
    path prefix, each side runs under strace -c -f writing PREFIX.send and
    PREFIX.recv."""
    antcat = os.path.join(build, "tools", "antcat", "antcat")
    data = data_file(workdir, megabytes)
    copy = os.path.join(workdir, "copy.bin")
    standin = Standin(standin_args)
    try:
        hs = "127.0.0.1:%d" % standin.port
        extra = ["--priority", str(priority), "--quiet", "--timeout", "1200"]

        def command(side, args):
            base = [antcat, hs] + args + extra
            if strace:
                return ["strace", "-c", "-f", "-o", strace + "." + side] + base
            return base

        started = time.monotonic()
        logs = {side: open(os.path.join(workdir, side + ".log"), "w+") for side in ("send", "recv")}
        sender = subprocess.Popen(command("send", ["1", "2", str(token), "--send", data]),
                                  stdout=logs["send"], stderr=subprocess.STDOUT)
        receiver = subprocess.Popen(command("recv", ["2", "1", str(token), "--recv", copy]),
                                    stdout=logs["recv"], stderr=subprocess.STDOUT)
        _, rstatus, rusage = os.wait4(receiver.pid, 0)
        receiver.returncode = rstatus
        _, sstatus, susage = os.wait4(sender.pid, 0)
        sender.returncode = sstatus
        wall = time.monotonic() - started
        texts = {}
        for side, log in logs.items():
            log.seek(0)
            texts[side] = log.read()
            log.close()
        if rstatus != 0 or sstatus != 0:
            raise RuntimeError("antcat failed:\n" + texts["recv"] + texts["send"])
        if os.path.getsize(copy) != os.path.getsize(data):
            raise RuntimeError("antcat delivered %d of %d bytes" % (os.path.getsize(copy), os.path.getsize(data)))
        out = texts["recv"]
        return Result(rate_of(out), susage.ru_utime + susage.ru_stime, rusage.ru_utime + rusage.ru_stime, wall,
                      own_cpu_of(texts["send"]), own_cpu_of(texts["recv"]))
    finally:
        standin.stop()
        if os.path.exists(copy):
            os.remove(copy)


class BusyCpus:
    """One spinning process per CPU at nice 19 while the block runs."""

    SPIN = "import os\nos.nice(19)\nwhile True:\n    pass\n"

    def __init__(self, enabled):
        self.enabled = enabled
        self.spinners = []

    def __enter__(self):
        if self.enabled:
            for _ in range(os.cpu_count() or 1):
                self.spinners.append(subprocess.Popen([sys.executable, "-c", self.SPIN]))
            time.sleep(0.5)
        return self

    def __exit__(self, *_):
        for spinner in self.spinners:
            spinner.kill()
            spinner.wait()
        self.spinners = []


def packets_of(megabytes):
    return megabytes * 1000000 / PAYLOAD


def strace_calls(path):
    """Total calls and the busiest system calls from an strace -c summary."""
    total = 0
    calls = {}
    with open(path) as summary:
        for line in summary:
            fields = line.split()
            if len(fields) < 5 or not fields[0].replace(".", "").isdigit():
                continue
            name = fields[-1]
            count = int(fields[3])
            if name == "total":
                total = count
            else:
                calls[name] = count
    busiest = sorted(calls.items(), key=lambda item: -item[1])[:5]
    return total, busiest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--baseline", help="another build whose antcat runs each case as well")
    parser.add_argument("--loopback-mb", type=int, default=200)
    parser.add_argument("--relay-mb", type=int, default=20)
    parser.add_argument("--loss-mb", type=int, default=20)
    parser.add_argument("--strace-mb", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3, help="loopback runs per case (the fastest is shown)")
    parser.add_argument("--priorities", default="0,1,2,3", help="loopback priorities to run")
    parser.add_argument("--no-strace", action="store_true")
    parser.add_argument("--no-relay", action="store_true")
    parser.add_argument("--relay-priorities", default="2,3")
    parser.add_argument("--no-loss", action="store_true", help="only the lossless relay case")
    parser.add_argument("--busy-cpus", action="store_true",
                        help="loopback runs beside a nice-19 spinner per CPU, so that no CPU idles")
    args = parser.parse_args()

    builds = [("new", args.build)]
    if args.baseline:
        builds.append(("base", args.baseline))

    udp = run_raw(args.build, "udp", 500)
    tcp = run_raw(args.build, "tcp", 2000)
    ceiling = udp / 3
    print("raw UDP, 1272-byte datagrams : %8.2f MB/s (one-third ceiling %.2f MB/s)" % (udp, ceiling))
    print("raw TCP                      : %8.2f MB/s" % tcp)
    sys.stdout.flush()

    token = 40000
    with tempfile.TemporaryDirectory() as workdir:
        # A size of 0 skips the case, as it does the others.
        priorities = [int(p) for p in args.priorities.split(",") if p] if args.loopback_mb > 0 else []
        if priorities:
            print("antcat over loopback, %d MB; CPU in microseconds per data packet%s"
                  % (args.loopback_mb, "; every CPU kept busy at nice 19" if args.busy_cpus else ""))
        for priority in priorities:
            # The builds take turns, so that a burst of load elsewhere on
            # the machine does not fall on one of them only.
            best = {}
            for _ in range(args.repeat):
                for label, build in builds:
                    token += 1
                    with BusyCpus(args.busy_cpus):
                        result = transfer(build, workdir, args.loopback_mb, [], priority, token)
                    if label not in best or result.rate > best[label].rate:
                        best[label] = result
            packets = packets_of(args.loopback_mb)
            for label, _ in builds:
                result = best[label]
                print("  priority %d %-17s %-4s: %8.2f MB/s = %5.1f %% of UDP, %5.1f %% of the ceiling; "
                      "CPU/packet sender %5.2f us, receiver %5.2f us"
                      % (priority, PRIORITIES[priority], label, result.rate, 100 * result.rate / udp,
                         100 * result.rate / ceiling, 1e6 * result.sender_cpu / packets,
                         1e6 * result.receiver_cpu / packets))
            # The figures above are whole processes; antcat's own thread (file
            # and socket I/O) is part of them. What the transport's threads
            # used is the rest.
            for label, _ in builds:
                result = best[label]
                if result.sender_own is None or result.receiver_own is None:
                    continue
                print("  %30s %-4s: of which antcat's own thread sender %5.2f us, receiver %5.2f us; "
                      "the rest (transport) sender %5.2f us, receiver %5.2f us"
                      % ("", label, 1e6 * result.sender_own / packets, 1e6 * result.receiver_own / packets,
                         1e6 * (result.sender_cpu - result.sender_own) / packets,
                         1e6 * (result.receiver_cpu - result.receiver_own) / packets))
            sys.stdout.flush()

        if args.no_strace:
            pass
        elif shutil.which("strace"):
            print("system calls per data packet (strace -c -f, %d MB, not timed)" % args.strace_mb)
            for priority in (3, 2):
                for label, build in builds:
                    token += 1
                    prefix = os.path.join(workdir, "strace")
                    transfer(build, workdir, args.strace_mb, [], priority, token, strace=prefix)
                    packets = packets_of(args.strace_mb)
                    line = "  priority %d %-4s:" % (priority, label)
                    for side in ("send", "recv"):
                        total, busiest = strace_calls(prefix + "." + side)
                        line += " %s %5.2f (%s);" % (
                            "sender" if side == "send" else "receiver", total / packets,
                            ", ".join("%s %.2f" % (name, count / packets) for name, count in busiest[:4]))
                    print(line)
                    sys.stdout.flush()
        else:
            print("system calls per data packet: strace is not installed (tools/setup-debian.sh)")

        if args.no_relay:
            return
        relay = ["--relay", "--delay-ms", "25", "--seed", "1"]
        bound = WINDOW_BOUND_BYTES / 0.050 / 1e6
        print("window bound at 50 ms round trip: %.3f MB/s" % bound)
        cases = [("lossless", [], args.relay_mb)]
        if not args.no_loss:
            cases.append(("1 % loss", ["--loss", "0.01"], args.loss_mb))
        for name, extra, megabytes in [case for case in cases if case[2] > 0]:
            for priority in [int(p) for p in args.relay_priorities.split(",") if p]:
                for label, build in builds:
                    token += 1
                    result = transfer(build, workdir, megabytes, relay + extra, priority, token)
                    print("  relay 25 ms %-9s %3d MB, priority %d %-4s: %6.3f MB/s = %5.1f %% of the bound; "
                          "sender CPU %4.1f %% of a core"
                          % (name, megabytes, priority, label, result.rate, 100 * result.rate / bound,
                             100 * result.sender_cpu / result.wall))
                    sys.stdout.flush()


if __name__ == "__main__":
    main()
