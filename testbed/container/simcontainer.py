"""The simulated container: daemon, Android side and control in one process.

Usage: olvex-vexa-simcontainer [--user NAME] [--uid N] [--unprepared] [--no-boot]
                               [--fail METHOD]...

It serves the container of one user (by default the caller's). With
--unprepared that container's folders and Android side appear only when a
client calls `Prepare` (or `StartContainer`) for it; with --no-boot the
Android side never reports `sys.vexa.boot_completed` as "1"; each --fail
names a daemon method or library command that fails from the first call on
(a daemon still starting), until a test clears it.
"""

import argparse
import os
import pwd
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from container import daemon
from container.android import AndroidSide, Behaviour, Journal

VEXA_ROOT = "/var/lib/vexa"
DATA_ROOT = "/var/lib/vexa/data"
BOOT_PROP = "sys.vexa.boot_completed"


def default_user():
    try:
        return pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        return os.environ.get("USER") or os.environ.get("USERNAME") or str(os.getuid())


class SimContainer:
    """The daemon's methods, over one store of properties per container."""

    def __init__(self, user, uid, boot):
        self.user = user
        self.uid = uid
        self.boot = boot
        self.container = f"vexa-{uid}-{user}"
        self.container_dir = os.path.join(VEXA_ROOT, self.container)
        self.journal = Journal()
        self.behaviour = Behaviour()
        self.android = AndroidSide(self.container_dir, self.behaviour)
        self.props = {}
        self.focus = {}
        self.environment = {}
        self.sizes = {}
        self.daemon = None

    def props_of(self, container):
        return self.props.setdefault(container, {"current": {}, "default": {}})

    @staticmethod
    def _name(user, uid):
        if not user or "/" in user or "\0" in user or user in (".", "..") or uid < 0:
            raise daemon.InvalidArgs(f"no such user {user!r} with uid {uid}")
        return f"vexa-{uid}-{user}"

    def state(self):
        return {"container": self.container, "props": self.props, "focus": self.focus,
                "environment": self.environment, "sizes": self.sizes,
                "android": self.android.state()}

    # -- container lifecycle --------------------------------------------------

    def make_folders(self, user, uid):
        name = self._name(user, uid)
        top = os.path.join(VEXA_ROOT, name)
        folders = [os.path.join(top, "sockets")]
        folders += [os.path.join(top, "data", "local", sub) for sub in ("tmp", "config", "icons")]
        folders.append(os.path.join(DATA_ROOT, name))
        try:
            gid = pwd.getpwuid(uid).pw_gid
        except KeyError:
            gid = uid
        for folder in folders:
            os.makedirs(folder, 0o755, exist_ok=True)
        # The user's daemons write into these (sockets, package copies, links).
        for folder in [top] + folders:
            try:
                os.chown(folder, uid, gid)
            except OSError:
                pass

    def bring_up(self):
        """Boots the own container's Android side, as the real one would."""
        if self.android.up:
            return
        self.android.start()
        if self.boot:
            self.props_of(self.container)["current"][BOOT_PROP] = "1"

    def Prepare(self, user, uid):
        name = self._name(user, uid)
        self.make_folders(user, uid)
        if name == self.container:
            self.bring_up()
        return 0

    def StartContainer(self, user, uid, width, height):
        self.sizes[self._name(user, uid)] = [width, height]
        return self.Prepare(user, uid)

    def StopContainer(self, user, uid):
        name = self._name(user, uid)
        if name == self.container:
            self.android.stop()
            self.props_of(name)["current"].pop(BOOT_PROP, None)
        self.daemon.Stopped(name)
        return 0

    # -- properties -----------------------------------------------------------

    def SetPropOfContainer(self, user, uid, prop, value):
        self.props_of(self._name(user, uid))["current"][prop] = value

    def SetDefaultPropOfContainer(self, user, uid, prop, value):
        self.props_of(self._name(user, uid))["default"][prop] = value

    def GetPropOfContainer(self, user, uid, prop):
        # A property without a current value has its default value.
        store = self.props_of(self._name(user, uid))
        return store["current"].get(prop, store["default"].get(prop, ""))

    def GetDefaultPropOfContainer(self, user, uid, prop):
        return self.props_of(self._name(user, uid))["default"].get(prop, "")

    def SetFocusOnContainer(self, user, uid, value):
        self.focus[self._name(user, uid)] = value

    def SetGlobalEnvironmentVariable(self, name, value):
        self.environment[name] = value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="olvex-vexa-simcontainer")
    parser.add_argument("--user", default=None)
    parser.add_argument("--uid", type=int, default=None)
    parser.add_argument("--unprepared", action="store_true")
    parser.add_argument("--no-boot", action="store_true")
    parser.add_argument("--fail", action="append", default=[])
    opts = parser.parse_args(argv)

    uid = os.getuid() if opts.uid is None else opts.uid
    user = opts.user or (default_user() if opts.uid is None else pwd.getpwuid(uid).pw_name)
    sim = SimContainer(user, uid, boot=not opts.no_boot)
    for method in opts.fail:
        sim.behaviour.set(method, 0.0, True)

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    try:
        bus = dbus.SystemBus()
    except dbus.exceptions.DBusException as err:
        print(f"olvex-vexa-simcontainer: no system bus: {err}", file=sys.stderr)
        return 1
    sim.daemon = daemon.ContainerDaemon(bus, sim)
    daemon.Control(bus, sim, sim.daemon)

    if not opts.unprepared:
        sim.make_folders(user, uid)
        sim.bring_up()

    # The control name first: whoever sees the daemon's name can script it.
    names = []
    for name in (daemon.CONTROL_NAME, daemon.NAME):
        try:
            names.append(dbus.service.BusName(name, bus, do_not_queue=True))
        except dbus.exceptions.NameExistsException:
            print(f"olvex-vexa-simcontainer: {name} is taken", file=sys.stderr)
            sim.android.stop()
            return 1

    loop = GLib.MainLoop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signum, lambda: loop.quit() or False)
    loop.run()
    sim.android.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
