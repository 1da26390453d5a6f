"""The main road as a desktop client walks it over D-Bus: launch and close an
application, install and uninstall one, and the container's media files.

Each test runs olvex-vexa-manager in a private world against the simulated
container, the libvexa stand-in and the window stand-in, and looks at what a
peer sees: the library commands the container received, the window front
ends started with their argument lists, the manager's D-Bus replies and
signals, its syslog lines, and files in the shared data folder.
"""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import dbus
import pytest

import VexaCore_pb2 as pb
from desktop.control import WindowJournal
from manager_world import (DEBUG, ERR, OBJECT, QUICK, SERVICE, Desk, Manager, SignalListener, cpuinfo_of,
                           fake_cpuinfo, plain)
from vexaworld._procs import cpu_seconds, mount_ns, pids_in, rss_kib, sanitized, start_time

NOTES = {"package_name": "com.example.notes", "app_name": "My Notes"}
MAPS = {"package_name": "com.example.maps", "app_name": "Maps"}

PICTURES, VIDEOS, AUDIO, DOCUMENTS = ("vexa:///picture", "vexa:///video", "vexa:///audio",
                                      "vexa:///document")
LINKS = "/.移动数据"

# The manager's lines as a launch result starts a window, or finds its
# window gone.
START_APP = "[VexaManager] Go to start app: '%s', exists = %d, app_resumed = %d"
CRASHED = "[VexaManager] window(%s) crashed unexpected! restart it now."


class Road:
    """A desk with the manager on the bus and a listener on its signals."""

    def __init__(self, world, manager_env=None, **container_options):
        container_options.setdefault("installed", [NOTES, MAPS])
        self.desk = Desk(world, **container_options)
        self.world = world
        self.sim = self.desk.sim
        self.manager = Manager(world, env=manager_env).wait_on_bus()
        self.signals = SignalListener(world)
        self.windows = WindowJournal(world)

    def call(self, method, signature="", *args, timeout=QUICK):
        return plain(self.manager.call(method, signature, args, timeout=timeout))

    def launch(self, pkg, fullscreen=False, width=1280, height=720, density=240):
        self.call("restartApp", "sbiii", pkg, fullscreen, width, height, density)

    def barrier(self):
        """Returns once the backend has carried out every request made before:
        its requests are queued in order, and this reply waits behind them."""
        self.call("getSystemProp", "is", 0, "barrier")

    def wait_windows(self, count):
        return self.world.wait_for(at_least(self.windows.starts, count), timeout=QUICK,
                                   what="%d window front end(s)" % count)

    def commands(self, name):
        return [c["args"] for c in self.sim.commands(name)]

    def files(self, uri):
        return [tuple(r) for r in self.call("getAllFiles", "sb", uri, False)]

    def shared(self, path=""):
        return self.world.host_path("/var/lib/vexa/data/%s/%s" % (self.world.container_name,
                                                                   path.lstrip("/")))


def at_least(get, count):
    """A predicate for World.wait_for: get()'s items once there are count."""
    def enough():
        items = get()
        return items if len(items) >= count else None
    return enough


@pytest.fixture
def road(make_world):
    return Road(make_world(xvfb=True))


def window_args(display, name, pkg, resumed, width=1280, height=720, fullscreen=False):
    return ["-i", str(display), "-w", str(width), "-h", str(height), "-n", name, "-p", pkg,
            "-f", "1" if fullscreen else "0", "-r", str(resumed)]


def launch_result(pkg, display, app_name="App", result=True, exists=None, resumed=None):
    fields = dict(app_name=app_name, package_name=pkg, result=result, display_id=display,
                  width=800, height=600, density=160, fullscreen=False)
    if exists is not None:
        fields["exists"] = exists
    if resumed is not None:
        fields["app_resumed"] = resumed
    return pb.EventSequence(launch_result=pb.LaunchResult(**fields))


# -- the launch road -------------------------------------------------------------

