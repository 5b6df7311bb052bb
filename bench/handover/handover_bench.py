#!/usr/bin/env python3
"""Times a second start's hand-over to the running instance.

    python3 bench/handover/handover_bench.py [--build DIR] [--baseline OTHER_BUILD] [--runs N]

Starts the stand-ins of the outside servers on 127.0.0.1 (as
tools/run_drovana.py does) and one instance of DIR/Drovana/Drovana for a
signed-up user in a HOME of its own; with --baseline, a second user runs the
other build's program beside it. Then it starts the program again with a
file to share, N times per build, the builds taken in turns so that both
meet the same load, and times each second start from its launch to its
exit: the hand-over as the user waits for it. Every start must end with 0
and its file must reach the instance's queue (counted in its log), or the
run fails. Prints each build's median, lowest and highest time.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from run_drovana import User, bench_env, start_standins, stop_all  # noqa: E402

# What the instance logs when a handed-over file joins its queue of files to share.
QUEUED = "EnqueueFileForShare one"


def time_second_start(user, path):
    begun = time.monotonic()
    process = user.start([path])
    code = process.wait(120)
    return time.monotonic() - begun, code


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--baseline", metavar="OTHER_BUILD")
    parser.add_argument("--runs", type=int, default=15, help="second starts per build")
    parser.add_argument("--keep", action="store_true", help="keep the users' folders and logs")
    args = parser.parse_args()
    builds = [("this", args.build)] + ([("base", args.baseline)] if args.baseline else [])

    env = bench_env(builds)
    work = tempfile.mkdtemp(prefix="drovana-handover-")
    standins = []
    users = []
    try:
        standins = start_standins(work, env, "86400")
        for (label, build), (name, sid) in zip(builds, (("Ann", 101), ("Ben", 102))):
            user = User(work, name, sid, os.path.join(build, "Drovana", "Drovana"), env)
            user.label = label
            users.append(user)
            user.run()
        for user in users:
            if not user.wait_log("Main window shown", 60):
                print("%s's program did not start; its log:\n%s" % (user.name, user.log_text()[-4000:]))
                return 1
        time.sleep(2)
        times = {user.label: [] for user in users}
        for run in range(args.runs):
            for user in users:
                path = os.path.join(user.root, "Documents", "report-%d.txt" % run)
                with open(path, "w") as f:
                    f.write("report %d\n" % run)
                seconds, code = time_second_start(user, path)
                if code != 0:
                    print("%s: a second start ended with %d" % (user.label, code))
                    return 1
                times[user.label].append(seconds)
                time.sleep(0.3)
        deadline = time.time() + 30
        for user in users:
            while user.log_text().count(QUEUED) < args.runs and time.time() < deadline:
                time.sleep(0.2)
            if user.log_text().count(QUEUED) != args.runs:
                print("%s: %d of %d files reached the instance" % (user.label, user.log_text().count(QUEUED),
                                                                   args.runs))
                return 1
        print("second start with a file to share, launch to exit, %d runs each (seconds)" % args.runs)
        for user in users:
            values = times[user.label]
            print("  %-4s median %.3f  lowest %.3f  highest %.3f   (%s)" % (
                user.label, statistics.median(values), min(values), max(values),
                " ".join("%.2f" % v for v in values)))
        return 0
    finally:
        stop_all(users, standins, work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
