"""What the file watcher delivers under the faults a real machine makes.

One table: each row brings on one fault the way it really happens (a manager
that answers with an error and stays, one that answers after the bus's
time-out, one restarted twice in a row, a descriptor limit of 64 set before
the watcher starts, the kernel's own event queue overflowing while the
watcher is stopped, a burst larger than the bound, a manager away, or one
that stays and refuses every record, while more pictures than the bound
wait) and then asserts that the managers took every picture once, in the
order the pictures were made, within the row's bound from the fault's end.
"""

import os
import re
import resource
import signal
import time

import pytest

from container.control import ContainerControl
from filewatcher_world import INSTALLED, JPEG, FakeManager, Watcher, cpu_seconds, home_file, lay_home, record
from manager_world import ERR, QUICK

# The bus's default time-out, which the watcher's call keeps.
BUS_TIMEOUT = 25
# The first pause after a failed delivery.
FIRST_RETRY = 1
# Records held while they cannot be delivered.
QUEUE_BOUND = 10000
# The longest pause between two tries of a manager that keeps failing.
LONGEST_PAUSE = 60
# As many failures as the stand-in can be told: it refuses every call.
EVERY_CALL = 2 ** 32 - 1
DROPPED = re.compile(r"FileInotifyService: (\d+) records dropped, the queue holds at most 10000\.")


def start(world, manager=True, **watcher_options):
    """The container, a manager (or none yet) and a running watcher."""
    ContainerControl.start(world, installed=INSTALLED)
    fake = FakeManager(world) if manager else None
    return fake, Watcher(world, **watcher_options).wait_running()


def pictures(world, names):
    """Makes each picture whole, one after another: written aside, then moved
    into its folder (a picture seen half written waits for its last bytes,
    and those after it that are whole go first)."""
    for name in names:
        home_file(world, name, JPEG)
    return [record(name) for name in names]


def error_reply_once(world):
    manager, _ = start(world)
    manager.fail(1)
    expected = pictures(world, ["Pictures/p%d.jpg" % i for i in range(1, 6)])
    yield manager, expected
    assert [(o, rec) for o, _, rec in manager.answers() if o != "ok"] == [("error", expected[0])]


def reply_after_the_time_out(world):
    manager, _ = start(world)
    manager.delay(1, BUS_TIMEOUT + 2)
    expected = pictures(world, ["Pictures/p%d.jpg" % i for i in range(1, 4)])
    yield manager, expected
    # The first call was answered too late for the watcher, which sent it
    # again: the manager took it from the second call.
    world.wait_for(lambda: [o for o, _, _ in manager.answers()].count("late") == 1, timeout=QUICK,
                   what="the late answer")


def manager_restarted_twice_quickly(world):
    manager, _ = start(world)
    expected = pictures(world, ["Pictures/p1.jpg"])
    world.wait_for(lambda: manager.taken() == expected, timeout=QUICK, what="the first record")
    for turn in (2, 3):
        manager.stop()
        expected += pictures(world, ["Pictures/p%da.jpg" % turn])
        manager = FakeManager(world)
        expected += pictures(world, ["Pictures/p%db.jpg" % turn])
    yield manager, expected


DEPTH = 60


def descriptor_limit_of_64(world):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
    manager, _ = start(world, preexec_fn=limit)
    # A tree deeper than the limit, a picture on each level, made aside and
    # moved in whole: the watcher finds it all in one walk.
    levels = ["tree"] + ["tree/" + "/".join("d%02d" % i for i in range(1, depth + 1))
                         for depth in range(1, DEPTH)]
    aside = world.host_path(world.home + "/.aside")
    os.makedirs(aside + "/" + levels[-1])
    for depth, level in enumerate(levels):
        with open("%s/%s/level%02d.jpg" % (aside, level, depth), "wb") as f:
            f.write(JPEG)
    os.rename(aside + "/tree", world.host_path(world.home + "/Pictures/tree"))
    expected = [record("Pictures/%s/level%02d.jpg" % (level, depth)) for depth, level in enumerate(levels)]
    world.wait_for(lambda: len(manager.taken()) >= DEPTH, timeout=QUICK, what="the pictures of the tree")
    # The deepest folders are watched too.
    expected += pictures(world, ["Pictures/%s/later.jpg" % level for level in levels[-12:]])
    yield manager, expected


