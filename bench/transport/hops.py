"""Per-hop timing of a data session's part round trips, from the hop traces
that the two peers write when DROVANA_HOP_TRACE is set (see
DrovanaLib/include/sti/HopTrace.h).

A part round trip on the uploading side runs from the transport thread's
write of one part (with a chunk's first part: of the chunk's header) to its
write of the next; in between the part crosses the
uploader's user socket and ANT thread, the network, the downloader's ANT
thread, user socket and transport thread, and the part's acknowledgement
comes back the same way. Datagrams are matched across the two processes by
their sequence numbers; the other steps by their order in time (only one
part is ever in flight).
"""

import bisect
import os

SOCKET_WRITE, SOCKET_READ, PUMP_READ, PUMP_WRITE, SENT, READ, TAKEN, WAKE = range(1, 9)
HOPS = (
    "part written -> uploader's ANT thread reads it",
    "ANT thread read -> first datagram of the part sent",
    "first -> last datagram of the part sent",
    "last datagram sent -> downloader's ANT thread takes it",
    "taken -> written to the downloader's user socket",
    "written -> downloader's transport thread has read it",
    "read -> acknowledgement written",
    "acknowledgement written -> downloader's ANT thread reads it",
    "ANT thread read -> acknowledgement's datagram sent",
    "datagram sent -> uploader's ANT thread takes it",
    "taken -> written to the uploader's user socket",
    "written -> uploader's transport thread has read it",
    "read -> next part written",
)


class Trace:
    """One process's records, split by kind; times in microseconds."""

    def __init__(self, path):
        self.by_hop = {}
        self.wakes = []
        self.ant_thread = self.user_thread = None
        with open(path) as source:
            for line in source:
                fields = line.split()
                if len(fields) != 4:
                    continue
                ns, hop, thread, value = (int(f) for f in fields)
                self.by_hop.setdefault(hop, []).append((ns / 1000.0, value))
                if hop == PUMP_READ:
                    self.ant_thread = thread
                elif hop == SOCKET_WRITE:
                    self.user_thread = thread
                elif hop == WAKE:
                    self.wakes.append((ns / 1000.0, thread))
        for records in self.by_hop.values():
            records.sort()
        self.wakes.sort()
        self.wake_times = {thread: [t for t, th in self.wakes if th == thread]
                           for thread in (self.ant_thread, self.user_thread)}
        self.times = {hop: [t for t, _ in records] for hop, records in self.by_hop.items()}
        # The first time each data sequence number was taken.
        self.taken = {}
        for t, value in self.by_hop.get(TAKEN, []):
            op = value & 0xFFFFFFFF
            if not op & 0x80000000:
                self.taken.setdefault(op & 0x1FFFFFFF, t)

    def wakes_between(self, thread, start, end):
        times = self.wake_times.get(thread, [])
        return bisect.bisect_left(times, end) - bisect.bisect_left(times, start)

    def records(self, hop):
        return self.by_hop.get(hop, [])

    def first_after(self, hop, t):
        times = self.times.get(hop, [])
        i = bisect.bisect_right(times, t)
        return times[i] if i < len(times) else None

    def last_before(self, hop, t):
        times = self.times.get(hop, [])
        i = bisect.bisect_left(times, t)
        return times[i - 1] if i > 0 else None

    def data_sent(self, start, end):
        """(time, sequence number) of the first sending of data datagrams in [start, end)."""
        records = self.records(SENT)
        i = bisect.bisect_left(self.times.get(SENT, []), start)
        out = []
        while i < len(records) and records[i][0] < end:
            t, value = records[i]
            op = value & 0xFFFFFFFF
            retransmit = (value >> 32) & 0x02
            if not op & 0x80000000 and not retransmit:
                out.append((t, op & 0x1FFFFFFF))
            i += 1
        return out


def find_traces(prefix):
    folder, base = os.path.split(prefix)
    return sorted(os.path.join(folder, name) for name in os.listdir(folder) if name.startswith(base + "."))


