#!/usr/bin/env python3
"""The application's rate over a long transfer, second by second.

    python3 bench/transport/app_rate.py --build build [--build OTHER ...] \\
        [--gib 2] [--runs 3] [--cpus 2,3] [--busy 2] [--busy-nice 0] [--busy-for 0] \\
        [--timeout 600]

Runs `tools/run_drovana.py --send` with a file of --gib GiB (both
application instances and the outside services' stand-ins on the processors
--cpus), --runs times per build, builds taken in turns. Beside it, --busy
processes spin on the same processors at nice --busy-nice for the whole of
every run (0: none), as other work on a loaded machine does; with --busy-for
they stop that many seconds into each run, to see whether the rate comes
back once the other work has ended. The bytes in the receiver's
"Incoming" folder are read twice a second; from them each run prints its
rate per second from the first byte to the last, the median of those rates,
the lowest mean rate over any 5 seconds, and how many seconds lay below
half the median.
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STRETCH = 5  # seconds of the lowest stretch


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        written = 0
        while written < size:
            piece = block[: min(len(block), size - written)]
            # Every mebibyte differs from the others.
            f.write(written.to_bytes(8, "little") + piece[8:])
            written += len(piece)


def incoming_bytes(work):
    folder = os.path.join(work, "ben", "Downloads", "Incoming")
    total = 0
    for d, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(d, name))
            except OSError:
                pass
    return total


def start_spinners(count, cpus, niceness):
    spinners = []
    for _ in range(count):
        argv = ["nice", "-n", str(niceness), sys.executable, "-c", "while True: pass"]
        if cpus:
            argv = ["taskset", "-c", cpus] + argv
        spinners.append(subprocess.Popen(argv))
    return spinners


def stop_spinners(spinners):
    for spinner in spinners:
        spinner.terminate()
        spinner.wait()
    del spinners[:]


def one_run(build, source, cpus, timeout, spinners, busy_for):
    argv = [sys.executable, os.path.join(SOURCE, "tools", "run_drovana.py"), "--build", build,
            "--send", source, "--timeout", str(timeout)]
    if cpus:
        argv = ["taskset", "-c", cpus] + argv
    out = tempfile.TemporaryFile(mode="w+")
    process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT)
    work = None
    samples = []  # (seconds, bytes)
    size = os.path.getsize(source)
    begun = time.time()
    try:
        while process.poll() is None:
            time.sleep(0.5)
            if busy_for and spinners and time.time() - begun > busy_for:
                stop_spinners(spinners)
            if work is None:
                out.seek(0)
                found = re.search(r"users' folders and logs: (\S+)", out.read())
                if found:
                    work = found.group(1)
                continue
            got = incoming_bytes(work)
            # Whole, the copy leaves "Incoming" for the download folder; at
            # the time-out the folders go: the rates up to then count.
            if got >= size or (samples and got < samples[-1][1]):
                if got >= size or os.path.isdir(os.path.join(work, "ben")):
                    samples.append((time.time(), size))
                break
            if got:
                samples.append((time.time(), got))
        process.wait(timeout=timeout)
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait()
    out.seek(0)
    text = out.read()
    rate = re.search(r"RATE rate_from_link=([0-9.]+)", text)
    ok = "byte-exact" in text
    return samples, float(rate.group(1)) if rate else None, ok, text


def per_second(samples):
    """Rates in MB/s over consecutive seconds from the first sample."""
    if len(samples) < 3:
        return []
    start = samples[0][0]
    rates = []
    edge, last = 1.0, samples[0][1]
    for t, got in samples[1:]:
        while t - start >= edge:
            rates.append((got - last) / 1e6)
            last = got
            edge += 1.0
    # The last second is the one the transfer ended in.
    return rates[:-1] if len(rates) > 2 else rates


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", required=True, help="build folder; repeat for others")
    parser.add_argument("--gib", type=float, default=2)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cpus", default="2,3", help="processors of the applications and the spinners")
    parser.add_argument("--busy", type=int, default=2, help="spinning processes on those processors")
    parser.add_argument("--busy-nice", type=int, default=0, help="the spinners' nice value")
    parser.add_argument("--busy-for", type=float, default=0,
                        help="seconds from the start of each run after which the spinners stop (0: never)")
    parser.add_argument("--timeout", type=int, default=600)
    args = parser.parse_args()
    # A stop from outside still stops the spinners and removes the file.
    signal.signal(signal.SIGTERM, signal.default_int_handler)

    work = tempfile.mkdtemp(prefix="drovana-apprate-")
    source = os.path.join(work, "payload.bin")
    make_file(source, int(args.gib * (1 << 30)))
    # Spinning all the time, or from the start of each run for --busy-for.
    spinners = start_spinners(args.busy, args.cpus, args.busy_nice) if not args.busy_for else []
    print("%.1f GiB through the application on processors %s, %d spinning beside it at nice %d%s"
          % (args.gib, args.cpus or "any", args.busy, args.busy_nice,
             " for the first %g s of each run" % args.busy_for if args.busy_for else ""), flush=True)
    try:
        for run in range(args.runs):
            for build in args.build:
                if args.busy_for:
                    spinners = start_spinners(args.busy, args.cpus, args.busy_nice)
                samples, rate, ok, text = one_run(build, source, args.cpus, args.timeout, spinners,
                                                  args.busy_for)
                if args.busy_for:
                    stop_spinners(spinners)
                rates = per_second(samples)
                if not ok:
                    # The programs stopping at the time-out moved nothing.
                    while rates and rates[-1] < 0.05:
                        rates.pop()
                if not rates:
                    print("%s run %d: no rate; its output ends:\n%s" % (build, run + 1, text[-2000:]), flush=True)
                    continue
                median = statistics.median(rates)
                lowest = min(sum(rates[i:i + STRETCH]) / STRETCH
                             for i in range(max(1, len(rates) - STRETCH + 1)))
                below = sum(1 for r in rates if r < median / 2)
                print("%s run %d: %d s, %s MB/s from the link, median %.1f MB/s per second, "
                      "lowest %d s %.1f MB/s (%.0f %% of the median), %d s below half the median, %s"
                      % (build, run + 1, len(rates), "%.1f" % rate if rate else "-", median, STRETCH,
                         lowest, 100 * lowest / median if median else 0, below,
                         "byte-exact" if ok else "not whole within the time-out"), flush=True)
                print("    MB/s per second: " + " ".join("%.0f" % r for r in rates), flush=True)
    finally:
        stop_spinners(spinners)
        os.remove(source)
        os.rmdir(work)


if __name__ == "__main__":
    main()