def test_launch_road_from_restartApp_to_the_window_front_end(road):
    road.launch("com.example.notes", True, 1920, 1080, 320)

    road.sim.wait_command("launch_app")
    assert road.commands("launch_app") == [["com.example.notes", True, 1920, 1080, 320]]
    start, = road.wait_windows(1)
    assert os.path.basename(start.argv[0]) == "olvex-vexa-window"
    # Detached: found through PATH, in another session than the manager's.
    assert os.path.isabs(start.argv[0])
    assert os.getsid(start.pid) != os.getsid(road.manager.pid)
    # The density is the container's business; the window gets none.
    assert start.argv[1:] == window_args(1, "My Notes", "com.example.notes", 0, 1920, 1080, True)
    road.manager.wait_line("VexaManager::runApp: 'com.example.notes'", DEBUG)
    assert (DEBUG, START_APP % ("com.example.notes", 0, 0)) in road.manager.lines()

    # A second application gets a display, and a window, of its own.
    road.launch("com.example.maps")
    assert road.wait_windows(2)[1].argv[1:] == window_args(2, "Maps", "com.example.maps", 0)
    assert road.signals.signals("sigAppResumed") == []
    assert road.signals.signals("appIsAlreadyRunning") == []


@pytest.mark.parametrize("cpu, tail", [
    pytest.param("Hardware\t: PANGU M900\n", ["-platform", "wayland"], id="pangu-m900"),
    pytest.param("Hardware\t: Kirin990\n", ["-platform", "wayland"], id="kirin-990"),
    pytest.param("Hardware\t: HUAWEI Kirin 9006C\n", ["-platform", "wayland"], id="kirin-9006c"),
    pytest.param("Hardware\t: Phytium D2000\n", [], id="ft-d2000"),
])
def test_on_processors_with_a_wayland_desktop_the_window_runs_on_wayland(make_world, cpu, tail):
    world = make_world(xvfb=True)
    fake_cpuinfo(world, cpuinfo_of(4, extra=cpu))
    road = Road(world)
    road.launch("com.example.notes")
    start, = road.wait_windows(1)
    assert start.argv[1:] == window_args(1, "My Notes", "com.example.notes", 0) + tail


def test_an_application_on_a_display_is_resumed_and_its_window_found_by_name(make_world):
    # A name with a blank, and no USER: the window is found in /proc all the same.
    road = Road(make_world(xvfb=True), manager_env={"USER": None, "LOGNAME": None})
    road.launch("com.example.notes")
    road.wait_windows(1)

    road.launch("com.example.notes")
    assert road.signals.wait("appIsAlreadyRunning") == [[1, "My Notes", "com.example.notes"]]
    assert [name for name, _ in road.signals.sync()] == ["sigAppResumed", "appIsAlreadyRunning"]
    road.barrier()
    assert len(road.windows.starts()) == 1
    assert (ERR, CRASHED % "com.example.notes") \
        not in road.manager.lines()


@pytest.mark.parametrize("beside", [
    pytest.param(None, id="alone"),
    # The window of the same application in a world beside, as a test run
    # at the same time has: it is not this world's window.
    pytest.param("com.example.notes", id="same-package-in-another-world"),
])
def test_a_window_that_died_is_restarted_when_its_application_is_resumed(make_world, beside):
    if beside:
        other = make_world()
        other.spawn(["olvex-vexa-window"] + window_args(1, "My Notes", beside, 0),
                    stdin=subprocess.DEVNULL)
        other.wait_for(WindowJournal(other).starts, timeout=QUICK, what="the other world's window")
    road = Road(make_world(xvfb=True))
    road.launch("com.example.notes")
    first, = road.wait_windows(1)
    os.kill(first.pid, signal.SIGKILL)
    road.world.wait_for(lambda: start_time(first.pid) is None, timeout=QUICK, what="the window to die")

    road.launch("com.example.notes")
    road.manager.wait_line(CRASHED % "com.example.notes", ERR)
    second = road.wait_windows(2)[1]
    assert second.argv[1:] == window_args(1, "My Notes", "com.example.notes", 1)
    assert road.signals.wait("sigAppResumed") == [[1, "com.example.notes"]]
    road.barrier()
    assert road.signals.signals("appIsAlreadyRunning") == []


def test_a_failed_launch_starts_no_window(road):
    road.launch("com.example.unknown")
    road.manager.wait_line("VexaMessageParser::handle_launch_result_event: Failed, app name is , "
                           "package name is com.example.unknown.", ERR)
    # The next launch is the marker: nothing came of the failed one.
    road.launch("com.example.maps")
    assert [s.argv[1:] for s in road.wait_windows(1)] == [window_args(1, "Maps", "com.example.maps", 0)]
    assert not [t for p, t in road.manager.lines() if "com.example.unknown" in t and "runApp" in t]


