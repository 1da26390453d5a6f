"""Walks the system's roads in private worlds, printing each step as it happens.

A road is a function that takes no arguments, prints its steps through
step(), and raises on the first thing that does not work. To add one, write
it below and append it to ROADS. Exits 0 only if every road got through.

Run by scripts/demo with PYTHONPATH=testbed and VEXA_BUILD_DIR set.
"""

import os
import socket
import subprocess
import sys
import time

import dbus

from container.control import ContainerControl
from desktop.control import DesktopControl
from vexaworld import World
from vexaworld._procs import start_time


class RoadFailed(Exception):
    pass


def step(text):
    print(text, flush=True)


def expect(condition, failure):
    if not condition:
        raise RoadFailed(failure)


def mountinfo():
    with open("/proc/self/mountinfo") as f:
        return f.read()


# -- roads ---------------------------------------------------------------------------

def road_world():
    """The private world itself: namespace, buses, log sink, and a clean end."""
    mounts = mountinfo()
    with World() as world:
        inside = world.run(["readlink", "/proc/self/ns/mnt"], capture_output=True, text=True,
                           check=True).stdout.strip()
        outside = os.readlink("/proc/self/ns/mnt")
        expect(inside != outside, "the world shares the host's mount namespace")
        world.run(["sh", "-c", "touch /var/lib/vexa/probe /tmp/probe"], check=True)
        expect(not os.path.exists("/var/lib/vexa/probe") and not os.path.exists("/tmp/probe"),
               "a file written in the world reached the host")
        step("world: mount namespace ready (keeper %d)" % world.keeper_pid)

        for kind, bus, address in (("session", world.session_bus(), world.session_bus_address),
                                   ("system", world.system_bus(), world.system_bus_address)):
            name = "org.vexademo.Probe"
            bus.request_name(name)
            seen = world.run(["/usr/bin/python3", "-c",
                              "import dbus; print(dbus.%sBus().name_has_owner(%r))"
                              % (kind.capitalize(), name)],
                             capture_output=True, text=True, check=True).stdout.strip()
            expect(seen == "True", "a program in the world cannot see %s on the %s bus"
                   % (name, kind))
            step("world: %s bus at %s" % (kind, address))

        expect(os.path.exists(world.host_path("/dev/log")), "nothing at /dev/log")
        step("world: /dev/log sink listening")

        text = "demo line at %s" % time.strftime("%H:%M:%S")
        world.run(["/usr/bin/python3", "-c",
                   "import syslog; syslog.openlog('vexa-demo', syslog.LOG_PID); "
                   "syslog.syslog(syslog.LOG_ERR, %r)" % text], check=True)
        step("world: sent syslog(LOG_ERR, %r)" % text)
        record = world.log.wait_for("^%s$" % text, priority=11, timeout=5)
        step("world: sink got <%d> %s[%s]: %s" % (record.priority, record.ident, record.pid,
                                                  record.text))

        running = {pid: start_time(pid) for pid in world.pids()}
        state = world.state_dir
    left = [pid for pid, t in running.items() if start_time(pid) == t]
    expect(not left, "processes of the world still run: %s" % left)
    expect(not os.path.exists(state), "the state folder %s is still there" % state)
    expect(mountinfo() == mounts, "the host's mounts changed")
    step("world: stopped; %d processes ended, no mount and no state folder left"
         % len(running))


def road_container():
    """The simulated container answering as the manager and libvexa see it."""
    import VexaCore_pb2 as pb
    with World() as world:
        sim = ContainerControl.start(world, prepared=False)
        step("container: simulated container on the system bus as cn.olvexos.Vexa")
        daemon = dbus.Interface(world.system_bus().get_object(
            "cn.olvexos.Vexa", "/cn/olvexos/Vexa", introspect=False), "cn.olvexos.Vexa")

        result = daemon.Prepare(world.user, world.uid, signature="si")
        folders = ["sockets", "data/local/tmp", "data/local/config", "data/local/icons"]
        made = [f for f in folders
                if os.path.isdir(world.host_path(world.container_dir + "/" + f))]
        expect(made == folders, "Prepare made only %s" % made)
        step("container: Prepare(%r, %d) -> %d; made %s under %s"
             % (world.user, world.uid, result, ", ".join(folders), world.container_dir))

        daemon.SetDefaultPropOfContainer(world.user, world.uid, "persist.vexa.theme", "light",
                                         signature="siss")
        daemon.SetPropOfContainer(world.user, world.uid, "persist.vexa.theme", "dark",
                                  signature="siss")
        current = daemon.GetPropOfContainer(world.user, world.uid, "persist.vexa.theme",
                                            signature="sis")
        default = daemon.GetDefaultPropOfContainer(world.user, world.uid,
                                                   "persist.vexa.theme", signature="sis")
        expect((current, default) == ("dark", "light"),
               "persist.vexa.theme read back as %r / %r" % (current, default))
        step("container: persist.vexa.theme set (default 'light', current 'dark') "
             "and read back: %r / %r" % (str(default), str(current)))

        # Stand in for the manager's event socket and watch what the container sends.
        path = world.host_path(world.container_dir + "/sockets/vexa_desktop")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(1)
        listener.settimeout(10)
        step("container: listening on %s/sockets/vexa_desktop as the manager would"
             % world.container_dir)

        event = pb.EventSequence()
        event.notification.package_name = "com.example.notes"
        event.notification.app_name = "Notes"
        event.notification.text = "Meeting at ten"
        sim.send_event(event)
        conn, _ = listener.accept()
        conn.settimeout(10)
        got = pb.EventSequence.FromString(conn.recv(8192))
        expect(got == event, "the container sent %r" % got)
        step("container: sent a Notification event: %s %r"
             % (got.notification.package_name, got.notification.text))
        conn.close()
        listener.close()
        sim.stop()
    step("container: stopped with its world")


