"""The manager's D-Bus service, as a desktop client sees it.

One table holds each method: what a client sends, the client-library command
the simulated container then receives (or none), the reply, and the error
lines the manager logs when the library is missing or the container fails
the command. The table runs against four libraries at /usr/lib/libvexa.so:
the stand-in, none, one lacking some entry points and the stand-in with the
container failing each command.

Besides: a container that hangs in a library call does not freeze the
service; the interface served is the one described in the tree; the
multiplier text is read once; startApp starts programs detached through
PATH; calls after the backend has been released at logout get an error.
"""

import json
import os
import shutil
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from typing import Optional

import dbus
import dbus.mainloop.glib
import pytest
from gi.repository import GLib

from desktop.control import WindowJournal
from manager_world import (ERR, OBJECT, QUICK, SERVICE, Desk, Manager, SignalListener,
                           plain, write_world_file)
from vexaworld import World

LIB = "/usr/lib/libvexa.so"
INTERFACE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                              "manager", "cn.olvexos.Vexa.Manager.xml")

INSTALLED = [{"package_name": "com.a", "app_name": "A"}]
LANGUAGE = "简体中文 — Ünïcödé ✓"
SYSTEM_PROPS = {(1, "persist.sys.language"): LANGUAGE}
PACKAGE = b"PK\x03\x04 not really a package, but not empty either"

# What stands at LIB, and how the container answers.
PRESENT = "present"
MISSING = "missing"
LACKING = "lacking"     # the stand-in without launch_app, update_display_size,
                        # install_app, get_system_prop and get_installed_applist
FAILING = "failing"     # the stand-in, the container failing the row's command
LACKED = {"launch_app", "update_display_size", "install_app", "get_system_prop",
          "get_installed_applist"}

# The barrier after each call: a library call with a reply, run on the
# backend thread after every request queued before it.
BARRIER = ("getSystemProp", "is", [0, "barrier"])

SAME = object()

# The line a guarded slot logs when its entry point fails, by slot.
GUARDED_FAILURE = {"onDragFile": "[onDragFile] request_drag_file failed!",
                   "updateAppWindowSize": "[updateAppWindowSize] update_app_window_size failed!",
                   "updateDisplaySize": "[updateDisplaySize] update_display_size failed!"}


def missing_lib(when):
    """A plain slot's line when there is no library at LIB."""
    return "BackendWorker: %s is not exists when %s." % (LIB, when)


@dataclass
class Row:
    method: str
    signature: str
    args: list
    command: Optional[tuple] = None   # (entry point, args) sent into the container
    reply: object = None              # with the library working; None: an empty reply
    failed_reply: object = SAME       # when the library is missing or the command fails
    missing: list = field(default_factory=list)   # LOG_ERR lines without a library
    failing: list = field(default_factory=list)   # LOG_ERR lines when the container fails
    signals: list = field(default_factory=list)   # (name, args) emitted in every variant
    follow: list = field(default_factory=list)    # commands the container's answer leads to
    home: Optional[dict] = None       # files written under HOME first


def row(id, *args, **kw):
    return pytest.param(Row(*args, **kw), id=id)


def guarded(slot, entry):
    return ["Get function '%s' failed from library!" % entry, GUARDED_FAILURE[slot]]