@pytest.mark.parametrize("event, window, signals, line", [
    pytest.param(launch_result("", 7, app_name="Ghost"), None, [],
                 (ERR, "VexaManager: slot of handle_launch_result_event result is false, "
                       "appName:Ghost, pkgName:, result:1, display_id:7, width:800, height:600."),
                 id="no-package-name"),
    pytest.param(launch_result("com.example.notes", 7, app_name="%1 %2"),
                 window_args(7, "%1 %2", "com.example.notes", -1, 800, 600), [],
                 (DEBUG, START_APP % ("com.example.notes", 0, -1)),
                 id="resumed-unset"),
    pytest.param(launch_result("com.example.notes", 7, exists=True, resumed=False),
                 window_args(7, "App", "com.example.notes", 0, 800, 600),
                 [("appIsAlreadyRunning", [7, "App", "com.example.notes"])],
                 (DEBUG, START_APP % ("com.example.notes", 1, 0)),
                 id="new-display-of-a-running-app"),
    pytest.param(launch_result("com.example.notes", 7, exists=False, resumed=True), None,
                 [("sigAppResumed", [7, "com.example.notes"])],
                 (DEBUG, START_APP % ("com.example.notes", 0, 1)),
                 id="resumed-without-exists"),
])
def test_launch_results_from_the_container(road, event, window, signals, line):
    road.sim.send_event(event)
    road.manager.wait_line(line[1], line[0])
    # A marker launch result: once its window is up, the one before is done.
    road.sim.send_event(launch_result("com.example.marker", 9))
    starts = road.wait_windows(1 if window is None else 2)
    # Two window processes started one after the other may journal their
    # start in either order.
    assert sorted(s.argv[1:] for s in starts) == \
        sorted(([window] if window else []) + [window_args(9, "App", "com.example.marker", -1, 800, 600)])
    assert road.signals.sync() == signals


# -- closing, and the window map -------------------------------------------------

def test_close_by_id_and_the_close_result(road):
    road.launch("com.example.notes")
    road.launch("com.example.maps")
    road.wait_windows(2)

    # No display 5: nothing to close.
    road.call("closeAppById", "i", 5)
    road.barrier()
    assert road.commands("close_app") == []

    # A close the container refuses: the entry stays, so a second try is sent.
    road.sim.fail("close_app")
    road.call("closeAppById", "i", 2)
    road.barrier()
    road.manager.wait_line("BackendWorker: close_app com.example.maps failed.", ERR)
    road.call("closeAppById", "i", 2)
    road.barrier()
    assert road.commands("close_app") == [["com.example.maps", "com.example.maps"]] * 2
    assert road.signals.signals("virtualScreenClosed") == []

    road.sim.clear("close_app")
    road.call("closeAppById", "i", 2)
    assert road.signals.wait("virtualScreenClosed") == [["com.example.maps"]]
    # Display 2 is gone from the map; display 1 is still there.
    road.call("closeAppById", "i", 2)
    road.call("closeAppById", "i", 1)
    road.signals.wait("virtualScreenClosed", 2)
    road.barrier()
    assert road.commands("close_app") == [["com.example.maps", "com.example.maps"]] * 3 + \
        [["com.example.notes", "com.example.notes"]]


def test_a_close_result_removes_the_lowest_display_of_its_package(road):
    for display in (4, 6):
        road.sim.send_event(launch_result("com.example.notes", display))
    road.wait_windows(2)
    road.sim.send_event(pb.EventSequence(close_result=pb.CloseResult(package_name="com.example.notes",
                                                                     result=True)))
    assert road.signals.wait("virtualScreenClosed") == [["com.example.notes"]]

    road.call("closeAppById", "i", 4)
    road.call("closeAppById", "i", 6)
    road.barrier()
    assert road.commands("close_app") == [["com.example.notes", "com.example.notes"]]


def test_closeApp_asks_the_container_by_name(road):
    road.launch("com.example.notes")
    road.wait_windows(1)
    road.call("closeApp", "ssb", "My Notes", "com.example.notes", True)
    assert road.signals.wait("virtualScreenClosed") == [["com.example.notes"]]
    assert road.commands("close_app") == [["My Notes", "com.example.notes"]]


