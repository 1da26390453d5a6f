"""The file watcher from outside: what the manager, the container, the
desktop and a second instance see of it.

Each test runs olvex-vexa-filewatcher in a private world whose HOME has the
desktop's user folders. New media files are followed to the simulated
container through the real manager: the watcher calls the manager's
addOneRecord, and the manager sends the container the library command
insert_file, which the container journals.
"""

import os
import shutil
import subprocess
import sys
import time

import pytest

from container.control import ContainerControl
from kernelfaults.control import InotifyControl
from log_texts import FILEWATCHER as TEXTS
from manager_world import DEBUG, ERR, INFO, QUICK, Desk, Manager, write_world_file

PROGRAM = "olvex-vexa-filewatcher"
SERVICE = "cn.olvexos.Vexa.FileWatcher"
OBJECT = "/cn/olvexos/Vexa/FileWatcher"
IDENT = "VEXA_olvex-vexa-filewatcher"

RUNNING = TEXTS["kRunning"]
LOCK_HELD = TEXTS["kLockHeld"]
ANDROID_PREFIX = "/storage/emulated/0/0-Tavrin文件/"
INSTALLED = [{"package_name": "com.a", "app_name": "A"}]

# The desktop's user folders, as the desktop names them in user-dirs.dirs.
FOLDERS = {"DESKTOP": "Desktop", "DOCUMENTS": "Documents", "DOWNLOAD": "Downloads",
           "PICTURES": "Pictures", "VIDEOS": "Videos", "MUSIC": "Music"}

JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + b"\x00" * 64
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + b"\x00" * 64
MP4 = b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom" + b"\x00" * 64


def lay_home(world):
    """The user folders and the file that names them."""
    lines = ['XDG_%s_DIR="$HOME/%s"' % item for item in FOLDERS.items()]
    write_world_file(world, world.home + "/.config/user-dirs.dirs", "\n".join(lines) + "\n")
    for name in FOLDERS.values():
        os.makedirs(world.host_path("%s/%s" % (world.home, name)), exist_ok=True)


def home_file(world, relative, data=b""):
    """Writes a file under HOME in one go: made aside, then moved in."""
    host = world.host_path("%s/%s" % (world.home, relative))
    aside = world.host_path("%s/.aside-%s" % (world.home, os.path.basename(relative)))
    with open(aside, "wb") as f:
        f.write(data)
    os.rename(aside, host)
    return host