def kernel_queue_overflow(world):
    manager, watcher = start(world)
    with open("/proc/sys/fs/inotify/max_queued_events") as f:
        queue = int(f.read())
    if queue > 65536:
        pytest.skip("the kernel's event queue holds %d events" % queue)
    # One event per file, some 600 more than the queue holds, every third a
    # picture; the watcher stopped meanwhile, as a loaded machine stops it.
    names = ["Pictures/f%05d.%s" % (i, "jpg" if i % 3 == 0 else "txt") for i in range(queue + 616)]
    os.kill(watcher.pid, signal.SIGSTOP)
    try:
        for name in names:
            with open(world.host_path("%s/%s" % (world.home, name)), "wb") as f:
                f.write(JPEG if name.endswith(".jpg") else b"text\n")
    finally:
        os.kill(watcher.pid, signal.SIGCONT)
    yield manager, [record(name) for name in names if name.endswith(".jpg")]
    overflowed = "FileInotifyService: inotify event queue overflowed, rescanning the watched folders."
    assert (ERR, overflowed) in watcher.lines()


def burst_past_the_bound(world):
    manager, watcher = start(world)
    yield manager, pictures(world, ["Pictures/b%05d.jpg" % i for i in range(QUEUE_BOUND * 3 // 2)])
    assert [text for _, text in watcher.lines(ERR) if "dropped" in text] == []


def manager_away_past_the_bound(world):
    _, watcher = start(world, manager=False)
    made = pictures(world, ["Pictures/w%05d.jpg" % i for i in range(QUEUE_BOUND + 50)])
    watcher.wait_line("FileInotifyService: 50 records dropped, the queue holds at most 10000.", ERR)
    # Waiting costs nothing: under 1% of a core with the bound full.
    before = cpu_seconds(watcher.pid)
    time.sleep(3)
    used = cpu_seconds(watcher.pid) - before
    assert used < 0.03, "%.3f s of processor time in 3 s while the manager was away" % used
    # The oldest went; the rest go once the manager is there.
    yield FakeManager(world), made[50:]


def manager_refusing_past_the_bound(world):
    manager, watcher = start(world)
    manager.fail(EVERY_CALL)
    made = pictures(world, ["Pictures/r%05d.jpg" % i for i in range(QUEUE_BOUND + 50)])

    def dropped():
        counts = [DROPPED.fullmatch(text) for _, text in watcher.lines(ERR)]
        return sum(int(m.group(1)) for m in counts if m)
    world.wait_for(lambda: dropped() >= 50, timeout=QUICK, what="the dropped records counted")
    assert [o for o, _, _ in manager.answers() if o != "error"] == [], "a record was taken while refused"
    # The manager starts answering; the watcher tries again when its pause
    # ends. The oldest went, and were counted; the rest go now.
    manager.fail(0)
    yield manager, made[50:]
    assert dropped() == 50


# (fault, bound in seconds from the fault's end until everything is taken)
FAULTS = [
    pytest.param(error_reply_once, FIRST_RETRY + QUICK, id="error-reply-once"),
    pytest.param(reply_after_the_time_out, BUS_TIMEOUT + FIRST_RETRY + QUICK, id="reply-after-the-time-out"),
    pytest.param(manager_restarted_twice_quickly, QUICK, id="manager-restarted-twice-quickly"),
    pytest.param(descriptor_limit_of_64, QUICK, id="descriptor-limit-of-64"),
    pytest.param(kernel_queue_overflow, 60, id="kernel-queue-overflow"),
    pytest.param(burst_past_the_bound, 60, id="burst-past-the-bound"),
    pytest.param(manager_away_past_the_bound, 60, id="manager-away-past-the-bound"),
    pytest.param(manager_refusing_past_the_bound, LONGEST_PAUSE + 60, id="manager-refusing-past-the-bound"),
]


def change_times(world, records):
    prefix = len(record("")[0])
    return [os.stat(world.host_path("%s/%s" % (world.home, path[prefix:]))).st_ctime_ns
            for path, _ in records]


@pytest.mark.parametrize("fault, bound", FAULTS)
def test_every_picture_is_taken_once_and_in_order_whatever_the_fault(make_world, fault, bound):
    world = make_world()
    lay_home(world)
    row = fault(world)
    manager, expected = next(row)
    ended = time.monotonic()
    try:
        world.wait_for(lambda: len(manager.taken()) >= len(expected), timeout=bound)
    except AssertionError:
        pytest.fail("%d of %d records taken within %g s" % (len(manager.taken()), len(expected), bound))
    taken = manager.taken()
    assert len(taken) == len(set(taken)), "a record was taken twice"
    if fault is kernel_queue_overflow:
        # Which of the files made while events were lost came first, only
        # their change times tell, to the kernel's clock tick.
        assert sorted(taken) == sorted(expected)
        assert change_times(world, taken) == sorted(change_times(world, taken))
    else:
        assert taken == expected
    print("%s: %d records %.1f s after the fault" % (fault.__name__, len(taken), time.monotonic() - ended))
    next(row, None)