# -- installing and uninstalling ---------------------------------------------------

def _package(road, name="notes.apk"):
    data = hashlib.sha256(name.encode()).digest() * 4096 + b"\0\xff end"
    path = os.path.join(road.world.home, "Downloads", name)
    os.makedirs(road.world.host_path(os.path.dirname(path)), exist_ok=True)
    with open(road.world.host_path(path), "wb") as f:
        f.write(data)
    return path, data


def test_install_copies_the_package_and_the_container_reports_it(road):
    path, data = _package(road)
    assert road.call("installApp", "ssss", path, "com.example.new", "New", "新的") is True

    assert road.commands("install_app") == [["notes.apk", "New", "com.example.new"]]
    with open(road.world.host_path(road.world.container_dir + "/data/local/tmp/notes.apk"), "rb") as f:
        assert f.read() == data
    # The container reports the new package; the manager reads the
    # installed list for its desktop entry.
    road.sim.wait_command("get_installed_applist")
    assert "com.example.new" in [a["package_name"] for a in road.sim.state()["android"]["installed"]]

    assert road.call("uninstallApp", "s", "com.example.new") is True
    assert road.commands("uninstall_app") == [["com.example.new"]]
    assert road.call("uninstallApp", "s", "com.example.new") is False
    road.manager.wait_line("BackendWorker::uninstallApp failed", DEBUG)


def test_a_pipe_given_to_install_is_refused_and_later_commands_are_served(road):
    pipe = os.path.join(road.world.home, "Downloads", "pipe.apk")
    os.makedirs(road.world.host_path(os.path.dirname(pipe)), exist_ok=True)
    os.mkfifo(road.world.host_path(pipe))
    assert road.call("installApp", "ssss", pipe, "com.example.new", "New", "新的") is False
    road.manager.wait_line("[BackendWorker][installApp] file(%s) isn't a regular file!" % pipe, ERR)

    path, _ = _package(road)
    assert road.call("installApp", "ssss", path, "com.example.new", "New", "新的") is True
    assert road.commands("install_app") == [["notes.apk", "New", "com.example.new"]]


def test_install_waits_for_the_container_to_boot(road):
    path, _ = _package(road)
    road.sim.unset_props(["sys.vexa.boot_completed"])
    assert road.call("installApp", "ssss", path, "com.example.new", "New", "") is False
    assert road.call("uninstallApp", "s", "com.example.notes") is False
    assert road.commands("install_app") == []
    assert road.commands("uninstall_app") == []
    assert not os.path.exists(road.world.host_path(road.world.container_dir + "/data/local/tmp/notes.apk"))


@pytest.mark.parametrize("method, command, answer", [
    pytest.param("installApp", "install_app", True, id="installApp"),
    pytest.param("uninstallApp", "uninstall_app", True, id="uninstallApp"),
    pytest.param(None, "get_installed_applist", None, id="package-status"),
])
def test_a_hanging_container_holds_up_no_dbus_client(road, method, command, answer):
    road.sim.delay(command, 3)
    replies = []
    if method:
        arguments = {"installApp": ("ssss", [_package(road)[0], "com.example.new", "New", ""]),
                     "uninstallApp": ("s", ["com.example.notes"])}[method]

        def client():
            # A connection of its own: this one waits, the test's goes on.
            bus = dbus.bus.BusConnection(road.world.session_bus_address)
            replies.append(plain(bus.call_blocking(SERVICE, OBJECT, SERVICE, method, *arguments,
                                                   timeout=QUICK)))
            bus.close()
        waiting = threading.Thread(target=client)
        waiting.start()
    else:
        road.sim.send_event(pb.EventSequence(update_package_status=pb.UpdatePackageStatus(
            package_name="com.example.notes", status=0)))
    road.sim.wait_command(command)

    # The command is held in the container; the service answers meanwhile.
    assert road.call("filesIsEmpty", timeout=1) is True
    if method:
        assert replies == []
        waiting.join(QUICK)
        assert replies == [answer]


# -- the container's media files ---------------------------------------------------

def files_event(kind, records, size=None):
    items = [pb.SingleFile(data=p, mime_type=m, package_name=k) for p, m, k in records]
    return pb.EventSequence(files_list=pb.FilesList(type=kind, item=items,
                                                    size=len(items) if size is None else size))


