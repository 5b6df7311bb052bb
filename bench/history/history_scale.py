#!/usr/bin/env python3
"""The start of the real program with a long history: memory and window time.

    python3 bench/history/history_scale.py --build build [--baseline OTHER_BUILD] \\
        [--records 20000,60000] [--journal 0] [--rounds 3]

Starts the stand-ins of the outside servers on 127.0.0.1 and, per build,
records count and round, one fresh user whose History.dat holds that many
records (the tests' independent encoder of the stored format, the records of
history_bench.py), with --journal more records in a "History.dat.journal"
beside it (as a crash leaves it: the start replays them). From the moment
the program is started, a probe asks its command port for a setting every
50 ms. Once the window thread has stopped working (its processor time grew
by less than 20 ms in a second), the program is measured and quits.

Prints per run: the seconds to "Main window shown", the window thread's
processor seconds by then (the start's window time), the first command
answer's time from the start and the longest answer up to it (the probe
stops there: its answers take window time), the peak and idle resident
memory; at the end each build's median.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "app", "kit"))

import qdatastream12  # noqa: E402
from history_bench import PROBE, history_bytes  # noqa: E402
from run_drovana import User, bench_env, start_standins, stop_standins  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def journal_bytes(first, count):
    """A journal of `count` ended transfers after the file's `first` ones."""
    records = []
    base = 1500000000000
    for i in range(first, first + count):
        name = "later-%05d.pdf" % i
        records.append({"kind": 1, "start": [2026, 1, 1, 0, 0, 0, 0], "up": 0, "down": 0, "entry": {
            "created": base + i * 60000, "transfer_created": base + i * 60000 - 5000,
            "transfer": str(uuid.UUID(int=(1 << 64) + i)), "type": i % 2, "name": name,
            "size": 1000 + i, "transferred": 1000 + i, "share": str(uuid.UUID(int=(2 << 64) + i)),
            "url": "http://127.0.0.1/fl.php?ID=%032x" % i, "peer": str(uuid.UUID(int=(3 << 64) + i % 50)),
            "peer_name": "Friend%02d" % (i % 50), "peer_address": "friend%02d@example.org" % (i % 50),
            "file_count": 1, "file_path": "/home/user/Drovana Downloads/later/%s" % name, "status": 0}})
    return bytes(qdatastream12.history_journal({"format": "history_journal", "records": records}))


def thread_seconds(pid, tid):
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory_kb(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                values[key] = int(rest.split()[0])
    return values


class Probe(threading.Thread):
    """Asks the command port every 50 ms from the start; keeps when each
    answer came (from the start) and how long it took."""

    def __init__(self, user, begun):
        super().__init__(daemon=True)
        self.user = user
        self.begun = begun
        self.answers = []
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            asked = time.monotonic()
            try:
                if "</Drovana>" in self.user.command(PROBE, timeout=120):
                    now = time.monotonic()
                    self.answers.append((now - self.begun, (now - asked) * 1000))
            except OSError:
                pass
            self.stop.wait(0.05)


def one_run(program, work_root, env, seeded, journal, run):
    work = tempfile.mkdtemp(prefix="scale-%d-" % run, dir=work_root)
    user = User(work, "Ann", 2000 + run, program, env)
    user.env["LD_LIBRARY_PATH"] = os.path.join(os.path.dirname(os.path.dirname(program)), "DrovanaLib")
    data = os.path.join(user.root, "data", "Varnholt", "Drovana")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "History.dat"), "wb") as f:
        f.write(seeded)
    if journal:
        with open(os.path.join(data, "History.dat.journal"), "wb") as f:
            f.write(journal)
    begun = time.monotonic()
    user.run()
    pid = user.process.pid
    probe = Probe(user, begun)
    probe.start()
    try:
        if not user.wait_log("Main window shown", 600):
            raise RuntimeError("the program did not start; its log:\n%s" % user.log_text()[-3000:])
        shown = time.monotonic() - begun
        # The probe's own answers take window time: it stops once answered.
        deadline = time.monotonic() + 600
        while not probe.answers and time.monotonic() < deadline:
            time.sleep(0.05)
        probe.stop.set()
        probe.join()
        last = thread_seconds(pid, pid)
        quiet = 0
        deadline = time.monotonic() + 120
        while quiet < 2 and time.monotonic() < deadline:
            time.sleep(1)
            now = thread_seconds(pid, pid)
            quiet = quiet + 1 if now - last < 0.02 else 0
            last = now
        memory = memory_kb(pid)
        first = probe.answers[0][0] if probe.answers else float("nan")
        longest = max((a[1] for a in probe.answers), default=float("nan"))
        return shown, last, first, longest, memory["VmHWM"] / 1024, memory["VmRSS"] / 1024
    finally:
        probe.stop.set()
        user.quit()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--baseline", metavar="OTHER_BUILD")
    parser.add_argument("--records", default="20000,60000")
    parser.add_argument("--journal", type=int, default=0, help="records in a journal left beside the file")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    builds = [("this", args.build)] + ([("base", args.baseline)] if args.baseline else [])
    env = bench_env(builds)
    work = tempfile.mkdtemp(prefix="drovana-historyscale-")
    standins = []
    try:
        standins = start_standins(work, env, "86400")
        print("columns: shown s, window cpu s, first answer s, longest answer ms, peak MB, idle MB", flush=True)
        for records in [int(n) for n in args.records.split(",")]:
            seeded = history_bytes(records)
            journal = journal_bytes(records, args.journal) if args.journal else b""
            print("%d records (%.1f MB), journal of %d records (%.1f MB)"
                  % (records, len(seeded) / 1e6, args.journal, len(journal) / 1e6), flush=True)
            results = {label: [] for label, _ in builds}
            for run in range(args.rounds):
                order = builds if run % 2 == 0 else list(reversed(builds))
                for label, build in order:
                    row = one_run(os.path.join(build, "Drovana", "Drovana"), work, env, seeded, journal,
                                  run * len(builds) + builds.index((label, build)))
                    results[label].append(row)
                    print("  round %d %-5s %6.2f %6.2f %6.2f %8.0f %7.0f %7.0f" % ((run + 1, label) + row),
                          flush=True)
            for label, _ in builds:
                rows = results[label]
                print("  median %-5s" % label + "".join(
                    " %7.2f" % statistics.median(r[i] for r in rows) for i in range(6)), flush=True)
        return 0
    finally:
        stop_standins(standins)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
