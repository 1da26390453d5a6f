"""How the manager reacts to what the container reports, as the desktop sees it.

Each test runs olvex-vexa-manager in a private world against the simulated
container and the desktop stand-ins. One table sends container events and
reads what follows: the manager's D-Bus signals with their exact arguments,
the commands the container receives back through the client library, the
debug lines, and the multiplier text a client then reads. Besides: media
playing holds the session's idle inhibition (the session manager's
journal), and the battery's state and charge reach the container once it has
booted (UPower stand-in, container commands).
"""

import errno
import json
import os
import re
import time
from dataclasses import dataclass, field

import pytest

import VexaCore_pb2 as pb
from desktop import journal as desktop_journal
from desktop.control import CHARGING, DISCHARGING
from manager_world import (DEBUG, ERR, INFO, QUICK, BusMonitor, Desk, Manager, SignalListener, fill_disk, plain,
                           small_disk)

PKG = "com.example.notes"
BOOT_PROP = "sys.vexa.boot_completed"
# Sent after each case: once its signal is in, so are the case's own.
END = "-- end of case --"


class Reactions:
    """A desk with the manager on the bus and a listener on its signals."""

    def __init__(self, world, **container_options):
        self.desk = Desk(world, **container_options)
        self.world = world
        self.sim = self.desk.sim
        self.desktop = self.desk.desktop
        self.manager = Manager(world).wait_on_bus()
        self.signals = SignalListener(world)

    def call(self, method, signature="", *args):
        return plain(self.manager.call(method, signature, args))

    def barrier(self):
        """Returns once the backend has carried out every request made before."""
        self.call("getSystemProp", "is", 0, "barrier")

    def commands(self, *names):
        return [(c["name"], c["args"]) for c in self.sim.commands() if c["name"] in names]

    def send(self, **event):
        self.sim.send_event(pb.EventSequence(**event))

    def upower_reads(self):
        """The properties read from the battery, in order."""
        path = self.world.host_path(os.path.join(desktop_journal.journal_dir(self.world.env),
                                                 "upower_battery.mocklog"))
        with open(path) as f:
            return [line.split()[-1] for line in f if " Get /" in line]


def qt_indented(document):
    """A JSON document as Qt writes it indented."""
    return json.dumps(document, indent=4, sort_keys=True, ensure_ascii=False) + "\n"


def notification(app, pkg, text, win, hide):
    return ('{"notification": {"appName" : "%s","pkgName" : "%s","text" : "%s","winId" : %d ,'
            '"hide" : %d }}' % (app, pkg, text, win, hide))


MULTIPLIERS = {"AppMultiplier": [{"multiplier": 2, "packageName": PKG},
                                 {"multiplier": 3, "packageName": "com.example.maps"}]}
MULTIPLIERS_AFTER_RESPONSE = {"AppMultiplier": [{"multiplier": 1, "packageName": PKG},
                                                {"multiplier": 3, "packageName": "com.example.maps"}]}
MULTIPLIER_LIST = pb.AppMultiplierList(size=2, item=[
    pb.AppMultiplier(package_name=PKG, multiplier=2),
    pb.AppMultiplier(package_name="com.example.maps", multiplier=3)])


@dataclass
class Case:
    events: list                                    # EventSequence fields, sent in order
    signals: list = field(default_factory=list)     # (name, args) the desktop receives
    commands: list = field(default_factory=list)    # (entry point, args) the container receives
    lines: list = field(default_factory=list)       # DEBUG lines among the manager's
    multipliers: object = None                      # what getAppMultipliers returns after


def case(id, *events, **expected):
    return pytest.param(Case(list(events), **expected), id=id)


