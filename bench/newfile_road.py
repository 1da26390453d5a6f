#!/usr/bin/python3
"""New files: a picture written and closed in a watched folder until the file
watcher's addOneRecord reaches a stand-in manager, beside the time inotify
alone takes to report the close to a watcher of the same folder, in the same
round. The file watcher delivers a file once two looks at its size 100 ms
apart have seen the same, so its floor is inotify plus that one check
interval; what is left above it (the steps) is the watcher's own work on the
way: the name's MIME type when the file is found, its content's MIME type at
delivery, and the D-Bus call that delivers it (timed beside as a bare round
trip). A last step times a burst of pictures, as when an album is copied in,
until the record of the last one."""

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
        manager = world.spawn(["/usr/bin/python3", os.path.join(here, "standin_manager.py")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        if manager.stdout.readline().strip() != "ready":
            raise RuntimeError("the stand-in manager did not start")
        calls = queue.Queue()
        threading.Thread(target=lambda: [calls.put(line) for line in manager.stdout], daemon=True).start()
        watcher = world.spawn(["olvex-vexa-filewatcher"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        world.wait_for(lambda: watcher.poll() is not None or any(
            r.text == "olvex-vexa-filewatcher is running." for r in world.log.records()),
            timeout=QUICK, what="the file watcher")
        if watcher.poll() is not None:
            raise RuntimeError("the file watcher ended with %s" % watcher.returncode)

        bus = world.session_bus()
        pictures = world.host_path(world.home + "/Pictures")
        notify = Inotify(pictures)
        figure, floor, trip = [], [], []
        # Pictures arrive at any moment, not in step with the watcher's checks.
        jitter = random.Random(13)
        for i in range(ROUNDS + 1):
            time.sleep(jitter.uniform(0, CHECK_INTERVAL))
            name = "shot-%03d.jpg" % i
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

    B.latency(ROAD, "picture closed -> addOneRecord", figure, "inotify reports the close", floor,
              ("max_excess", CHECK_INTERVAL))
    base = B.percentile(floor, 0.5)
    B.step(ROAD, "above inotify and the check interval", [t - base - CHECK_INTERVAL for t in figure])
    B.step(ROAD, "bare D-Bus round trip (the delivery)", trip)
    B.step(ROAD, "%d pictures at once -> the last addOneRecord" % BURST, burst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
