#!/usr/bin/env python3
"""Transfers one after another with a long history, through the real program.

    python3 bench/history/history_bench.py --build build [--baseline OTHER_BUILD] \\
        [--records 15000] [--transfers 100] [--rounds 5] [--size 1048576] [--probe-ms 50]

Starts the stand-ins of the outside servers on 127.0.0.1 (as
tools/run_drovana.py does). Each round runs every build in turn: two fresh
users, Ann and Ben, each with a History.dat of --records records (written by
the tests' independent encoder of the stored format, about 510 bytes a
record as a user's of some years), both instances started, then --transfers
link shares of --size bytes, one after another: Ann shares a file of her own
(GetFileLink), Ben is handed the link (ReceiveFile), and the next starts once
the copy is whole in Ben's dated folder. Beside it, a probe asks each
instance's command port for a setting every --probe-ms and times the answer:
a window thread held up by an end answers late. The same probe runs for
--idle seconds before the first share, to tell what the machine's load
alone does to the answers. --also LABEL=BUILD adds more builds. After the last transfer
both instances quit, and each side's history must hold its records plus one
per transfer.

Prints, per run, the seconds from the first share to the last copy, how
many probe answers took over 100 ms and the longest; at the end, each
build's median over the rounds.
"""

import argparse
import glob
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "app", "kit"))

import qdatastream12  # noqa: E402
from run_drovana import CommandProbe, User, bench_env, start_standins, stop_standins, xml_text  # noqa: E402

PROBE = "<R><ACTION>GetParam</ACTION><PARAMS><PARAM><Name>OUTLOOK_THRESHOLD</Name></PARAM></PARAMS></R>"
SLOW_MS = 100


def history_bytes(records):
    """A History.dat of that many ended transfers, both directions."""
    kinds = [".pdf", ".jpg", ".zip", ".mkv", ".txt", ".docx"]
    entries = []
    base = 1500000000000
    for i in range(records):
        name = "pictures-%05d%s" % (i, kinds[i % len(kinds)])
        entries.append({
            "created": base + i * 60000, "transfer_created": base + i * 60000 - 5000,
            "transfer": str(uuid.UUID(int=(1 << 64) + i)), "type": i % 2, "name": name,
            "size": 1000 + i, "transferred": 1000 + i, "share": str(uuid.UUID(int=(2 << 64) + i)),
            "url": "http://127.0.0.1/fl.php?ID=%032x" % i, "peer": str(uuid.UUID(int=(3 << 64) + i % 50)),
            "peer_name": "Friend%02d" % (i % 50), "peer_address": "friend%02d@example.org" % (i % 50),
            "file_count": 1 if i % 3 else 4,
            "file_path": "/home/user/Drovana Downloads/2019-01-01_from_Friend%02d/%s" % (i % 50, name),
            "status": 0})
    return bytes(qdatastream12.history({"format": "history", "start": [2026, 1, 1, 0, 0, 0, 0], "up": 0,
                                         "down": 0, "entries": entries}))


def records_on_disk(data_folder):
    """How many records the next start reads: History.dat's count (after a
    quit the journal is folded in; one left is reported)."""
    path = os.path.join(data_folder, "History.dat")
    with open(path, "rb") as f:
        head = f.read(4 + 2 * 10 + 9 + 8 + 8 + 4)
    left = [n for n in os.listdir(data_folder) if n.startswith("History.dat.journal")]
    return struct.unpack(">i", head[-4:])[0], left


