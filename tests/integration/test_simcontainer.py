"""The simulated container and the libvexa stand-in, through the real buses
and sockets of a private world, as the programs will meet them."""

import json
import os
import selectors
import socket
import threading
import time

import dbus
import dbus.bus
import dbus.mainloop.glib
import pytest
from gi.repository import GLib

import VexaCore_pb2 as pb
from container.control import ContainerControl

NAME, PATH, IFACE = "cn.olvexos.Vexa", "/cn/olvexos/Vexa", "cn.olvexos.Vexa"

APPS = [{"package_name": "com.example.alpha", "app_name": "Alpha"},
        {"package_name": "com.example.beta", "app_name": "Beta", "version_name": "2.1",
         "version_code": 21}]
ALPHA, BETA = APPS[0]["package_name"], APPS[1]["package_name"]

# Runs inside the world: calls libvexa's entry points with their C types and
# prints each result with the time the call took.
DRIVER = r'''
import ctypes, json, sys, time
S, I, B = ctypes.c_char_p, ctypes.c_int, ctypes.c_bool
SIGS = {
    "get_installed_applist": (S, []), "get_running_applist": (S, []),
    "request_drag_file": (B, [S, S, I, B]), "update_display_size": (I, [I, I, I]),
    "update_network_proxy": (I, [B, S, S, I]), "pause_all_apps": (B, []),
    "request_media_files": (B, [I]), "focus_win_id": (B, [I]), "send_clipboard": (B, [S]),
    "control_app": (B, [I, S, I, I]), "rotation_changed": (B, [I, S, I, I, I]),
    "remove_file": (B, [S, S]), "insert_file": (B, [S, S]),
    "update_app_window_size": (I, [S, I, I, I]), "close_app": (B, [S, S]),
    "get_system_prop": (S, [I, S]), "launch_app": (B, [S, B, I, I, I]),
    "set_system_prop": (B, [I, S, S]), "uninstall_app": (B, [S]),
    "install_app": (B, [S, S, S]),
}
out = []
for name, args in json.loads(sys.argv[1]):
    lib = ctypes.CDLL("/usr/lib/libvexa.so")
    fn = getattr(lib, name)
    fn.restype, fn.argtypes = SIGS[name]
    started = time.monotonic()
    result = fn(*[a.encode() if isinstance(a, str) else a for a in args])
    took = time.monotonic() - started
    if isinstance(result, bytes):
        result = result.decode("utf-8", "surrogateescape")
    out.append([result, took])
print(json.dumps(out))
'''

ENTRY_POINTS = {
    "get_installed_applist": [], "get_running_applist": [],
    "request_drag_file": ["/sdcard/a.png", ALPHA, 1, False],
    "update_display_size": [-1, 1280, 720],
    "update_network_proxy": [True, "http", "proxy.example", 3128],
    "pause_all_apps": [], "request_media_files": [3], "focus_win_id": [2],
    "send_clipboard": ["copied"], "control_app": [0, "android", 18, 1],
    "rotation_changed": [1, ALPHA, 720, 1280, 1],
    "remove_file": ["/storage/emulated/0/a.png", "image/png"],
    "insert_file": ["/storage/emulated/0/a.png", "image/png"],
    "update_app_window_size": [ALPHA, 1, 800, 600], "close_app": ["Alpha", ALPHA],
    "get_system_prop": [1, "battery_percent"], "launch_app": [ALPHA, False, 800, 600, 160],
    "set_system_prop": [1, "battery_percent", "55"], "uninstall_app": [ALPHA],
    "install_app": ["a.apk", "Alpha", ALPHA],
}


def call_library(world, *calls):
    """[(name, args), ...] -> [result, ...]; the calls run inside `world`."""
    return [r for r, _ in call_library_timed(world, *calls)]