CASES = [
    case("notification",
         dict(notification=pb.Notification(app_name="Notes", package_name=PKG, text="Meeting at ten",
                                            display_id=3)),
         signals=[("alertMessage", ["notification",
                                    notification("Notes", PKG, "Meeting at ten", 3, 0)])]),
    case("notification-hidden-with-placeholders-and-unicode",
         dict(notification=pb.Notification(app_name="笔记 %2", package_name=PKG, text="50% off %1 — ✓",
                                            display_id=0, hide=True)),
         signals=[("alertMessage", ["notification",
                                    notification("笔记 %2", PKG, "50% off %1 — ✓", 0, 1)])]),
    # Escaped, so the desktop client can still parse it.
    case("notification-with-a-double-quote",
         dict(notification=pb.Notification(app_name='The "App"', package_name=PKG,
                                            text='say "hi"\\ to\n\tme\x01', display_id=2)),
         signals=[("alertMessage", ["notification",
                                    notification('The \\"App\\"', PKG,
                                                 'say \\"hi\\"\\\\ to\\n\\tme\\u0001', 2, 0)])]),
    case("linux-local-opens-a-file",
         dict(notification=pb.Notification(app_name="linux", package_name="local",
                                            text='/home/u/My "Doc".txt', display_id=1)),
         signals=[("alertMessage", ["open_file", '/home/u/My "Doc".txt'])]),
    case("linux-from-another-package-is-a-notification",
         dict(notification=pb.Notification(app_name="linux", package_name=PKG, text="x", display_id=1)),
         signals=[("alertMessage", ["notification", notification("linux", PKG, "x", 1, 0)])]),
    case("event-info-asks-for-language-and-theme",
         dict(event_info=pb.EventInfo(event_id=0, package_name=PKG)),
         commands=[("control_app", [0, "android", 18, 1]), ("control_app", [0, "android", 19, 0])],
         lines=["[VexaManager] onProcessEventInfo, set language: English",
                "[VexaManager] onProcessEventInfo, set theme: Light"]),
    case("event-info-with-another-id-does-nothing",
         dict(event_info=pb.EventInfo(event_id=1, package_name=PKG))),
    case("event-info-without-package-does-nothing",
         dict(event_info=pb.EventInfo(event_id=0, package_name="")),
         dict(event_info=pb.EventInfo(event_id=0))),
    case("multiplier-switch",
         dict(multiplier_switch=pb.MultiplierSwitch(event_id=4, package_name=PKG, enable=True)),
         signals=[("multiplierSwitch", [PKG, 4, True])],
         lines=["VexaManager::operator() emit multiplierSwitch signal."]),
    case("clipboard",
         dict(set_clipboard=pb.SetClipboard(content='copied "in" Android\n✓')),
         signals=[("alertMessage", ["clipboard", 'copied "in" Android\n✓'])]),
    case("focus-window",
         dict(focus_result=pb.VirtualScreenFocusResult(display_id=2, result=True)),
         signals=[("alertMessage", ["focus_window", '{\n    "winId": 2\n}\n'])]),
    case("input-method-request",
         dict(inputmethod_request=pb.InputMethodRequest(display_id=2, package_name=PKG, ret=True,
                                                        x_pos=10, y_pos=-20)),
         signals=[("inputmethodNotify", [2, PKG, True, 10, -20])]),
    case("multiplier-list-updates-the-desktop",
         dict(app_multipliers=MULTIPLIER_LIST),
         signals=[("postAppMultipliers", [qt_indented(MULTIPLIERS)])],
         multipliers=qt_indented(MULTIPLIERS)),
    # The response changes the stored multiplier: the text follows, quietly.
    case("response-updates-the-text-but-not-the-desktop",
         dict(app_multipliers=MULTIPLIER_LIST),
         dict(response_info=pb.ResponseInfo(event_id=7, package_name=PKG, category="app_multiplier", ret=1,
                                            info="done")),
         signals=[("postAppMultipliers", [qt_indented(MULTIPLIERS)]),
                  ("postResponseInfo", [7, PKG, "app_multiplier", 1, "done"])],
         multipliers=qt_indented(MULTIPLIERS_AFTER_RESPONSE)),
    case("response-info",
         dict(response_info=pb.ResponseInfo(event_id=-1, package_name=PKG, category="other", ret=0)),
         signals=[("postResponseInfo", [-1, PKG, "other", 0, ""])],
         multipliers=""),
]


