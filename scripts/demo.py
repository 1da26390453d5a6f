"""Walks the system's roads in private worlds, printing each step as it happens.

A road is a function that takes no arguments, prints its steps through
step(), and raises on the first thing that does not work. To add one, write
it below and append it to ROADS. Exits 0 only if every road got through.

Run by scripts/demo with PYTHONPATH=testbed and VEXA_BUILD_DIR set.
"""

import os
import sys
import time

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


ROADS = [road_world]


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
