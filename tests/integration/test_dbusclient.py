"""The container daemon client, driven through the world's system bus.

dbusclient-probe calls one method of the real client and prints its result;
the simulated container journals every call as it arrived on the bus. The
daemons rely on three things here: each call reaches the daemon under its
name with the exact D-Bus types, a missing or failing daemon gives -1 or an
empty text at once and never an error, and a slow daemon is waited for.
"""

import os
import time

import dbus
import dbus.bus
import dbus.mainloop.glib
import pytest
from gi.repository import GLib

from container.control import ContainerControl
from container.daemon import IFACE, NAME, PATH

# The bus's own default time-out: a call that waited for it would take this.
BUS_TIMEOUT = 25.0
# Far under BUS_TIMEOUT, far over a process start and one round trip.
QUICK = 5.0

# Stand-ins for the world's user name and uid, which the callers pass.
USER = object()
UID = object()


def probe(world, method, *args):
    """Runs the client's `method` in the world: (printed text, seconds)."""
    binary = os.path.join(world.build_dir or "", "bin", "dbusclient-probe")
    assert os.path.isfile(binary), "dbusclient-probe is not built: " + binary
    argv = [binary, method] + [str(_fill(world, a)) for a in args]
    start = time.monotonic()
    done = world.run(argv, capture_output=True, timeout=2 * BUS_TIMEOUT)
    elapsed = time.monotonic() - start
    assert done.returncode == 0, (argv, done.returncode, done.stderr.decode(errors="replace"))
    return done.stdout.decode("utf-8"), elapsed


def _fill(world, value):
    return world.user if value is USER else world.uid if value is UID else value


def arrived(sim):
    """The daemon's journal as (method, D-Bus types, arguments)."""
    entries = sim.journal()
    assert not [e for e in entries if e.get("rejected")], entries
    return [(e["method"], e["signature"], e["args"]) for e in entries]


@pytest.fixture
def sim(world):
    control = ContainerControl.start(world)
    yield control
    control.stop()


# Each case is a run of calls in one world. A step: the client method, its
# arguments, the call the daemon sees (D-Bus types; the values are the
# arguments) and what the probe prints ("" for a method without a result,
# "true" when a property setter's value was taken).
LANGUAGE = "简体中文 — Ünïcödé ✓ 🙂"

CASES = {
    "prepare-returns-the-daemon-answer": [
        ("Prepare", [USER, UID], "si", "0\n"),
    ],
    "stop-container": [
        ("StopContainer", [USER, UID], "si", "0\n"),
    ],
    "boot-property-of-a-booted-container": [
        ("GetPropOfContainer", [USER, UID, "sys.vexa.boot_completed"], "sis", "1\n"),
    ],
    "unset-property-reads-empty": [
        ("GetPropOfContainer", [USER, UID, "sys.custom.dns1"], "sis", "\n"),
    ],
    # A value that looks like a number still travels as text.
    "set-then-get-reads-back": [
        ("SetPropOfContainer", [USER, UID, "qemu.sf.lcd_density", "240"], "siss", "true\n"),
        ("GetPropOfContainer", [USER, UID, "qemu.sf.lcd_density"], "sis", "240\n"),
    ],
    # The order the setters of both values use; the current value reads back.
    "default-then-current": [
        ("SetDefaultPropOfContainer", [USER, UID, "persist.vexa.theme", "light"], "siss", "true\n"),
        ("SetPropOfContainer", [USER, UID, "persist.vexa.theme", "dark"], "siss", "true\n"),
        ("GetPropOfContainer", [USER, UID, "persist.vexa.theme"], "sis", "dark\n"),
    ],
    "non-ascii-value-round-trips": [
        ("SetPropOfContainer", [USER, UID, "persist.vexa.language", LANGUAGE], "siss", "true\n"),
        ("GetPropOfContainer", [USER, UID, "persist.vexa.language"], "sis", LANGUAGE + "\n"),
    ],
    "focus-value-as-int": [
        ("SetFocusOnContainer", [USER, UID, 1], "sii", ""),
        ("SetFocusOnContainer", [USER, UID, -1], "sii", ""),
    ],
}