@pytest.fixture
def reactions(make_world):
    return Reactions(make_world(xvfb=True))


@pytest.mark.parametrize("case", CASES)
def test_container_events_reach_the_desktop(reactions, case):
    r = reactions
    r.barrier()
    commands_before = len(r.commands("control_app"))

    for event in case.events:
        r.send(**event)
    r.send(set_clipboard=pb.SetClipboard(content=END))
    r.world.wait_for(lambda: ["clipboard", END] in r.signals.signals("alertMessage"),
                     timeout=QUICK, what="the end of the case")
    seen = r.signals.sync()
    assert seen[:-1] == case.signals and seen[-1] == ("alertMessage", ["clipboard", END])

    for name, args in case.signals:
        if name == "alertMessage" and args[0] == "notification":
            json.loads(args[1])

    r.barrier()
    assert r.commands("control_app")[commands_before:] == case.commands
    debug = [text for _, text in r.manager.lines(DEBUG)]
    for line in case.lines:
        assert line in debug
    if not case.lines:
        assert not [t for t in debug if t.startswith(("[VexaManager] onProcessEventInfo",
                                                      "VexaManager::operator()"))]
    if case.multipliers is not None:
        assert r.call("getAppMultipliers") == case.multipliers


def test_media_playing_holds_one_idle_inhibition(reactions):
    r = reactions

    def calls(name, count):
        def enough():
            got = [e.fields for e in r.desktop.journal(name)]
            return got if len(got) >= count else None
        return r.world.wait_for(enough, timeout=QUICK, what="%d %s call(s)" % (count, name))

    def inhibits(count):
        return calls("Inhibit", count)

    def uninhibits(count):
        return calls("Uninhibit", count)

    r.send(mediaplay_status=pb.MediaPlayStatus(result=True))
    first, = inhibits(1)
    assert {k: v for k, v in first.items() if k != "cookie"} == \
        {"app_id": "vexa", "toplevel_xid": 0, "reason": "vexa media is playing", "flags": 8}
    r.send(mediaplay_status=pb.MediaPlayStatus(result=False))
    assert uninhibits(1) == [{"cookie": first["cookie"]}]

    # Playing again, twice in a row: the earlier inhibition is lifted once
    # the new one holds, and stopping lifts the one still held.
    r.send(mediaplay_status=pb.MediaPlayStatus(result=True))
    r.send(mediaplay_status=pb.MediaPlayStatus(result=True))
    _, second, third = inhibits(3)
    assert uninhibits(2)[1] == {"cookie": second["cookie"]}
    r.send(mediaplay_status=pb.MediaPlayStatus(result=False))
    assert uninhibits(3)[2] == {"cookie": third["cookie"]}

    # Every call was accepted: no cookie was unknown to the session manager.
    assert [e for e in r.desktop.journal() if "error" in e.fields] == []
    assert r.signals.sync() == []


def test_a_refused_inhibit_keeps_the_inhibition_held(reactions):
    r = reactions
    r.send(mediaplay_status=pb.MediaPlayStatus(result=True))
    held, = r.world.wait_for(lambda: r.desktop.journal("Inhibit"), timeout=QUICK, what="the first Inhibit")
    r.desktop.refuse_next_inhibit()
    r.send(mediaplay_status=pb.MediaPlayStatus(result=True))
    r.send(mediaplay_status=pb.MediaPlayStatus(result=False))
    # The reactions run in order, their session calls blocking: once the
    # event sent last has reached the desktop, every call before it is made.
    r.send(set_clipboard=pb.SetClipboard(content=END))
    r.world.wait_for(lambda: ["clipboard", END] in r.signals.signals("alertMessage"),
                     timeout=QUICK, what="the events handled")
    assert [e.fields.get("error", "") for e in r.desktop.journal("Inhibit")] == \
        ["", "Unable to inhibit: refused as the test asked"]
    assert [e.fields for e in r.desktop.journal("Uninhibit")] == [{"cookie": held.fields["cookie"]}]


