"""The manager program in a private world, as the integration tests drive it.

Manager runs olvex-vexa-manager in a world and reads what a peer sees of it:
its exit code, standard error and syslog lines. Desk is a world with an X
display, the simulated container and the desktop stand-ins. SignalListener
records the manager's D-Bus signals.
"""

import errno
import os
import re
import select
import subprocess
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

from container.control import ContainerControl
from desktop.control import DesktopControl
from program_world import DEBUG, ERR, INFO, QUICK, Drain, Program  # noqa: F401 (for the tests)

MANAGER = "olvex-vexa-manager"
SERVICE = "cn.olvexos.Vexa.Manager"
OBJECT = "/cn/olvexos/Vexa/Manager"
IDENT = "VEXA_olvex-vexa-manager"


class Manager(Program):
    """One olvex-vexa-manager process in a world."""

    name = "the manager"
    ident = IDENT
    service = SERVICE
    object_path = OBJECT

    def __init__(self, world, env=None, prefix=(), program=MANAGER):
        super().__init__(world, list(prefix) + [program], env=env)

    def wait_on_bus(self):
        bus = self.world.session_bus()

        def up():
            self.fail_if_ended("before taking its name")
            return bus.name_has_owner(SERVICE)
        self.world.wait_for(up, timeout=QUICK, what="the manager on the session bus")
        return self


# The configuration files of the manager's package, as a world installs them.
PACKAGE_CONFIG_FILES = {
    "WechatConfig.conf": "[wechat]\n",
    "dynamic_size_app_list.xml": '<?xml version="1.0" encoding="UTF-8"?>\n<packages/>\n',
}


def write_world_file(world, path, content, mode=0o644, uid=0):
    host = world.host_path(path)
    os.makedirs(os.path.dirname(host), exist_ok=True)
    with open(host, "w") as f:
        f.write(content)
    os.chmod(host, mode)
    os.chown(host, uid, uid)
    return host


# -- disks that fail as real ones do -------------------------------------------------

def small_disk(world, path, size="256k"):
    """A file system of its own, `size` large (a tmpfs), on the world's
    folder `path`: a disk a test can fill."""
    os.makedirs(world.host_path(path), exist_ok=True)
    world.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", path], check=True)


