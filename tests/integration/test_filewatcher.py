"""The file watcher from outside: what the manager, the container, the
desktop and a second instance see of it.

Each test runs olvex-vexa-filewatcher in a private world whose HOME has the
desktop's user folders. New media files are followed to the simulated
container through the real manager: the watcher calls the manager's
addOneRecord, and the manager sends the container the library command
insert_file, which the container journals.
"""

import os
import resource
import select
import shutil
import subprocess
import sys
import time

import pytest

from container.control import ContainerControl
from filewatcher_world import (ANDROID_PREFIX, INSTALLED, JOURNAL, JPEG, MP4, PNG, RUNNING, SERVICE, FakeManager,
                               Watcher, home_file, lay_home, record)
from kernelfaults.control import InotifyControl
from manager_world import DEBUG, ERR, INFO, QUICK, Desk, Manager, write_world_file

WARNING = 8 + 4

LOCK_HELD = "Failed to check lockfile. Maybe another process has already held the lock."


@pytest.fixture
def home_world(make_world):
    world = make_world()
    lay_home(world)
    return world


def records(sim):
    return [tuple(c["args"]) for c in sim.commands("insert_file")]


def watched_world(make_world, hold=False):
    """A world with the user's folders, the container, a fake manager and the
    file watcher whose inotify descriptor the test steers."""
    world = make_world()
    lay_home(world)
    ContainerControl.start(world, installed=INSTALLED)
    manager = FakeManager(world, hold=hold)
    inotify = InotifyControl(world)
    watcher = Watcher(world, env=inotify.env).wait_running()
    return world, manager, inotify, watcher


# -- new media files -------------------------------------------------------------

def test_new_pictures_and_videos_reach_the_container_under_their_container_path(make_world):
    world = make_world(xvfb=True)
    lay_home(world)
    desk = Desk(world, installed=INSTALLED)
    home = world.home
    home_file(world, "Pictures/before.jpg", JPEG)           # there before the start
    os.makedirs(world.host_path(home + "/Pictures/.hidden"))

    watcher = Watcher(world).wait_running()
    # The manager is not there yet: stable files wait for it.
    home_file(world, "Pictures/a.jpg", JPEG)
    home_file(world, "Videos/clip.mp4", MP4)
    home_file(world, "Desktop/.shot.png", PNG)              # hidden, but created in a watched folder
    home_file(world, "Pictures/.hidden/unwatched.jpg", JPEG)  # hidden folders are not walked
    home_file(world, "Documents/notes.txt", b"just text\n")  # no picture by name
    home_file(world, "Downloads/fake.jpg", b"just text\n")   # a picture by name, not by content
    home_file(world, "Music/song.mp3", b"ID3\x03\x00\x00\x00\x00\x00\x00")
    # A folder moved in is watched with all below it; what it holds is reported.
    album = world.host_path(home + "/.album")
    os.makedirs(album + "/2024")
    with open(album + "/2024/b.png", "wb") as f:
        f.write(PNG)
    os.rename(album, world.host_path(home + "/Pictures/album"))

    Manager(world).wait_on_bus()
    expected = {
        (ANDROID_PREFIX + "/Pictures/a.jpg", "image/jpeg"),
        (ANDROID_PREFIX + "/Videos/clip.mp4", "video/mp4"),
        (ANDROID_PREFIX + "/Desktop/.shot.png", "image/png"),
        (ANDROID_PREFIX + "/Pictures/album/2024/b.png", "image/png"),
    }
    world.wait_for(lambda: len(records(desk.sim)) >= len(expected), timeout=QUICK,
                   what="the records of the new files")
    # Files are decided in the order they came: once a picture queued after
    # all the others is in, nothing more is on its way.
    home_file(world, "Pictures/album/2024/z-last.jpg", JPEG)
    expected.add((ANDROID_PREFIX + "/Pictures/album/2024/z-last.jpg", "image/jpeg"))
    world.wait_for(lambda: len(records(desk.sim)) >= len(expected), timeout=QUICK,
                   what="the record of the last picture")
    assert sorted(records(desk.sim)) == sorted(expected)
    assert watcher.running()