def test_without_a_session_manager_media_neither_inhibits_nor_uninhibits(make_world):
    world = make_world(xvfb=True)
    desk = Desk(world, desktop=False)
    monitor = BusMonitor(world, "org.gnome.SessionManager")
    Manager(world).wait_on_bus()
    signals = SignalListener(world)
    for playing in (True, False, True):
        desk.sim.send_event(pb.EventSequence(mediaplay_status=pb.MediaPlayStatus(result=playing)))
    desk.sim.send_event(pb.EventSequence(set_clipboard=pb.SetClipboard(content=END)))
    world.wait_for(lambda: ["clipboard", END] in signals.signals("alertMessage"), timeout=QUICK,
                   what="the events handled")
    assert monitor.calls() == []
    signals.close()


PERCENT_STEPS = [
    # (state, percentage, the properties the container then gets)
    (DISCHARGING, 41.5, [("battery_charging", "0"), ("battery_percent", "41.5")]),
    # the same state again: only the charge is sent
    (DISCHARGING, 41.123456789, [("battery_percent", "41.1235")]),
    (DISCHARGING, 7.0, [("battery_percent", "7")]),
    (DISCHARGING, 99.9999999, [("battery_percent", "100")]),
    (DISCHARGING, 0.000123456789, [("battery_percent", "0.000123457")]),
    (CHARGING, 0.000123456789, [("battery_charging", "1")]),
]


def battery_props(r):
    return [(args[1], args[2]) for _, args in r.commands("set_system_prop") if args[0] == 1]


def test_the_battery_reaches_the_booted_container(reactions):
    r = reactions
    # At start, from the stand-in's full battery.
    expected = [("battery_charging", "1"), ("battery_percent", "100")]
    r.world.wait_for(lambda: len(battery_props(r)) >= 2, timeout=QUICK, what="the battery at start")

    # A boot report reads the battery again; nothing changed, nothing is sent.
    reads = len(r.upower_reads())
    r.send(container_env_boot_status=pb.ContainerEnvBootStatus(status=True))
    r.manager.wait_line("[VexaManager] Container Env boot successfully", INFO)
    r.world.wait_for(lambda: len(r.upower_reads()) >= reads + 2, timeout=QUICK, what="the battery read")
    r.barrier()
    assert battery_props(r) == expected

    for state, percentage, props in PERCENT_STEPS:
        r.desktop.set_battery(state, percentage)
        expected += props
        r.world.wait_for(lambda: len(battery_props(r)) >= len(expected), timeout=QUICK,
                         what="the battery at %s %r" % (state, percentage))
    r.barrier()
    assert battery_props(r) == expected
    assert r.upower_reads()[:2] == ["org.freedesktop.UPower.Device.State",
                                    "org.freedesktop.UPower.Device.Percentage"]


def test_before_boot_the_battery_is_neither_read_nor_sent(make_world):
    r = Reactions(make_world(xvfb=True), booted=False)
    # Looks at the boot property at start (the proxy's, then the battery's)
    # and one on the battery's change.
    r.desktop.set_battery(DISCHARGING, 50.0)
    r.sim.wait_call("GetPropOfContainer", count=3, timeout=QUICK)
    r.barrier()
    assert [c["args"][2] for c in r.sim.calls("GetPropOfContainer")] == [BOOT_PROP, BOOT_PROP, BOOT_PROP]
    assert r.upower_reads() == []
    assert battery_props(r) == []

    # Booted now: the current state goes over.
    r.sim.preset_props({BOOT_PROP: "1"})
    r.send(container_env_boot_status=pb.ContainerEnvBootStatus(status=True))
    r.world.wait_for(lambda: len(battery_props(r)) >= 2, timeout=QUICK, what="the battery after boot")
    r.barrier()
    assert battery_props(r) == [("battery_charging", "0"), ("battery_percent", "50")]


