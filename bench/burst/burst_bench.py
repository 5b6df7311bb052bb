#!/usr/bin/env python3
"""A burst of links handed to one instance in a row (not a test).

    python3 bench/burst/burst_bench.py --build build [--baseline OTHER_BUILD] \\
        [--also LABEL=BUILD] [--links 40,200,500] [--runs 1] [--probe-ms 50] [--size 4096] \\
        [--syncs N] [--no-syncs] [--settle 3] [--timeout 900] [--keep]

For every count of --links and every run, each build in turn (the first one
alternating from run to run, so that both orders are measured): the
stand-ins of the outside servers on 127.0.0.1 and two fresh users of that
build, Ann and Ben, as tools/run_drovana.py starts them. Ann shares N small
files, one link each (GetFileLink); then Ben's command port is handed N
ReceiveFile in a row, each on a connection of its own and the next once the
answer came, as an add-on handing over a list would. Meanwhile another client
asks Ben's command port for a setting (GetParam) every --probe-ms and times
each answer. The run ends when all N files stand in Ben's download folder.

Printed per run and build: files placed of N, seconds from the first
hand-over to the last file placed, seconds the hand-over itself took, the
median and longest GetParam answer during the burst, and the processor
seconds Ben's program spent meanwhile (its window thread, and all threads).

Then (unless --no-syncs), once per build and count (or for --syncs N links
only), the same burst with Ben's program under strace, counting fsync,
fdatasync, syncfs and sync_file_range from the first hand-over to --settle
seconds after the last file placed, by the file or folder each was made on
(folders and names with dates, numbers and ids made alike). strace slows the
program down, so these runs are not timed. Printed: the syncs per link of
each path kind and all together. --perf FILE records the window thread's
stacks during each timed burst (perf record with DWARF stacks; read with perf report -i).
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from run_drovana import CommandProbe, User, bench_env, start_standins, stop_all, xml_text  # noqa: E402

PROBE = "<R><ACTION>GetParam</ACTION><PARAMS><PARAM><Name>OUTLOOK_THRESHOLD</Name></PARAM></PARAMS></R>"
SYNC_CALLS = ("fsync", "fdatasync", "syncfs", "sync_file_range")
PREFIX = "burst-"


class BurstUser(User):
    """A user whose program may run under strace (its quit does not)."""

    def __init__(self, *args, trace=None):
        super().__init__(*args)
        self.trace = trace

    def run(self):
        argv = [self.program]
        if self.trace:
            argv = ["strace", "-f", "-ttt", "-y", "-qq", "-o", self.trace, "-e", "trace=" + ",".join(SYNC_CALLS)] + argv
        with open(self.log, "a") as out:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                            env=self.env, start_new_session=True)

    def program_pid(self):
        """The program's own process id: strace's child where it runs under strace."""
        if not self.trace:
            return self.process.pid
        try:
            with open("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)) as f:
                children = f.read().split()
            return int(children[0]) if children else None
        except (OSError, ValueError):
            return None


def cpu_seconds(pid, thread=None):
    """User and system time of a process (all its threads) or of one of its threads."""
    path = "/proc/%d/task/%d/stat" % (pid, thread) if thread else "/proc/%d/stat" % pid
    try:
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return float("nan")


def placed(downloads, names):
    """How many of names stand whole in the download folder, out of Incoming."""
    count = 0
    for folder, subfolders, files in os.walk(downloads):
        if "Incoming" in subfolders:
            subfolders.remove("Incoming")
        for name in files:
            if name in names:
                try:
                    if os.path.getsize(os.path.join(folder, name)) == names[name]:
                        count += 1
                except OSError:
                    pass
    return count


def wait_signed_in(service_log, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open(service_log) as f:
            if f.read().count("LOGIN ") >= 2:
                return True
        time.sleep(0.2)
    return False


def burst(build, links, size, args, trace=None):
    """One burst of links with a fresh pair of users of build; a dict of figures."""
    env = bench_env([("", build)])
    work = tempfile.mkdtemp(prefix="drovana-burst-")
    standins, users = [], []
    try:
        standins = start_standins(work, env, str(int(args.timeout) + 3600))
        for name, sid in (("Ann", 101), ("Ben", 102)):
            user = BurstUser(work, name, sid, os.path.join(build, "Drovana", "Drovana"), env,
                             trace=trace if name == "Ben" else None)
            users.append(user)
            user.run()
        for user in users:
            if not user.wait_log("Main window shown", 120):
                raise RuntimeError("%s's program did not start; its log:\n%s" % (user.name, user.log_text()[-3000:]))
        if not wait_signed_in(os.path.join(work, "service.log"), 120):
            raise RuntimeError("the two did not sign in")
        ann, ben = users
        names = {}
        shared = []
        for i in range(links):
            path = os.path.join(ann.root, "Documents", "%s%05d.bin" % (PREFIX, i))
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            reply = ann.command("<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>%s</F></FILES></PARAMS></R>"
                                % xml_text(path), timeout=120)
            if "<FileLink>" not in reply:
                raise RuntimeError("Ann could not share %s: %s" % (path, reply[:300]))
            shared.append(reply.split("<FileLink>", 1)[1].split("</FileLink>", 1)[0])
            names[os.path.basename(path)] = size
        pid = ben.program_pid()
        time.sleep(1)
        probe = CommandProbe(ben, args.probe_ms / 1000.0, PROBE, timeout=60)
        probe.start()
        window_before, all_before = cpu_seconds(pid, pid), cpu_seconds(pid)
        profiler = None
        if args.perf and not trace:
            profiler = subprocess.Popen(["perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "499", "-t", str(pid), "-o", args.perf],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        wall_begun = time.time()
        begun = time.monotonic()
        refused = 0
        for link in shared:
            reply = ben.command("<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>%s</LINK></PARAMS></R>"
                                % xml_text(link), timeout=120)
            if "<Error>0</Error>" not in reply:
                refused += 1
        handed = time.monotonic() - begun
        count = 0
        deadline = begun + args.timeout
        while time.monotonic() < deadline:
            count = placed(ben.downloads, names)
            if count >= links:
                break
            if ben.process.poll() is not None or ann.process.poll() is not None:
                raise RuntimeError("a program ended during the burst")
            time.sleep(0.05)
        last = time.monotonic() - begun
        window, whole = cpu_seconds(pid, pid) - window_before, cpu_seconds(pid) - all_before
        if profiler:
            profiler.send_signal(signal.SIGINT)
            profiler.wait(60)
        probe.stop.set()
        probe.join()
        wall_ended = time.time() + args.settle
        if trace:
            time.sleep(args.settle)
        return {"placed": count, "last": last, "handed": handed, "refused": refused,
                "probe": probe.times, "probe_failed": probe.failed, "window": window, "cpu": whole,
                "span": (wall_begun, wall_ended), "work": work}
    finally:
        stop_all(users, standins, work, args.keep)


# Names made alike so that each link's files fall into one kind.
PATH_KINDS = [
    (re.compile(r"\d{4}-\d{2}-\d{2}"), "<date>"),
    (re.compile(r"\{?[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}?"), "<id>"),
    (re.compile(r"[0-9a-fA-F]{16,}"), "<hex>"),
    (re.compile(re.escape(PREFIX) + r"\d+"), PREFIX + "<n>"),
    (re.compile(r"\(\d+\)"), "(<n>)"),
    (re.compile(r"\.tmp-[A-Za-z0-9]+$"), ".tmp-<x>"),
    (re.compile(r"-[A-Za-z0-9]{6}(?=/)"), "-<x>"),
    (re.compile(r"\.[A-Za-z0-9]{6}$"), ".<tmp>"),
    (re.compile(r"\d+"), "<n>"),
]


def path_kind(path, work):
    path = path.replace(work, "")
    for pattern, replacement in PATH_KINDS:
        path = pattern.sub(replacement, path)
    return path


LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(\w+)\((\d+)<([^>]*)>")


def count_syncs(trace, span, work):
    """Syncs in the trace between span's two wall-clock times, by path kind."""
    counts = {}
    with open(trace, errors="replace") as f:
        for line in f:
            match = LINE.match(line)
            if not match or match.group(3) not in SYNC_CALLS:
                continue
            if not span[0] <= float(match.group(2)) <= span[1]:
                continue
            kind = "%s %s" % (match.group(3), path_kind(match.group(5), work))
            counts[kind] = counts.get(kind, 0) + 1
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--baseline", metavar="OTHER_BUILD")
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=BUILD",
                        help="one more build to take in turns; repeat for others")
    parser.add_argument("--links", default="40,200", help="counts of links, comma-separated")
    parser.add_argument("--runs", type=int, default=1, help="timed runs per build and count")
    parser.add_argument("--probe-ms", type=float, default=50)
    parser.add_argument("--size", type=int, default=4096, help="bytes of each shared file")
    parser.add_argument("--syncs", type=int, metavar="N", help="count the syncs for N links (default: each count)")
    parser.add_argument("--no-syncs", action="store_true", help="no strace runs")
    parser.add_argument("--settle", type=float, default=3, help="seconds after the last file in the sync count")
    parser.add_argument("--perf", metavar="FILE", help="record the window thread's stacks during the burst "
                        "(perf record, DWARF stacks) into FILE; the last timed run's stays")
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--keep", action="store_true", help="keep the users' folders, logs and traces")
    args = parser.parse_args()
    builds = [("this", os.path.abspath(args.build))]
    if args.baseline:
        builds.append(("base", os.path.abspath(args.baseline)))
    for also in args.also:
        label, build = also.split("=", 1)
        builds.append((label, os.path.abspath(build)))
    bench_env(builds)
    counts = [int(n) for n in args.links.split(",") if n.strip()]
    if not args.no_syncs and not shutil.which("strace"):
        sys.exit("no strace (tools/setup-debian.sh installs it), or give --no-syncs")

    results = {}
    for links in counts:
        print("%d links of %d bytes, probe every %g ms" % (links, args.size, args.probe_ms), flush=True)
        for run in range(args.runs):
            # Builds in turns, the order reversed every other run.
            order = builds if run % 2 == 0 else list(reversed(builds))
            for label, build in order:
                try:
                    figures = burst(build, links, args.size, args)
                except RuntimeError as error:
                    print("  run %d %-4s failed: %s" % (run + 1, label, error), flush=True)
                    continue
                results.setdefault((links, label), []).append(figures)
                times = figures["probe"]
                print("  run %d %-4s placed %d of %d, last %.1f s (handed over in %.1f s%s); GetParam median %.0f ms, "
                      "longest %.0f ms (%d answers%s); processor window %.2f s, all %.2f s"
                      % (run + 1, label, figures["placed"], links, figures["last"], figures["handed"],
                         ", %d refused" % figures["refused"] if figures["refused"] else "",
                         statistics.median(times) if times else float("nan"), max(times, default=float("nan")),
                         len(times), ", %d failed" % figures["probe_failed"] if figures["probe_failed"] else "",
                         figures["window"], figures["cpu"]), flush=True)
        if args.runs > 1:
            for label, _ in builds:
                rows = results.get((links, label), [])
                if rows:
                    print("  median %-4s last %.1f s; GetParam median %.0f ms, longest %.0f ms; window %.2f s"
                          % (label, statistics.median(r["last"] for r in rows),
                             statistics.median(statistics.median(r["probe"]) for r in rows if r["probe"]),
                             statistics.median(max(r["probe"]) for r in rows if r["probe"]),
                             statistics.median(r["window"] for r in rows)), flush=True)

    if args.no_syncs:
        return 0
    for links in [args.syncs] if args.syncs else counts:
        print("syncs of the receiver per link, %d links (strace, not timed), from the first hand-over to %g s "
              "after the last file" % (links, args.settle), flush=True)
        tables = {}
        for label, build in builds:
            trace = os.path.join(tempfile.gettempdir(), "drovana-burst-strace-%d-%s" % (os.getpid(), label))
            try:
                figures = burst(build, links, args.size, args, trace=trace)
                tables[label] = count_syncs(trace, figures["span"], figures["work"])
                print("  %-4s placed %d of %d, %.2f syncs per link" % (
                    label, figures["placed"], links, sum(tables[label].values()) / links), flush=True)
            except RuntimeError as error:
                print("  %-4s failed: %s" % (label, error), flush=True)
            finally:
                if args.keep:
                    print("  trace kept in %s" % trace)
                elif os.path.exists(trace):
                    os.unlink(trace)
        kinds = sorted({k for table in tables.values() for k in table},
                       key=lambda k: -max(table.get(k, 0) for table in tables.values()))
        print("  %-90s %s" % ("call and path", "  ".join("%8s" % label for label, _ in builds)))
        for kind in kinds:
            print("  %-90s %s" % (kind[:90], "  ".join("%8.2f" % (tables.get(label, {}).get(kind, 0) / links)
                                                        for label, _ in builds)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
