#!/usr/bin/env python3
"""Benchmark of one data session through the transport manager (not a test).

Two transportpeer processes move a file over Ant on 127.0.0.1, met at the
handshake stand-in:
  1. on loopback (200 MB unless told): MB/s, and the measured round trip of
     one part (from one acknowledgement to the next, which is one part sent
     and acknowledged: median, mean and 99th percentile), inside a chunk and
     across a chunk boundary, against the protocol's bound: one 8192-byte
     part per round trip, nine round trips per 65536-byte chunk;
  2. the application's own transfer of the same file (tools/run_drovana.py
     --send: two Drovana instances and the outside services' stand-ins), as
     a ratio to the bare data session's rate of the same build in the same
     run, so that what the engine and the application add shows;
  3. through the stand-in's relay at 5 ms and 25 ms each way: MB/s against
     the same bound at the relay's round trip (2 x the one-way delay).

    python3 bench/transport/transport_bench.py --build build
            [--baseline OTHER_BUILD ...] [--runs 3] [--loopback-mb 200]
            [--app-mb N] [--relay5-mb 8] [--relay25-mb 2] [--hops]

With --baseline the peers of another build take turns with this build's in
every case, run after run, so that both are measured under the same load
(the machine may be shared); each figure is the median over --runs runs,
and the baseline's lines end with its ratio to this build. A baseline whose
transportpeer prints no 99th percentile shows "-" for it. A size of 0 skips
its case. --hops has each build whose library keeps hop traces (see
hops.py) write them in one more loopback run and prints where a round trip
spends its time, hop by hop.

MB are 10^6 bytes. Targets: on loopback a part round trip under 0.5 ms and
its 99th percentile at most twice its median; at least 80 % of the
protocol's bound at 25 ms; the application at least 85 % of the bare
session's rate.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "bench", "ant"))
from ant_bench import Standin  # noqa: E402  (the handshake stand-in's runner)
import hops  # noqa: E402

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
    match = re.search(r"\b" + name + r"=([0-9.]+)", text)
    return float(match.group(1)) if match else None


def data_file(workdir, size):
    data = os.path.join(workdir, "data-%d.bin" % size)
    if not os.path.exists(data):
        with open(data, "wb") as out:
            left = size
            while left > 0:
                n = min(left, 1 << 20)
                out.write(os.urandom(n))
                left -= n
    return data


def transfer(build, workdir, size, standin_args, trace=None):
    """One data session. Returns a dict: rate (MB/s at the receiver), and the
    part round trip in us: rtt_median, rtt_mean, rtt_p99, and the same
    across a chunk boundary (gap_...). With trace a path prefix, the peers
    write hop traces to PREFIX-up and PREFIX-down."""
    peer = os.path.join(build, "tools", "transportpeer", "transportpeer")
    data = data_file(workdir, size)
    copy = data + ".copy"
    standin = Standin(standin_args)
    try:
        token = str(random.getrandbits(63))
        common = ["--hs", "127.0.0.1:%d" % standin.port, "--token", token, "--package", PACKAGE,
                  "--timeout", "1800"]
        env_up, env_down = dict(os.environ), dict(os.environ)
        for env in (env_up, env_down):
            env.pop("DROVANA_HOP_TRACE", None)
        if trace:
            env_up["DROVANA_HOP_TRACE"] = trace + "-up"
            env_down["DROVANA_HOP_TRACE"] = trace + "-down"
        up = subprocess.Popen([peer, "--upload", data, "--own", "1", "--peer", "2"] + common,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env_up)
        down = subprocess.Popen([peer, "--download", copy, "--own", "2", "--peer", "1"] + common,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env_down)
        down_out, down_err = down.communicate()
        up_out, up_err = up.communicate()
        if down.returncode != 0 or up.returncode != 0:
            raise RuntimeError("transportpeer failed:\n" + down_err[-2000:] + up_err[-2000:])
        if sha256(copy) != sha256(data):
            raise RuntimeError("the copy differs")
        return {
            "rate": field(down_out, "MB/s") or 0.0,
            "rtt_median": field(up_out, "part_rtt_us"),
            "rtt_mean": field(up_out, "part_rtt_mean_us"),
            "rtt_p99": field(up_out, "part_rtt_p99_us"),
            "gap_median": field(up_out, "chunk_gap_us"),
            "gap_mean": field(up_out, "chunk_gap_mean_us"),
            "gap_p99": field(up_out, "chunk_gap_p99_us"),
        }
    finally:
        standin.stop()
        if os.path.exists(copy):
            os.remove(copy)


def session_rate(prefix, size):
    """The rate (MB/s) of the data session inside an application whose hop
    trace starts with prefix: from the receiving process's first read of its
    data connection to its last, as transportpeer times its own session.
    None when the build keeps no hop traces."""
    best = None
    for path in hops.find_traces(prefix):
        reads = []
        with open(path) as source:
            for line in source:
                fields = line.split()
                if len(fields) == 4 and fields[1] == str(hops.SOCKET_READ):
                    reads.append((int(fields[0]), int(fields[3])))
        if reads and (best is None or sum(n for _, n in reads) > sum(n for _, n in best)):
            best = reads
    if not best or sum(n for _, n in best) < size:
        return None
    best.sort()
    seconds = (best[-1][0] - best[0][0]) / 1e9
    return size / seconds / 1e6 if seconds > 0 else None


def app_transfer(build, workdir, size):
    """The application's transfer of the same file through tools/run_drovana.py.
    Returns a dict: rate from the link's hand-over to the whole copy
    (connection set-up through the outside services included), and the rate
    of its data session alone (from the application's hop trace; None
    without one), in MB/s."""
    data = data_file(workdir, size)
    script = os.path.join(SOURCE, "tools", "run_drovana.py")
    prefix = os.path.join(tempfile.mkdtemp(dir=workdir), "app")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["DROVANA_HOP_TRACE"] = prefix
    out = subprocess.run([sys.executable, script, "--build", build, "--send", data, "--timeout", "1800"],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0 or "byte-exact" not in out.stdout:
        raise RuntimeError("the application's transfer failed:\n" + out.stdout[-3000:] + out.stderr[-2000:])
    return {"rate": field(out.stdout, "rate_from_link") or 0.0, "rate_data": session_rate(prefix, size)}


def bound(rtt_seconds):
    """The protocol's bound in MB/s: one chunk per nine part round trips."""
    return CHUNK / (PARTS_PER_CHUNK * rtt_seconds) / 1e6 if rtt_seconds > 0 else 0.0