def test_a_multiplier_file_that_cannot_be_written_takes_no_response(reactions):
    r = reactions
    r.send(app_multipliers=MULTIPLIER_LIST)
    r.signals.wait("postAppMultipliers")
    # The file turns read-only, for root too: a read-only mount of its own.
    path = r.world.home + "/.config/vexa/AppMultiplier.json"
    r.world.run(["mount", "--bind", "-o", "ro", path, path], check=True)

    r.send(response_info=pb.ResponseInfo(event_id=7, package_name=PKG, category="app_multiplier", ret=1))
    r.send(set_clipboard=pb.SetClipboard(content=END))
    r.world.wait_for(lambda: ["clipboard", END] in r.signals.signals("alertMessage"),
                     timeout=QUICK, what="the events handled")
    assert r.signals.signals("postResponseInfo") == [[7, PKG, "app_multiplier", 1, ""]]
    # Neither the file nor the text the desktop reads changed.
    with open(r.world.host_path(path)) as f:
        assert json.loads(f.read()) == MULTIPLIERS
    assert r.call("getAppMultipliers") == qt_indented(MULTIPLIERS)
    r.manager.call("quit")
    assert r.manager.ended() == 0
    assert "Failed to open %s\n" % path in r.manager.stderr


def test_a_full_disk_leaves_the_multiplier_file_whole(make_world):
    world = make_world(xvfb=True)
    folder = world.home + "/.config/vexa"
    path = folder + "/AppMultiplier.json"
    # A disk of its own, small enough to fill.
    small_disk(world, folder)
    r = Reactions(world)
    r.send(app_multipliers=MULTIPLIER_LIST)
    world.wait_for(lambda: os.path.exists(world.host_path(path)) and os.path.getsize(world.host_path(path)),
                   timeout=QUICK, what="the multiplier file")
    fill_disk(world, folder)

    # A new list, and a response that changes the stored one: neither fits.
    r.send(app_multipliers=pb.AppMultiplierList(size=1, item=[pb.AppMultiplier(package_name=PKG, multiplier=1)]))
    r.send(response_info=pb.ResponseInfo(event_id=7, package_name=PKG, category="app_multiplier", ret=1))
    r.send(set_clipboard=pb.SetClipboard(content=END))
    r.world.wait_for(lambda: ["clipboard", END] in r.signals.signals("alertMessage"),
                     timeout=QUICK, what="the events handled")
    with open(world.host_path(path)) as f:
        assert json.loads(f.read()) == MULTIPLIERS
    assert sorted(os.listdir(world.host_path(folder))) == ["AppMultiplier.json", "filler"]
    failed = "Failed to write %s: %s." % (path, os.strerror(errno.ENOSPC))
    assert [t for _, t in r.manager.lines(ERR)] == [failed, failed]


UNPARSABLE = "VexaMessageParser::parse_event_data_sequence: Failed to parse events from raw string:"


def test_garbage_from_the_container_costs_a_line_a_second(reactions):
    r = reactions
    start = time.monotonic()
    for _ in range(60):
        r.sim.send_event(b"\xff" * 64)
    r.send(set_clipboard=pb.SetClipboard(content=END))
    r.world.wait_for(lambda: ["clipboard", END] in r.signals.signals("alertMessage"),
                     timeout=QUICK, what="the clipboard after the garbage")
    elapsed = time.monotonic() - start
    written = [t for _, t in r.manager.lines(ERR) if t.startswith(UNPARSABLE)]
    assert 1 <= len(written) <= 2 + int(elapsed)
    assert written[0] == UNPARSABLE

    # The next line of that kind, a second later, counts what was left out.
    time.sleep(1.1)
    r.sim.send_event(b"\xff" * 64)
    line = r.manager.wait_line(re.escape(UNPARSABLE) + r" \((\d+) similar lines left out\)$", ERR,
                               pattern=True)[-1]
    assert int(re.search(r"\((\d+) similar", line).group(1)) >= 1
    assert r.manager.running()