MEDIA = [
    ("/storage/emulated/0/DCIM/a.jpg", "image/jpeg", "com.example.notes"),
    ("/storage/emulated/0/Movies/b.mp4", "video/mp4", "com.example.notes"),
    ("/storage/emulated/0/Music/c.mp3", "audio/mpeg", ""),
    ("/storage/emulated/0/Documents/d.pdf", "application/pdf", "com.example.maps"),
    ("/storage/emulated/0/Documents/e.txt", "text/plain", "com.example.maps"),
    ("/storage/emulated/0/Fonts/f.ttf", "font/ttf", "com.example.maps"),
]


def _put_shared(road, *paths):
    for path in paths:
        host = road.shared(path.replace("/storage/emulated/0", ""))
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "w") as f:
            f.write(path)


def _inode(path):
    return os.stat(path).st_ino


def test_added_files_are_sorted_announced_once_and_linked(road):
    _put_shared(road, *[p for p, _, _ in MEDIA])
    assert road.call("filesIsEmpty") is True
    road.sim.send_event(files_event(1, MEDIA))

    assert road.signals.wait("filesMessage") == [[1, MEDIA]]
    assert road.files(PICTURES) == [MEDIA[0]]
    assert road.files(VIDEOS) == [MEDIA[1]]
    assert road.files(AUDIO) == [MEDIA[2]]
    assert road.files(DOCUMENTS) == [MEDIA[3], MEDIA[4]]
    assert road.files("vexa:///Picture") == []
    assert road.call("filesIsEmpty") is False

    links = {
        "com.example.notes/图片/a.jpg": "DCIM/a.jpg",
        "com.example.notes/视频/b.mp4": "Movies/b.mp4",
        "com.example.maps/文档/d.pdf": "Documents/d.pdf",
        "com.example.maps/text/e.txt": "Documents/e.txt",
        "com.example.maps/font/f.ttf": "Fonts/f.ttf",   # linked though listed nowhere
    }
    for link, source in links.items():
        assert _inode(road.shared(LINKS + "/" + link)) == _inode(road.shared(source)), link
    # No package, no link. Beside the packages are the links to the shared
    # folders made at start-up.
    assert sorted(name for name in os.listdir(road.shared(LINKS))
                  if not os.path.islink(road.shared(LINKS + "/" + name))) == ["com.example.maps", "com.example.notes"]

    # Added again: listed once, announced and linked again (the link exists).
    road.sim.send_event(files_event(1, MEDIA[:1]))
    road.signals.wait("filesMessage", 2)
    assert road.files(PICTURES) == [MEDIA[0]]
    road.manager.wait_line("[vexamanager] link file failed!", ERR)

    # Removed: unlisted, the link deleted, the file itself kept.
    road.sim.send_event(files_event(2, MEDIA[:2]))
    assert road.signals.wait("filesMessage", 3)[2] == [2, MEDIA[:2]]
    assert road.files(PICTURES) == [] and road.files(VIDEOS) == []
    assert not os.path.exists(road.shared(LINKS + "/com.example.notes/图片/a.jpg"))
    assert os.path.exists(road.shared("DCIM/a.jpg"))
    assert len(road.signals.signals("filesMessage")) == 3


def test_a_full_listing_in_batches_replaces_the_lists_and_is_announced_once(road):
    road.sim.send_event(files_event(1, MEDIA[:1]))
    road.signals.wait("filesMessage")

    listing = [("/storage/emulated/0/Pictures/%d.png" % i, "image/png", "") for i in range(5)]
    road.call("commandToGetAllFiles", "i", 0)
    road.sim.wait_command("request_media_files")
    assert road.commands("request_media_files") == [[0]]
    road.sim.send_event(files_event(0, listing[:2], size=5))
    road.sim.send_event(files_event(0, listing[2:3], size=5))
    # The batch that completes the listing is announced once, however long.
    road.sim.send_event(files_event(0, listing[3:], size=5))

    assert road.signals.wait("filesMessage", 2)[1] == [0, listing[3:]]
    assert road.files(PICTURES) == listing
    # The next listing starts afresh.
    road.sim.send_event(files_event(0, listing[:1], size=1))
    assert road.signals.wait("filesMessage", 3)[2] == [0, listing[:1]]
    assert road.files(PICTURES) == listing[:1]
    assert len(road.signals.signals("filesMessage")) == 3