ROWS = [
    row("sayHello", "sayHello", "", []),
    row("setFocusWinId", "setFocusWinId", "i", [7], ("focus_win_id", [7]),
        missing=[missing_lib("focus window 7")], failing=["BackendWorker: focus_win_id 7 failed."]),
    row("restartApp", "restartApp", "sbiii", ["com.a", True, 720, 1280, 320],
        ("launch_app", ["com.a", True, 720, 1280, 320]),
        missing=[missing_lib("launch com.a")], failing=["BackendWorker: launch_app com.a failed."]),
    row("closeApp", "closeApp", "ssb", ["A", "com.a", True], ("close_app", ["A", "com.a"]),
        missing=[missing_lib("close com.a")], failing=["BackendWorker: close_app com.a failed."]),
    # No window shows display 99.
    row("closeAppById-unknown", "closeAppById", "i", [99]),
    # The world's host: Xvfb at 1920x1080, no GPU, an x86 CPU.
    row("getDisplayInformation", "getDisplayInformation", "", [], reply=json.dumps({
        "window_display.width": 720, "window_display.height": 1280,
        "physical_display.width": 1080, "physical_display.height": 1920,
        "window_display.density": 320, "physical_display.density": 320,
        "display_type": "emugl", "gpu_vendor": "UNKNOWN", "gpu_model": "",
        "cpu_type": "UNKNOWN", "display_types": ""}, indent=4, sort_keys=True) + "\n"),
    # The container listens on vexa_ime, whatever the library.
    row("sendInputMethodData", "sendInputMethodData", "is", [3, "你好"],
        signals=[("alertMessage", ["socket", "0"])]),
    # The event value is always 0.
    row("controlApp", "controlApp", "isi", [3, "com.a", 4], ("control_app", [3, "com.a", 4, 0]),
        missing=[missing_lib("back 3")], failing=["BackendWorker: control_app 3 failed."]),
    row("setSystemProp", "setSystemProp", "iss", [1, "persist.sys.theme", "dark"],
        ("set_system_prop", [1, "persist.sys.theme", "dark"]),
        missing=["BackendWorker: setSystemProp 'persist.sys.theme' failed!"],
        failing=["BackendWorker: setSystemProp 'persist.sys.theme' failed!"]),
    # Decoded as UTF-8.
    row("getSystemProp", "getSystemProp", "is", [1, "persist.sys.language"],
        ("get_system_prop", [1, "persist.sys.language"]), reply=LANGUAGE, failed_reply="",
        missing=["BackendWorker: getSystemProp 'persist.sys.language' failed!"],
        failing=["BackendWorker: getSystemProp 'persist.sys.language' failed!"]),
    row("updateAppWindowSize", "updateAppWindowSize", "siii", ["com.a", 1, 720, 1280],
        ("update_app_window_size", ["com.a", 1, 720, 1280]),
        missing=guarded("updateAppWindowSize", "update_app_window_size"),
        failing=guarded("updateAppWindowSize", "update_app_window_size")[1:]),
    row("installApp", "installApp", "ssss", ["{home}/pkgs/b.apk", "com.b", "B", "乙"],
        ("install_app", ["b.apk", "B", "com.b"]), reply=True, failed_reply=False,
        home={"pkgs/b.apk": PACKAGE}, follow=[("get_installed_applist", [])]),
    row("uninstallApp", "uninstallApp", "s", ["com.a"], ("uninstall_app", ["com.a"]),
        reply=True, failed_reply=False),
    row("addOneRecord", "addOneRecord", "ss", ["/storage/emulated/0/DCIM/a.jpg", "image/jpeg"],
        ("insert_file", ["/storage/emulated/0/DCIM/a.jpg", "image/jpeg"]),
        missing=[missing_lib("insertOneRecordToAndroidDB")], failing=["BackendWorker: insert_file failed."]),
    row("removeOneRecord", "removeOneRecord", "ss", ["/storage/emulated/0/DCIM/a.jpg", "image/jpeg"],
        ("remove_file", ["/storage/emulated/0/DCIM/a.jpg", "image/jpeg"]),
        missing=[missing_lib("removeOneRecordFromAndroidDB")], failing=["BackendWorker: remove_file failed."]),
    row("commandToGetAllFiles", "commandToGetAllFiles", "i", [2], ("request_media_files", [2]),
        missing=[missing_lib("requestAllFilesFromAndroidDB")],
        failing=["BackendWorker: request_media_files failed."]),
    row("filesIsEmpty", "filesIsEmpty", "", [], reply=True),
    row("getAllFiles", "getAllFiles", "sb", ["vexa:///picture", False], reply=[]),
    row("sendDragFileInfo", "sendDragFileInfo", "ssib", ["{home}/a.txt", "com.a", 1, True],
        ("request_drag_file", ["{home}/a.txt", "com.a", 1, True]),
        missing=guarded("onDragFile", "request_drag_file"),
        failing=guarded("onDragFile", "request_drag_file")[1:]),
    row("sendClipboardData", "sendClipboardData", "s", ["剪贴板 text"], ("send_clipboard", ["剪贴板 text"]),
        missing=[missing_lib("setClipboardToAndroid")], failing=["BackendWorker: send_clipboard failed."]),
    row("sendClipboardData-empty", "sendClipboardData", "s", [""]),
    row("rotationChanged", "rotationChanged", "isiii", [2, "com.a", 1280, 720, 1],
        ("rotation_changed", [2, "com.a", 1280, 720, 1]),
        missing=[missing_lib("rotationChanged 2")], failing=["BackendWorker: rotation_changed 2 failed."]),
    # No GPU is known yet, and an unknown one supports no dynamic size.
    row("isAppSupportDDS", "isAppSupportDDS", "s", ["com.a"], reply=False),
    row("setCameraDevice", "setCameraDevice", "s", ["/dev/video2"]),
    # The device the row before set.
    row("getCameraDevice", "getCameraDevice", "", [], reply="/dev/video2"),
    row("getAppMultipliers", "getAppMultipliers", "", [], reply=""),
    # Any display id: the size is what is checked.
    row("updateDisplaySize", "updateDisplaySize", "iii", [-1, 1920, 1080],
        ("update_display_size", [-1, 1920, 1080]),
        missing=guarded("updateDisplaySize", "update_display_size"),
        failing=guarded("updateDisplaySize", "update_display_size")[1:]),
]


