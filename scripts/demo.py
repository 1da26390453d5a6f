"""Walks the system's roads in private worlds, printing each step as it happens.

A road is a function that takes no arguments, prints its steps through
step(), and raises on the first thing that does not work. To add one, write
it below and append it to ROADS. Exits 0 only if every road got through.

Run by scripts/demo with PYTHONPATH=testbed and VEXA_BUILD_DIR set.
"""

import os
import socket
import sys
import time

import dbus

from container.control import ContainerControl
from vexaworld import World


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


def start_time(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rfind(b")") + 2:].split()
    return None if fields[0] in (b"Z", b"X") else int(fields[19])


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


ROADS = [road_world, road_container]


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