# Beside the shared data folder, on the same file system: a hard link could
# reach it.
OUTSIDE = "/var/lib/vexa/outside"
NOTES_PICTURES = LINKS + "/com.example.notes/图片"


@pytest.mark.parametrize("record, plant, rejections", [
    pytest.param(("/storage/emulated/0/DCIM/a.jpg", "image/jpeg", "../../../outside"), None, 2,
                 id="package-with-dots"),
    pytest.param(("/storage/emulated/0/DCIM/a.jpg", "image/jpeg", "com/evil"), None, 2,
                 id="package-with-slash"),
    pytest.param(("/storage/emulated/0/../../outside/secret.txt", "image/jpeg", "com.example.notes"),
                 None, 2, id="path-escaping"),
    pytest.param(("/storage/emulated/0/DCIM/a.jpg", "../../../outside/image", "com.example.notes"),
                 None, 2, id="category-escaping"),
    pytest.param(("/storage/emulated/0/DCIM/a.jpg", "image/jpeg", "com.example.notes"), LINKS, 2,
                 id="link-folder-is-a-symlink"),
    pytest.param(("/storage/emulated/0/DCIM/a.jpg", "image/jpeg", "com.example.notes"),
                 LINKS + "/com.example.notes", 2, id="package-folder-is-a-symlink"),
    # A removal never reaches the file itself: only its adding is refused.
    pytest.param(("/storage/emulated/0/Secret/secret.txt", "image/jpeg", "com.example.notes"),
                 "/Secret", 1, id="source-folder-is-a-symlink"),
])
def test_a_record_naming_something_outside_its_folder_is_refused(road, record, plant, rejections):
    outside = road.world.host_path(OUTSIDE)
    os.makedirs(outside)
    with open(os.path.join(outside, "secret.txt"), "w") as f:
        f.write("not for the container")
    _put_shared(road, "/storage/emulated/0/DCIM/a.jpg")
    if plant:
        os.makedirs(os.path.dirname(road.shared(plant)), exist_ok=True)
        # The container replaces what the manager made there at start-up.
        if os.path.isdir(road.shared(plant)) and not os.path.islink(road.shared(plant)):
            shutil.rmtree(road.shared(plant))
        os.symlink(OUTSIDE, road.shared(plant))

    for kind in (1, 2):
        if kind == 2:
            # Refusals are logged at most once a second: a second on, the
            # removal's has a line of its own.
            time.sleep(1.1)
        road.sim.send_event(files_event(kind, [record]))
        # Still listed and announced as any other record.
        assert road.signals.wait("filesMessage", kind)[kind - 1] == [kind, [record]]
        assert road.files(PICTURES) == ([record] if kind == 1 else [])

    rejected = road.world.wait_for(at_least(lambda: road.manager.lines(ERR), rejections),
                                   timeout=QUICK, what="%d rejection(s)" % rejections)
    assert len(rejected) == rejections
    assert all(re.match(r"^\[vexamanager\] file record rejected: %s \(.+\)$" % re.escape(record[0]), t)
               for _, t in rejected), rejected
    # Nothing was made or linked outside, nor anything outside linked in.
    assert sorted(_tree(outside)) == ["secret.txt"]
    assert not os.path.lexists(road.shared(NOTES_PICTURES + "/secret.txt"))


def _tree(top):
    return [os.path.relpath(os.path.join(folder, name), top)
            for folder, dirs, files in os.walk(top) for name in dirs + files]


# -- what a container can make the manager start ---------------------------------

def running_windows(road):
    """The window front ends that run in this world, by pid: the processes of
    the program olvex-vexa-window that share the manager's mount namespace."""
    def program(pid):
        try:
            return os.path.basename(os.readlink("/proc/%d/exe" % pid))
        except OSError:
            return None
    return [pid for pid in pids_in(mount_ns(road.manager.pid)) if program(pid) == "olvex-vexa-window"]