def wait_signed_in(service_log, before, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open(service_log) as f:
            if f.read().count("LOGIN ") >= before + 2:
                return True
        time.sleep(0.2)
    return False


def transfer(ann, ben, source, timeout):
    reply = ann.command("<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>%s</F></FILES></PARAMS></R>"
                        % xml_text(source), timeout=timeout)
    if "<Error>0</Error>" not in reply or "<FileLink>" not in reply:
        raise RuntimeError("Ann could not share %s: %s" % (source, reply))
    link = reply.split("<FileLink>", 1)[1].split("</FileLink>", 1)[0]
    reply = ben.command("<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>%s</LINK></PARAMS></R>" % xml_text(link),
                        timeout=timeout)
    if "<Error>0</Error>" not in reply:
        raise RuntimeError("Ben did not take the link: %s" % reply)
    size = os.path.getsize(source)
    name = os.path.basename(source)
    deadline = time.time() + timeout
    while time.time() < deadline:
        # Each package of the day gets a dated folder of its own: "..._from_Ann(3)".
        for copy in glob.glob(os.path.join(glob.escape(ben.downloads), "*_from_Ann*", name)):
            if os.path.getsize(copy) == size:
                return
        if ben.process.poll() is not None or ann.process.poll() is not None:
            raise RuntimeError("a program ended during the transfer")
        time.sleep(0.01)
    raise RuntimeError("no copy of %s within %d s" % (name, timeout))


def one_run(label, program, work_root, env, args, files, seeded, run):
    work = tempfile.mkdtemp(prefix="%s-%d-" % (label, run), dir=work_root)
    users = []
    service_log = os.path.join(work_root, "service.log")
    with open(service_log) as f:
        logins = f.read().count("LOGIN ")
    try:
        for name, sid in (("Ann", 1000 + 2 * run), ("Ben", 1001 + 2 * run)):
            user = User(work, name, sid, program, env)
            # A build copied elsewhere finds its own library first.
            user.env["LD_LIBRARY_PATH"] = os.path.join(os.path.dirname(os.path.dirname(program)), "DrovanaLib")
            user.data = os.path.join(user.root, "data", "Varnholt", "Drovana")
            os.makedirs(user.data, exist_ok=True)
            with open(os.path.join(user.data, "History.dat"), "wb") as f:
                f.write(seeded)
            users.append(user)
            user.run()
        for user in users:
            if not user.wait_log("Main window shown", 120):
                raise RuntimeError("%s's program did not start; its log:\n%s" % (user.name, user.log_text()[-3000:]))
        if not wait_signed_in(service_log, logins, 60):
            raise RuntimeError("the two did not sign in")
        time.sleep(1)
        # The same probe first with nothing moving: what the machine's load
        # alone does to the answers.
        idle = [CommandProbe(user, args.probe_ms / 1000.0, PROBE) for user in users]
        for probe in idle:
            probe.start()
        time.sleep(args.idle)
        for probe in idle:
            probe.stop.set()
        for probe in idle:
            probe.join()
        probes = [CommandProbe(user, args.probe_ms / 1000.0, PROBE) for user in users]
        for probe in probes:
            probe.start()
        begun = time.monotonic()
        for source in files:
            transfer(users[0], users[1], source, 120)
        seconds = time.monotonic() - begun
        # The sender's end follows the copy by a moment.
        time.sleep(1)
        for probe in probes:
            probe.stop.set()
        for probe in probes:
            probe.join()
        for user in users:
            user.quit()
        counts = []
        for user in users:
            count, left = records_on_disk(user.data)
            counts.append(count)
            if count != args.records + len(files) or left:
                raise RuntimeError("%s's history holds %d records (%d expected), journals left: %s"
                                   % (user.name, count, args.records + len(files), left))
        times = [t for probe in probes for t in probe.times]
        idle_times = [t for probe in idle for t in probe.times]
        return seconds, times, idle_times, sum(p.failed for p in probes)
    finally:
        for user in users:
            user.quit()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--baseline", metavar="OTHER_BUILD")
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=BUILD",
                        help="one more build to take in turns; repeat for others")
    parser.add_argument("--idle", type=float, default=10, help="seconds of probing before the first share")
    parser.add_argument("--records", type=int, default=15000)
    parser.add_argument("--transfers", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--probe-ms", type=float, default=50)
    parser.add_argument("--keep", action="store_true", help="keep the users' folders and logs")
    args = parser.parse_args()
    builds = [("this", args.build)] + ([("base", args.baseline)] if args.baseline else [])
    builds += [tuple(also.split("=", 1)) for also in args.also]

    env = bench_env(builds)
    work = tempfile.mkdtemp(prefix="drovana-historybench-")
    standins = []
    try:
        standins = start_standins(work, env, "86400")
        files = []
        os.makedirs(os.path.join(work, "files"))
        for i in range(args.transfers):
            path = os.path.join(work, "files", "package-%03d.bin" % i)
            with open(path, "wb") as f:
                f.write(os.urandom(args.size))
            files.append(path)
        seeded = history_bytes(args.records)
        print("%d transfers of %d bytes, %d records in each side's history (%.1f MB), probe every %g ms"
              % (args.transfers, args.size, args.records, len(seeded) / 1e6, args.probe_ms), flush=True)
        results = {label: [] for label, _ in builds}
        for run in range(args.rounds):
            # Builds in turns, the first one alternating, so that both meet the same load.
            order = builds if run % 2 == 0 else list(reversed(builds))
            for label, build in order:
                seconds, times, idle, failed = one_run(label, os.path.join(build, "Drovana", "Drovana"), work, env,
                                                       args, files, seeded, run * len(builds) + builds.index((label, build)))
                slow = sum(1 for t in times if t > SLOW_MS)
                idle_slow = sum(1 for t in idle if t > SLOW_MS)
                results[label].append((seconds, slow, max(times) if times else 0, len(times),
                                       idle_slow / max(1, len(idle)) * len(times)))
                print("  round %d %-5s %6.1f s; probe answers over %d ms: %d of %d, longest %.0f ms; "
                      "with nothing moving %d of %d, longest %.0f ms%s"
                      % (run + 1, label, seconds, SLOW_MS, slow, len(times), max(times) if times else 0,
                         idle_slow, len(idle), max(idle) if idle else 0,
                         ", %d failed" % failed if failed else ""), flush=True)
        print("medians over %d rounds:" % args.rounds)
        for label, _ in builds:
            rows = results[label]
            print("  %-5s %6.1f s; answers over %d ms %g (the load alone would give %.0f); longest %.0f ms"
                  % (label, statistics.median(r[0] for r in rows), SLOW_MS, statistics.median(r[1] for r in rows),
                     statistics.median(r[4] for r in rows), statistics.median(r[2] for r in rows)))
        this = statistics.median(r[0] for r in results["this"])
        for label, _ in builds[1:]:
            print("  this / %s: %.3f" % (label, this / statistics.median(r[0] for r in results[label])))
        return 0
    finally:
        stop_standins(standins)
        if args.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