GROW = """
import os, sys, time
os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
with open(sys.argv[1], "wb") as f:
    f.write(%r)
    f.flush()
    for _ in range(20):
        time.sleep(0.03)
        f.write(b"\\x00" * 1024)
        f.flush()
    print(f.tell(), flush=True)
""" % MP4


def test_a_growing_file_is_reported_once_its_writer_closed_it(make_world):
    world = make_world(xvfb=True)
    lay_home(world)
    desk = Desk(world, installed=INSTALLED)
    Manager(world).wait_on_bus()
    Watcher(world).wait_running()

    path = world.host_path(world.home + "/Videos/long.mp4")
    # Growing every 30 ms for 0.6 s: never the same size 100 ms apart. On a
    # loaded machine an ordinary process can wait longer than that for a
    # processor, so the writer runs at a real-time priority, and the pauses
    # are the ones written here; the test looks for records meanwhile. Once
    # its last byte is written, before it closes the file, the writer says
    # how long it grew: no record may come before that.
    writer = subprocess.Popen([sys.executable, "-c", GROW, path], stdout=subprocess.PIPE)
    try:
        while True:
            seen = records(desk.sim)
            if select.select([writer.stdout], [], [], 0)[0]:
                break   # what was seen may be from after the last write
            assert seen == []
            time.sleep(0.03)
    finally:
        writer.wait()
    assert writer.returncode == 0
    grown = int(writer.stdout.read())
    world.wait_for(lambda: records(desk.sim), timeout=QUICK, what="the record of the video")
    assert records(desk.sim) == [(ANDROID_PREFIX + "/Videos/long.mp4", "video/mp4")]
    assert os.path.getsize(path) == grown


# -- nothing lost: the manager away, stuck, folders that change, lost events --------

def test_records_wait_for_a_manager_that_restarts_and_come_in_order(make_world):
    world = make_world(xvfb=True)
    lay_home(world)
    desk = Desk(world, installed=INSTALLED)
    manager = Manager(world).wait_on_bus()
    watcher = Watcher(world).wait_running()
    home_file(world, "Pictures/p1.jpg", JPEG)
    world.wait_for(lambda: records(desk.sim), timeout=QUICK, what="the first record")

    manager.call("quit")
    assert manager.ended() == 0
    for name in ("p2", "p3", "p4"):
        home_file(world, "Pictures/%s.jpg" % name, JPEG)
    # The watcher has found the manager away, with the pictures ready.
    watcher.wait_line("FileInotifyService: The manager is not running; the records wait for it.", INFO)

    Manager(world).wait_on_bus()
    home_file(world, "Pictures/p5.jpg", JPEG)
    expected = [record("Pictures/p%d.jpg" % i) for i in range(1, 6)]
    world.wait_for(lambda: len(records(desk.sim)) >= len(expected), timeout=QUICK,
                   what="every record")
    assert records(desk.sim) == expected
    assert watcher.running()


def test_a_stuck_manager_holds_neither_the_other_files_nor_the_stop(make_world):
    world, manager, _, watcher = watched_world(make_world, hold=True)
    home_file(world, "Pictures/p1.jpg", JPEG)
    manager.wait_records(1, "the first call")
    # While that call waits for its answer, files still come in.
    home_file(world, "Pictures/p2.jpg", JPEG)
    home_file(world, "Videos/p3.mp4", MP4)
    manager.hold(False)
    expected = [record("Pictures/p1.jpg"), record("Pictures/p2.jpg"), record("Videos/p3.mp4", "video/mp4")]
    world.wait_for(lambda: manager.records() == expected, timeout=QUICK, what="the other records")

    manager.hold()
    home_file(world, "Pictures/p4.jpg", JPEG)
    manager.wait_records(4, "the call that is never answered")
    started = time.monotonic()
    watcher.call("stop")
    assert watcher.ended() == 0
    assert time.monotonic() - started < 3, "the stop waited for the manager"


