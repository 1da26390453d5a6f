"""The file watcher from outside: what the manager, the container, the
desktop and a second instance see of it.

Each test runs olvex-vexa-filewatcher in a private world whose HOME has the
desktop's user folders. New media files are followed to the simulated
container through the real manager: the watcher calls the manager's
addOneRecord, and the manager sends the container the library command
insert_file, which the container journals.
"""

import os
import subprocess
import time

import pytest

from container.control import ContainerControl
from manager_world import DEBUG, ERR, QUICK, Desk, Manager, write_world_file

PROGRAM = "olvex-vexa-filewatcher"
SERVICE = "cn.olvexos.Vexa.FileWatcher"
OBJECT = "/cn/olvexos/Vexa/FileWatcher"
IDENT = "VEXA_olvex-vexa-filewatcher"

RUNNING = "olvex-vexa-filewatcher is running."
LOCK_HELD = "Failed to check lockfile. Maybe another process has already held the lock."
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


def test_a_file_is_reported_once_it_stops_growing(make_world):
    world = make_world(xvfb=True)
    lay_home(world)
    desk = Desk(world, installed=INSTALLED)
    Manager(world).wait_on_bus()
    Watcher(world).wait_running()

    path = world.host_path(world.home + "/Videos/long.mp4")
    with open(path, "wb") as f:
        f.write(MP4)
        f.flush()
        # Growing every 30 ms for 0.6 s: never the same size 100 ms apart.
        for _ in range(20):
            time.sleep(0.03)
            f.write(b"\x00" * 1024)
            f.flush()
            assert records(desk.sim) == []
        grown = f.tell()
    world.wait_for(lambda: records(desk.sim), timeout=QUICK, what="the record of the video")
    assert records(desk.sim) == [(ANDROID_PREFIX + "/Videos/long.mp4", "video/mp4")]
    assert os.path.getsize(path) == grown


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
