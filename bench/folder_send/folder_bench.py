#!/usr/bin/env python3
"""A folder of many small files between two real programs (not a test).

    python3 bench/folder_send/folder_bench.py --build build [--build OTHER ...]
            [--files 1000] [--kib 100] [--runs 5] [--strace N] [--timeout 600]

For each run and each build, in turns: the outside services' stand-ins and
two Drovana instances (Ann and Ben, as tools/run_drovana.py starts them,
each with its data folder on this machine's disk), Ann shares a folder of
--files files of --kib KiB (GetFileLink), Ben is handed the link
(ReceiveFile), and the run is timed from the hand-over to the last file
placed in Ben's download folder; every copy is checked byte for byte. Each
build's line gives the median over the runs, the runs themselves, and its
ratio to the first build's median, and below it the processor time (user +
system, all threads) each program used from its start to the last file.

Beside each timed run, a probe asks each program's command port for a
setting every --probe-ms (0: no probe) from the hand-over until two seconds
after the last file was placed, as bench/history/history_bench.py does: a
window thread held up (placing the package's files, say) answers late. Each
build's line then gives the longest answer of the sender and the receiver.

--strace N runs each build once more with a folder of N files, both programs
under `strace -f -c` for fdatasync, fsync and the renames (from its start to
its quit; the count is the whole life of each process), and prints the
counts of the sender and of the receiver. That run is not timed.
"""

import argparse
import datetime
import hashlib
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
sys.path.insert(0, os.path.join(SOURCE, "bench", "history"))
import run_drovana  # noqa: E402
from history_bench import Probe  # noqa: E402

SYNC_CALLS = ("fdatasync", "fsync", "rename", "renameat", "renameat2")


def make_folder(root, files, kib):
    folder = os.path.join(root, "Folder%d" % files)
    if os.path.isdir(folder):
        return folder
    os.makedirs(folder)
    for i in range(files):
        with open(os.path.join(folder, "f%05d.bin" % i), "wb") as out:
            out.write(os.urandom(kib * 1024))
    return folder


def digests(folder):
    found = {}
    for d, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(d, name), "rb") as f:
                found[name] = hashlib.sha256(f.read()).hexdigest()
    return found


def placed(downloads, size):
    """Files of the right size in Ben's download folder, out of Incoming."""
    count = 0
    for d, dirs, names in os.walk(downloads):
        if "Incoming" in dirs:
            dirs.remove("Incoming")
        for name in names:
            try:
                if os.path.getsize(os.path.join(d, name)) == size:
                    count += 1
            except OSError:
                pass
    return count


class TracedUser(run_drovana.User):
    """A user whose program may run under strace -c (its quit does not)."""

    def __init__(self, *args, trace=None):
        super().__init__(*args)
        self.trace = trace

    def run(self):
        with open(self.log, "a") as out:
            argv = [self.program]
            if self.trace:
                calls = [] if os.environ.get("FOLDER_BENCH_ALL_CALLS") else ["-e", "trace=" + ",".join(SYNC_CALLS)]
                argv = ["strace", "-f", "-c", "-o", self.trace] + calls + argv
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                            env=self.env, start_new_session=True)


def one_run(build, folder, expected, size, timeout, trace=None, probe_ms=0):
    """(seconds from the hand-over to the last file placed, processor time of
    each side, longest probe answer of each side in ms), or None."""
    program = os.path.join(build, "Drovana", "Drovana")
    env = dict(os.environ)
    env["DROVANA_SERVICE_KEY_MIX"] = os.urandom(40).hex()
    env["QT_QPA_PLATFORM"] = "offscreen"
    work = tempfile.mkdtemp(prefix="drovana-folder-")
    standins, users = [], []
    try:
        standins = run_drovana.start_standins(work, env, str(int(timeout) + 600))
        for name, sid in (("Ann", 101), ("Ben", 102)):
            traced = trace + "." + name.lower() if trace else None
            user = TracedUser(work, name, sid, program, env, trace=traced)
            users.append(user)
            user.run()
        for user in users:
            if not user.wait_log("Command Server started", 120):
                print("%s's program did not start" % user.name, flush=True)
                return None
        deadline = time.time() + 120
        with open(os.path.join(work, "service.log")) as f:
            while time.time() < deadline and f.read().count("LOGIN ") < 2:
                f.seek(0)
                time.sleep(0.2)
        ann, ben = users
        reply = ann.command("<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>%s</F></FILES></PARAMS></R>"
                            % run_drovana.xml_text(folder), timeout=120)
        if "<FileLink>" not in reply:
            print("Ann could not share the folder: %s" % reply[:300], flush=True)
            return None
        link = reply.split("<FileLink>", 1)[1].split("</FileLink>", 1)[0]
        probes = [Probe(user, probe_ms / 1000.0) for user in users] if probe_ms > 0 else []
        for probe in probes:
            probe.start()
        reply = ben.command("<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>%s</LINK></PARAMS></R>"
                            % run_drovana.xml_text(link))
        begun = time.time()
        if "<Error>0</Error>" not in reply:
            print("Ben did not take the link: %s" % reply[:300], flush=True)
            return None
        while time.time() < begun + timeout:
            if placed(ben.downloads, size) >= len(expected):
                break
            if ann.process.poll() is not None or ben.process.poll() is not None:
                print("a program ended during the transfer", flush=True)
                return None
            time.sleep(0.05)
        else:
            print("not all files within %d s" % timeout, flush=True)
            return None
        seconds = time.time() - begun
        cpu = [cpu_seconds(ann.process.pid), cpu_seconds(ben.process.pid)]
        if probes:
            time.sleep(2)
        for probe in probes:
            probe.stop.set()
        for probe in probes:
            probe.join()
        waits = [max(probe.times, default=float("nan")) for probe in probes] or [float("nan")] * 2
        got = digests(os.path.join(ben.downloads))
        wrong = [name for name, digest in expected.items() if got.get(name) != digest]
        if wrong:
            print("%d copies differ, e.g. %s" % (len(wrong), wrong[0]), flush=True)
            return None
        return seconds, cpu, waits
    finally:
        run_drovana.stop_all(users, standins, work, False)