# -- helpers -------------------------------------------------------------------

def fill(value, world):
    if isinstance(value, str):
        return value.replace("{home}", world.home)
    if isinstance(value, list):
        return [fill(v, world) for v in value]
    return value


def place_library(world, variant):
    target = world.host_path(LIB)
    if variant == LACKING:
        source = os.path.join(world.build_dir or "", "tests", "lib", "libvexa-lacking.so")
        assert os.path.isfile(source), "not built: " + source
        shutil.copyfile(source, target)
    assert os.path.exists(target) == (variant != MISSING)


class Service:
    """A manager serving in a world of its own, with the container and desktop."""

    def __init__(self, world, **container_options):
        self.world = world
        self.desk = Desk(world, installed=INSTALLED, system_props=SYSTEM_PROPS, **container_options)
        self.sim = self.desk.sim
        self.manager = Manager(world).wait_on_bus()
        self.listener = SignalListener(world)

    def call(self, method, signature="", args=(), timeout=QUICK):
        return self.manager.call(method, signature, args, timeout=timeout)

    def barrier(self):
        self.call(*BARRIER)

    def errors(self):
        return [t for _, t in self.manager.lines(ERR) if "'barrier'" not in t]


@pytest.fixture(scope="module", params=[PRESENT, MISSING, LACKING, FAILING])
def service(request):
    variant = request.param
    world = World(libvexa=variant != MISSING, xvfb=True)
    world.start()
    try:
        place_library(world, variant)
        service = Service(world)
        service.variant = variant
        yield service
        service.listener.close()
    finally:
        world.stop()


def expected(row, variant):
    """(commands, reply) the row must give in the variant."""
    if row.command is None:
        return [], row.reply
    reached = variant in (PRESENT, FAILING) or (variant == LACKING and row.command[0] not in LACKED)
    succeeded = reached and variant != FAILING
    reply = row.reply if succeeded or row.failed_reply is SAME else row.failed_reply
    commands = [row.command] + (row.follow if succeeded else []) if reached else []
    return commands, reply