def settled(road):
    """Returns once the manager has acted on every launch result sent before:
    the container's events reach it in order, and a clipboard text sent after
    them comes back as a signal."""
    marker = "marker %d" % len(road.signals.signals("alertMessage"))
    road.sim.send_event(pb.EventSequence(set_clipboard=pb.SetClipboard(content=marker)))
    road.world.wait_for(lambda: ["clipboard", marker] in road.signals.signals("alertMessage"),
                        timeout=QUICK, what="the marker %r" % marker)


def window_of(road, display):
    """The pid of the journalled window front end of a display."""
    pids = [s.pid for s in road.windows.starts() if s.argv[2] == str(display)]
    return pids[-1]


def end_window(road, pid):
    os.kill(pid, signal.SIGKILL)
    road.world.wait_for(lambda: start_time(pid) is None, timeout=QUICK, what="window %d to end" % pid)


# The package of a container that floods the manager with launch results.
FLOOD = "com.example.flood"


REFUSED_TAKEN = r"^VexaManager::runApp: refused 'com\.example\.flood': display 100 has a window already\.( \(\d+ similar lines left out\))?$"
REFUSED_FULL = r"^VexaManager::runApp: refused 'com\.example\.flood': 32 windows run already\.( \(\d+ similar lines left out\))?$"


def test_a_container_gets_one_window_per_display_and_at_most_32_at_once(road):
    # As a container that does not keep to the rules did it: 40 launch
    # results for new displays, then 10 for one of them.
    for display in range(100, 140):
        road.sim.send_event(launch_result(FLOOD, display))
    for _ in range(10):
        road.sim.send_event(launch_result(FLOOD, 100))
    settled(road)
    road.wait_windows(32)
    assert len(running_windows(road)) == 32
    road.manager.wait_line(REFUSED_FULL, ERR, pattern=True)
    road.manager.wait_line(REFUSED_TAKEN, ERR, pattern=True)
    assert sorted(int(s.argv[2]) for s in road.windows.starts()) == list(range(100, 132))

    # A window that ended frees its place, and its display.
    end_window(road, window_of(road, 101))
    road.sim.send_event(launch_result(FLOOD, 100))
    road.sim.send_event(launch_result(FLOOD, 140))
    road.sim.send_event(launch_result(FLOOD, 141))
    settled(road)
    assert [s.argv[2] for s in road.wait_windows(33)[32:]] == ["140"]
    end_window(road, window_of(road, 100))
    road.sim.send_event(launch_result(FLOOD, 100))
    settled(road)
    assert [s.argv[2] for s in road.wait_windows(34)[33:]] == ["100"]
    assert len(running_windows(road)) == 32


@pytest.mark.parametrize("app_name, pkg, refused", [
    pytest.param("App", "../../../tmp/x", "'../../../tmp/x': not a package name", id="package-with-dots"),
    pytest.param("App", "-platform", "'-platform': not a package name", id="package-as-an-option"),
    pytest.param("App", "com example", "'com example': not a package name", id="package-with-a-blank"),
    pytest.param("-platform", "com.example.notes",
                 "'com.example.notes': its application name begins with '-'", id="name-as-an-option"),
])
def test_a_launch_result_with_names_a_window_must_not_take_starts_none(road, app_name, pkg, refused):
    road.sim.send_event(launch_result(pkg, 7, app_name=app_name))
    road.manager.wait_line("VexaManager::runApp: refused %s." % refused, ERR)
    road.sim.send_event(launch_result("com.example.marker", 9))
    assert [s.argv[1:] for s in road.wait_windows(1)] == [window_args(9, "App", "com.example.marker", -1, 800, 600)]
    settled(road)
    assert len(road.windows.starts()) == 1


def added_in_events(paths, mime_type="image/jpeg", kind=1):
    """"added" records (or those of another kind) in events as large as one
    read of the event socket takes, each record then in exactly one event."""
    events, batch, records_size = [], [], 0
    for path in paths:
        batch.append((path, mime_type, ""))
        # An event is at most its records, 4 bytes of framing each, and 32 of
        # its own: only an event that may be near the limit is built whole to
        # be measured, as building one per record made the test's own work
        # grow with the square of the records in an event.
        size = pb.SingleFile(data=path, mime_type=mime_type).ByteSize() + 4
        records_size += size
        if records_size + 32 > 8000 and len(files_event(kind, batch).SerializeToString()) > 8000:
            events.append(files_event(kind, batch[:-1]))
            batch, records_size = batch[-1:], size
    events.append(files_event(kind, batch))
    return events