@pytest.mark.parametrize("steps", CASES.values(), ids=CASES.keys())
def test_each_call_reaches_the_daemon_as_sent(world, sim, steps):
    printed = [probe(world, method, *args)[0] for method, args, _, _ in steps]
    assert printed == [out for _, _, _, out in steps]
    assert arrived(sim) == [(method, types, [_fill(world, a) for a in args])
                                   for method, args, types, _ in steps]


# Every method, with what it gives when the daemon cannot answer.
EVERY_CALL = [
    ("Prepare", [USER, UID], "-1\n"),
    ("StopContainer", [USER, UID], "-1\n"),
    ("GetPropOfContainer", [USER, UID, "sys.vexa.boot_completed"], "\n"),
    # Whether the daemon took the value decides what the network settings
    # send again.
    ("SetPropOfContainer", [USER, UID, "persist.vexa.theme", "dark"], "false\n"),
    ("SetDefaultPropOfContainer", [USER, UID, "persist.vexa.theme", "dark"], "false\n"),
    ("SetFocusOnContainer", [USER, UID, 1], ""),
]


def test_a_failing_daemon_gives_the_failure_values(world, sim):
    for method, _, _ in EVERY_CALL:
        sim.fail(method)
    results = [(method,) + probe(world, method, *args) for method, args, _ in EVERY_CALL]
    assert [(m, out) for m, out, _ in results] == [(m, out) for m, _, out in EVERY_CALL]
    assert [(m, t) for m, _, t in results if t > QUICK] == []
    # The failures are the daemon's answers, not calls that went nowhere.
    assert [m for m, _, _ in arrived(sim)] == [m for m, _, _ in EVERY_CALL]


def test_without_a_daemon_every_call_fails_at_once(world):
    # The bus itself answers that nobody owns the name; nothing waits.
    assert not world.system_bus().name_has_owner(NAME)
    results = [(method,) + probe(world, method, *args) for method, args, _ in EVERY_CALL]
    assert [(m, out) for m, out, _ in results] == [(m, out) for m, _, out in EVERY_CALL]
    assert [(m, t) for m, _, t in results if t > QUICK] == []


DELAY = 1.5


@pytest.mark.parametrize("method, args, out", [
    pytest.param("Prepare", [USER, UID], "0\n", id="prepare"),
    pytest.param("GetPropOfContainer", [USER, UID, "ro.hardware.gralloc"], "gbm\n", id="get-prop"),
])
def test_a_slow_daemon_is_waited_for(world, sim, method, args, out):
    sim.preset_props({"ro.hardware.gralloc": "gbm"})
    sim.delay(method, DELAY)
    printed, elapsed = probe(world, method, *args)
    assert printed == out
    assert DELAY <= elapsed < DELAY + QUICK


def test_stop_container_makes_the_daemon_say_stopped(world, sim):
    # A bus of our own with a main loop: signals are delivered only there.
    loop = dbus.mainloop.glib.DBusGMainLoop()
    bus = dbus.bus.BusConnection(world.system_bus_address, mainloop=loop)
    heard = []
    try:
        bus.add_signal_receiver(lambda name, sender=None: heard.append((str(name), sender)),
                                signal_name="Stopped", dbus_interface=IFACE, path=PATH,
                                sender_keyword="sender")
        # Round trip: the match is in place before the call.
        owner = bus.get_name_owner(NAME)
        assert probe(world, "StopContainer", USER, UID)[0] == "0\n"
        context = GLib.MainContext.default()

        def got():
            while context.iteration(False):
                pass
            return heard
        world.wait_for(got, what="Stopped on the system bus")
    finally:
        bus.close()
    # From the connection that owns the name: Qt clients drop it otherwise.
    assert heard == [(world.container_name, owner)]