def is_barrier(command):
    return command["name"] == "get_system_prop" and command["args"] == BARRIER[2]


# -- the table -------------------------------------------------------------------

@pytest.mark.parametrize("row", ROWS)
def test_method(service, row):
    world, sim, variant = service.world, service.sim, service.variant
    for name, data in (row.home or {}).items():
        path = world.host_path(os.path.join(world.home, name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    if variant == FAILING and row.command:
        sim.fail(row.command[0])
    # What the manager asked at start-up (the battery) is out of the way first.
    service.barrier()
    sim.clear_journals()
    errors_before = len(service.errors())
    signals_before = {name: len(service.listener.signals(name)) for name, _ in row.signals}
    try:
        reply = service.call(row.method, row.signature, fill(row.args, world))
        service.barrier()
    finally:
        if variant == FAILING and row.command:
            sim.clear(row.command[0])

    commands, want_reply = expected(row, variant)

    def sent_all():
        sent = [c for c in sim.commands() if not is_barrier(c)]
        return sent if len(sent) >= len(commands) else None
    sent = world.wait_for(sent_all, timeout=QUICK, what="the commands %r" % (commands,)) \
        if commands else [c for c in sim.commands() if not is_barrier(c)]
    assert [(c["name"], c["args"]) for c in sent] == [(name, fill(args, world)) for name, args in commands]
    assert [c.get("failed", False) for c in sent[:1]] == [variant == FAILING] * len(commands[:1])

    got_reply = plain(reply) if reply is not None else None
    assert got_reply == want_reply

    new_errors = service.errors()[errors_before:]
    if variant == MISSING:
        assert new_errors == row.missing
    elif variant == FAILING:
        assert new_errors == row.failing
    elif variant == PRESENT:
        assert new_errors == []

    for name, args in row.signals:
        got_signals = service.listener.wait(name, signals_before[name] + 1)
        assert got_signals[signals_before[name]:] == [args]


# -- beside the table -----------------------------------------------------------

@pytest.fixture
def serving(make_world):
    service = Service(make_world(xvfb=True))
    yield service
    service.listener.close()


def call_async(service, method, signature, args):
    """Sends a call without waiting: a list that gets ("reply", values) or
    ("error", name) once the answer is in (pump the listener to let it in)."""
    outcome = []
    service.listener.bus.call_async(
        SERVICE, OBJECT, SERVICE, method, signature, args,
        lambda *values: outcome.append(("reply", [plain(v) for v in values])),
        lambda error: outcome.append(("error", error.get_dbus_name())), timeout=QUICK)
    return outcome


def test_a_hanging_container_does_not_freeze_the_service(serving):
    sim, world = serving.sim, serving.world
    sim.delay("get_system_prop", 3)
    started = time.monotonic()
    pending = call_async(serving, "getSystemProp", "is", [1, "persist.sys.language"])
    sim.wait_command("get_system_prop")

    # While the library waits on the container, the service answers others.
    serving.call("sayHello", timeout=1)
    world.session_bus().call_blocking(SERVICE, OBJECT, "org.freedesktop.DBus.Introspectable",
                                      "Introspect", "", [], timeout=1)
    assert serving.call("getCameraDevice", timeout=1) == ""
    serving.listener.pump()
    assert pending == []

    world.wait_for(lambda: serving.listener.pump() or pending, timeout=QUICK,
                   what="the delayed reply")
    assert pending == [("reply", [LANGUAGE])]
    assert time.monotonic() - started >= 2.5


def _members(root):
    """The interface's methods and signals in order, with their arguments."""
    interfaces = [i for i in root.findall("interface") if i.get("name") == SERVICE]
    assert len(interfaces) == 1
    members = []
    for member in interfaces[0]:
        if member.tag not in ("method", "signal"):
            continue
        args = [(a.get("name"), a.get("type"),
                 a.get("direction", "in") if member.tag == "method" else "out")
                for a in member.findall("arg")]
        members.append((member.tag, member.get("name"), args))
    return members


def test_the_interface_served_is_the_one_in_the_tree(serving):
    xml = serving.world.session_bus().call_blocking(
        SERVICE, OBJECT, "org.freedesktop.DBus.Introspectable", "Introspect", "", [])
    served = ET.fromstring(str(xml))
    assert _members(served) == _members(ET.parse(INTERFACE_FILE).getroot())
    # Only the service's interface besides the bus's standard ones: nothing
    # of the manager object itself is exported.
    assert sorted(i.get("name") for i in served.findall("interface")) == sorted([
        SERVICE, "org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Peer",
        "org.freedesktop.DBus.Properties"])
    # What a media file record is on the wire: three strings.
    signals = {name: args for kind, name, args in _members(served) if kind == "signal"}
    methods = {name: args for kind, name, args in _members(served) if kind == "method"}
    assert signals["filesMessage"][1][1] == "a(sss)"
    assert methods["getAllFiles"][-1][1:] == ("a(sss)", "out")


def test_the_multiplier_text_is_read_only_while_none_is_cached(serving):
    world = serving.world
    path = world.home + "/.config/vexa/AppMultiplier.json"
    first = '{"AppMultiplier": [{"packageName": "com.a", "multiplier": 1}]}'
    assert serving.call("getAppMultipliers") == ""
    write_world_file(world, path, first)
    assert serving.call("getAppMultipliers") == first
    write_world_file(world, path, '{"AppMultiplier": []}')
    assert serving.call("getAppMultipliers") == first


def test_start_app_starts_a_program_detached_through_path(serving):
    world, manager = serving.world, serving.manager
    args = ["-i", "1", "-w", "720", "-h", "1280", "-n", "An app", "-p", "com.a", "-f", "0", "-r", "0"]
    assert plain(serving.call("startApp", "sas", ["olvex-vexa-window", args])) is True
    start, = world.wait_for(WindowJournal(world).starts, timeout=QUICK, what="the window process")
    assert start.argv[1:] == args
    assert os.path.basename(start.argv[0]) == "olvex-vexa-window"
    # Not the manager's child: it outlives the manager, which keeps no handle.
    with open("/proc/%d/status" % start.pid) as f:
        parent = int([line.split()[1] for line in f if line.startswith("PPid:")][0])
    assert parent != manager.pid

    assert plain(serving.call("startApp", "sas", ["olvex-no-such-program", []])) is False
    manager.wait_line("VexaManager::startApp: QProcess startDetached failed.", ERR)


def test_after_logout_a_library_method_gets_an_error_and_the_rest_goes_nowhere(serving):
    sim = serving.sim
    serving.barrier()            # the start-up commands are out of the way
    sim.fail("StopContainer")    # the container stays, and so does the manager
    serving.desk.desktop.emit_start_logout()
    sim.wait_call("StopContainer")
    sim.clear_journals()

    with pytest.raises(dbus.DBusException) as refused:
        serving.call("getSystemProp", "is", [1, "persist.sys.language"])
    assert refused.value.get_dbus_name() == "org.freedesktop.DBus.Error.Failed"
    serving.call("setFocusWinId", "i", [1])
    serving.call("sendClipboardData", "s", ["text"])
    assert serving.call("getCameraDevice") == ""
    assert sim.commands() == []
    assert serving.manager.running()


def test_quit_while_a_library_call_hangs_ends_in_bounded_time(serving):
    sim = serving.sim
    sim.delay("get_system_prop", 3)
    call_async(serving, "getSystemProp", "is", [1, "persist.sys.language"])
    sim.wait_command("get_system_prop")
    serving.call("quit")
    # The backend thread is waited for, not destroyed while it runs.
    assert serving.manager.ended(timeout=QUICK) == 0
    assert serving.manager.stderr == ""