def cpu_seconds(pid):
    """User and system time of a process so far (its threads included)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return float("nan")


def read_counts(path):
    counts = dict.fromkeys(("fdatasync", "fsync", "rename"), 0)
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] in SYNC_CALLS and fields[3].isdigit():
                name = "rename" if fields[-1].startswith("rename") else fields[-1]
                counts[name] += int(fields[3])
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, help="build folder; repeat for others")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--kib", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--strace", type=int, default=0, metavar="N", help="also count sync calls for N files")
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--keep-folder", metavar="DIR", help="make the shared folders here and keep them")
    parser.add_argument("--probe-ms", type=float, default=0, help="ask each window every so many ms (0: not)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    builds = [os.path.abspath(b) for b in args.build]
    root = args.keep_folder or tempfile.mkdtemp(prefix="drovana-folder-src-")
    size = args.kib * 1024
    try:
        if args.runs > 0:
            folder = make_folder(root, args.files, args.kib)
            expected = digests(folder)
            times = {b: [] for b in builds}
            cpus = {b: [] for b in builds}
            waits = {b: [] for b in builds}
            for run in range(args.runs):
                for build in builds:
                    result = one_run(build, folder, expected, size, args.timeout, probe_ms=args.probe_ms)
                    if result is None:
                        print("run %d %s: failed" % (run + 1, build), flush=True)
                        continue
                    seconds, cpu, wait = result
                    probed = ", longest window wait sender %.0f ms, receiver %.0f ms" % tuple(wait) \
                        if args.probe_ms > 0 else ""
                    print("run %d %s: %.2f s, CPU sender %.2f s, receiver %.2f s%s"
                          % (run + 1, build, seconds, *cpu, probed), flush=True)
                    times[build].append(seconds)
                    cpus[build].append(cpu)
                    waits[build].append(wait)
            print("%d files of %d KiB, from the hand-over to the last file placed (median of %d runs, builds in turns)"
                  % (args.files, args.kib, args.runs))
            first = statistics.median(times[builds[0]]) if times[builds[0]] else None
            for build in builds:
                if not times[build]:
                    print("  %-40s no run completed" % build)
                    continue
                median = statistics.median(times[build])
                ratio = "  ratio %.3f" % (median / first) if first else ""
                print("  %-40s %7.2f s   runs: %s%s" % (build, median, ", ".join("%.2f" % t for t in times[build]),
                                                         ratio))
                print("  %-40s CPU (median, from the start to the last file) sender %.2f s, receiver %.2f s" % (
                    "", statistics.median(c[0] for c in cpus[build]), statistics.median(c[1] for c in cpus[build])))
                if args.probe_ms > 0:
                    print("  %-40s longest window wait (median of the runs' longest) sender %.0f ms, receiver %.0f ms"
                          % ("", statistics.median(w[0] for w in waits[build]),
                             statistics.median(w[1] for w in waits[build])))
        if args.strace:
            if not shutil.which("strace"):
                sys.exit("no strace (tools/setup-debian.sh installs it)")
            folder = make_folder(root, args.strace, args.kib)
            expected = digests(folder)
            print("%d files of %d KiB: the sender's calls from its start to its quit" % (args.strace, args.kib))
            for build in builds:
                trace = os.path.join(root, "strace-%d" % builds.index(build))
                if one_run(build, folder, expected, size, args.timeout, trace=trace) is None:
                    print("  %-40s failed" % build)
                    continue
                for side in ("ann", "ben"):
                    if not os.path.exists(trace + "." + side):
                        print("  %-40s %s: no count" % (build, side))
                        continue
                    counts = read_counts(trace + "." + side)
                    print("  %-40s %s: fdatasync %5d  fsync %5d  rename %5d" % (
                        build, "sender  " if side == "ann" else "receiver", counts["fdatasync"], counts["fsync"],
                        counts["rename"]))
    finally:
        if not args.keep_folder:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("shared folders and counts kept in %s" % root)


if __name__ == "__main__":
    main()