class Watcher:
    """One olvex-vexa-filewatcher process in a world."""

    def __init__(self, world, env=None):
        self.world = world
        self.proc = world.spawn([PROGRAM], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.stderr = None

    @property
    def pid(self):
        return self.proc.pid

    def ended(self, timeout=QUICK):
        try:
            _, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("the file watcher did not end within %g s" % timeout)
        self.stderr = err.decode("utf-8", "replace")
        return self.proc.returncode

    def running(self):
        return self.proc.poll() is None

    def lines(self, priority=None):
        """This process's syslog lines, every one it has sent so far."""
        self.world.log.sync()
        return [(r.priority, r.text) for r in self.world.log.records()
                if r.ident == IDENT and r.pid == self.pid
                and (priority is None or r.priority == priority)]

    def wait_line(self, text, priority):
        return self.world.wait_for(lambda: (priority, text) in self.lines(),
                                   timeout=QUICK, what="the log line %r" % text)

    def wait_running(self):
        """Until the service is registered and watching has started."""
        def up():
            if self.proc.poll() is not None:
                self.ended()
                pytest.fail("the file watcher ended with %s:\n%s" % (self.proc.returncode, self.stderr))
            return (DEBUG, RUNNING) in self.lines()
        self.world.wait_for(up, timeout=QUICK, what="the file watcher running")
        return self

    def sync_system_bus(self):
        """Returns once the watcher's main thread has handled every signal
        sent to it on the system bus before now: the bus delivers the ping
        after them, and a session-bus call on the main thread after that
        waits for their queued slots."""
        bus = self.world.system_bus()
        dbus_iface = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
        names = [n for n in bus.list_names() if n.startswith(":")]
        mine = [n for n in names
                if bus.call_blocking(*dbus_iface, "GetConnectionUnixProcessID", "s", [n]) == self.pid]
        assert mine, "the file watcher has no system-bus connection"
        bus.call_blocking(mine[0], "/", "org.freedesktop.DBus.Peer", "Ping", "", [], timeout=QUICK)

    def call(self, method):
        bus = self.world.session_bus()
        return bus.call_blocking(SERVICE, OBJECT, SERVICE, method, "", [], timeout=QUICK)


@pytest.fixture
def home_world(make_world):
    world = make_world()
    lay_home(world)
    return world


def records(sim):
    return [tuple(c["args"]) for c in sim.commands("insert_file")]


MANAGER_SERVICE = "cn.olvexos.Vexa.Manager"
FAKE_MANAGER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_manager.py")


class FakeManager:
    """A manager that only takes records (fake_manager.py): at once, or held
    unanswered while `hold` is set."""

    def __init__(self, world, hold=False):
        self.world = world
        self.proc = world.spawn(["/usr/bin/python3", FAKE_MANAGER] + (["--hold"] if hold else []),
                                stdin=subprocess.DEVNULL)
        bus = world.session_bus()
        world.wait_for(lambda: bus.name_has_owner(MANAGER_SERVICE), timeout=QUICK,
                       what="the fake manager on the bus")

    def _control(self, method, signature="", args=()):
        return self.world.session_bus().call_blocking(
            MANAGER_SERVICE, "/org/vexa/Test/Manager", "org.vexa.Test.Manager", method, signature,
            list(args), timeout=QUICK)

    def hold(self, hold=True):
        self._control("Hold", "b", [hold])

    def records(self):
        return [(str(p), str(m)) for p, m in self._control("Calls")]

    def wait_records(self, count, what="the records"):
        return self.world.wait_for(lambda: len(self.records()) >= count and self.records(),
                                   timeout=QUICK, what=what)


def record(relative, mime="image/jpeg"):
    return (ANDROID_PREFIX + "/" + relative, mime)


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
    print(f.tell())
""" % MP4


def test_a_file_is_reported_once_it_stops_growing(make_world):
    world = make_world(xvfb=True)
    lay_home(world)
    desk = Desk(world, installed=INSTALLED)
    Manager(world).wait_on_bus()
    Watcher(world).wait_running()

    path = world.host_path(world.home + "/Videos/long.mp4")
    # Growing every 30 ms for 0.6 s: never the same size 100 ms apart. On a
    # loaded machine an ordinary process can wait longer than that for a
    # processor, so the writer runs at a real-time priority, and the pauses
    # are the ones written here; the test looks for records meanwhile.
    writer = subprocess.Popen([sys.executable, "-c", GROW, path], stdout=subprocess.PIPE)
    try:
        while True:
            seen = records(desk.sim)
            if writer.poll() is not None:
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
    watcher.wait_line(TEXTS["kManagerAway"], INFO)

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


def test_an_overflow_of_the_event_queue_rescans_and_reports_each_new_file_once(make_world):
    world = make_world()
    lay_home(world)
    home_file(world, "Pictures/before.jpg", JPEG)          # there before the start: never reported
    ContainerControl.start(world, installed=INSTALLED)
    manager = FakeManager(world)
    inotify = InotifyControl(world)
    watcher = Watcher(world, env=inotify.env).wait_running()
    home_file(world, "Pictures/a.jpg", JPEG)
    manager.wait_records(1, "the picture before the overflow")

    # Events are lost, as when the kernel's queue is full.
    inotify.drop()
    home_file(world, "Pictures/b.jpg", JPEG)
    home_file(world, "Videos/c.mp4", MP4)
    os.makedirs(world.host_path(world.home + "/Pictures/trip/day1"))
    home_file(world, "Pictures/trip/day1/d.png", PNG)
    home_file(world, "Documents/notes.txt", b"just text\n")
    inotify.overflow()
    watcher.wait_line(TEXTS["kQueueOverflowed"], ERR)

    expected = [record("Pictures/a.jpg"), record("Pictures/b.jpg"), record("Videos/c.mp4", "video/mp4"),
                record("Pictures/trip/day1/d.png", "image/png")]
    world.wait_for(lambda: len(manager.records()) >= len(expected), timeout=QUICK,
                   what="the records of the files whose events were lost")
    # A folder found by the rescan is watched from then on.
    home_file(world, "Pictures/trip/day1/e.jpg", JPEG)
    expected.append(record("Pictures/trip/day1/e.jpg"))
    world.wait_for(lambda: len(manager.records()) >= len(expected), timeout=QUICK,
                   what="the record of a file in the folder the rescan found")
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
    assert second.lines() == [(DEBUG, TEXTS["kStarting"]),
                              (DEBUG, TEXTS["kPreparingLockFolder"]),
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
    assert TEXTS["kBusRefused"] in watcher.stderr
    assert (DEBUG, RUNNING) not in watcher.lines()
