"""What the file watcher delivers under the faults a real machine makes.

One table: each row brings on one fault the way it really happens (a manager
that answers with an error and stays, one that answers after the bus's
time-out, one restarted twice in a row, a descriptor limit of 64 set before
the watcher starts, the kernel's own event queue overflowing while the
watcher is stopped, also while its wall clock is set back, a burst larger
than the bound, a manager away, or one that stays and refuses every record,
while more pictures than the bound wait, the same faults in the midst of a
burst of 15,000, writers that pause, a picture linked in, a user folder
removed and made anew or made after the start, a user folder that is the
user's own link) and then asserts that the managers took every picture once,
within the row's bound from the fault's end: in the order the pictures were
made, or, where the bound left records to a rescan, in the order their
change times tell.
"""

import os
import re
import resource
import shutil
import signal
import time

import pytest

from container.control import ContainerControl
from kernelfaults.control import ClockControl
from filewatcher_world import (INSTALLED, JPEG, FakeManager, PausedWriter, Watcher, cpu_seconds, home_file, lay_home,
                               put_file, record)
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
# A burst half as large again as the bound.
BURST = QUEUE_BOUND * 3 // 2
LEFT = re.compile(r"FileInotifyService: (\d+) records left to a rescan, the queue holds at most 10000\.")


def left_to_a_rescan(watcher):
    """How many records the watcher said it left to a rescan."""
    counts = [LEFT.fullmatch(text) for _, text in watcher.lines(ERR)]
    return sum(int(m.group(1)) for m in counts if m)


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


def kernel_queue_overflow(clock_stepped_back):
    """Events lost in a real overflow of the kernel's queue; with
    `clock_stepped_back`, the watcher's wall clock was 30 s ahead and is set
    right while it is stopped, so that the files made then have change times
    before the moment its rescan looks back to."""
    def row(world):
        clock = ClockControl(world)
        clock.ahead(30 if clock_stepped_back else 0)
        manager, watcher = start(world, env=clock.env)
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            queue = int(f.read())
        if queue > 65536:
            pytest.skip("the kernel's event queue holds %d events" % queue)
        # Some 600 more files than the queue holds events, every third a
        # picture; the watcher stopped meanwhile, as a loaded machine stops it.
        names = ["Pictures/f%05d.%s" % (i, "jpg" if i % 3 == 0 else "txt") for i in range(queue + 616)]
        os.kill(watcher.pid, signal.SIGSTOP)
        try:
            clock.ahead(0)
            for name in names:
                with open(world.host_path("%s/%s" % (world.home, name)), "wb") as f:
                    f.write(JPEG if name.endswith(".jpg") else b"text\n")
        finally:
            os.kill(watcher.pid, signal.SIGCONT)
        yield manager, [record(name) for name in names if name.endswith(".jpg")]
        overflowed = "FileInotifyService: inotify event queue overflowed, rescanning the watched folders."
        assert (ERR, overflowed) in watcher.lines()
    row.__name__ = "kernel_queue_overflow" + ("_after_the_clock_stepped_back" if clock_stepped_back else "")
    return row


def burst_past_the_bound(world):
    manager, watcher = start(world)
    yield manager, pictures(world, ["Pictures/b%05d.jpg" % i for i in range(BURST)])
    assert [text for _, text in watcher.lines(ERR) if "dropped" in text] == []


def album(world, folder, count):
    """An album of `count` pictures made aside and moved into ~/Pictures at
    once, as a copy of a camera's folder arrives: the records of all of them
    are due together."""
    aside = world.host_path("%s/.%s" % (world.home, folder))
    os.mkdir(aside)
    names = ["p%05d.jpg" % i for i in range(count)]
    for name in names:
        with open(os.path.join(aside, name), "wb") as f:
            f.write(JPEG)
    os.rename(aside, world.host_path("%s/Pictures/%s" % (world.home, folder)))
    return [record("Pictures/%s/%s" % (folder, name)) for name in names]


def error_reply_during_a_burst(world):
    manager, _ = start(world)
    manager.fail(1)
    made = album(world, "camera", BURST)
    yield manager, made
    assert [(o, rec) for o, _, rec in manager.answers() if o != "ok"] == [("error", made[0])]


def reply_after_the_time_out_during_a_burst(world):
    manager, _ = start(world)
    manager.delay(1, BUS_TIMEOUT + 2)
    yield manager, pictures(world, ["Pictures/l%05d.jpg" % i for i in range(BURST)])
    world.wait_for(lambda: [o for o, _, _ in manager.answers()].count("late") == 1, timeout=QUICK,
                   what="the late answer")