def test_a_refused_record_goes_again_after_a_pause_that_doubles_until_one_is_taken(make_world):
    world, manager, _, watcher = watched_world(make_world)
    manager.fail(2)
    home_file(world, "Pictures/p1.jpg", JPEG)
    world.wait_for(lambda: len(manager.taken()) == 1, timeout=QUICK, what="the record after two refusals")
    manager.fail(1)
    home_file(world, "Pictures/p2.jpg", JPEG)
    world.wait_for(lambda: len(manager.taken()) == 2, timeout=QUICK, what="the record after one refusal")

    answers = manager.answers()
    assert [(o, rec) for o, _, rec in answers] == [
        ("error", record("Pictures/p1.jpg")), ("error", record("Pictures/p1.jpg")), ("ok", record("Pictures/p1.jpg")),
        ("error", record("Pictures/p2.jpg")), ("ok", record("Pictures/p2.jpg"))]
    times = [at for _, at, _ in answers]
    # 1 s, then 2 s; after a record was taken, 1 s again. The pause runs from
    # the refusal the watcher got, a moment after the manager sent it.
    for (before, after), pause in zip([(0, 1), (1, 2), (3, 4)], [1, 2, 1]):
        assert pause <= times[after] - times[before] < pause + 0.8
    line = "FileInotifyService: addOneRecord failed (org.freedesktop.DBus.Error.Failed: the record was not taken); " \
           "it goes again in %d s."
    assert [text for _, text in watcher.lines(WARNING)] == [line % 1, line % 2, line % 1]


def inotify_watches(pid):
    """How many watches the kernel holds for the inotify descriptor of `pid`."""
    for fd in os.listdir("/proc/%d/fd" % pid):
        if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:inotify":
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                return f.read().count("inotify wd:")
    return 0


