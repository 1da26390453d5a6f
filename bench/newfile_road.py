#!/usr/bin/python3
"""New files: a picture written and closed in a watched folder until the file
watcher's addOneRecord reaches a stand-in manager, beside the time inotify
alone takes to report the close to a watcher of the same folder, in the same
round. The file watcher delivers a file once two looks at its size 100 ms
apart have seen the same, so its floor is inotify plus that one check
interval.

The steps below the figure come from a clock hook (bench/TraceHook.c)
preloaded into the watcher and the stand-in manager, which stamps the calls
that mark a picture's way: the watcher's read of the event, its looks at the
file's size, its timed wait, the opening of the file for its content's type,
the wake of Qt's D-Bus thread, the message leaving and arriving, and the
reply coming back. The rows marked "=" add up, per round, to the figure's
excess over inotify and the interval. Beside them: a bare D-Bus round trip
and a bare timed wait of one interval on this machine. A last step times a
burst of pictures, as when an album is copied in, until the record of the
last one.

VEXA_TRACE_DUMP=N prints the stamps of the first N rounds; VEXA_BENCH_WATCHER
names another build of the watcher to time (a path the world sees), for a
comparison in the same conditions."""

import bisect
import ctypes
import ctypes.util
import os
import queue
import random
import select
import struct
import subprocess
import sys
import threading
import time

import benchlib as B
from container.control import ContainerControl
from vexaworld import World

ROAD = "newfile"
QUICK = 10
ROUNDS = int(os.environ.get("VEXA_BENCH_ROUNDS", "40"))
CHECK_INTERVAL = 0.100
BURST = 50
SERVICE = "cn.olvexos.Vexa.Manager"
OBJECT = "/cn/olvexos/Vexa/Manager"
IN_CLOSE_WRITE = 0x00000008
IN_CLOEXEC = 0o2000000
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + b"\x00" * 4096
FOLDERS = {"DESKTOP": "Desktop", "DOCUMENTS": "Documents", "DOWNLOAD": "Downloads",
           "PICTURES": "Pictures", "VIDEOS": "Videos", "MUSIC": "Music"}