MANAGER_IDENT = "VEXA_olvex-vexa-manager"


def manager_lines(world, pid):
    return [r for r in world.log.records() if r.ident == MANAGER_IDENT and r.pid == pid]


def wait_manager_line(world, pid, pattern, timeout=10):
    import re
    regex = re.compile(pattern)
    found = world.wait_for(lambda: [r for r in manager_lines(world, pid) if regex.search(r.text)],
                           timeout=timeout, what="the manager's line %r" % pattern)
    return found[0]


def road_manager():
    """The manager against the simulated container: start, events, end."""
    import VexaCore_pb2 as pb
    import json
    with World(xvfb=True) as world:
        sim = ContainerControl.start(world)
        DesktopControl.start(world)
        step("manager: world with an X display, the simulated container and the desktop")
        manager = world.spawn(["olvex-vexa-manager"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        bus = world.session_bus()
        world.wait_for(lambda: manager.poll() is not None or bus.name_has_owner(
            "cn.olvexos.Vexa.Manager"), timeout=10, what="the manager on the session bus")
        if manager.poll() is not None:
            raise RoadFailed("the manager ended at start: %r" % manager.stderr.read())
        step("manager: olvex-vexa-manager (pid %d) owns cn.olvexos.Vexa.Manager" % manager.pid)
        first = sim.journal()[0]
        expect(first["method"] == "Prepare", "the first container call was %r" % first)
        step("manager: its first container call was %s%s" % (first["method"], tuple(first["args"])))
        with open(world.host_path("/tmp/olvex-vexa-env")) as f:
            step("manager: wrote /tmp/olvex-vexa-env: %r" % f.read())

        event = pb.EventSequence()
        event.container_env_boot_status.status = True
        sim.send_event(event)
        line = wait_manager_line(world, manager.pid, "boot successfully")
        step("manager: container sent a boot status; the manager logged <%d> %s"
             % (line.priority, line.text))

        event = pb.EventSequence()
        event.app_multipliers.size = 1
        item = event.app_multipliers.item.add()
        item.package_name, item.multiplier = "com.example.notes", 1
        sim.send_event(event)
        path = world.host_path(world.home + "/.config/vexa/AppMultiplier.json")
        text = world.wait_for(lambda: os.path.exists(path) and open(path).read(), timeout=10,
                              what="the multiplier file")
        step("manager: container sent a multiplier list; ~/.config/vexa/AppMultiplier.json "
             "now holds %s" % json.dumps(json.loads(text)))

        event = pb.EventSequence()
        event.link_open.url = "file:///etc/shadow"
        sim.send_event(event)
        line = wait_manager_line(world, manager.pid, "refused to open a link")
        step("manager: container asked to open file:///etc/shadow; refused: <%d> %s"
             % (line.priority, line.text))

        sim.emit_stopped("vexa-0-somebody-else")
        expect(manager.poll() is None, "the manager ended on another container's stop")
        step("manager: Stopped('vexa-0-somebody-else') ignored")
        sim.emit_stopped()
        code = manager.wait(timeout=10)
        expect(code == 0, "the manager exited with %d" % code)
        step("manager: Stopped(%r) ended the manager with exit code %d"
             % (world.container_name, code))


def road_launch():
    """A desktop client over D-Bus: install, list, launch, hear from and close an application."""
    import json

    import dbus.mainloop.glib
    from gi.repository import GLib

    import VexaCore_pb2 as pb
    from desktop.control import WindowJournal

    service, path = "cn.olvexos.Vexa.Manager", "/cn/olvexos/Vexa/Manager"
    pkg = "com.example.notes"
    with World(xvfb=True) as world:
        sim = ContainerControl.start(world, installed=[])
        DesktopControl.start(world)
        manager = world.spawn(["olvex-vexa-manager"], stdin=subprocess.DEVNULL)
        session = world.session_bus()

        def on_bus():
            expect(manager.poll() is None, "the manager ended with %s" % manager.returncode)
            return session.name_has_owner(service)
        world.wait_for(on_bus, timeout=10, what="the manager on the session bus")
        step("launch: olvex-vexa-manager (pid %d) serves %s" % (manager.pid, service))

        # The client's own connection, with a main loop for the signals.
        bus = dbus.bus.BusConnection(world.session_bus_address,
                                     mainloop=dbus.mainloop.glib.DBusGMainLoop())
        heard = []
        bus.add_signal_receiver(lambda *args, member=None: heard.append((str(member), args)),
                                dbus_interface=service, path=path, member_keyword="member")
        client = dbus.Interface(bus.get_object(service, path, introspect=False), service)

        def pump():
            while GLib.MainContext.default().iteration(False):
                pass

        def wait_signal(name, match):
            def got():
                pump()
                return [args for member, args in heard if member == name and match(args)]
            return world.wait_for(got, timeout=10, what="the signal %s" % name)[0]

        package = os.path.join(world.home, "Downloads", "notes.apk")
        os.makedirs(world.host_path(os.path.dirname(package)), exist_ok=True)
        with open(world.host_path(package), "wb") as f:
            f.write(b"PK\x03\x04 a package for the demo\n" * 64)
        ok = client.installApp(package, pkg, "Notes", "笔记")
        expect(ok, "installApp(%s) answered false" % package)
        copy = world.host_path(world.container_dir + "/data/local/tmp/notes.apk")
        with open(copy, "rb") as f, open(world.host_path(package), "rb") as g:
            expect(f.read() == g.read(), "the copy in data/local/tmp differs from the package")
        step("launch: installApp(%r, %r, 'Notes', '笔记') -> %s; the copy in data/local/tmp "
             "is the package byte for byte" % (package, pkg, bool(ok)))

        # The container reports the new package; the manager reads the list.
        answer = world.wait_for(lambda: [c.get("answer") for c in sim.commands("get_installed_applist")
                                         if c.get("answer")], timeout=10, what="the installed list")[0]
        apps = json.loads(answer)
        expect(pkg in [a["package_name"] for a in apps], "%s is not in the installed list" % pkg)
        step("launch: the container reported the package, the manager read the installed list: %s"
             % ", ".join("%s %r %s" % (a["package_name"], a["app_name"], a["version_name"])
                         for a in apps))

        windows = WindowJournal(world)
        client.restartApp(pkg, False, 1280, 720, 240)
        start = world.wait_for(windows.starts, timeout=10, what="the window front end")[0]
        step("launch: restartApp(%r, False, 1280, 720, 240) started the window front end "
             "(pid %d): %s" % (pkg, start.pid, " ".join(start.argv[1:])))
        display = int(start.argv[start.argv.index("-i") + 1])

        sim.send_event(pb.EventSequence(notification=pb.Notification(
            package_name=pkg, app_name="Notes", text="Meeting at ten", display_id=display)))
        key, value = wait_signal("alertMessage", lambda args: args[0] == "notification")
        step("launch: the container's notification came as alertMessage(%r, %r)" % (str(key), str(value)))
        sim.send_event(pb.EventSequence(set_clipboard=pb.SetClipboard(content="copied in Android")))
        key, value = wait_signal("alertMessage", lambda args: args[0] == "clipboard")
        step("launch: the container's clipboard came as alertMessage(%r, %r)" % (str(key), str(value)))

        client.closeAppById(display)
        closed, = wait_signal("virtualScreenClosed", lambda args: args[0] == pkg)
        step("launch: closeAppById(%d): the container closed the display, virtualScreenClosed(%r)"
             % (display, str(closed)))
        bus.close()
    step("launch: stopped with its world")


ROADS = [road_world, road_container, road_manager, road_launch]


def main():
    failed = []
    for road in ROADS:
        name = road.__name__[len("road_"):]
        try:
            road()
        except Exception as e:
            step("%s: FAILED: %s" % (name, e))
            failed.append(name)
    if failed:
        step("demo: %d of %d roads failed: %s" % (len(failed), len(ROADS), ", ".join(failed)))
        return 1
    step("demo: every road passed (%d)" % len(ROADS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