# The simulated container writes an event once the manager has read the one
# before (each read is one message), so a road of events takes a handshake
# per event: about a millisecond each, more on a loaded machine, where one
# was seen to take 100 ms and 600 together more than 10 s. The wait for
# their signals grows with their number.
EVENT_TIME = 0.05


def file_all(road, events):
    """Sends the events and waits for the manager's signal of each; returns
    the processor time the manager took for them, in seconds."""
    before = len(road.signals.signals("filesMessage"))
    cpu = cpu_seconds(road.manager.pid)
    for event in events:
        road.sim.send_event(event)
    road.signals.wait("filesMessage", before + len(events), timeout=QUICK + EVENT_TIME * len(events))
    return cpu_seconds(road.manager.pid) - cpu


FULL = r"^\[vexamanager\] media file lists are full: (\d+) records of this batch dropped, (\d+) in all\.( \(\d+ similar lines left out\))?$"


def test_the_media_lists_a_container_fills_are_bounded(road):
    # As a container that does not keep to the rules sent them: 48,000
    # "added" pictures, which grew the manager by 16.6 MB when nothing
    # bounded the lists.
    paths = ["/storage/emulated/0/DCIM/Camera/IMG_%05d.jpg" % i for i in range(48000)]
    before = rss_kib(road.manager.pid)
    events = added_in_events(paths)
    file_all(road, events)
    # About 4.4 MB here with the lists bounded, 10 MB without.
    grew = rss_kib(road.manager.pid) - before
    assert grew < 7 * 1024 or sanitized(road.manager.pid), "the manager grew by %d KiB" % grew

    assert [r[0] for r in road.files(PICTURES)] == paths[:20000]
    full = [re.match(FULL, t) for t in [t for _, t in road.manager.lines(ERR)]]
    assert full and all(full), road.manager.lines(ERR)

    # A second later (the throttle's interval), the next batch's line says
    # what was dropped in all.
    time.sleep(1.1)
    road.sim.send_event(added_in_events(["/storage/emulated/0/DCIM/late.jpg"])[0])
    road.manager.wait_line(r"^\[vexamanager\] media file lists are full: 1 records of this batch dropped, "
                           r"28001 in all\.( \(\d+ similar lines left out\))?$", ERR, pattern=True)

    # Other lists have room of their own, and what is removed makes room.
    road.sim.send_event(files_event(1, [("/storage/emulated/0/Music/a.mp3", "audio/mpeg", "")]))
    road.sim.send_event(files_event(2, [(paths[0], "image/jpeg", "")]))
    road.sim.send_event(files_event(1, [(paths[20000], "image/jpeg", "")]))
    road.signals.wait("filesMessage", len(events) + 4)
    assert road.files(AUDIO) == [("/storage/emulated/0/Music/a.mp3", "audio/mpeg", "")]
    assert [r[0] for r in road.files(PICTURES)] == paths[1:20001]


def test_the_media_lists_hold_at_most_8_mib_of_text_each(road):
    # Long paths fill a list's text before its count.
    long_paths = ["/storage/emulated/0/%s/%05d.pdf" % ("d" * 3900, i) for i in range(1200)]
    file_all(road, added_in_events(long_paths, "application/pdf"))
    listed = road.files(DOCUMENTS)
    assert 0 < len(listed) < len(long_paths)
    assert sum(2 * (len(p) + len(m)) for p, m, _ in listed) <= 8 * 1024 * 1024
    road.manager.wait_line(FULL, ERR, pattern=True)


def test_a_full_list_removed_costs_the_manager_about_what_filing_it_did(road):
    # As a container does when the user empties the camera's folder: 20,000
    # pictures, then their removal, the last filed first. When each removal
    # looked its record up along the list, the removal took the manager 1.3 s
    # of processor time, and filing the pictures 0.04 s.
    paths = ["/storage/emulated/0/DCIM/Camera/IMG_%05d.jpg" % i for i in range(20000)]
    filing = file_all(road, added_in_events(paths))
    assert len(road.files(PICTURES)) == 20000
    removing = file_all(road, added_in_events(paths[::-1], kind=2))
    assert road.files(PICTURES) == []
    assert removing < 3 * filing + 0.3, "filing took %.2f s, removing %.2f s" % (filing, removing)
