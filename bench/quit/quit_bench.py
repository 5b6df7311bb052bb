#!/usr/bin/env python3
"""How long "/quit" takes after many link shares, with the wall clock moved.

    python3 bench/quit/quit_bench.py --build build [--baseline OTHER_BUILD] \\
        [--shares 100] [--size 1048576] [--rounds 2] [--clock none,ahead-day,back-hour]

Starts the stand-ins of the outside servers on 127.0.0.1 (as
tools/run_drovana.py does). Each round runs every build once per clock
case: two fresh users, Ann and Ben, signed in, then --shares link shares
of --size bytes, one after another (Ann shares, Ben receives), then each is
told "/quit" by a second start, as a user's second start hands it over,
and the seconds until the instance has ended are taken (at most --limit).

The programs' wall clock is moved per process, never the machine's: a
preloaded shim (wallclock_shift.c, built here) adds a shift to every
reading of the wall clock. Clock cases:
  none       the clock untouched;
  ahead-day  a day ahead from sign-in to the last share, then put right
             (as a time sync at boot does) before the quit;
  back-hour  an hour back from the middle of the shares on, the quit too.

An instance still running at the limit has its threads' stacks written
beside its log (gdb), and is killed; --stacks-after N writes them also for
one still running N seconds after its quit, to find where it waits. Prints each quit's seconds, and per
build and case the longest.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "bench", "history"))

from run_drovana import User, bench_env, start_standins, stop_standins  # noqa: E402
from history_bench import transfer, wait_signed_in  # noqa: E402

HOUR = 3600 * 1000000
SHIFTS = {  # (during the shares' first half, second half, at the quit), microseconds
    "none": (0, 0, 0),
    "ahead-day": (24 * HOUR, 24 * HOUR, 0),
    "back-hour": (0, -HOUR, -HOUR),
}


def build_shim(work):
    shim = os.path.join(work, "wallclock_shift.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(HERE, "wallclock_shift.c"), "-ldl"],
                   check=True)
    return shim


def set_shift(path, micros):
    with open(path, "r+b") as f:
        f.write(struct.pack("<q", micros))


def stacks(user, work, tag=""):
    out = os.path.join(work, "%s-stacks%s.txt" % (user.name.lower(), tag))
    with open(out, "w") as f:
        subprocess.run(["gdb", "-p", str(user.process.pid), "-batch", "-ex", "thread apply all bt"],
                       stdout=f, stderr=subprocess.STDOUT, timeout=120)
    return out


class QuitUser(User):
    """A user whose program runs in its own folder, where a logger.cfg turns
    the library's log on when --library-log is given."""

    def __init__(self, work, name, sid, program, env, library_log):
        User.__init__(self, work, name, sid, program, env)
        if library_log:
            with open(os.path.join(self.root, "logger.cfg"), "w") as cfg:
                cfg.write("LogLevel=DEBUG\nLogType=FILE\n")

    def start(self, arguments=()):
        with open(self.log, "a") as out:
            return subprocess.Popen([self.program] + list(arguments), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=self.env, start_new_session=True, cwd=self.root)


def one_run(label, program, work_root, env, args, source, case, run):
    work = tempfile.mkdtemp(prefix="%s-%s-%d-" % (label, case, run), dir=work_root)
    shift_file = os.path.join(work, "shift")
    with open(shift_file, "wb") as f:
        f.write(struct.pack("<q", 0))
    env = dict(env, LD_PRELOAD=args.shim, DROVANA_WALLCLOCK_SHIFT_FILE=shift_file)
    first, second, at_quit = SHIFTS[case]
    service_log = os.path.join(work_root, "service.log")
    with open(service_log) as f:
        logins = f.read().count("LOGIN ")
    users = [QuitUser(work, name, sid, program, env, args.library_log) for name, sid in (("Ann", 101), ("Ben", 102))]
    results = []
    try:
        for user in users:
            user.run()
        for user in users:
            if not user.wait_log("Main window shown", 120):
                raise RuntimeError("%s did not start; see %s" % (user.name, user.log))
        if not wait_signed_in(service_log, logins, 60):
            raise RuntimeError("not signed in")
        set_shift(shift_file, first)
        for i in range(args.shares):
            if i == args.shares // 2:
                set_shift(shift_file, second)
            transfer(users[0], users[1], source, 120)
        set_shift(shift_file, at_quit)
        time.sleep(1)
        for user in users:
            asked = time.monotonic()
            user.start(["/quit"]).wait(30)
            try:
                if args.stacks_after:
                    try:
                        user.process.wait(max(0.0, args.stacks_after - (time.monotonic() - asked)))
                    except subprocess.TimeoutExpired:
                        print("  %s still running after %.1f s; stacks in %s" % (
                            user.name, args.stacks_after, stacks(user, work, "-early")), flush=True)
                user.process.wait(max(0.0, args.limit - (time.monotonic() - asked)))
                seconds = time.monotonic() - asked
            except subprocess.TimeoutExpired:
                seconds = None
                print("  %s still running after %d s; stacks in %s" % (user.name, args.limit, stacks(user, work)),
                      flush=True)
                user.process.kill()
                user.process.wait()
            results.append(seconds)
            print("%s %s run %d: %s quit in %s" % (label, case, run, user.name,
                                                   "%.1f s" % seconds if seconds is not None else "NEVER"), flush=True)
    finally:
        for user in users:
            if user.process is not None and user.process.poll() is None:
                user.process.kill()
                user.process.wait()
    if not args.keep and all(r is not None for r in results):
        shutil.rmtree(work, ignore_errors=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--baseline")
    parser.add_argument("--shares", type=int, default=100)
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--clock", default="none,ahead-day,back-hour")
    parser.add_argument("--limit", type=float, default=60, help="longest wait for a quit, seconds")
    parser.add_argument("--stacks-after", type=float, default=0,
                        help="write the stacks of an instance still running that many seconds after its quit")
    parser.add_argument("--library-log", action="store_true", help="each program writes the library's log, "
                        "drovana.log, in its user's folder")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    builds = [("this", args.build)] + ([("baseline", args.baseline)] if args.baseline else [])
    cases = args.clock.split(",")
    for case in cases:
        if case not in SHIFTS:
            sys.exit("unknown clock case %s" % case)
    env = bench_env(builds)
    work_root = tempfile.mkdtemp(prefix="drovana-quit-")
    print("folders and logs: %s" % work_root, flush=True)
    args.shim = build_shim(work_root)
    source = os.path.join(work_root, "share.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(args.size))
    standins = start_standins(work_root, env, "86400")
    longest = {}
    try:
        for run in range(1, args.rounds + 1):
            for case in cases:
                for label, build in builds:
                    program = os.path.abspath(os.path.join(build, "Drovana", "Drovana"))
                    for seconds in one_run(label, program, work_root, env, args, source, case, run):
                        key = (label, case)
                        worst = float("inf") if seconds is None else seconds
                        longest[key] = max(longest.get(key, 0.0), worst)
    finally:
        stop_standins(standins)
    for (label, case), seconds in sorted(longest.items()):
        print("QUIT %s %s longest=%s" % (label, case, "never" if seconds == float("inf") else "%.1f s" % seconds))
    if not args.keep:
        print("logs of runs with a quit that did not end are kept in %s" % work_root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