def call_library_timed(world, *calls):
    done = world.run(["/usr/bin/python3", "-c", DRIVER, json.dumps(calls)],
                     capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


class FakeManager:
    """Listens on vexa_desktop as the manager does and keeps each read."""

    def __init__(self, world, read_delay=0.0):
        self.path = world.host_path(world.container_dir + "/sockets/vexa_desktop")
        self.read_delay = read_delay
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(4)
        self.reads = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        with selectors.DefaultSelector() as sel:
            sel.register(self.sock, selectors.EVENT_READ)
            while not self.stopping:
                for key, _ in sel.select(timeout=0.05):
                    if key.fileobj is self.sock:
                        conn, _ = self.sock.accept()
                        sel.register(conn, selectors.EVENT_READ)
                        continue
                    # A manager busy elsewhere reads late.
                    time.sleep(self.read_delay)
                    # Larger than the manager's buffer, so that an oversized
                    # write would show as one oversized read.
                    data = key.fileobj.recv(65536)
                    if not data:
                        sel.unregister(key.fileobj)
                        key.fileobj.close()
                        continue
                    with self.lock:
                        self.reads.append(data)
            for key in list(sel.get_map().values()):
                if key.fileobj is not self.sock:
                    key.fileobj.close()

    def messages(self):
        with self.lock:
            return [pb.EventSequence.FromString(r) for r in self.reads]

    def wait(self, world, count, timeout=10):
        return world.wait_for(lambda: len(self.reads) >= count and self.messages(),
                              timeout=timeout, what=f"{count} event(s) on vexa_desktop")

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


@pytest.fixture
def sim(world):
    control = ContainerControl.start(world, installed=APPS)
    yield control
    control.stop()


@pytest.fixture
def manager(world, sim):
    fake = FakeManager(world)
    yield fake
    fake.close()


def daemon(world):
    bus = world.system_bus()
    return dbus.Interface(bus.get_object(NAME, PATH, introspect=False), IFACE)


def exists(world, path):
    return os.path.exists(world.host_path(path))


# -- the daemon on the system bus -------------------------------------------

def test_every_daemon_method_answers_with_its_signature_and_is_journalled(world, sim):
    d = daemon(world)
    u, uid = world.user, world.uid
    cases = [
        ("Prepare", "si", [u, uid], 0),
        ("SetDefaultPropOfContainer", "siss", [u, uid, "persist.vexa.theme", "1"], None),
        ("SetPropOfContainer", "siss", [u, uid, "qemu.sf.lcd_density", "240"], None),
        ("GetPropOfContainer", "sis", [u, uid, "qemu.sf.lcd_density"], "240"),
        ("GetDefaultPropOfContainer", "sis", [u, uid, "persist.vexa.theme"], "1"),
        ("SetFocusOnContainer", "sii", [u, uid, 0], None),
        ("SetGlobalEnvironmentVariable", "ss", ["VEXA_X", "1"], None),
        ("StartContainer", "siii", [u, uid, 1920, 1080], 0),
        ("StopContainer", "si", [u, uid], 0),
    ]
    for method, signature, args, expected in cases:
        assert getattr(d, method)(*args, signature=signature) == expected, method
    journal = sim.journal()
    assert [(e["method"], e["signature"], e["args"]) for e in journal] == \
        [(m, s, a) for m, s, a, _ in cases]
    assert all(not e.get("rejected") for e in journal)
    state = sim.state()
    assert state["focus"] == {world.container_name: 0}
    assert state["environment"] == {"VEXA_X": "1"}
    assert state["sizes"] == {world.container_name: [1920, 1080]}


def test_calls_with_another_signature_are_refused_and_journalled(world, sim):
    d = daemon(world)
    u = world.user
    cases = [
        ("Prepare", "su", [u, dbus.UInt32(world.uid)], "org.freedesktop.DBus.Error.InvalidArgs"),
        ("SetPropOfContainer", "sis", [u, world.uid, "k"], "org.freedesktop.DBus.Error.InvalidArgs"),
        ("GetPropOfContainer", "ssi", [u, "k", world.uid], "org.freedesktop.DBus.Error.InvalidArgs"),
        ("IsImageReady", "", [], "org.freedesktop.DBus.Error.UnknownMethod"),
        ("Prepare", "si", ["../etc", world.uid], "org.freedesktop.DBus.Error.InvalidArgs"),
    ]
    for method, signature, args, error in cases:
        with pytest.raises(dbus.DBusException) as err:
            getattr(d, method)(*args, signature=signature)
        assert err.value.get_dbus_name() == error, method
    journal = sim.journal()
    assert [(e["method"], e["signature"]) for e in journal] == [(m, s) for m, s, _, _ in cases]
    assert [bool(e.get("rejected")) for e in journal] == [True, True, True, True, False]
    assert sim.state()["props"][world.container_name]["current"] == \
        {"sys.vexa.boot_completed": "1"}
    assert not exists(world, "/var/lib/etc")


def test_prepare_creates_the_folders_and_boots_the_android_side(world):
    sim = ContainerControl.start(world, prepared=False)
    top = world.container_dir
    folders = [top + "/sockets", top + "/data/local/tmp", top + "/data/local/config",
               top + "/data/local/icons", "/var/lib/vexa/data/" + world.container_name]
    assert not any(exists(world, f) for f in folders)
    d = daemon(world)
    assert d.GetPropOfContainer(world.user, world.uid, "sys.vexa.boot_completed",
                                signature="sis") == ""

    assert d.Prepare(world.user, world.uid, signature="si") == 0
    assert all(os.path.isdir(world.host_path(f)) for f in folders)
    assert exists(world, top + "/sockets/vexa_ime")
    assert exists(world, top + "/data/local/tmp/installed.json")
    assert d.GetPropOfContainer(world.user, world.uid, "sys.vexa.boot_completed",
                                signature="sis") == "1"
    # Preparing a running container again does not boot it again.
    sim.preset_props(current={"sys.vexa.boot_completed": "0"})
    assert d.Prepare(world.user, world.uid, signature="si") == 0
    assert d.GetPropOfContainer(world.user, world.uid, "sys.vexa.boot_completed",
                                signature="sis") == "0"

    # The daemon serves every user; only its own container has an Android side.
    assert d.Prepare("other", 4242, signature="si") == 0
    assert os.path.isdir(world.host_path("/var/lib/vexa/vexa-4242-other/data/local/tmp"))
    assert os.path.isdir(world.host_path("/var/lib/vexa/data/vexa-4242-other"))
    assert not exists(world, "/var/lib/vexa/vexa-4242-other/sockets/vexa_ime")
    sim.stop()


def test_properties_keep_a_current_and_a_default_value_per_container(world, sim):
    d = daemon(world)
    u, uid = world.user, world.uid
    sim.preset_props(current={"ro.vexa.window_display.width": "1920"},
                     default={"ro.hardware.gralloc": "gbm"})
    d.SetDefaultPropOfContainer(u, uid, "persist.vexa.language", "1", signature="siss")
    d.SetDefaultPropOfContainer(u, uid, "sys.custom.dns1", "192.0.2.1", signature="siss")
    d.SetPropOfContainer(u, uid, "sys.custom.dns1", "192.0.2.9", signature="siss")
    d.SetPropOfContainer("other", 4242, "persist.vexa.language", "0", signature="siss")
    cases = [
        # property, current read, default read
        ("ro.vexa.window_display.width", "1920", ""),
        ("ro.hardware.gralloc", "gbm", "gbm"),
        ("persist.vexa.language", "1", "1"),       # no current value: the default
        ("sys.custom.dns1", "192.0.2.9", "192.0.2.1"),
        ("sys.custom.dns2", "", ""),
    ]
    for prop, current, default in cases:
        assert d.GetPropOfContainer(u, uid, prop, signature="sis") == current, prop
        assert d.GetDefaultPropOfContainer(u, uid, prop, signature="sis") == default, prop
    assert d.GetPropOfContainer("other", 4242, "persist.vexa.language", signature="sis") == "0"


class SignalWatch:
    """Collects `Stopped` signals with their sender on a connection of its own."""

    def __init__(self, world):
        self.bus = dbus.bus.BusConnection(world.system_bus_address,
                                          mainloop=dbus.mainloop.glib.DBusGMainLoop())
        self.seen = []
        self.bus.add_signal_receiver(lambda name, sender=None: self.seen.append((name, sender)),
                                     "Stopped", IFACE, None, PATH, sender_keyword="sender")
        self.bus.get_name_owner("org.freedesktop.DBus")  # the match rule is in place

    def wait(self, world, count):
        def enough():
            while GLib.MainContext.default().iteration(False):
                pass
            return len(self.seen) >= count and self.seen
        return world.wait_for(enough, timeout=10, what=f"{count} Stopped signal(s)")


def test_stopped_comes_from_the_daemons_connection(world, sim):
    watch = SignalWatch(world)
    owner = world.system_bus().get_name_owner(NAME)
    d = daemon(world)
    d.StopContainer("other", 4242, signature="si")
    sim.emit_stopped("vexa-7-someone")
    assert sim.state()["android"]["up"]
    d.StopContainer(world.user, world.uid, signature="si")
    assert watch.wait(world, 3) == [("vexa-4242-other", owner), ("vexa-7-someone", owner),
                                   (world.container_name, owner)]
    # The own container is down: its Android side answers nothing any more.
    assert not exists(world, world.container_dir + "/sockets/vexa_ime")
    assert call_library(world, ("pause_all_apps", [])) == [False]
    assert d.GetPropOfContainer(world.user, world.uid, "sys.vexa.boot_completed",
                                signature="sis") == ""
    d.Prepare(world.user, world.uid, signature="si")
    assert call_library(world, ("pause_all_apps", [])) == [True]


def test_a_method_can_be_delayed_or_failed(world, sim):
    d = daemon(world)
    u, uid = world.user, world.uid
    sim.delay("GetPropOfContainer", 0.5)
    started = time.monotonic()
    assert d.GetPropOfContainer(u, uid, "sys.vexa.boot_completed", signature="sis") == "1"
    assert time.monotonic() - started >= 0.5

    sim.fail("SetPropOfContainer")
    with pytest.raises(dbus.DBusException) as err:
        d.SetPropOfContainer(u, uid, "k", "v", signature="siss")
    assert err.value.get_dbus_name() == "cn.olvexos.Vexa.Error.Failed"
    assert d.GetPropOfContainer(u, uid, "k", signature="sis") == ""   # no effect
    sim.clear("SetPropOfContainer")
    d.SetPropOfContainer(u, uid, "k", "v", signature="siss")
    assert d.GetPropOfContainer(u, uid, "k", signature="sis") == "v"

    # Library commands the same way: a failure, and a delay past the
    # library's time-out, both give the failure value.
    sim.fail("launch_app")
    sim.delay("get_running_applist", 8)
    (launched, _), (running, took) = call_library_timed(
        world, ("launch_app", [ALPHA, False, 800, 600, 160]), ("get_running_applist", []))
    assert launched is False and running is None
    assert 4 <= took < 7.5
    assert sim.state()["android"]["running"] == []


# -- the Android side, driven through libvexa ----------------------------------

def launch_result(message):
    r = message.launch_result
    return (r.package_name, r.result, r.display_id, r.HasField("exists") and r.exists,
            r.HasField("app_resumed") and r.app_resumed)


def test_launch_counts_display_ids_and_resumes_a_running_app(world, sim, manager):
    launches = [ALPHA, BETA, ALPHA, "com.example.missing"]
    results = call_library(world, *[("launch_app", [p, True, 1280, 720, 240]) for p in launches])
    assert results == [True] * 4
    messages = manager.wait(world, 4)
    assert [launch_result(m) for m in messages] == [
        (ALPHA, True, 1, False, False),
        (BETA, True, 2, False, False),
        (ALPHA, True, 1, True, True),
        ("com.example.missing", False, -1, False, False),
    ]
    first = messages[0].launch_result
    assert (first.app_name, first.width, first.height, first.density, first.fullscreen) == \
        ("Alpha", 1280, 720, 240, True)
    running = json.loads(call_library(world, ("get_running_applist", []))[0])
    assert [(r["package_name"], r["display_id"]) for r in running] == [(ALPHA, 1), (BETA, 2)]


def test_close_answers_with_a_close_result(world, sim, manager):
    call_library(world, ("launch_app", [ALPHA, False, 800, 600, 160]))
    manager.wait(world, 1)
    assert call_library(world, ("close_app", [ALPHA, ALPHA]), ("close_app", [BETA, BETA])) == \
        [True, True]
    closes = [m.close_result for m in manager.wait(world, 3)[1:]]
    assert [(c.package_name, c.result) for c in closes] == [(ALPHA, True), (BETA, False)]
    assert json.loads(call_library(world, ("get_running_applist", []))[0]) == []
    # A new launch after the close gets a display of its own.
    call_library(world, ("launch_app", [ALPHA, False, 800, 600, 160]))
    assert launch_result(manager.wait(world, 4)[3]) == (ALPHA, True, 2, False, False)


def installed_packages(world):
    return [(a["package_name"], a["app_name"])
            for a in json.loads(call_library(world, ("get_installed_applist", []))[0])]


def test_install_reads_the_package_copy_and_announces_it(world, sim, manager):
    tmp = world.container_dir + "/data/local/tmp"
    with open(world.host_path(tmp + "/gamma.apk"), "wb") as f:
        f.write(b"PK\x03\x04 package bytes")
    with open(world.host_path(tmp + "/empty.apk"), "wb"):
        pass
    cases = [
        # file name, app name, package, result
        ("gone.apk", "Gone", "com.example.gone", False),
        ("../tmp/gamma.apk", "Gamma", "com.example.gamma", False),
        ("empty.apk", "Empty", "com.example.empty", False),
        ("gamma.apk", "Gamma", "com.example/../gamma", False),
        ("gamma.apk", "Gamma", "com.example.gamma", True),
    ]
    assert call_library(world, *[("install_app", list(c[:3])) for c in cases]) == \
        [c[3] for c in cases]
    status = manager.wait(world, 1)[0].update_package_status
    assert (status.package_name, status.status) == ("com.example.gamma", 0)
    assert sim.commands("install_app")[-1]["package_bytes"] == len(b"PK\x03\x04 package bytes")
    assert installed_packages(world) == [(ALPHA, "Alpha"), (BETA, "Beta"),
                                         ("com.example.gamma", "Gamma")]
    listed = json.load(open(world.host_path(tmp + "/installed.json")))
    assert [a["package_name"] for a in listed["data"]] == [ALPHA, BETA, "com.example.gamma"]
    icon = world.host_path(world.container_dir + "/data/local/icons/com.example.gamma.png")
    assert open(icon, "rb").read(8) == b"\x89PNG\r\n\x1a\n"
    # Refused installs announced nothing: the next event is the next one.
    call_library(world, ("launch_app", [ALPHA, False, 800, 600, 160]))
    assert manager.wait(world, 2)[1].HasField("launch_result")


def test_uninstall_removes_the_package_and_announces_it(world, sim, manager):
    call_library(world, ("launch_app", [BETA, False, 800, 600, 160]))
    manager.wait(world, 1)
    assert call_library(world, ("uninstall_app", [BETA]), ("uninstall_app", [BETA])) == \
        [True, False]
    closed, removed = manager.wait(world, 3)[1:]
    assert (closed.close_result.package_name, closed.close_result.result) == (BETA, True)
    status = removed.update_package_status
    assert (status.package_name, status.status) == (BETA, 1)
    assert installed_packages(world) == [(ALPHA, "Alpha")]
    assert not exists(world, world.container_dir + f"/data/local/icons/{BETA}.png")
    assert exists(world, world.container_dir + f"/data/local/icons/{ALPHA}.png")


def test_every_entry_point_reaches_the_container_with_its_arguments(world, sim):
    results = call_library(world, *ENTRY_POINTS.items())
    got = dict(zip(ENTRY_POINTS, results))
    commands = sim.commands()
    assert [(c["name"], c["args"]) for c in commands] == \
        [(n, a) for n, a in ENTRY_POINTS.items()]
    # The answers a container gives; the install finds no package copy.
    assert got["get_system_prop"] == ""
    assert json.loads(got["get_installed_applist"])[0]["package_name"] == ALPHA
    assert json.loads(got["get_running_applist"]) == []
    assert got["install_app"] is False
    assert all(got[n] == 0 for n in ("update_display_size", "update_network_proxy",
                                     "update_app_window_size"))
    assert all(got[n] is True for n in ENTRY_POINTS
               if n not in ("get_installed_applist", "get_running_applist", "get_system_prop",
                            "install_app", "update_display_size", "update_network_proxy",
                            "update_app_window_size"))


def test_texts_and_properties_survive_the_trip_unchanged(world, sim):
    awkward = "tab\there, line\nfeed, back\\slash, carriage\rreturn, 中文 ✓"
    results = call_library(world,
                           ("send_clipboard", [awkward]),
                           ("set_system_prop", [1, "battery_percent", "55"]),
                           ("set_system_prop", [1, "battery_charging", "0"]),
                           ("get_system_prop", [1, "battery_percent"]),
                           ("get_system_prop", [2, "battery_percent"]),
                           ("set_system_prop", [1, "", "x"]))
    assert results == [True, True, True, "55", "", False]
    state = sim.state()["android"]
    assert state["clipboard"] == awkward
    assert state["system_props"] == {"1:battery_percent": "55", "1:battery_charging": "0"}
    assert sim.commands("send_clipboard")[0]["args"] == [awkward]


def test_a_large_answer_comes_back_whole(world, sim):
    many = [{"package_name": f"com.example.app{i}", "app_name": "A" * 200} for i in range(1000)]
    sim.preset_installed(many)
    listed = json.loads(call_library(world, ("get_installed_applist", []))[0])
    assert [a["package_name"] for a in listed] == [a["package_name"] for a in many]


# -- the event socket --------------------------------------------------------

def notification(text):
    return pb.EventSequence(notification=pb.Notification(package_name=ALPHA, app_name="Alpha",
                                                          text=text))


def sized(size):
    """A notification whose message is exactly `size` bytes."""
    base = len(notification("").SerializeToString())
    for n in range(size - base, 0, -1):
        data = notification("x" * n).SerializeToString()
        if len(data) == size:
            return data
    raise AssertionError(f"no notification of {size} bytes")


def test_events_go_out_one_message_per_write_of_at_most_8192_bytes(world, sim):
    # Queued before the manager listens: they wait, then come in order.
    events = [sized(8192), notification("second").SerializeToString(),
              pb.EventSequence(container_env_boot_status=pb.ContainerEnvBootStatus(
                  status=True)).SerializeToString(),
              b"\x0a\x02not a message"]
    for event in events:
        sim.send_event(event)
    with pytest.raises(dbus.DBusException) as err:
        sim.send_event(sized(8193))
    assert "8192" in str(err.value)
    time.sleep(0.3)
    manager = FakeManager(world)
    try:
        world.wait_for(lambda: len(manager.reads) >= len(events), timeout=10,
                       what="the queued events")
        assert manager.reads == events
        written = [e for e in sim.android_journal() if e["kind"] == "event"]
        assert [e["size"] for e in written] == [len(e) for e in events]
    finally:
        manager.close()


def test_a_manager_that_reads_late_still_reads_one_message_at_a_time(world, sim):
    manager = FakeManager(world, read_delay=0.1)
    try:
        events = [notification("n%d" % i).SerializeToString() for i in range(5)]
        for event in events:
            sim.send_event(event)
        world.wait_for(lambda: sum(map(len, manager.reads)) >= sum(map(len, events)),
                       timeout=10, what="the events")
        assert manager.reads == events
    finally:
        manager.close()


def test_events_follow_a_manager_that_restarts(world, sim):
    first = FakeManager(world)
    sim.send_event(notification("one"))
    world.wait_for(lambda: first.reads, what="the first event")
    first.close()
    os.unlink(first.path)
    sim.send_event(notification("two"))
    time.sleep(0.2)
    second = FakeManager(world)
    try:
        assert second.wait(world, 1)[0].notification.text == "two"
    finally:
        second.close()


# -- vexa_ime ------------------------------------------------------------------

@pytest.mark.parametrize("pieces, texts", [
    ([b"hello\0"], [("hello", False)]),
    ([b"\0"], [("", False)]),
    ([b"a\0b", b"c\0\xe4\xb8", b"\xad\0"], [("a", False), ("bc", False), ("中", False)]),
    ([b"done\0half"], [("done", False), ("half", True)]),
], ids=["one text", "empty text", "split anywhere", "unterminated at close"])
def test_ime_records_each_zero_terminated_text(world, sim, pieces, texts):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(world.host_path(world.container_dir + "/sockets/vexa_ime"))
    for piece in pieces:
        conn.sendall(piece)
        time.sleep(0.05)
    conn.close()
    sim.wait_ime(len(texts))
    got = [(e["text"], e.get("unterminated", False)) for e in sim.android_journal()
           if e["kind"] == "ime"]
    assert got == texts


# -- no container, no library --------------------------------------------------

def test_without_a_container_every_entry_point_fails_at_once(world):
    timed = call_library_timed(world, *ENTRY_POINTS.items())
    failure = {"s": None, "i": -1, "b": False}
    kinds = {"get_installed_applist": "s", "get_running_applist": "s", "get_system_prop": "s",
             "update_display_size": "i", "update_network_proxy": "i",
             "update_app_window_size": "i"}
    assert [r for r, _ in timed] == [failure[kinds.get(n, "b")] for n in ENTRY_POINTS]
    assert max(t for _, t in timed) < 0.5


def test_the_library_exports_exactly_the_twenty_entry_points(world):
    done = world.run(["nm", "-D", "--defined-only", "/usr/lib/libvexa.so"],
                     capture_output=True, text=True, check=True)
    exported = {line.split()[-1] for line in done.stdout.splitlines() if " T " in line}
    assert exported == set(ENTRY_POINTS)


def test_a_world_without_the_library_has_no_file(make_world):
    world = make_world(libvexa=False)
    assert not exists(world, "/usr/lib/libvexa.so")