def round_trips(up, down):
    """Each round trip as the list of its 13 hop durations in us (None where a
    step was not found, e.g. at a chunk boundary's extra frames)."""
    # A round trip starts with the first write after an acknowledgement was
    # read (a chunk's header and first part are written together).
    reads = up.times.get(SOCKET_READ, [])
    writes = []
    for t, _ in up.records(SOCKET_WRITE):
        if not writes or bisect.bisect_left(reads, t) > bisect.bisect_left(reads, writes[-1]):
            writes.append(t)
    trips = []
    for i in range(len(writes) - 1):
        w0, w1 = writes[i], writes[i + 1]
        marks = [w0]
        pump = up.first_after(PUMP_READ, w0 - 1e-3)
        sent = up.data_sent(w0, w1)
        if pump is None or not sent:
            continue
        first_sent = sent[0][0]
        last_seq = max(seq for _, seq in sent)
        last_sent = max(t for t, seq in sent if seq == last_seq)
        down_taken = down.taken.get(last_seq)
        if down_taken is None:
            continue
        down_write = down.first_after(PUMP_WRITE, down_taken)
        if down_write is None:
            continue
        ack_write = down.first_after(SOCKET_WRITE, down_write)
        if ack_write is None:
            continue
        down_read = down.last_before(SOCKET_READ, ack_write)
        down_pump = down.first_after(PUMP_READ, ack_write)
        if down_read is None or down_pump is None:
            continue
        ack_sent = down.data_sent(down_pump, w1 + 1e6)
        if not ack_sent:
            continue
        ack_time, ack_seq = ack_sent[0]
        up_taken = up.taken.get(ack_seq)
        if up_taken is None:
            continue
        up_write = up.first_after(PUMP_WRITE, up_taken)
        up_read = up.last_before(SOCKET_READ, w1)
        if up_write is None or up_read is None:
            continue
        marks += [pump, first_sent, last_sent, down_taken, down_write, down_read, ack_write, down_pump,
                  ack_time, up_taken, up_write, up_read, w1]
        hops = [marks[k + 1] - marks[k] for k in range(len(marks) - 1)]
        # A step found out of order means the matching went astray: skip it.
        if min(hops) < -1.0:
            continue
        wakes = (up.wakes_between(up.user_thread, w0, w1), up.wakes_between(up.ant_thread, w0, w1),
                 down.wakes_between(down.ant_thread, w0, w1), down.wakes_between(down.user_thread, w0, w1))
        trips.append((hops, wakes))
    return trips


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return 0.0
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def report(up_prefix, down_prefix, out=print):
    up_files, down_files = find_traces(up_prefix), find_traces(down_prefix)
    if not up_files or not down_files:
        out("  (no hop traces: the build records none)")
        return
    followed = round_trips(Trace(up_files[0]), Trace(down_files[0]))
    if not followed:
        out("  (no round trip could be followed through the traces)")
        return
    trips = [h for h, _ in followed]
    totals = [sum(h) for h in trips]
    slow_line = percentile(totals, 0.9)
    slow = [h for h in trips if sum(h) >= slow_line]
    out("  per hop, us (%d round trips followed; 'slowest' = the slowest 10 %%, round trip >= %.0f us):"
        % (len(trips), slow_line))
    out("    %-60s %8s %8s %8s %8s" % ("hop", "median", "mean", "p99", "slowest"))
    for k, name in enumerate(HOPS):
        values = [h[k] for h in trips]
        out("    %-60s %8.1f %8.1f %8.1f %8.1f" % (name, percentile(values, 0.5), sum(values) / len(values),
                                                   percentile(values, 0.99),
                                                   sum(h[k] for h in slow) / len(slow)))
    out("    %-60s %8.1f %8.1f %8.1f %8.1f" % ("whole round trip", percentile(totals, 0.5),
                                               sum(totals) / len(totals), percentile(totals, 0.99),
                                               sum(sum(h) for h in slow) / len(slow)))
    counts = [w for _, w in followed]
    out("  loop wake-ups per round trip (a wait that could sleep and ended with work), mean: uploader's transport "
        "thread %.2f, uploader's ANT thread %.2f, downloader's ANT thread %.2f, downloader's transport thread %.2f"
        % tuple(sum(c[k] for c in counts) / len(counts) for k in range(4)))