class Inotify:
    """A bare inotify watcher of one folder for IN_CLOSE_WRITE."""

    def __init__(self, folder):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = libc.inotify_init1(IN_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def wait_close(self, name, timeout=QUICK):
        deadline = time.perf_counter() + timeout
        while True:
            ready, _, _ = select.select([self.fd], [], [], max(0, deadline - time.perf_counter()))
            if not ready:
                raise RuntimeError("inotify reported no close of %s" % name)
            now = time.perf_counter()
            data = os.read(self.fd, 65536)
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                got = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                if mask & IN_CLOSE_WRITE and got == name:
                    return now

    def close(self):
        os.close(self.fd)


class Trace:
    """The records of the clock hook (bench/TraceHook.c) preloaded into a
    process: (seconds on CLOCK_MONOTONIC, thread, kind, argument, name)."""

    RECORD = struct.Struct("<qiiq40s")
    KINDS = {1: "inotify-read", 2: "stat", 3: "lstat", 4: "open", 5: "cond-wake", 6: "wait",
             7: "wait-end", 8: "wake8", 9: "send", 10: "recv", 11: "sleep", 12: "sleep-end"}

    def __init__(self, path):
        self.path = path
        if os.path.exists(path):
            os.unlink(path)

    def read(self):
        with open(self.path, "rb") as f:
            data = f.read()
        count = min(struct.unpack_from("<Q", data, 0)[0], (len(data) - 64) // self.RECORD.size)
        records = []
        for i in range(count):
            ns, tid, kind, arg, text = self.RECORD.unpack_from(data, 64 + i * self.RECORD.size)
            records.append((ns / 1e9, tid, self.KINDS.get(kind, str(kind)), arg,
                            text.rstrip(b"\0").decode(errors="replace")))
        records.sort()
        return records


# The steps of the breakdown, in the order of the way; the rows marked with
# "=" add up to the road's excess over inotify and the check interval.
STEPS = [
    ("created", "file created -> the watcher reads the event"),
    ("queued", "event read -> queued (its name's MIME type)"),
    ("first look", "event read -> its look at the file (first look)"),
    ("reported to first look", "= close reported -> first look"),
    ("interval excess", "= first look -> last look, past the interval"),
    ("wait late", "  timed wait woken past its deadline"),
    ("content", "= last look -> message to Qt's D-Bus thread (content's MIME type)"),
    ("hop", "= Qt's D-Bus thread wakes -> message on the bus"),
    ("bus", "= bus daemon -> the manager reads it"),
    ("dispatch", "= read -> addOneRecord runs (the stand-in's own dispatch)"),
    ("reply seen", "reply read -> the watcher's wait sees it"),
]


def breakdown(rounds, records, manager_records):
    """Per round, the times of the steps of a picture's way through the
    watcher, from the hook's stamps; rounds whose stamps are incomplete are
    left out. Returns {step: [seconds per round]}."""
    steps = {}
    ticks = [r[0] for r in records]
    manager_recv = [r[0] for r in manager_records if r[2] == "recv"]

    def after(start, kind, tid=None, name=None, not_tids=()):
        for r in records[bisect.bisect_left(ticks, start):]:
            if r[2] == kind and (tid is None or r[1] == tid) and (name is None or r[4] == name) \
                    and r[1] not in not_tids:
                return r
        return None

    for name, opened, closed, reported, arrived in rounds:
        read = after(opened - 0.001, "inotify-read", name=name)
        if not read:
            continue
        event_tid = read[1]
        queued = after(read[0], "cond-wake", tid=event_tid)
        mine = [r for r in records if opened - 0.001 <= r[0] <= arrived and r[4] == name]
        seen = [r for r in mine if r[2] == "lstat" and r[1] == event_tid]
        stats = [r for r in mine if r[2] == "stat" and r[1] != event_tid]
        opens = [r for r in mine if r[2] == "open" and r[1] != event_tid]
        if not (queued and stats and opens):
            continue
        pending_tid, opening = stats[0][1], opens[0]
        # The look that delivered is the pending thread's first after the
        # wait that ended last before the picture was opened for its
        # content; the look it was compared with is the one before it: the
        # event thread's own look at the event or an earlier poll's.
        woke = [r for r in records if r[1] == pending_tid and r[2] == "wait-end" and r[0] < opening[0]]
        if not woke:
            continue
        last = after(woke[-1][0], "stat", tid=pending_tid, name=name)
        earlier = [r for r in stats if r[0] < woke[-1][0]] or seen[:1]
        if not (last and earlier):
            continue
        first = earlier[-1]
        waited = [r for r in records if r[1] == pending_tid and r[2] == "wait" and r[0] < woke[-1][0]][-1]
        posted = after(opening[0], "wake8", tid=pending_tid)
        sent = after(posted[0], "send", not_tids=(pending_tid, event_tid)) if posted else None
        if not (last and sent):
            continue
        at = bisect.bisect_left(manager_recv, sent[0])
        received = manager_recv[at] if at < len(manager_recv) and manager_recv[at] <= arrived else None
        reply = after(sent[0] + 1e-6, "recv", tid=sent[1])
        noticed = after(reply[0], "sleep-end", tid=pending_tid) if reply else None
        values = {
            "created": read[0] - opened,
            "queued": queued[0] - read[0],
            "first look": (seen[0] if seen else first)[0] - read[0],
            "reported to first look": first[0] - reported,
            "interval excess": last[0] - first[0] - CHECK_INTERVAL,
            "wait late": woke[-1][0] - waited[3] / 1e9 if waited[3] else None,
            "content": posted[0] - last[0],
            "hop": sent[0] - posted[0],
            "bus": received - sent[0] if received else None,
            "dispatch": arrived - received if received else None,
            "reply seen": noticed[0] - reply[0] if noticed else None,
            "unwritten at first look": float((seen[0] if seen else first)[3] < last[3]),
        }
        for key, value in values.items():
            if value is not None:
                steps.setdefault(key, []).append(value)
    return steps


def timed_wait_lateness(rounds=20):
    """How late a bare timed wait of one check interval wakes on this
    machine, without timer slack: the floor of the watcher's own wait."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    PR_SET_TIMERSLACK, PR_GET_TIMERSLACK = 29, 30
    slack = libc.prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)
    libc.prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)
    late = []
    try:
        for _ in range(rounds):
            deadline = time.monotonic() + CHECK_INTERVAL
            time.sleep(CHECK_INTERVAL)
            late.append(time.monotonic() - deadline)
    finally:
        libc.prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0)
    return late


def main():
    B.require_build()
    with World() as world:
        lines = ['XDG_%s_DIR="$HOME/%s"' % item for item in FOLDERS.items()]
        config = world.host_path(world.home + "/.config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write("\n".join(lines) + "\n")
        for name in FOLDERS.values():
            os.makedirs(world.host_path("%s/%s" % (world.home, name)), exist_ok=True)
        # Without installed applications the watcher has nothing to serve
        # and ends.
        ContainerControl.start(world, installed=[{"package_name": "com.a", "app_name": "A"}])
        here = os.path.dirname(os.path.abspath(__file__))
        hook = os.path.join(B.BUILD, "lib", "libvexatracehook.so")
        manager_trace_inside = "/tmp/vexa-newfile-manager-trace"
        manager_trace = Trace(world.host_path(manager_trace_inside))
        manager = world.spawn(["/usr/bin/python3", os.path.join(here, "standin_manager.py")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                              env={"LD_PRELOAD": hook, "VEXA_TRACE_FILE": manager_trace_inside})
        if manager.stdout.readline().strip() != "ready":
            raise RuntimeError("the stand-in manager did not start")
        calls = queue.Queue()
        threading.Thread(target=lambda: [calls.put(line) for line in manager.stdout], daemon=True).start()
        # The watcher runs with the clock hook, which stamps the steps of each
        # picture's way into a shared file without a system call of its own.
        trace_inside = "/tmp/vexa-newfile-trace"
        trace = Trace(world.host_path(trace_inside))
        watcher = world.spawn([os.environ.get("VEXA_BENCH_WATCHER", "olvex-vexa-filewatcher")],
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env={"LD_PRELOAD": hook,
                                   "VEXA_TRACE_FILE": trace_inside})
        world.wait_for(lambda: watcher.poll() is not None or any(
            r.text == "olvex-vexa-filewatcher is running." for r in world.log.records()),
            timeout=QUICK, what="the file watcher")
        if watcher.poll() is not None:
            raise RuntimeError("the file watcher ended with %s" % watcher.returncode)

        bus = world.session_bus()
        pictures = world.host_path(world.home + "/Pictures")
        notify = Inotify(pictures)
        figure, floor, trip, rounds = [], [], [], []
        # Pictures arrive at any moment, not in step with the watcher's checks.
        jitter = random.Random(13)
        for i in range(ROUNDS + 1):
            time.sleep(jitter.uniform(0, CHECK_INTERVAL))
            name = "shot-%03d.jpg" % i
            opened = time.perf_counter()
            with open(os.path.join(pictures, name), "wb") as f:
                f.write(JPEG)
            closed = time.perf_counter()
            reported = notify.wait_close(name)
            try:
                arrived, _, rest = calls.get(timeout=QUICK).partition(" ")
            except queue.Empty:
                raise RuntimeError("no addOneRecord for %s" % name) from None
            if not rest.split("\t")[0].endswith("/Pictures/" + name):
                raise RuntimeError("addOneRecord for another file: %s" % rest.strip())
            start = time.perf_counter()
            bus.call_blocking(SERVICE, OBJECT, SERVICE, "sayHello", "", [], timeout=QUICK)
            if i:   # the first round warms up
                trip.append(time.perf_counter() - start)
                figure.append(float(arrived) - closed)
                floor.append(reported - closed)
                rounds.append((name, opened, closed, reported, float(arrived)))
        # A burst, as when an album is copied in: every record of it, from
        # the last picture closed.
        burst = []
        for k in range(3):
            names = ["burst-%d-%03d.jpg" % (k, j) for j in range(BURST)]
            for name in names:
                with open(os.path.join(pictures, name), "wb") as f:
                    f.write(JPEG)
            closed = time.perf_counter()
            last = closed
            for _ in names:
                try:
                    arrived, _, _ = calls.get(timeout=QUICK).partition(" ")
                except queue.Empty:
                    raise RuntimeError("the burst was not delivered") from None
                last = max(last, float(arrived))
            burst.append(last - closed)
        notify.close()
        manager.stdin.close()
        records = trace.read()
        steps = breakdown(rounds, records, manager_trace.read())
        if os.environ.get("VEXA_TRACE_DUMP"):
            for name, opened, closed, reported, arrived in rounds[:int(os.environ["VEXA_TRACE_DUMP"])]:
                print("round %s: opened 0 closed %+.1f reported %+.1f arrived %+.1f us"
                      % (name, (closed - opened) * 1e6, (reported - opened) * 1e6, (arrived - opened) * 1e6))
                for r in records:
                    if opened - 0.001 <= r[0] <= arrived + 0.002:
                        print("   %+10.1f us %7d %-12s %12d %s" % ((r[0] - opened) * 1e6, r[1], r[2], r[3], r[4]))

    B.latency(ROAD, "picture closed -> addOneRecord", figure, "inotify reports the close", floor,
              ("max_excess", CHECK_INTERVAL))
    base = B.percentile(floor, 0.5)
    B.step(ROAD, "above inotify and the check interval", [t - base - CHECK_INTERVAL for t in figure])
    unwritten = steps.pop("unwritten at first look", [])
    print("  %d of %d rounds: the first look fell before the picture's bytes were written"
          " (these wait one more interval)" % (sum(unwritten), len(unwritten)))
    for key, text in STEPS:
        B.step(ROAD, text, steps.get(key, []))
    B.step(ROAD, "bare D-Bus round trip (the delivery)", trip)
    B.step(ROAD, "bare 100 ms timed wait, woken past its deadline", timed_wait_lateness())
    B.step(ROAD, "%d pictures at once -> the last addOneRecord" % BURST, burst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