def median_of(results, key):
    values = [r[key] for r in results if r.get(key) is not None]
    return statistics.median(values) if values else None


def ms(value):
    return "%7.3f" % (value / 1000) if value is not None else "      -"


def ratio(value, reference):
    if value is None or not reference:
        return "   -  "
    return "%6.2f" % (value / reference)


def in_turns(builds, runs, case):
    """Runs case(build) for every build, turn by turn, runs times; the
    results by label."""
    results = {label: [] for label, _ in builds}
    for _ in range(runs):
        for label, build in builds:
            results[label].append(case(build))
            sys.stdout.flush()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--baseline", action="append", default=[], metavar="BUILD",
                        help="another build to run in turns with this one (may be repeated)")
    parser.add_argument("--runs", type=int, default=3, help="runs per build and case (medians are shown)")
    parser.add_argument("--loopback-mb", type=float, default=200, help="MB moved on loopback")
    parser.add_argument("--app-mb", type=float, default=None,
                        help="MB the application moves (the loopback size unless told)")
    parser.add_argument("--app-baseline", action="store_true",
                        help="run the application of every baseline build too")
    parser.add_argument("--relay5-mb", type=float, default=8, help="MB moved through the 5 ms relay")
    parser.add_argument("--relay25-mb", type=float, default=2, help="MB moved through the 25 ms relay")
    parser.add_argument("--hops", action="store_true", help="one more traced loopback run per build")
    args = parser.parse_args()
    if args.app_mb is None:
        args.app_mb = args.loopback_mb

    builds = [("this", os.path.abspath(args.build))]
    for i, other in enumerate(args.baseline):
        builds.append(("base%s" % (i + 1 if len(args.baseline) > 1 else ""), os.path.abspath(other)))
    for label, build in builds:
        print("%-6s %s" % (label, build))
    print("median of %d runs per build, taken in turns; load average at the start: %s"
          % (args.runs, " ".join(open("/proc/loadavg").read().split()[:3])))

    workdir = tempfile.mkdtemp(prefix="transport-bench-")
    try:
        loopback = {}
        if args.loopback_mb > 0:
            size = int(args.loopback_mb * 1e6)
            loopback = in_turns(builds, args.runs, lambda build: transfer(build, workdir, size, []))
            reference = {key: median_of(loopback["this"], key) for key in loopback["this"][0]}
            print("loopback %g MB: part round trip in ms (acknowledgement to acknowledgement); "
                  "ratios to this build" % args.loopback_mb)
            print("  %-6s %8s %7s %7s %7s %9s %9s %9s   %s"
                  % ("build", "MB/s", "median", "mean", "p99", "p99/med", "boundary", "bnd p99",
                     "ratio: rate, mean, p99, boundary mean"))
            for label, _ in builds:
                m = {key: median_of(loopback[label], key) for key in reference}
                spread = ", ".join("%.1f" % r["rate"] for r in loopback[label])
                tail = ""
                if label != "this":
                    tail = "   %s %s %s %s" % (ratio(m["rate"], reference["rate"]),
                                               ratio(m["rtt_mean"], reference["rtt_mean"]),
                                               ratio(m["rtt_p99"], reference["rtt_p99"]),
                                               ratio(m["gap_mean"], reference["gap_mean"]))
                p99_over_median = ("%9.2f" % (m["rtt_p99"] / m["rtt_median"])
                                   if m["rtt_p99"] is not None and m["rtt_median"] else "        -")
                print("  %-6s %8.2f %s %s %s %s %9s %9s%s" % (
                    label, m["rate"], ms(m["rtt_median"]), ms(m["rtt_mean"]), ms(m["rtt_p99"]),
                    p99_over_median, ms(m["gap_mean"]).strip(), ms(m["gap_p99"]).strip(), tail))
                print("         rates of the runs: %s MB/s" % spread)
            mean = reference["rtt_mean"]
            if mean:
                print("  this build: protocol bound at its mean round trip %.2f MB/s; reached %.1f %%"
                      % (bound(mean / 1e6), 100 * reference["rate"] / bound(mean / 1e6)))
            sys.stdout.flush()

        if args.app_mb > 0:
            size = int(args.app_mb * 1e6)
            app_builds = builds if args.app_baseline else builds[:1]
            app = in_turns(app_builds, args.runs, lambda build: app_transfer(build, workdir, size))
            bare_size_matches = args.loopback_mb == args.app_mb and loopback
            print("application (tools/run_drovana.py --send), %g MB: MB/s of its data session, and from the "
                  "link's hand-over (the outside services' set-up included)" % args.app_mb)
            for label, _ in app_builds:
                rate = median_of(app[label], "rate")
                data_rate = median_of(app[label], "rate_data")
                line = "  %-6s %8s %8.2f" % (label, "%.2f" % data_rate if data_rate else "-", rate)
                if bare_size_matches:
                    bare = median_of(loopback[label], "rate")
                    line += "   = %s / %5.1f %% of the bare data session's %.2f MB/s" % (
                        "%5.1f %%" % (100 * data_rate / bare) if data_rate else "-", 100 * rate / bare, bare)
                print(line)
                print("         runs: %s" % ", ".join(
                    "%s/%.1f" % ("%.1f" % r["rate_data"] if r["rate_data"] else "-", r["rate"]) for r in app[label]))
            sys.stdout.flush()

        for one_way_ms, megabytes in ((5, args.relay5_mb), (25, args.relay25_mb)):
            if megabytes <= 0:
                continue
            relay = ["--relay", "--delay-ms", str(one_way_ms), "--seed", "1"]
            size = int(megabytes * 1e6)
            results = in_turns(builds, args.runs, lambda build: transfer(build, workdir, size, relay))
            limit = bound(2 * one_way_ms / 1000.0)
            for label, _ in builds:
                rate = median_of(results[label], "rate")
                rtt = median_of(results[label], "rtt_mean")
                print("relay %2d ms each way, %g MB, %-6s: %.3f MB/s = %.1f %% of the bound %.3f MB/s "
                      "(measured part round trip %s ms)"
                      % (one_way_ms, megabytes, label, rate, 100 * rate / limit, limit, ms(rtt).strip()))
            sys.stdout.flush()

        if args.hops and args.loopback_mb > 0:
            size = int(args.loopback_mb * 1e6)
            for label, build in builds:
                prefix = os.path.join(workdir, "hops-%s" % label)
                result = transfer(build, workdir, size, [], trace=prefix)
                print("hops, %s (one traced run, %.2f MB/s, part round trip mean %s ms):"
                      % (label, result["rate"], ms(result["rtt_mean"]).strip()))
                hops.report(prefix + "-up", prefix + "-down")
                sys.stdout.flush()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
