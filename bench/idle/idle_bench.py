#!/usr/bin/env python3
"""Counts how often idle, signed-in instances wake, thread by thread.

    python3 bench/idle/idle_bench.py [--build DIR] [--baseline OTHER_BUILD] \
        [--instances 2] [--seconds 10] [--rounds 3] [--settle 5]

Starts the stand-ins of the outside servers on 127.0.0.1 (as
tools/run_drovana.py does) and --instances signed-up users per build, each
running DIR/Drovana/Drovana (and OTHER_BUILD's program) in a HOME of its
own, all at once. Once every instance has shown its window and signed in to
the message service, and --settle seconds more have passed, it reads each
thread's context switches from /proc/<pid>/task/<tid>/status (voluntary:
the thread went to sleep, so each is one wake-up to come; nonvoluntary: it
was preempted) at the start and the end of --seconds, --rounds times. All
builds are measured over the same seconds, so they meet the same load.

Prints, per build, the switches per second of one instance (the median of
its instances and rounds) in all and by thread name, with the processor
time the instance used meanwhile.

Then, with --transfers N (and at least two instances per build), how soon
a transfer starts and ends after idle: N times per build, the builds in
turns, each first left alone for --idle-before seconds, the build's first
instance shares a file of --kib KiB by link and its second takes the link
(ReceiveFile); the time from the hand-over of the link to the file placed,
byte-exact, in the receiver's download folder (the application notices the
end on its 250 ms poll, the same in every build).
"""

import argparse
import collections
import datetime
import glob
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from run_drovana import User, bench_env, start_standins, stop_all, xml_text  # noqa: E402

NAMES = ("Ann", "Ben", "Cid", "Dee", "Eve", "Fay", "Gus", "Hal")
TICKS = os.sysconf("SC_CLK_TCK")


def thread_counts(pid):
    """{tid: (name, switches, cpu seconds)} of the process's threads now."""
    result = {}
    base = "/proc/%d/task" % pid
    try:
        tids = os.listdir(base)
    except OSError:
        return result
    for tid in tids:
        fields = {}
        try:
            with open(os.path.join(base, tid, "status")) as status:
                for line in status:
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
            with open(os.path.join(base, tid, "stat")) as stat:
                # The name in brackets may hold spaces: count after its end.
                after = stat.read().rsplit(")", 1)[1].split()
            switches = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
            cpu = (int(after[11]) + int(after[12])) / TICKS
        except (OSError, KeyError, ValueError, IndexError):
            continue  # the thread ended meanwhile
        result[tid] = (fields.get("Name", "?"), switches, cpu)
    return result


def per_second(before, after, seconds):
    """{name: switches per second} and processor seconds per second over the
    span; a thread that started meanwhile counts from 0."""
    by_name = collections.Counter()
    cpu = 0.0
    for tid, (name, switches, used) in after.items():
        _, first, first_used = before.get(tid, (name, 0, 0.0))
        by_name[name] += (switches - first) / seconds
        cpu += (used - first_used) / seconds
    return by_name, cpu