def fill_disk(world, folder):
    """Fills the file system of the world's `folder` to its last page, with
    a file "filler" in it."""
    block = b"\0" * 4096
    with open(world.host_path(folder + "/filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise


def read_only(world, folder):
    """The world's `folder` turns read-only, for root too: a read-only bind
    mount of itself."""
    world.run(["mount", "--bind", folder, folder], check=True)
    world.run(["mount", "-o", "remount,bind,ro", folder], check=True)


# -- host facts a world can fake --------------------------------------------------
# The probes read fixed paths (/proc/cpuinfo, /dev, /boot) and run lscpu; a
# world lays its own over them, inside its mount namespace only.

def fake_cpuinfo(world, text):
    """/proc/cpuinfo reads `text` in this world."""
    write_world_file(world, "/tmp/host-facts/cpuinfo", text)
    world.run(["mount", "--bind", "/tmp/host-facts/cpuinfo", "/proc/cpuinfo"], check=True)


def cpuinfo_of(count, model="Test CPU", extra=""):
    """A cpuinfo text of `count` processors named `model`."""
    return "".join("processor\t: %d\nmodel name\t: %s\n%s\n" % (i, model, extra) for i in range(count))


def char_devices(world, *paths):
    """Character device nodes at `paths` in the world's /dev (no driver
    behind them: they only exist)."""
    for i, path in enumerate(paths):
        world.run(["mkdir", "-p", os.path.dirname(path)], check=True)
        world.run(["mknod", path, "c", "240", str(i)], check=True)


# The container properties of the network settings the manager pushes.
NETWORK_PREFIXES = ("sys.custom.dns", "sys.tun.device.", "sys.httpproxy.")


def host_tun():
    """The properties the host's tun device gives, as the manager sees it."""
    try:
        status = os.stat("/dev/net/tun")
    except FileNotFoundError:
        return []
    major, minor = os.major(status.st_rdev), os.minor(status.st_rdev)
    if not (os.path.stat.S_ISCHR(status.st_mode) and major > 0 and minor > 0):
        return []
    return [("sys.tun.device.major", str(major)), ("sys.tun.device.minor", str(minor))]


def kernel_config(world, text):
    """The running kernel's configuration file under /boot reads `text`."""
    world.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/boot"], check=True)
    write_world_file(world, "/boot/config-" + os.uname().release, text)


class FakeLscpu:
    """An lscpu first in PATH that journals each run, prints `output` and
    then, with `hang`, never ends. env holds the PATH for the program."""

    def __init__(self, world, output, hang=False):
        self.world = world
        folder = "/tmp/fake-lscpu"
        write_world_file(world, folder + "/output", output)
        write_world_file(world, folder + "/lscpu",
                         "#!/bin/sh\necho $$ >> %s/runs\ncat %s/output\n%s"
                         % (folder, folder, "exec sleep 600\n" if hang else ""), mode=0o755)
        self.runs_path = world.host_path(folder + "/runs")
        self.env = {"PATH": folder + ":" + world.env["PATH"]}

    def runs(self):
        if not os.path.exists(self.runs_path):
            return 0
        with open(self.runs_path) as f:
            return len(f.read().split())


class ResizableDisplay:
    """A nested X server (Xephyr) on the world's Xvfb, whose screen can
    change size as a desktop's does; `display` is its DISPLAY."""

    def __init__(self, world, width=1920, height=1080):
        self.world = world
        host = world.start_xvfb()
        r, w = os.pipe()
        try:
            # -nolisten local: the abstract socket is shared by every world.
            world.spawn(["Xephyr", "-displayfd", str(w), "-screen", "%dx%d" % (width, height),
                         "-resizeable", "-nolisten", "tcp", "-nolisten", "local", "-noreset"],
                        env={"DISPLAY": host}, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, pass_fds=(w,))
            os.close(w)
            w = None
            data = b""
            deadline = time.monotonic() + QUICK
            while b"\n" not in data:
                ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    raise RuntimeError("Xephyr not ready within %g s" % QUICK)
                chunk = os.read(r, 64)
                if not chunk:
                    raise RuntimeError("Xephyr ended while starting")
                data += chunk
        finally:
            for fd in (r, w):
                if fd is not None:
                    os.close(fd)
        self.display = ":" + data.split(b"\n")[0].decode().strip()

    def resize(self, width, height):
        self.world.run(["xrandr", "-s", "%dx%d" % (width, height)], env={"DISPLAY": self.display},
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Desk:
    """A world with an X display, the simulated container and the desktop."""

    def __init__(self, world, container=True, desktop=True, **container_options):
        self.world = world
        # What the manager's package installs and copies into the container
        # at every start.
        for name, text in PACKAGE_CONFIG_FILES.items():
            write_world_file(world, "/usr/share/vexa/config/" + name, text)
        self.sim = ContainerControl.start(world, **container_options) if container else None
        self.desktop = DesktopControl.start(world) if desktop else None


class BusMonitor:
    """dbus-monitor on the world's session bus for the calls to one service,
    even one that has no owner: calls() lists their members in order."""

    def __init__(self, world, service):
        self.world = world
        self.service = service
        self._out = Drain()
        self.proc = world.spawn(["dbus-monitor", "--session",
                                 "type='method_call',destination='%s'" % service],
                                stdin=subprocess.DEVNULL, stdout=self._out.file, stderr=subprocess.DEVNULL)
        # Monitoring once a call of our own shows.
        bus = world.session_bus()

        def probe():
            try:
                bus.call_blocking(service, "/", "vexa.test.Monitor", "Probe", "", [], timeout=1)
            except dbus.exceptions.DBusException:
                pass
            return "member=Probe" in self._read()
        world.wait_for(probe, timeout=QUICK, what="dbus-monitor to watch %s" % service)

    def _read(self):
        """Its whole lines so far: a message still being written is left
        for the next look."""
        text = self._out.text()
        return text[:text.rfind("\n") + 1]

    def calls(self):
        return [m for m in re.findall(r"^method call .* member=(\S+)", self._read(), re.M) if m != "Probe"]


class SignalListener:
    """Records the manager's signals on the world's session bus, in order, as
    (name, [arguments as plain Python values])."""

    def __init__(self, world):
        self.world = world
        self.seen = []
        self.bus = dbus.bus.BusConnection(world.session_bus_address,
                                          mainloop=dbus.mainloop.glib.DBusGMainLoop())
        self.bus.add_signal_receiver(self._on_signal, dbus_interface=SERVICE, path=OBJECT,
                                     member_keyword="member")
        # The match rule is in place once the bus has answered a call after it.
        self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", "", [])

    def _on_signal(self, *args, member=None):
        self.seen.append((str(member), [plain(a) for a in args]))

    def pump(self):
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass

    def sync(self):
        """Every signal the manager sent before now: a round trip on this
        connection comes back after them."""
        owner = self.bus.get_name_owner(SERVICE)
        self.bus.call_blocking(owner, OBJECT, "org.freedesktop.DBus.Peer", "Ping", "", [],
                               timeout=QUICK)
        self.pump()
        return list(self.seen)

    def signals(self, name=None):
        self.pump()
        return [args for member, args in self.seen if name is None or member == name]

    def wait(self, name, count=1, timeout=QUICK):
        def enough():
            got = self.signals(name)
            return got if len(got) >= count else None
        return self.world.wait_for(enough, timeout=timeout, what="%d signal(s) %s" % (count, name))

    def close(self):
        self.bus.close()


def plain(value):
    """A dbus-python value as plain Python."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.String):
        return str(value)
    if isinstance(value, dbus.Struct):
        return tuple(plain(v) for v in value)
    if isinstance(value, dbus.Array):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {plain(k): plain(v) for k, v in value.items()}
    return value