def manager_restarted_during_a_burst(world):
    manager, watcher = start(world)
    made = pictures(world, ["Pictures/s%05d.jpg" % i for i in range(BURST // 5)])
    manager.stop()
    made += pictures(world, ["Pictures/s%05d.jpg" % i for i in range(BURST // 5, BURST)])
    yield FakeManager(world), made
    assert left_to_a_rescan(watcher) > 0


def manager_away_past_the_bound(world):
    _, watcher = start(world, manager=False)
    made = pictures(world, ["Pictures/w%05d.jpg" % i for i in range(QUEUE_BOUND + 50)])
    watcher.wait_line("FileInotifyService: 50 records left to a rescan, the queue holds at most 10000.", ERR)
    # Waiting costs nothing: under 1% of a core with the bound full.
    before = cpu_seconds(watcher.pid)
    time.sleep(3)
    used = cpu_seconds(watcher.pid) - before
    assert used < 0.03, "%.3f s of processor time in 3 s while the manager was away" % used
    # Every one goes once the manager is there, those past the bound found
    # again by the rescan.
    yield FakeManager(world), made


def manager_refusing_past_the_bound(world):
    manager, watcher = start(world)
    manager.fail(EVERY_CALL)
    made = pictures(world, ["Pictures/r%05d.jpg" % i for i in range(QUEUE_BOUND + 50)])
    world.wait_for(lambda: left_to_a_rescan(watcher) >= 50, timeout=QUICK,
                   what="the records left to a rescan counted")
    assert [o for o, _, _ in manager.answers() if o != "error"] == [], "a record was taken while refused"
    # The manager starts answering; the watcher tries again when its pause
    # ends. Every record goes now, each counted once.
    manager.fail(0)
    yield manager, made
    assert left_to_a_rescan(watcher) == 50


def writers_that_pause(world):
    manager, _ = start(world)
    # One after another: each picture is reported once its writer closed it
    # whole, however long the writer paused, and not before.
    whole = {}
    for writer in [lambda: PausedWriter(world, "Pictures/empty-then-written.jpg", JPEG, 0, 0.6),
                   lambda: PausedWriter(world, "Pictures/empty-closed-then-written.jpg", JPEG, 0, 0.6, reopen=True),
                   lambda: PausedWriter(world, "Pictures/eight-bytes-then-the-rest.jpg", JPEG, 8, 0.6)]:
        writer = writer()
        whole[writer.record] = writer.whole_at()
    yield manager, list(whole)
    for outcome, at, rec in manager.answers():
        assert at >= whole[rec], "%s was taken %.2f s before it was whole" % (rec[0], whole[rec] - at)


def picture_linked_in(world):
    manager, _ = start(world)
    # A new name for a picture that was whole already: no writer closes it.
    kept = world.host_path(world.home + "/kept.jpg")
    with open(kept, "wb") as f:
        f.write(JPEG)
    os.link(kept, world.host_path(world.home + "/Pictures/linked.jpg"))
    yield manager, [record("Pictures/linked.jpg")] + pictures(world, ["Pictures/after.jpg"])


def user_folder_made_anew(world):
    manager, _ = start(world)
    expected = pictures(world, ["Pictures/before.jpg"])
    world.wait_for(lambda: manager.taken() == expected, timeout=QUICK, what="the first picture")
    # rm -rf ~/Pictures; mkdir ~/Pictures: the new folder is watched.
    folder = world.host_path(world.home + "/Pictures")
    shutil.rmtree(folder)
    os.mkdir(folder)
    os.mkdir(folder + "/2024")
    yield manager, expected + pictures(world, ["Pictures/after.jpg", "Pictures/2024/deeper.jpg"])


def user_folder_made_after_the_start(world):
    shutil.rmtree(world.host_path(world.home + "/Videos"))
    manager, _ = start(world)
    os.mkdir(world.host_path(world.home + "/Videos"))
    yield manager, pictures(world, ["Videos/first.jpg", "Pictures/elsewhere.jpg", "Videos/second.jpg"])


def users_own_link(made_after_the_start):
    """~/Pictures is the user's link to a folder on another file system: its
    pictures are reported under ~/Pictures. A link inside it is not followed."""
    def row(world):
        os.makedirs(world.host_path("/tmp/disk/Pictures/sub"))
        os.makedirs(world.host_path("/tmp/other"))
        folder = world.host_path(world.home + "/Pictures")

        def link():
            shutil.rmtree(folder)
            os.symlink("/tmp/disk/Pictures", folder)
        if not made_after_the_start:
            link()
        manager, _ = start(world)
        if made_after_the_start:
            link()
        os.symlink("/tmp/other", world.host_path("/tmp/disk/Pictures/other"))
        put_file(world, "/tmp/other/not-reported.jpg", JPEG)
        for relative in ("a.jpg", "sub/b.jpg"):
            put_file(world, "/tmp/disk/Pictures/" + relative, JPEG)
        yield manager, [record("Pictures/a.jpg"), record("Pictures/sub/b.jpg")]
    row.__name__ = "users_own_link_made_%s_the_start" % ("after" if made_after_the_start else "before")
    return row


# The order the records come in: as the pictures were made, or, where
# records were left to a rescan, as their change times tell (to the kernel's
# clock tick). In a folder that is new, the pictures the walk of the folder
# finds wait until their size holds still (whether their writer is done, no
# close tells), while one moved in after the walk goes at once: there the
# order is not kept.
MADE, CHANGED, ANY = "made", "changed", "any"

# (fault, bound in seconds from the fault's end until everything is taken,
# order)
FAULTS = [
    pytest.param(error_reply_once, FIRST_RETRY + QUICK, MADE, id="error-reply-once"),
    pytest.param(reply_after_the_time_out, BUS_TIMEOUT + FIRST_RETRY + QUICK, MADE, id="reply-after-the-time-out"),
    pytest.param(manager_restarted_twice_quickly, QUICK, MADE, id="manager-restarted-twice-quickly"),
    pytest.param(descriptor_limit_of_64, QUICK, MADE, id="descriptor-limit-of-64"),
    pytest.param(kernel_queue_overflow(False), 60, CHANGED, id="kernel-queue-overflow"),
    pytest.param(kernel_queue_overflow(True), 60, CHANGED, id="kernel-queue-overflow-after-the-clock-stepped-back"),
    pytest.param(burst_past_the_bound, 60, CHANGED, id="burst-past-the-bound"),
    pytest.param(manager_away_past_the_bound, 60, CHANGED, id="manager-away-past-the-bound"),
    pytest.param(manager_refusing_past_the_bound, LONGEST_PAUSE + 60, CHANGED, id="manager-refusing-past-the-bound"),
    pytest.param(error_reply_during_a_burst, FIRST_RETRY + 60, CHANGED, id="error-reply-during-a-burst"),
    pytest.param(reply_after_the_time_out_during_a_burst, BUS_TIMEOUT + FIRST_RETRY + 60, CHANGED,
                 id="burst-with-a-reply-after-the-time-out"),
    pytest.param(manager_restarted_during_a_burst, 60, CHANGED, id="manager-restarted-during-a-burst"),
    pytest.param(writers_that_pause, QUICK, MADE, id="writers-that-pause"),
    pytest.param(picture_linked_in, QUICK, MADE, id="picture-linked-in"),
    pytest.param(user_folder_made_anew, QUICK, ANY, id="user-folder-made-anew"),
    pytest.param(user_folder_made_after_the_start, QUICK, ANY, id="user-folder-made-after-the-start"),
    pytest.param(users_own_link(False), QUICK, MADE, id="users-own-link"),
    pytest.param(users_own_link(True), QUICK, ANY, id="users-own-link-made-after-the-start"),
]


def change_times(world, records):
    prefix = len(record("")[0])
    return [os.stat(world.host_path("%s/%s" % (world.home, path[prefix:]))).st_ctime_ns
            for path, _ in records]


@pytest.mark.parametrize("fault, bound, order", FAULTS)
def test_every_picture_is_taken_once_and_in_order_whatever_the_fault(make_world, fault, bound, order):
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
    if order == CHANGED:
        # Which of the files left to a rescan came first, only their change
        # times tell, to the kernel's clock tick.
        assert sorted(taken) == sorted(expected)
        assert change_times(world, taken) == sorted(change_times(world, taken))
    elif order == ANY:
        assert sorted(taken) == sorted(expected)
    else:
        assert taken == expected
    print("%s: %d records %.1f s after the fault" % (fault.__name__, len(taken), time.monotonic() - ended))
    next(row, None)