def timed_transfer(sender, receiver, path, timeout=120):
    """Seconds from the receiver's taking the link to the whole file in the
    receiver's "Incoming" folder, and to the file placed; None when it did
    not arrive whole."""
    reply = sender.command("<R><ACTION>GetFileLink</ACTION><PARAMS><FILES><F>%s</F></FILES></PARAMS></R>"
                           % xml_text(path))
    if "<Error>0</Error>" not in reply or "<FileLink>" not in reply:
        print("%s could not share %s: %s" % (sender.name, path, reply))
        return None
    link = reply.split("<FileLink>", 1)[1].split("</FileLink>", 1)[0]
    with open(path, "rb") as f:
        content = f.read()
    days = {datetime.date.today()}
    begun = time.monotonic()
    reply = receiver.command("<R><ACTION>ReceiveFile</ACTION><PARAMS><LINK>%s</LINK></PARAMS></R>" % xml_text(link))
    if "<Error>0</Error>" not in reply:
        print("%s did not take the link: %s" % (receiver.name, reply))
        return None
    arrived = None
    incoming = os.path.join(receiver.downloads, "Incoming")
    while time.monotonic() - begun < timeout:
        if arrived is None:
            for part in glob.glob(os.path.join(incoming, "*")):
                try:
                    with open(part, "rb") as f:
                        if f.read() == content:
                            arrived = time.monotonic() - begun
                except OSError:
                    pass  # moved meanwhile
        days.add(datetime.date.today())
        for day in days:
            # Each package gets a folder of its own: "<day>_from_<name>", then "(1)", "(2)", ...
            folder = os.path.join(receiver.downloads, "%s_from_%s" % (day.strftime("%Y-%m-%d"), sender.name))
            for copy in glob.glob(glob.escape(folder) + "*/" + glob.escape(os.path.basename(path))):
                if os.path.getsize(copy) == len(content):
                    seconds = time.monotonic() - begun
                    with open(copy, "rb") as f:
                        if f.read() != content:
                            return None
                    # Moved out before a look saw it whole: the placing bounds it.
                    return (seconds if arrived is None else arrived), seconds
        time.sleep(0.005)
    print("%s: no copy of %s within %d s" % (receiver.name, path, timeout))
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--baseline", metavar="OTHER_BUILD")
    parser.add_argument("--instances", type=int, default=2, help="signed-in instances per build")
    parser.add_argument("--seconds", type=float, default=10, help="length of one count")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=5, help="seconds after the last sign-in before counting")
    parser.add_argument("--transfers", type=int, default=0, help="timed transfers after idle per build")
    parser.add_argument("--idle-before", type=float, default=3, help="seconds left alone before each transfer")
    parser.add_argument("--kib", type=int, default=64, help="size of each transferred file")
    parser.add_argument("--keep", action="store_true", help="keep the users' folders and logs")
    args = parser.parse_args()
    if args.transfers and args.instances < 2:
        sys.exit("--transfers needs two instances per build")
    builds = [("this", args.build)] + ([("base", args.baseline)] if args.baseline else [])
    if args.instances * len(builds) > len(NAMES):
        sys.exit("at most %d instances in all" % len(NAMES))

    env = bench_env(builds)
    work = tempfile.mkdtemp(prefix="drovana-idle-")
    standins = []
    users = []
    try:
        standins = start_standins(work, env, "86400")
        names = iter(enumerate(NAMES))
        for label, build in builds:
            for _ in range(args.instances):
                index, name = next(names)
                user = User(work, name, 101 + index, os.path.join(build, "Drovana", "Drovana"), env)
                user.label = label
                users.append(user)
                user.run()
        for user in users:
            if not user.wait_log("Main window shown", 60):
                print("%s's program did not start; its log:\n%s" % (user.name, user.log_text()[-4000:]))
                return 1
        deadline = time.time() + 60
        service_log = os.path.join(work, "service.log")
        while time.time() < deadline:
            with open(service_log) as f:
                if f.read().count("LOGIN ") >= len(users):
                    break
            time.sleep(0.2)
        else:
            print("not every instance signed in within 60 s; see %s" % service_log)
            return 1
        time.sleep(args.settle)

        # samples[label] = list of ({name: switches/s}, cpu) per instance and round
        samples = collections.defaultdict(list)
        for _ in range(args.rounds):
            before = {user.name: thread_counts(user.process.pid) for user in users}
            begun = time.monotonic()
            time.sleep(args.seconds)
            after = {user.name: thread_counts(user.process.pid) for user in users}
            seconds = time.monotonic() - begun
            for user in users:
                if user.process.poll() is not None:
                    print("%s's program ended during the count" % user.name)
                    return 1
                samples[user.label].append(per_second(before[user.name], after[user.name], seconds))

        print("idle, signed in: context switches per second of one instance (median of %d instances x %d rounds "
              "of %.0f s); processor time in ms per second" % (args.instances, args.rounds, args.seconds))
        names = sorted({name for label in samples for by_name, _ in samples[label] for name in by_name})
        labels = [label for label, _ in builds]
        print("  %-16s" % "" + "".join("%10s" % label for label in labels))
        rows = [("all threads", lambda by_name, cpu: sum(by_name.values())),
                ("cpu ms/s", lambda by_name, cpu: cpu * 1000)]
        rows += [(name, lambda by_name, cpu, name=name: by_name.get(name, 0.0)) for name in names]
        for title, value in rows:
            print("  %-16s" % title + "".join(
                "%10.1f" % statistics.median(value(*sample) for sample in samples[label]) for label in labels))

        if args.transfers:
            seconds = collections.defaultdict(list)
            pairs = [[user for user in users if user.label == label][:2] for label in labels]
            for run in range(args.transfers):
                for sender, receiver in pairs:
                    path = os.path.join(sender.root, "Documents", "idle-%d.bin" % run)
                    with open(path, "wb") as f:
                        f.write(os.urandom(args.kib * 1024))
                    time.sleep(args.idle_before)
                    took = timed_transfer(sender, receiver, path)
                    if took is None:
                        return 1
                    seconds[sender.label].append(took)
            print("a transfer after %.0f s idle, %d KiB, %d per build in turns: seconds from the link taken"
                  % (args.idle_before, args.kib, args.transfers))
            for index, what in ((0, "to the data in"), (1, "to the file placed")):
                print("  %s" % what)
                for label in labels:
                    values = [took[index] for took in seconds[label]]
                    print("    %-4s median %.3f  lowest %.3f  highest %.3f   (%s)" % (
                        label, statistics.median(values), min(values), max(values),
                        " ".join("%.2f" % v for v in values)))
        return 0
    finally:
        stop_all(users, standins, work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