def descriptors_run_out(world, watcher):
    """The watcher's own descriptor limit lowered to what it holds now, so
    that its next open fails."""
    # An answer from its main thread: its start-up, which reads files, is over.
    watcher.call("start")
    held = {int(fd) for fd in os.listdir("/proc/%d/fd" % watcher.pid)}
    lowest_free = min(set(range(len(held) + 1)) - held)
    soft, hard = resource.prlimit(watcher.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(watcher.pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
    return lambda: resource.prlimit(watcher.pid, resource.RLIMIT_NOFILE, (soft, hard))


def watches_run_out(world, watcher):
    """The watcher has 8 of its 11 watches in use (six folders, the home
    folder that holds them, and one made before it started): the tree's
    first three folders take the rest. Removing the old folder frees its
    watch."""
    assert inotify_watches(watcher.pid) == 8
    def lift():
        os.rmdir(world.host_path(world.home + "/Pictures/old"))
        world.wait_for(lambda: inotify_watches(watcher.pid) == 10, timeout=QUICK, what="the old watch gone")
    return lift


def allowing_11_watches(world):
    """A user namespace of the watcher's own that allows it 11 inotify watches."""
    os.mkdir(world.host_path(world.home + "/Pictures/old"))
    return ["unshare", "--user", "--map-root-user", "sh", "-c",
            "echo 11 > /proc/sys/user/max_inotify_watches && exec olvex-vexa-filewatcher"]


# (how the watcher runs, what runs out, the lines that say what failed,
# whether the walk that failed read the tree's pictures, the folder whose
# next event brings the walk again)
RUNNING_OUT = [
    # The tree's own folder is watched, but cannot be opened: nothing in it
    # is seen until it is walked again. A picture elsewhere cannot be opened
    # to learn its type either: it waits.
    pytest.param(None, descriptors_run_out,
                 ["FileInotifyService: Failed to open folder {home}/Pictures/album: Too many open files",
                  "FileInotifyService: Failed to read {home}/Documents/elsewhere.jpg: Too many open files; "
                  "it is tried again in 1 s."],
                 False, "Pictures", id="descriptors"),
    # Its folders are all read, but the deepest cannot be watched: what is
    # made in it later is seen only once it is, and what the first walk found
    # there goes once.
    pytest.param(allowing_11_watches, watches_run_out,
                 ["FileInotifyWatcher: Failed to watch {home}/Pictures/album/a/b/c: No space left on device"],
                 True, "Pictures/album/a/b", id="watches"),
]


@pytest.mark.parametrize("argv, run_out, failed, read, parent", RUNNING_OUT)
def test_a_folder_that_failed_is_walked_again_at_the_next_event_in_its_parent(make_world, argv, run_out, failed,
                                                                               read, parent):
    world = make_world()
    lay_home(world)
    ContainerControl.start(world, installed=INSTALLED)
    manager = FakeManager(world)
    watcher = Watcher(world, argv=argv(world) if argv else None).wait_running()
    failed = [line.format(home=world.home) for line in failed]
    tree = ["Pictures/album/top.jpg", "Pictures/album/a/a.jpg", "Pictures/album/a/b/b.jpg",
            "Pictures/album/a/b/c/c.jpg"]
    os.makedirs(world.host_path(world.home + "/.aside/album/a/b/c"))
    for relative in tree:
        with open(world.host_path(world.home + "/.aside/" + relative[len("Pictures/"):]), "wb") as f:
            f.write(JPEG)

    lift = run_out(world, watcher)
    os.rename(world.host_path(world.home + "/.aside/album"), world.host_path(world.home + "/Pictures/album"))
    watcher.wait_line(failed[0], ERR)
    # Touched after the walk that failed: the next walk finds them again.
    for relative in tree:
        os.utime(world.host_path(world.home + "/" + relative))
    expected = [record(p) for p in tree] if read else []
    # A while later, with a picture elsewhere seen to meanwhile, descriptors
    # or watches free up, and something happens in the parent.
    time.sleep(0.3)
    home_file(world, "Documents/elsewhere.jpg", JPEG)
    expected.append(record("Documents/elsewhere.jpg"))
    for line in failed[1:]:
        watcher.wait_line(line, ERR)
    if read:
        world.wait_for(lambda: manager.taken() == expected, timeout=QUICK, what="the pictures seen to so far")
    lift()
    home_file(world, parent + "/next.jpg", JPEG)
    expected += ([] if read else [record(p) for p in tree]) + [record(parent + "/next.jpg")]
    world.wait_for(lambda: len(manager.taken()) >= len(expected), timeout=QUICK, what="the pictures of the tree")

    # Every folder of the tree is watched now.
    later = ["Pictures/album/a/b/later.jpg", "Pictures/album/a/b/c/later.jpg"]
    for relative in later:
        home_file(world, relative, JPEG)
    expected += [record(p) for p in later]
    world.wait_for(lambda: len(manager.taken()) >= len(expected), timeout=QUICK, what="the later pictures")
    # Each once.
    assert manager.taken() == expected
    assert [text for _, text in watcher.lines(ERR)] == failed


def folder_made_anew(world, album):
    shutil.rmtree(album)
    os.mkdir(album)


def folder_renamed_and_made_anew(world, album):
    os.rename(album, album + ".old")
    os.mkdir(album)


@pytest.mark.parametrize("change, found, then", [
    # rm -rf album && mkdir album: the new folder is watched like the old one.
    pytest.param(folder_made_anew, [], ["Pictures/album/c.jpg"], id="deleted-and-made-anew"),
    # mv album album.old && mkdir album: the moved folder (and what it holds)
    # goes on under its new name, the new one under the old name.
    pytest.param(folder_renamed_and_made_anew, ["Pictures/album.old/a.jpg"],
                 ["Pictures/album.old/b.jpg", "Pictures/album/c.jpg"], id="renamed-and-made-anew"),
])
def test_watches_follow_folders_that_are_made_anew_or_renamed(make_world, change, found, then):
    world, manager, inotify, watcher = watched_world(make_world)
    album = world.host_path(world.home + "/Pictures/album")
    os.mkdir(album)
    home_file(world, "Pictures/album/a.jpg", JPEG)
    manager.wait_records(1, "the first picture in the album")

    # Both steps happen before the watcher sees either, as under load.
    inotify.hold()
    change(world, album)
    home_file(world, "Pictures/album/new.jpg", JPEG)
    inotify.release()
    found = [record("Pictures/album/a.jpg")] + [record(p) for p in found] + [record("Pictures/album/new.jpg")]
    world.wait_for(lambda: sorted(manager.records()) == sorted(found), timeout=QUICK,
                   what="the records of the changed folders")

    for relative in then:
        os.makedirs(os.path.dirname(world.host_path(world.home + "/" + relative)), exist_ok=True)
        home_file(world, relative, JPEG)
    expected = found + [record(p) for p in then]
    world.wait_for(lambda: len(manager.records()) >= len(expected), timeout=QUICK,
                   what="the records of the files made after")
    # Once each, under its right path.
    assert sorted(manager.records()) == sorted(expected)


# -- desktop links left by the container ------------------------------------------

CURRENT = "/var/lib/vexa/data/vexa-{uid}-{user}"
LEGACY = "/var/lib/zembrik/data/zembrik-{uid}-{user}"

# (locale, {desktop entry: link target, or None for a real folder}, entries left)
DESKTOPS = [
    pytest.param("C.UTF-8", {
        "Wechat_Data": CURRENT + "/tencent/MicroMsg",
        "QQ_Data": LEGACY,                                  # name and target tested apart
        "Android_Data": LEGACY + "/tencent/_QQ_Data",       # dangling: no legacy folder here
        "Mobile_App_Data": "/tmp",                          # a link elsewhere
        "Phone": CURRENT,                                   # another name
        "微信数据": CURRENT + "/tencent/MicroMsg",           # a translation not in use
    }, {"Mobile_App_Data", "Phone", "微信数据"}, id="untranslated"),
    pytest.param("zh_CN.UTF-8", {
        "微信数据": CURRENT + "/tencent/MicroMsg",
        "移动应用数据": CURRENT,
        "Wechat_Data": LEGACY + "/tencent/MicroMsg",        # untranslated names count too
        "安卓数据": None,                                    # a real folder stays
        "QQ数据": CURRENT + "/tencent",
    }, {"安卓数据", "QQ数据"}, id="zh_CN"),
]


@pytest.mark.parametrize("locale, entries, left", DESKTOPS)
def test_left_over_desktop_links_to_android_data_are_removed_at_start(make_world, locale, entries, left):
    world = make_world(locale=locale)
    lay_home(world)
    ContainerControl.start(world, installed=INSTALLED)
    desktop = world.host_path(world.home + "/Desktop")
    for name, target in entries.items():
        if target is None:
            os.mkdir(os.path.join(desktop, name))
        else:
            os.symlink(target.format(uid=world.uid, user=world.user), os.path.join(desktop, name))

    Watcher(world).wait_running()
    assert set(os.listdir(desktop)) == left
    real = [n for n, t in entries.items() if t is None]
    assert all(os.path.isdir(os.path.join(desktop, n)) and not os.path.islink(os.path.join(desktop, n))
               for n in real)


# -- how it ends ------------------------------------------------------------------

def fifo_for_list(world, sim):
    # A list that is no file: reading it would never end.
    path = world.host_path(world.container_dir + "/data/local/tmp/installed.json")
    os.unlink(path)
    os.mkfifo(path)


@pytest.mark.parametrize("installed, spoil, ends", [
    pytest.param([], None, True, id="no-applications"),
    pytest.param(INSTALLED, fifo_for_list, True, id="list-is-a-fifo"),
    pytest.param(INSTALLED, None, False, id="applications"),
])
def test_the_watcher_ends_five_seconds_after_start_without_installed_applications(
        home_world, installed, spoil, ends):
    world = home_world
    sim = ContainerControl.start(world, installed=installed)
    if spoil:
        spoil(world, sim)

    watcher = Watcher(world).wait_running()
    started = time.monotonic()
    if ends:
        assert watcher.ended(timeout=QUICK) == 0
        assert 4.5 <= time.monotonic() - started < 8
    else:
        with pytest.raises(subprocess.TimeoutExpired):
            watcher.proc.wait(timeout=6)
        watcher.call("stop")
        assert watcher.ended() == 0


def test_start_changes_nothing_and_stop_ends_the_watcher(home_world):
    world = home_world
    ContainerControl.start(world, installed=INSTALLED)
    watcher = Watcher(world).wait_running()

    assert watcher.call("start") is None
    assert watcher.running() and world.session_bus().name_has_owner(SERVICE)
    watcher.call("stop")
    assert watcher.ended() == 0
    assert watcher.lines(ERR) == []


def test_only_the_user_s_own_container_stopping_ends_the_watcher(home_world):
    world = home_world
    sim = ContainerControl.start(world, installed=INSTALLED)
    watcher = Watcher(world).wait_running()

    sim.emit_stopped("zembrik-%d-%s" % (world.uid, world.user))
    sim.emit_stopped("vexa-%d-someone" % (world.uid + 1))
    watcher.sync_system_bus()
    assert watcher.call("start") is None
    assert watcher.running()
    sim.emit_stopped()
    assert watcher.ended() == 0


def lock_held_by_another_instance(world):
    return Watcher(world).wait_running()


def lock_is_a_planted_link(world):
    target = write_world_file(world, "/tmp/victim", "keep\n", mode=0o600)
    os.makedirs(world.host_path(world.home + "/.vexa"), mode=0o700)
    os.symlink("/tmp/victim", world.host_path(world.home + "/.vexa/olvex-vexa-filewatcher.lock"))
    return target


@pytest.mark.parametrize("arrange", [
    pytest.param(lock_held_by_another_instance, id="another-instance"),
    pytest.param(lock_is_a_planted_link, id="planted-link"),
])
def test_without_the_lock_the_watcher_leaves_before_touching_the_bus(home_world, arrange):
    world = home_world
    ContainerControl.start(world, installed=INSTALLED)
    held = arrange(world)
    owner = world.session_bus().get_name_owner(SERVICE) if isinstance(held, Watcher) else None

    second = Watcher(world)
    assert second.ended() == 0
    assert second.lines() == [(DEBUG, "olvex-vexa-filewatcher is starting."),
                              (DEBUG, "Prepare lock file directory."),
                              (ERR, LOCK_HELD)]
    if owner:
        assert world.session_bus().get_name_owner(SERVICE) == owner
    else:
        with open(held) as f:
            assert f.read() == "keep\n"
        assert os.stat(held).st_mode & 0o777 == 0o600


def test_the_lock_is_the_user_s_alone(home_world):
    world = home_world
    ContainerControl.start(world, installed=INSTALLED)
    Watcher(world).wait_running()
    folder = os.stat(world.host_path(world.home + "/.vexa"))
    lock = os.stat(world.host_path(world.home + "/.vexa/olvex-vexa-filewatcher.lock"))
    assert (folder.st_mode & 0o777, lock.st_mode & 0o777) == (0o700, 0o644)


def test_a_taken_service_name_ends_the_watcher_with_1(home_world):
    world = home_world
    ContainerControl.start(world, installed=INSTALLED)
    world.session_bus().request_name(SERVICE)

    watcher = Watcher(world)
    assert watcher.ended() == 1
    assert "Failed to register dbus service: " in watcher.stderr
    assert (DEBUG, RUNNING) not in watcher.lines()


# -- the stand-in manager's journal ------------------------------------------------

def test_the_managers_journal_is_read_one_whole_answer_at_a_time(make_world):
    """The journal grows while it is read: a read may end within an answer
    (a write that crosses a page is seen a page at a time), even within a
    character of its path. Only whole answers count, and a cut one is read
    once its rest is in."""
    world = make_world()
    manager = FakeManager(world)
    first = "ok\t1.000000\t%s\timage/jpeg\n" % record("Pictures/a.jpg")[0]
    second = ("ok\t2.000000\t%s\timage/png\n" % record("Pictures/b.png")[0]).encode()
    journal = world.host_path(JOURNAL)
    for cut in (second.index(b"\t", 3) + 1, second.index("文".encode()) + 1, len(second) - 1):
        with open(journal, "wb") as f:
            f.write(first.encode() + second[:cut])
        assert manager.taken() == [record("Pictures/a.jpg")], "cut after %r" % second[:cut]
    with open(journal, "ab") as f:
        f.write(second[cut:])
    assert manager.taken() == [record("Pictures/a.jpg"), record("Pictures/b.png", "image/png")]
