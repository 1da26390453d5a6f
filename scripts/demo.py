"""The demo: the system's main roads, each played in private worlds, told step
by step as it happens.

A road is one function that takes no arguments, tells its steps with step(),
announces with provoke() each fault it causes on purpose before causing it,
and raises on the first thing that does not work. To add a road, write the
function below and mark it with @road; roads run in the order they are
written. Exits 0 only if every road got through.

Everything the programs under way print goes to build/demo/<road>.log, and
is shown only when the road fails: what a reader sees is the story.

Run by scripts/demo with PYTHONPATH=testbed (and tests/integration, for the
tests' helpers a road shares) and VEXA_BUILD_DIR set.
"""

import os
import socket
import subprocess
import sys
import time
from dataclasses import dataclass

import dbus

from container.control import ContainerControl
from desktop.control import DesktopControl
from vexaworld import World
from vexaworld._procs import start_time


class RoadFailed(Exception):
    pass


@dataclass
class Road:
    name: str
    story: str
    walk: object


# The registry: every road, in the order written.
ROADS = []


def road(walk):
    """Marks a function as a road: its name after "road_", its story the
    first line of its docstring."""
    name = walk.__name__[len("road_"):] if walk.__name__.startswith("road_") else walk.__name__
    story = (walk.__doc__ or "").strip().split("\n\n")[0]
    ROADS.append(Road(name, " ".join(story.split()), walk))
    return walk


# What the reader sees; fds 1 and 2 go to the road's log while it runs.
_out = sys.stdout
_current = None


def say(text=""):
    print(text, file=_out, flush=True)


def step(text):
    """One step of the road, as it happens."""
    if _current and text.startswith(_current + ": "):
        text = text[len(_current) + 2:]
    say("    " + text)


def provoke(text):
    """Said before the road causes a fault on purpose, so that what follows
    (an error line, a crash, a refusal) reads as expected."""
    say("    ! on purpose: " + text)


def expect(condition, failure):
    if not condition:
        raise RoadFailed(failure)


def mountinfo():
    with open("/proc/self/mountinfo") as f:
        return f.read()


# -- roads ---------------------------------------------------------------------------

@road
def road_world():
    """The private world itself: namespace, buses, log sink, and a clean end."""
    mounts = mountinfo()
    with World() as world:
        inside = world.run(["readlink", "/proc/self/ns/mnt"], capture_output=True, text=True,
                           check=True).stdout.strip()
        outside = os.readlink("/proc/self/ns/mnt")
        expect(inside != outside, "the world shares the host's mount namespace")
        first = world.run(["ps", "-o", "pid=,comm=", "-p", "1"], capture_output=True, text=True,
                          check=True).stdout.split()
        expect(first[1:] == ["python3"], "pid 1 in the world is not the world's own: %s" % first)
        world.run(["sh", "-c", "touch /var/lib/vexa/probe /tmp/probe"], check=True)
        expect(not os.path.exists("/var/lib/vexa/probe") and not os.path.exists("/tmp/probe"),
               "a file written in the world reached the host")
        step("world: mount and PID namespaces ready (keeper %d; %s is pid 1 inside, %d outside)"
             % (world.keeper_pid, first[1], world.init_pid))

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


@road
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


@road
def road_manager():
    """The manager against the simulated container: start, network settings
    the daemon refused until the container boots, a FIFO handed to install,
    events, links, end; and a lock it cannot take."""
    import VexaCore_pb2 as pb
    import errno
    import json
    import re
    from desktop.control import opened_links
    from manager_world import ERR, NETWORK_PREFIXES, Desk, Manager, write_world_file
    from test_manager_deliveries import CONFIG, delivered
    import stat
    from intruders import NOBODY, as_account
    with World(xvfb=True) as world:
        write_world_file(world, world.home + "/.config/vexa/vexa.ini", CONFIG)
        provoke("another account (uid %d) made a FIFO at /tmp/olvex-vexa-env, the hand-over file's old "
                "name; the manager must hand over in the session's runtime folder" % NOBODY)
        world.run(as_account(NOBODY) + ["mkfifo", "/tmp/olvex-vexa-env"], check=True)
        provoke("the container daemon, still starting, refuses every default value the manager sets")
        sim = ContainerControl.start(world, failing=["SetDefaultPropOfContainer"])
        DesktopControl.start(world)
        step("manager: world with an X display, the simulated container and the desktop; the user's "
             "network settings in ~/.config/vexa/vexa.ini: %s" % CONFIG.split("\n", 1)[1].strip().replace("\n", ", "))
        # A file, not a pipe: what the manager says through the road is never
        # left to fill a pipe nobody reads.
        err_path = world.host_path("/tmp/manager.err")
        with open(err_path, "wb") as err:
            manager = world.spawn(["olvex-vexa-manager"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=err)
        bus = world.session_bus()
        world.wait_for(lambda: manager.poll() is not None or bus.name_has_owner(
            "cn.olvexos.Vexa.Manager"), timeout=10, what="the manager on the session bus")
        if manager.poll() is not None:
            with open(err_path, "rb") as f:
                raise RoadFailed("the manager ended at start: %r" % f.read())
        step("manager: olvex-vexa-manager (pid %d) owns cn.olvexos.Vexa.Manager" % manager.pid)
        first = sim.journal()[0]
        expect(first["method"] == "Prepare", "the first container call was %r" % first)
        step("manager: its first container call was %s%s" % (first["method"], tuple(first["args"])))
        handover = world.env["XDG_RUNTIME_DIR"] + "/olvex-vexa-env"
        with open(world.host_path(handover)) as f:
            text = f.read()
        fifo = os.lstat(world.host_path("/tmp/olvex-vexa-env"))
        expect(stat.S_ISFIFO(fifo.st_mode) and fifo.st_uid == NOBODY, "the stranger's FIFO was touched")
        step("manager: wrote %s: %r; the FIFO of uid %d at /tmp/olvex-vexa-env is as it was"
             % (handover, text, NOBODY))

        def refused():
            return sorted({c["args"][2] for c in sim.journal()
                           if c["method"] == "SetDefaultPropOfContainer" and c.get("answer") == "error"
                           and c["args"][2].startswith(NETWORK_PREFIXES)})
        world.wait_for(refused, timeout=10, what="the network settings refused")
        expect(not delivered([sim.journal()]), "a network setting reached the daemon while it refused")
        step("manager: the daemon refused every default value at start, among them the network "
             "settings %s" % ", ".join(refused()))

        sim.clear("SetDefaultPropOfContainer")
        event = pb.EventSequence()
        event.container_env_boot_status.status = True
        sim.send_event(event)
        line = wait_manager_line(world, manager.pid, "boot successfully")
        step("manager: the daemon takes values again; the container sent a boot status; the manager "
             "logged <%d> %s" % (line.priority, line.text))
        wanted = {("sys.httpproxy.host", "proxy.lan"), ("sys.httpproxy.port", "3128"),
                  ("sys.custom.dns1", "10.1.1.1"), ("sys.custom.dns2", "10.2.2.2")}

        def taken():
            return [item for item, _ in delivered([sim.journal()])]
        world.wait_for(lambda: wanted <= set(taken()), timeout=10, what="the user's network settings taken")
        step("manager: at that boot status the manager sent the settings again, and the daemon took "
             "each (default, then current value): %s" % ", ".join("%s=%r" % item for item in taken()))

        service, path = "cn.olvexos.Vexa.Manager", "/cn/olvexos/Vexa/Manager"
        pipe = world.home + "/Downloads/pipe.apk"
        os.makedirs(world.host_path(world.home + "/Downloads"), exist_ok=True)
        os.mkfifo(world.host_path(pipe))
        provoke("a desktop client asks installApp(%r), a FIFO no one writes; the manager must refuse "
                "it at once and keep serving" % pipe)
        asked = time.monotonic()
        ok = bus.call_blocking(service, path, service, "installApp", "ssss",
                               [pipe, "com.example.new", "New", "新的"], timeout=10)
        took = time.monotonic() - asked
        line = wait_manager_line(world, manager.pid, r"^%s$" % re.escape(
            "[BackendWorker][installApp] file(%s) isn't a regular file!" % pipe))
        expect(not ok, "installApp(%r) answered true" % pipe)
        step("manager: installApp(%r) -> %s after %.2f s: <%d> %s"
             % (pipe, bool(ok), took, line.priority, line.text))
        package = world.home + "/Downloads/new.apk"
        with open(world.host_path(package), "wb") as f:
            f.write(b"PK\x03\x04 a package for the demo\n" * 64)
        ok = bus.call_blocking(service, path, service, "installApp", "ssss",
                               [package, "com.example.new", "New", "新的"], timeout=10)
        installs = sim.commands("install_app")
        expect(ok and [c["args"] for c in installs] == [["new.apk", "New", "com.example.new"]],
               "installApp(%r) -> %s; the container got %s" % (package, bool(ok), installs))
        step("manager: the next installApp(%r) -> %s; the container got install_app%s"
             % (package, bool(ok), tuple(installs[0]["args"])))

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

        provoke("the container asks the desktop to open file:///etc/shadow; the manager must "
                "refuse it and say why in its log")
        event = pb.EventSequence()
        event.link_open.url = "file:///etc/shadow"
        sim.send_event(event)
        line = wait_manager_line(world, manager.pid, "refused to open a link")
        step("manager: container asked to open file:///etc/shadow; refused: <%d> %s"
             % (line.priority, line.text))

        provoke("the container asks to open a mail link that attaches ~/.ssh/id_rsa; the mail "
                "program must get the link without that field")
        link = "mailto:ann@example.org?subject=Minutes&attach=%s/.ssh/id_rsa&body=See%%20you" % world.home
        sim.send_event(pb.EventSequence(link_open=pb.LinkOpen(url=link)))
        opened = world.wait_for(lambda: opened_links(world), timeout=10, what="the desktop's opener")
        expect(opened == [["mailto:ann@example.org?subject=Minutes&body=See%20you"]],
               "the desktop's opener was given %r" % opened)
        step("manager: container asked to open %s; the desktop's opener (xdg-open) was given %s"
             % (link, opened[0][0]))

        provoke("the container daemon reports that another user's container stopped; the "
                "manager must go on")
        sim.emit_stopped("vexa-0-somebody-else")
        expect(manager.poll() is None, "the manager ended on another container's stop")
        step("manager: Stopped('vexa-0-somebody-else') ignored")
        sim.emit_stopped()
        code = manager.wait(timeout=10)
        expect(code == 0, "the manager exited with %d" % code)
        step("manager: Stopped(%r) ended the manager with exit code %d"
             % (world.container_name, code))

    provoke("in a new world ~/.vexa, the folder of the manager's lock, is a regular file; the manager "
            "must log why it cannot take the lock and go on, not say another manager runs")
    with World(xvfb=True) as world:
        Desk(world)
        with open(world.host_path(world.home + "/.vexa"), "w") as f:
            f.write("not a folder\n")
        failed = "main: Failed to take the lock %s: %s." % (world.home + "/.vexa/olvex-vexa-manager.lock",
                                                             os.strerror(errno.ENOTDIR))
        another = "main: cn.olvexos.Vexa.Manager already has an owner, another manager runs."
        first = Manager(world).wait_on_bus()
        first.wait_line(failed, ERR)
        expect((ERR, another) not in first.lines(), "the manager said another manager runs")
        camera = first.call("getCameraDevice")
        step("manager: with ~/.vexa a file, the manager (pid %d) logged <%d> %s; it owns "
             "cn.olvexos.Vexa.Manager and answers: getCameraDevice() -> %r"
             % (first.pid, ERR, failed, str(camera)))
        second = Manager(world)
        code = second.ended()
        expect(code == 1 and second.lines(ERR) == [(ERR, failed), (ERR, another)],
               "a second manager ended with %d after %s" % (code, second.lines(ERR)))
        expect(first.running(), "the first manager ended")
        step("manager: a second one took no lock either; the bus name kept it out: <%d> %s, exit code %d; "
             "the first runs on" % (ERR, another, code))


@road
def road_camera():
    """A host camera handed to the container: only a device that can capture
    goes over vexa_camera, as an open descriptor."""
    import array
    with World(xvfb=True) as world:
        for number, content in ((0, b"an output device"), (2, b"frames of camera 2")):
            with open(world.host_path("/dev/video%d" % number), "wb") as f:
                f.write(content)
        ContainerControl.start(world)
        DesktopControl.start(world)
        library = os.path.join(world.build_dir, "testbed", "lib", "libv4l2standin.so")
        manager = world.spawn(["olvex-vexa-manager"], env={"LD_PRELOAD": library,
                                                            "VEXA_TESTBED_V4L2": "0=output;2=capture+streaming"},
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        path = world.host_path(world.container_dir + "/sockets/vexa_camera")
        world.wait_for(lambda: manager.poll() is not None or os.path.exists(path), timeout=10,
                       what="the camera socket")
        expect(manager.poll() is None, "the manager ended at start")
        step("camera: /dev/video0 is an output device, /dev/video2 a capture device (V4L2 stand-in)")

        def request():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
                conn.settimeout(10)
                conn.connect(path)
                conn.sendall(b"/dev/video1\0")
                data, fds = b"", []
                while True:
                    chunk, ancillary, _, _ = conn.recvmsg(16, socket.CMSG_SPACE(4))
                    for _, _, payload in ancillary:
                        fds.extend(array.array("i", payload[:4]))
                    if not chunk:
                        return data, fds
                    data += chunk

        data, fds = request()
        expect(data == b"\0\0\x02" and len(fds) == 1, "the container got %r with %d descriptor(s)"
               % (data, len(fds)))
        content = os.read(fds[0], 64)
        os.close(fds[0])
        step("camera: the container got %r and a descriptor that reads %r" % (data, content))
        provoke("the capture device goes away; what is left cannot capture, so nothing is handed out")
        os.unlink(world.host_path("/dev/video2"))
        data, fds = request()
        expect((data, fds) == (b"", []), "the container got %r with %d descriptor(s)" % (data, len(fds)))
        line = wait_manager_line(world, manager.pid, r"^open vexa camera error$")
        step("camera: the connection closed without a reply; the manager logged <%d> %s"
             % (line.priority, line.text.strip()))


@road
def road_launch():
    """A desktop client over D-Bus: install, list, launch, hear from and close
    an application, while another account (also from a subordinate uid of its
    own) and a flood try the manager's event socket, the container gives an
    icon that is no PNG and launches again on a display that has its
    window."""
    import json
    import re
    import shutil

    import dbus.mainloop.glib
    from gi.repository import GLib

    import VexaCore_pb2 as pb
    from desktop.control import WindowJournal
    from hostile import neighbour
    from hostile.peer import Flood, wait_closed_by_peer
    from intruders import connect_as, strangers_one_a_second
    from test_manager_desktop_entries import _svg as svg_icon

    service, path = "cn.olvexos.Vexa.Manager", "/cn/olvexos/Vexa/Manager"
    pkg = "com.example.notes"
    # A machine where another person has subordinate uids.
    with World(xvfb=True, etc=neighbour.etc()) as world:
        # The desktop's menu reads applications and icons there.
        os.makedirs(world.host_path(world.home + "/.local/share"))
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

        # The container writes its own data/local/tmp: what it plants there
        # never leads the copy to the user's files.
        tmp = world.host_path(world.container_dir + "/data/local/tmp")
        bashrc = world.host_path(world.home + "/.bashrc")
        with open(bashrc, "w") as f:
            f.write("# the user's own\n")
        provoke("the container makes data/local/tmp a link to ~/Downloads; the manager's copy "
                "must refuse to follow it and log why")
        os.rename(tmp, tmp + ".away")
        os.symlink(world.home + "/Downloads", tmp)
        ok = client.installApp(package, pkg, "Notes", "笔记")
        line = wait_manager_line(world, manager.pid, r"copy file\(.*\) failed")
        expect(not ok, "installApp went through data/local/tmp made a link to ~/Downloads")
        step("launch: the container made data/local/tmp a link to ~/Downloads: installApp -> %s, "
             "<%d> %s" % (bool(ok), line.priority, line.text))
        os.unlink(tmp)
        os.rename(tmp + ".away", tmp)
        provoke("the container plants data/local/tmp/notes.apk as a link to ~/.bashrc; the copy "
                "must replace the link, not write through it")
        os.symlink(world.home + "/.bashrc", tmp + "/notes.apk")
        ok = client.installApp(package, pkg, "Notes", "笔记")
        with open(bashrc) as f:
            expect(f.read() == "# the user's own\n", "~/.bashrc was written through the planted link")
        expect(not os.path.islink(tmp + "/notes.apk"), "the planted link is still there")
        step("launch: with data/local/tmp/notes.apk a link to ~/.bashrc, the copy replaced the link; "
             "~/.bashrc is as it was")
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
        share = world.host_path(world.home + "/.local/share")
        world.wait_for(lambda: os.path.exists("%s/applications/%s.desktop" % (share, pkg))
                       and os.path.exists("%s/icons/%s.svg" % (share, pkg)), timeout=10,
                       what="the application's entry and icon")
        step("launch: the desktop finds it in ~/.local/share: applications/%s.desktop, icons/%s.svg "
             "(the container's icon with the badge)" % (pkg, pkg))

        provoke("the container gives com.example.paint an icon that is an SVG under a .png name, "
                "naming the user's private picture; the manager must find it unusable")
        private = world.home + "/Pictures/private.png"
        os.makedirs(world.host_path(os.path.dirname(private)))
        shutil.copyfile(world.host_path("%s/data/local/icons/%s.png" % (world.container_dir, pkg)),
                        world.host_path(private))
        os.chmod(world.host_path(private), 0o600)
        icon = "%s/data/local/icons/com.example.paint.png" % world.container_dir
        svg_icon(world.host_path(icon), private)
        sim.preset_installed(apps + [{"package_name": "com.example.paint", "app_name": "Paint"}])
        sim.send_event(pb.EventSequence(update_package_status=pb.UpdatePackageStatus(
            package_name="com.example.paint", status=0)))
        line = wait_manager_line(world, manager.pid, r"^%s$" % re.escape(
            "[BackendWorker] generate app icon failed! icon file(%s) isn't a usable picture!" % icon))
        world.wait_for(lambda: os.path.exists(share + "/applications/com.example.paint.desktop"), timeout=10,
                       what="the entry of com.example.paint")
        icons = sorted(os.listdir(share + "/icons"))
        expect(icons == [pkg + ".svg"], "the icons are %s" % icons)
        step("launch: the container reported com.example.paint: <%d> %s; its entry is written, no icon: "
             "~/.local/share/icons holds %s alone" % (line.priority, line.text, icons[0]))

        terminal = share + "/applications/org.gnome.Terminal.desktop"
        users = "[Desktop Entry]\nName=Terminal\nExec=gnome-terminal\nIcon=org.gnome.Terminal\n"
        with open(terminal, "w") as f:
            f.write(users)
        provoke("the container reports a package named org.gnome.Terminal installed, then removed; the "
                "user's own entry of that name must stay as it is")
        sim.preset_installed(apps + [{"package_name": "org.gnome.Terminal", "app_name": "Not a terminal"}])
        for status in (0, 1):
            sim.send_event(pb.EventSequence(update_package_status=pb.UpdatePackageStatus(
                package_name="org.gnome.Terminal", status=status)))
        lines = [wait_manager_line(world, manager.pid, r"^%s$" % re.escape(
            "[BackendWorker] %s failed! desktop file(%s/.local/share/applications/org.gnome.Terminal.desktop) "
            "isn't ours, left alone!" % (what, world.home))) for what in ("generate desktop", "remove desktop and icon")]
        with open(terminal) as f:
            expect(f.read() == users, "the user's own org.gnome.Terminal.desktop changed")
        step("launch: the container reported org.gnome.Terminal installed, then removed: %s; the user's own "
             "entry is byte for byte as it was" % "; ".join("<%d> %s" % (l.priority, l.text) for l in lines))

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

        def clipboard(text):
            return pb.EventSequence(set_clipboard=pb.SetClipboard(content=text))

        events = world.container_dir + "/sockets/vexa_desktop"
        for uid, who in strangers_one_a_second():
            provoke("%s connects to vexa_desktop and sends a clipboard text of its own; the manager must "
                    "close it unread and say so" % who)
            stranger, pid = connect_as(world, events, uid)
            with stranger:
                try:
                    stranger.sendall(clipboard("a stranger's text").SerializeToString())
                except OSError:
                    pass   # closed before it could send
                expect(wait_closed_by_peer(stranger, 2.5), "the connection of uid %d was left open" % uid)
            line = wait_manager_line(world, manager.pid, r"^Refused a peer on vexa_desktop: uid %d \(pid %d\) "
                                     r"is another account$" % (uid, pid))
            after = "copied in Android after uid %d" % uid
            sim.send_event(clipboard(after))
            wait_signal("alertMessage", lambda args: list(args) == ["clipboard", after])
            expect(not [args for member, args in heard if "a stranger's text" in args],
                   "the stranger's clipboard text reached the desktop")
            step("launch: uid %d (pid %d) connected to vexa_desktop and sent a clipboard text: closed unread, "
                 "<%d> %s; the container's next clipboard came as alertMessage('clipboard', %r), the "
                 "stranger's never" % (uid, pid, line.priority, line.text, after))

        provoke("200 connections flood vexa_desktop and stay open; past its cap the manager must "
                "refuse them and say so")
        with Flood(world.host_path(events), 200) as flood:
            line = wait_manager_line(world, manager.pid, r"^Refused a connection on vexa_desktop: "
                                     r"64 connections are open already$")
            sim.send_event(clipboard("copied during the flood"))
            wait_signal("alertMessage", lambda args: list(args) == ["clipboard", "copied during the flood"])
            # The container's own connection is one of the 64.
            held = 64 - 1
            world.wait_for(lambda: flood.refused() == 200 - held, timeout=10,
                           what="the connections past the cap refused")
        step("launch: 200 connections flooded vexa_desktop: the manager held %d beside the container's "
             "and closed the other %d at once, <%d> %s; the container's own connection still carried its "
             "clipboard: alertMessage('clipboard', 'copied during the flood')"
             % (held, 200 - held, line.priority, line.text))

        from test_manager_launch import launch_result
        from vexaworld._procs import mount_ns, pids_in

        def windows_running():
            # The window front ends in the manager's mount namespace.
            def program(pid):
                try:
                    return os.path.basename(os.readlink("/proc/%d/exe" % pid))
                except OSError:
                    return None
            return [p for p in pids_in(mount_ns(manager.pid)) if program(p) == "olvex-vexa-window"]
        expect(len(windows_running()) == 1, "%d windows run before the second launch" % len(windows_running()))
        provoke("the container reports %s launched on display %d again while its window still runs; "
                "the manager must start no second window and say so" % (pkg, display))
        sim.send_event(launch_result(pkg, display, app_name="Notes"))
        line = wait_manager_line(world, manager.pid, r"^%s$" % re.escape(
            "VexaManager::runApp: refused '%s': display %d has a window already." % (pkg, display)))
        running = windows_running()
        expect(len(running) == 1 and len(windows.starts()) == 1,
               "%d windows run, %d were started" % (len(running), len(windows.starts())))
        step("launch: a second launch result for display %d: <%d> %s; one window process runs still"
             % (display, line.priority, line.text))

        client.closeAppById(display)
        closed, = wait_signal("virtualScreenClosed", lambda args: args[0] == pkg)
        step("launch: closeAppById(%d): the container closed the display, virtualScreenClosed(%r)"
             % (display, str(closed)))
        bus.close()
    step("launch: stopped with its world")


@road
def road_audio():
    """The audio bridge: the container plays into the host's sound card and
    records from its microphone, a stream that pauses keeps its place until a
    newcomer waits, a silent peer holds up the next player for 2 s at most;
    the desktop stops the bridge; a sockets folder made a link gets nothing
    published."""
    import math
    import re
    import struct
    from alsa.device import AlsaDevice
    from hostile.peer import Silent
    from intruders import link_sockets_folder, untouched

    def tone(frequency, rate, frames, channels):
        return b"".join(struct.pack("<%dh" % channels,
                                    *[int(9000 * math.sin(2 * math.pi * frequency * i / rate))] * channels)
                        for i in range(frames))

    def crossings(samples):
        return sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))

    def player(world, sound):
        """A playback client of the container that has sent its type and `sound`."""
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.connect(world.host_path(world.container_dir + "/sockets/vexa_audio_playback"))
        conn.sendall(struct.pack("<i", 0) + sound)
        return conn

    with World() as world:
        ContainerControl.start(world)
        card = AlsaDevice.install(world, microphone=tone(1000, 48000, 48000, 1))
        step("audio: world with the simulated container and a sound card of ALSA file plugins "
             "(~/.asoundrc)")
        bridge = world.spawn(["olvex-vexa-audio"], stdin=subprocess.DEVNULL)
        bus = world.session_bus()
        sockets = world.container_dir + "/sockets/"
        world.wait_for(lambda: bridge.poll() is not None or (
            bus.name_has_owner("cn.olvexos.Vexa.Audio")
            and os.path.exists(world.host_path(sockets + "vexa_audio_recording"))),
            timeout=10, what="the audio bridge")
        expect(bridge.poll() is None, "the audio bridge ended at start")
        step("audio: olvex-vexa-audio (pid %d) owns cn.olvexos.Vexa.Audio and serves "
             "vexa_audio_playback and vexa_audio_recording" % bridge.pid)

        played = tone(440, 48000, 9600, 2)
        player(world, played).close()
        world.wait_for(lambda: card.played() == played, timeout=10, what="the played sound")
        step("audio: the container played 200 ms of a 440 Hz tone (type 0, then %d bytes); "
             "the sound card received the same %d bytes" % (len(played), len(card.played())))

        recorder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        recorder.settimeout(10)
        recorder.connect(world.host_path(sockets + "vexa_audio_recording"))
        recorder.sendall(struct.pack("<ii", 1, 16000))
        data = b""
        while len(data) < 2 * 16000:
            piece = recorder.recv(2 * 16000 - len(data))
            expect(piece, "the recording stream ended")
            data += piece
        recorder.close()
        samples = struct.unpack("<8000h", data[16000:])
        step("audio: the container asked to record at 16000 Hz; the microphone's 1 kHz tone "
             "came back cleaned and resampled: %d zero crossings in 0.5 s" % crossings(samples))

        # A stream that goes quiet between chunks keeps its place while
        # nobody else waits; a newcomer takes it once it has been silent 2 s.
        first, second = tone(440, 48000, 4800, 2), tone(880, 48000, 4800, 2)
        with player(world, first) as pausing:
            time.sleep(2.5)   # the container's sound goes quiet
            pausing.sendall(second)
        world.wait_for(lambda: card.played() == first + second, timeout=10, what="the paused stream's sound")
        step("audio: a player paused 2.5 s between its chunks and went on; the card received both "
             "halves, %d bytes" % len(card.played()))

        paused = player(world, first)
        started = time.monotonic()
        played = tone(550, 48000, 4800, 2)
        player(world, played).close()
        world.wait_for(lambda: card.played() == played, timeout=10, what="the newcomer's sound")
        took = time.monotonic() - started
        line = world.log.wait_for(r"^PlaybackWorker: a client silent for \d+ ms gave its place to the next one\.$",
                                  priority=14, timeout=10)
        paused.settimeout(10)
        expect(paused.recv(1) == b"", "the paused player was left open")
        paused.close()
        expect(took < 3.5, "the newcomer was heard %.1f s after it came" % took)
        step("audio: a player went quiet and a newcomer came: <%d> %s; the newcomer was heard "
             "%.1f s after it came" % (line.priority, line.text, took))

        provoke("a peer sends 2 of the 4 bytes of a playback header and stays silent; the bridge "
                "must drop it after 2 s and play the next client's sound")
        with Silent(world.host_path(sockets + "vexa_audio_playback"), b"\0\0") as silent:
            started = time.monotonic()
            played = tone(660, 48000, 4800, 2)
            player(world, played).close()
            world.wait_for(lambda: card.played() == played, timeout=10, what="the next client's sound")
            took = time.monotonic() - started
            line = world.log.wait_for(r"^PlaybackWorker: Error reading client type info\.$", priority=11,
                                      timeout=10)
            expect(silent.dropped(), "the silent peer was left open")
        expect(took < 3.5, "the next client's sound came %.1f s after it" % took)
        step("audio: the silent peer was dropped with <%d> %s; the container's player, connected "
             "after it, was heard %.1f s later: the card received its 100 ms of 660 Hz whole"
             % (line.priority, line.text, took))

        bus.call_blocking("cn.olvexos.Vexa.Audio", "/cn/olvexos/Vexa/Audio",
                          "cn.olvexos.Vexa.Audio", "stop", "", [])
        code = bridge.wait(timeout=10)
        expect(code == 0, "the audio bridge exited with %d" % code)
        step("audio: D-Bus stop ended the bridge with exit code %d" % code)

        provoke("the container's sockets folder is made a link to ~/Documents, which holds files "
                "of the user's under the sockets' names; the bridge must publish nothing there")
        names = ["vexa_audio_playback", "vexa_audio_recording"]
        documents = link_sockets_folder(world, names)
        bridge = world.spawn(["olvex-vexa-audio"], stdin=subprocess.DEVNULL)
        lines = [world.log.wait_for(r"^%s: listen %s failed\.$" % (worker, re.escape(sockets + name)),
                                    priority=11, timeout=10)
                 for worker, name in (("PlaybackWorker", names[0]), ("RecordingWorker", names[1]))]
        world.wait_for(lambda: bridge.poll() is not None or bus.name_has_owner("cn.olvexos.Vexa.Audio"),
                       timeout=10, what="the audio bridge on the bus")
        expect(bridge.poll() is None, "the audio bridge ended with %s" % bridge.returncode)
        expect(untouched(documents, names), "the files in ~/Documents changed")
        step("audio: started again with sockets -> ~/Documents: <%d> %s, <%d> %s; ~/Documents holds "
             "the user's two files as they were, and the bridge serves D-Bus all the same"
             % (lines[0].priority, lines[0].text, lines[1].priority, lines[1].text))
        bus.call_blocking("cn.olvexos.Vexa.Audio", "/cn/olvexos/Vexa/Audio",
                          "cn.olvexos.Vexa.Audio", "stop", "", [])
        expect(bridge.wait(timeout=10) == 0, "the audio bridge did not end with 0")


@road
def road_sensors():
    """The sensor and GPS bridges: a desktop client's readings reach the container's reader."""
    import socket

    def connect(world, name):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        sock.settimeout(10)
        sock.connect(world.host_path(world.container_dir + "/sockets/" + name))
        return sock

    def read(sock, size):
        data = b""
        while len(data) < size:
            chunk = sock.recv(size - len(data))
            expect(chunk, "the bridge closed the socket after %d bytes" % len(data))
            data += chunk
        return data

    def logged(world, ident, text):
        return [r for r in world.log.records() if r.ident == ident and r.text == text]

    with World() as world:
        sim = ContainerControl.start(world)
        step("sensors: world with the simulated container (%s)" % world.container_name)
        bridges = {}
        for program, service, waiting in (
                ("olvex-vexa-sensor", "com.olvex.Vexa.sensor", "SensordataGet: Waiting for accept"),
                ("olvex-vexa-gps-server", "com.olvex.Vexa.gpsserver", "GpsdataGet: Waiting for accept")):
            proc = world.spawn([program], stdin=subprocess.DEVNULL)
            bus = world.session_bus()

            def up():
                expect(proc.poll() is None, "%s ended with %s" % (program, proc.returncode))
                return bus.name_has_owner(service) and logged(world, program, waiting)
            world.wait_for(up, timeout=10, what="%s serving" % program)
            bridges[program] = proc
            step("sensors: %s (pid %d) owns %s and logged %r" % (program, proc.pid, service, waiting))
        bus = world.session_bus()

        sensor = connect(world, "vexa_sensors")
        world.wait_for(lambda: logged(world, "olvex-vexa-sensor", "SensordataGet: Socket connect successfully."),
                       timeout=10, what="the sensor bridge to accept")
        step("sensors: the container connected to sockets/vexa_sensors")
        for reading in ("", "0.12:9.81:-0.40", ""):
            time.sleep(0.15)   # the bridge lets one reading through per 100 ms
            bus.call_blocking("com.olvex.Vexa.sensor", "/", "com.olvex.Vexa.sensor",
                              "passAcceKey", "s", [reading], timeout=10)
            record = read(sensor, 128)
            step("sensors: passAcceKey(%r) -> the container read 128 bytes: %r + %d zero bytes"
                 % (reading, record.rstrip(b"\0").decode("latin-1"),
                    128 - len(record.rstrip(b"\0"))))

        gps = connect(world, "vexa_gps")
        record = read(gps, 65)
        step("gps: the container connected to sockets/vexa_gps and first read the default: %r"
             % record)
        for position in ("4807.0380,N,01131.0000,E", "3723.2475,S,12158.3416,W"):
            bus.call_blocking("com.olvex.Vexa.gpsserver", "/", "com.olvex.Vexa.gpsserver",
                              "passGpsData", "s", [position], timeout=10)
            record = read(gps, 65)
            expect(record.startswith(b"$GPGGA,005548," + position.encode()),
                   "the container read %r" % record)
            step("gps: passGpsData(%r) -> %r" % (position, record))

        provoke("the container's GPS reader goes away; the next position cannot be written, "
                "and the bridge must log it and answer at once")
        gps.close()
        bus.call_blocking("com.olvex.Vexa.gpsserver", "/", "com.olvex.Vexa.gpsserver",
                          "passGpsData", "s", ["5130.0000,N,00007.0000,W"], timeout=10)
        failed = "GpsdataGet: Failed to write data to gps socket."
        world.wait_for(lambda: logged(world, "olvex-vexa-gps-server", failed), timeout=10,
                       what="the failed write")
        step("gps: the container's reader went away; the call came back at once and the "
             "bridge logged %r" % failed)
        gps = connect(world, "vexa_gps")
        record = read(gps, 65)
        step("gps: a new reader connected and got the position the old one missed: %r" % record)

        sim.emit_stopped()
        for program, proc in bridges.items():
            code = proc.wait(timeout=10)
            expect(code == 0, "%s exited with %d" % (program, code))
            step("sensors: Stopped(%r) ended %s with exit code %d"
                 % (world.container_name, program, code))
        sensor.close()
        gps.close()


@road
def road_filewatcher():
    """The file watcher between the user's folders, the manager and the
    container: a record kept while the manager is away, one sent again after
    an error reply, an album larger than the watcher's queue with a refusal
    and nothing lost, a picture written with a pause reported once whole, a
    folder made anew watched again, and pictures made while the kernel's
    event queue overflowed."""
    import signal
    import shutil
    from filewatcher_world import INSTALLED, JPEG, FakeManager, PausedWriter, Watcher, lay_home
    from filewatcher_world import record as record_of
    # More pictures than the watcher's queue holds.
    ALBUM = 10200
    from manager_world import ERR
    installed = [{"package_name": "com.example.notes", "app_name": "Notes"}]
    jpeg = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + b"\x00" * 64
    with World(xvfb=True) as world:
        home = world.home
        folders = {"DESKTOP": "Desktop", "DOCUMENTS": "Documents", "DOWNLOAD": "Downloads",
                   "PICTURES": "Pictures", "VIDEOS": "Videos", "MUSIC": "Music"}
        os.makedirs(world.host_path(home + "/.config"), exist_ok=True)
        with open(world.host_path(home + "/.config/user-dirs.dirs"), "w") as f:
            f.write("".join('XDG_%s_DIR="$HOME/%s"\n' % item for item in folders.items()))
        for name in folders.values():
            os.makedirs(world.host_path("%s/%s" % (home, name)), exist_ok=True)
        sim = ContainerControl.start(world, installed=installed)
        DesktopControl.start(world)
        manager = world.spawn(["olvex-vexa-manager"], stdin=subprocess.DEVNULL)
        session = world.session_bus()
        world.wait_for(lambda: manager.poll() is not None or session.name_has_owner(
            "cn.olvexos.Vexa.Manager"), timeout=10, what="the manager on the session bus")
        expect(manager.poll() is None, "the manager ended at start")
        stale = world.host_path(home + "/Desktop/Wechat_Data")
        os.symlink("/var/lib/vexa/data/%s/tencent/MicroMsg" % world.container_name, stale)
        step("filewatcher: user folders, the container (1 app), the manager, and a left-over "
             "desktop link Wechat_Data -> %s" % os.readlink(stale))

        watcher = world.spawn(["olvex-vexa-filewatcher"], stdin=subprocess.DEVNULL)
        world.wait_for(lambda: watcher.poll() is not None or session.name_has_owner(
            "cn.olvexos.Vexa.FileWatcher"), timeout=10, what="the file watcher on the session bus")
        expect(watcher.poll() is None, "the file watcher ended at start")
        expect(not os.path.lexists(stale), "the left-over desktop link is still there")
        step("filewatcher: olvex-vexa-filewatcher (pid %d) owns cn.olvexos.Vexa.FileWatcher; "
             "the left-over link is gone" % watcher.pid)

        aside = world.host_path(home + "/.cat.jpg")
        with open(aside, "wb") as f:
            f.write(jpeg)
        os.rename(aside, world.host_path(home + "/Pictures/cat.jpg"))
        step("filewatcher: a picture arrives at ~/Pictures/cat.jpg")
        sent = world.wait_for(lambda: sim.commands("insert_file"), timeout=10,
                              what="the container to hear of the picture")
        step("filewatcher: the manager sent the container insert_file%s" % (tuple(sent[0]["args"]),))

        session.call_blocking("cn.olvexos.Vexa.Manager", "/cn/olvexos/Vexa/Manager",
                              "cn.olvexos.Vexa.Manager", "quit", "", [], timeout=10)
        expect(manager.wait(timeout=10) == 0, "the manager did not quit")
        aside = world.host_path(home + "/.dog.jpg")
        with open(aside, "wb") as f:
            f.write(jpeg)
        os.rename(aside, world.host_path(home + "/Pictures/dog.jpg"))
        step("filewatcher: the manager quit; a picture arrives at ~/Pictures/dog.jpg meanwhile")
        manager = world.spawn(["olvex-vexa-manager"], stdin=subprocess.DEVNULL)
        sent = world.wait_for(lambda: sim.commands("insert_file")[1:], timeout=10,
                              what="the container to hear of the picture kept for the manager")
        step("filewatcher: the manager started again and the kept record went: insert_file%s"
             % (tuple(sent[0]["args"]),))

        session.call_blocking("cn.olvexos.Vexa.Manager", "/cn/olvexos/Vexa/Manager",
                              "cn.olvexos.Vexa.Manager", "quit", "", [], timeout=10)
        expect(manager.wait(timeout=10) == 0, "the manager did not quit")
        provoke("a manager that answers the next addOneRecord with a D-Bus error and stays on the bus "
                "(the tests' stand-in manager, which journals every answer) takes the manager's place")
        standin = FakeManager(world)
        standin.fail(1)
        aside = world.host_path(home + "/.bird.jpg")
        with open(aside, "wb") as f:
            f.write(jpeg)
        os.rename(aside, world.host_path(home + "/Pictures/bird.jpg"))
        step("filewatcher: a picture arrives at ~/Pictures/bird.jpg")
        answers = world.wait_for(lambda: [a for a in standin.answers() if a[0] == "ok"] and standin.answers(),
                                 timeout=10, what="the picture taken after the error")
        line = world.log.wait_for(r"^FileInotifyService: addOneRecord failed \(.*\); it goes again in 1 s\.$",
                                  priority=12, timeout=10)
        (failed, first, record), (taken, then, again) = answers
        expect((failed, taken, again) == ("error", "ok", record), "the stand-in answered %s" % answers)
        step("filewatcher: the first addOneRecord%s was answered with an error, and the watcher logged "
             "<%d> %s" % (record, line.priority, line.text))
        step("filewatcher: %.1f s later the watcher sent the record again, and the stand-in took it"
             % (then - first))

        provoke("an album of %d pictures, more than the 10,000 records the watcher holds, is moved into "
                "~/Pictures, and the stand-in answers the first addOneRecord with an error" % ALBUM)
        standin.fail(1)
        before = len(standin.taken())
        aside = world.host_path(home + "/.album")
        os.mkdir(aside)
        for i in range(ALBUM):
            with open("%s/p%05d.jpg" % (aside, i), "wb") as f:
                f.write(jpeg)
        os.rename(aside, world.host_path(home + "/Pictures/album"))
        line = world.log.wait_for(r"^FileInotifyService: \d+ records left to a rescan, the queue holds at most "
                                  r"10000\.$", priority=11, timeout=30)
        step("filewatcher: the watcher logged <%d> %s" % (line.priority, line.text))
        album = {record_of("Pictures/album/p%05d.jpg" % i) for i in range(ALBUM)}
        world.wait_for(lambda: len(standin.taken()) - before >= ALBUM, timeout=60, what="every picture of the album")
        taken = standin.taken()[before:]
        expect(set(taken) == album and len(taken) == ALBUM,
               "the stand-in took %d records for the %d pictures" % (len(taken), ALBUM))
        step("filewatcher: after the refusal the stand-in took each of the %d pictures once, those past the "
             "bound found again by the rescan" % ALBUM)

        provoke("a writer creates ~/Pictures/slow.jpg, writes 8 bytes, pauses 0.6 s, then writes the rest "
                "and closes it")
        before = len(standin.taken())
        writer = PausedWriter(world, "Pictures/slow.jpg", jpeg, 8, 0.6)
        whole = writer.whole_at()
        world.wait_for(lambda: standin.taken()[before:], timeout=10, what="the record of the slow picture")
        time.sleep(0.5)   # a picture sent twice would come now
        answers = [(at, rec) for outcome, at, rec in standin.answers() if outcome == "ok"][before:]
        expect([rec for _, rec in answers] == [writer.record] and answers[0][0] >= whole,
               "the stand-in answered %s, the picture was whole at %.3f" % (answers, whole))
        step("filewatcher: the picture was reported once, %.3f s after it was whole and its writer closed it"
             % (answers[0][0] - whole))

        provoke("rm -rf ~/Pictures; mkdir ~/Pictures; a picture arrives in the new folder")
        shutil.rmtree(world.host_path(home + "/Pictures"))
        os.mkdir(world.host_path(home + "/Pictures"))
        before = len(standin.taken())
        aside = world.host_path(home + "/.anew.jpg")
        with open(aside, "wb") as f:
            f.write(jpeg)
        os.rename(aside, world.host_path(home + "/Pictures/anew.jpg"))
        taken = world.wait_for(lambda: standin.taken()[before:], timeout=10, what="the record of the new folder's picture")
        expect(taken == [record_of("Pictures/anew.jpg")], "the stand-in took %s" % taken)
        step("filewatcher: the folder made anew is watched again: the stand-in took %s" % (taken[0],))
        standin.stop()

        provoke("a second file watcher is started; it must find the lock held and leave")
        second = world.run(["olvex-vexa-filewatcher"], timeout=10)
        expect(second.returncode == 0, "a second file watcher exited with %d" % second.returncode)
        step("filewatcher: a second instance found the lock held and left with exit code 0")

        sim.emit_stopped()
        code = watcher.wait(timeout=10)
        expect(code == 0, "the file watcher exited with %d" % code)
        step("filewatcher: Stopped(%r) ended the file watcher with exit code %d"
             % (world.container_name, code))

    with open("/proc/sys/fs/inotify/max_queued_events") as f:
        queue = int(f.read())
    expect(queue <= 65536, "the kernel's event queue holds %d events, too many to fill here" % queue)
    provoke("in a new world the file watcher is stopped (SIGSTOP) while %d files are made, %d more than "
            "the kernel's inotify queue holds; continued, it must rescan and lose no picture"
            % (queue + 616, 616))
    with World() as world:
        lay_home(world)
        ContainerControl.start(world, installed=INSTALLED)
        standin = FakeManager(world)
        watcher = Watcher(world).wait_running()
        # One event per file; one file in 1000 a picture, made before the
        # queue is full and after.
        names = ["Pictures/f%05d.%s" % (i, "jpg" if i % 1000 == 500 else "txt") for i in range(queue + 616)]
        os.kill(watcher.pid, signal.SIGSTOP)
        try:
            for name in names:
                with open(world.host_path("%s/%s" % (world.home, name)), "wb") as f:
                    f.write(JPEG if name.endswith(".jpg") else b"text\n")
        finally:
            os.kill(watcher.pid, signal.SIGCONT)
        expected = [record_of(name) for name in names if name.endswith(".jpg")]
        overflowed = "FileInotifyService: inotify event queue overflowed, rescanning the watched folders."
        watcher.wait_line(overflowed, ERR)
        step("filewatcher: %d files made in ~/Pictures while the watcher was stopped, %d of them pictures; "
             "continued, it logged <%d> %s" % (len(names), len(expected), ERR, overflowed))
        world.wait_for(lambda: len(standin.taken()) >= len(expected), timeout=30,
                       what="every picture taken")
        time.sleep(0.5)   # a picture sent twice would come now
        taken = standin.taken()
        expect(sorted(taken) == sorted(expected) and len(taken) == len(set(taken)),
               "the manager took %d records for %d pictures" % (len(taken), len(expected)))
        step("filewatcher: the stand-in manager took each of the %d pictures once, the text files not at all"
             % len(expected))


@road
def road_appstream():
    """The display bridge: a supervisor and its worker, which prepares the
    container and serves its sockets, even with one socket taken by another
    program; a crashed worker is replaced after a pause; another account
    cannot take the keyboard's place, nor can a subordinate uid of its own; the
    container's stop ends it, also while the supervisor waits to fork; SIGHUP
    ends it whole; a display whose server answers late keeps its window."""
    import re
    import signal
    import struct
    from hostile import neighbour
    from hostile.peer import wait_closed_by_peer
    from intruders import NOBODY, as_account, connect_as, strangers_one_a_second
    from test_appstream_input import Client, keys
    from test_appstream_startup import Appstream, bridge_processes, crash_worker, daemon_calls
    from test_appstream_displays import fake_manager, first_post, open_display, resumed, start_bridge, unread

    # A machine where another person has subordinate uids.
    with World(etc=neighbour.etc()) as world:
        sim = ContainerControl.start(world)
        step("appstream: world with the simulated container")
        provoke("another account (uid %d) made a FIFO at /tmp/olvex-vexa-env, where the bridge once read the "
                "hand-over file and blocked for good; the manager's file is in the session's runtime folder"
                % NOBODY)
        world.run(as_account(NOBODY) + ["mkfifo", "/tmp/olvex-vexa-env"], check=True)
        handover = world.env["XDG_RUNTIME_DIR"] + "/olvex-vexa-env"
        with open(world.host_path(handover), "w") as f:
            f.write("QT_QPA_PLATFORMTHEME=wiva\n")   # what the manager writes there
        provoke("another program listens on event0, the touch screen's socket, before the bridge starts")
        holder = world.spawn(["/usr/bin/python3", "-c",
                              "import socket, sys, time\n"
                              "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1)\n"
                              "print('up', flush=True); time.sleep(3600)",
                              world.container_dir + "/sockets/event0"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        expect(holder.stdout.readline() == b"up\n", "the listener on event0 did not start")
        out_path = world.host_path("/tmp/appstream.out")
        with open(out_path, "wb") as out:
            bridge = world.spawn(["olvex-vexa-appstream"], stdin=subprocess.DEVNULL, stdout=out)
        bus = world.session_bus()

        supervising = r"appstream parent process PID:(\d+)"

        def workers(count):
            # The supervisor says its workers' pids in the world.
            with open(out_path) as f:
                pids = [world.host_pid(int(p)) for p in re.findall(supervising, f.read())]
            return pids if len(pids) >= count else None

        def prepared(count):
            calls = [e["method"] for e in sim.journal() if e["method"] in ("Prepare", "StopContainer")]
            return calls if calls.count("Prepare") >= count else None

        world.wait_for(lambda: bridge.poll() is not None or bus.name_has_owner("cn.olvexos.Vexa.Appstream"),
                       timeout=15, what="the display bridge")
        expect(bridge.poll() is None, "the display bridge ended at start")
        refused = [r for r in world.log.records() if r.text == "Can't open env file!"]
        expect(not refused, "the bridge did not read the hand-over file in %s" % handover)
        step("appstream: with a FIFO of uid %d at /tmp/olvex-vexa-env, the bridge read %s at once and "
             "went on to the bus" % (NOBODY, handover))
        first, = workers(1)
        step("appstream: supervisor (pid %d) forked worker %d, which owns cn.olvexos.Vexa.Appstream; "
             "container daemon calls: %s" % (bridge.pid, first, world.wait_for(lambda: prepared(1))))
        sockets = sorted(os.listdir(world.host_path(world.container_dir + "/sockets")))
        step("appstream: the container's socket folder now holds %s" % ", ".join(sockets))
        off = world.log.wait_for(r"^VexaPlatform: Input device vexa_touchscreen stays off\.$", timeout=15)
        mouse = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mouse.settimeout(10)
        mouse.connect(world.host_path(world.container_dir + "/sockets/event1"))
        name = mouse.recv(80).split(b"\0")[0].decode()
        mouse.close()
        step("appstream: event0 was taken, so the bridge logged %r (priority %d) and went on; event1 "
             "describes %s" % (off.text, off.priority, name))

        provoke("the demo kills worker %d with SIGSEGV, as a crash would; the supervisor must "
                "fork a new one, after a pause" % first)
        crashed = time.monotonic()
        os.kill(first, signal.SIGSEGV)
        second = world.wait_for(lambda: workers(2), timeout=15, what="a new worker")[1]
        calls = world.wait_for(lambda: prepared(2), timeout=15, what="the new worker's calls")
        stop = [e for e in sim.journal() if e["method"] == "StopContainer"][0]

        def served_by(pid):
            # The worker takes the bus name once it follows the container
            # daemon's Stopped; a Stopped sent before would find nobody.
            try:
                owner = bus.get_name_owner("cn.olvexos.Vexa.Appstream")
                return bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                         "s", [owner]) == world.inner_pid(pid)
            except dbus.DBusException:
                return False
        world.wait_for(lambda: served_by(second), timeout=15, what="the new worker on the bus")
        step("appstream: worker %d crashed (SIGSEGV); %.1f s later the supervisor's worker %d called %s, "
             "and it now owns the bus name" % (first, stop["time"] - crashed, second, calls[1:]))

        keyboard = Client(world.host_path(world.container_dir + "/sockets/event2"))
        name = keyboard.description()[0]
        for uid, who in strangers_one_a_second():
            provoke("%s connects to event2, the keyboard the container reads; it must be closed unread "
                    "and the container's reader kept" % who)
            stranger, pid = connect_as(world, world.container_dir + "/sockets/event2", uid)
            with stranger:
                expect(wait_closed_by_peer(stranger, 2.5), "the connection of uid %d was left open" % uid)
            line = world.log.wait_for(r"^Refused a peer on event2: uid %d \(pid %d\) is another account$"
                                      % (uid, pid), priority=11, timeout=10)
            step("appstream: uid %d (pid %d) connected to event2 (%s): closed unread, <%d> %s"
                 % (uid, pid, name, line.priority, line.text))
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
            control.settimeout(10)
            control.connect(world.host_path(world.container_dir + "/sockets/vexa_window_control"))
            control.sendall(keys(0x41E, 0x01E))
            pressed = [record[2:] for record in keyboard.events(4)]
        keyboard.close()
        said = {(1, 30, 1): "KEY_A 1", (1, 30, 0): "KEY_A 0", (0, 0, 0): "SYN_REPORT"}
        expect(pressed == [(1, 30, 1), (0, 0, 0), (1, 30, 0), (0, 0, 0)], "the keyboard's reader got %s" % pressed)
        step("appstream: the container's reader, connected before both, still got the key A pressed and "
             "released: %s" % ", ".join(said[r] for r in pressed))

        sim.emit_stopped()
        code = bridge.wait(timeout=15)
        expect(code == 0, "the display bridge exited with %d" % code)
        step("appstream: the container daemon's Stopped(%s) ended worker and supervisor with exit code %d"
             % (world.container_name, code))

    provoke("in a new world the bridge's worker crashes, and the container stops while the supervisor "
            "waits to fork the next one; it must end and start no worker")
    with World() as world:
        sim = ContainerControl.start(world)
        bridge = Appstream(world).on_bus()
        worker, = bridge.workers()
        crash_worker(bridge, sim, 1)
        waiting = world.log.wait_for(r"^olvex-vexa-appstream: waiting for the next worker on the bus\.$",
                                     priority=15, timeout=10)
        step("appstream: worker %d crashed; its supervisor (pid %d) logged <%d> %s and waits to fork the next"
             % (worker, bridge.proc.pid, waiting.priority, waiting.text))
        sim.emit_stopped()
        stopped = ("olvex-vexa-appstream: container %s stopped while waiting for the next worker, exit now."
                   % world.container_name)
        bridge.wait_line(stopped, 14)
        code = bridge.ended()
        expect(code == 0, "the supervisor exited with %d" % code)
        expect(len(bridge.workers()) == 1, "the supervisor forked %d workers" % len(bridge.workers()))
        expect(daemon_calls(sim) == [], "the container daemon was called: %s" % daemon_calls(sim))
        step("appstream: Stopped(%s) during the wait: the supervisor logged <14> %s and ended with exit code "
             "%d; no worker followed, and the container daemon got no StopContainer nor Prepare"
             % (world.container_name, stopped, code))

        provoke("a new bridge gets SIGHUP, as when its terminal closes; it must end whole, its worker too, "
                "so that the next start takes the lock and the name")
        bridge = Appstream(world).on_bus()
        worker, = bridge.workers()
        bridge.proc.send_signal(signal.SIGHUP)
        code = bridge.ended()
        expect(code == 0, "the display bridge exited with %d after SIGHUP" % code)
        world.wait_for(lambda: not bridge_processes(world), timeout=10, what="no bridge process left")
        again = Appstream(world).on_bus()
        again_worker, = again.workers()
        step("appstream: SIGHUP ended supervisor %d with exit code %d and worker %d with it; the next start "
             "took the lock and cn.olvexos.Vexa.Appstream, served by worker %d"
             % (bridge.proc.pid, code, worker, again_worker))

    provoke("in a new world, display 4's own server takes 3 s to answer the bridge's post of its geometry; "
            "it must get one record at a time and keep its display, and the manager must not be asked "
            "to close its application")
    with World() as world:
        manager = fake_manager(world)
        proc, sockets = start_bridge(world)
        display, client, peer = open_display(world, sockets, 4, b"com.example.app")
        first_post(manager, peer, 4, "com.example.app")
        posted = time.monotonic()
        resumed(manager, 4, "com.example.app")
        time.sleep(3 - (time.monotonic() - posted))
        waiting = unread(peer)
        peer.sendall(struct.pack("<i", 0))
        peer.settimeout(10)
        second = len(peer.recv(4096))
        late = time.monotonic() - posted
        peer.sendall(struct.pack("<i", 0))
        world.log.sync()
        released = [r.text for r in world.log.records() if r.priority == 8 + 3 and r.text.startswith("VirtualDisplay")]
        closes = manager.GetMethodCalls("closeAppById", dbus_interface="org.freedesktop.DBus.Mock")
        expect(waiting == 0 and second == 160, "the server got %d bytes before its answer and %d after"
               % (waiting, second))
        expect(released == [] and len(closes) == 0 and proc.poll() is None,
               "the display was released: %s, closeAppById %d times" % (released, len(closes)))
        step("appstream: display 4's server answered its first post %.1f s late; meanwhile the second post "
             "waited (%d bytes more in its socket), then came whole (%d bytes); no release line, no "
             "closeAppById: the display and its window stay" % (late, waiting, second))
        for sock in (peer, client, display):
            sock.close()
        proc.terminate()
        proc.wait(timeout=10)


def _tail(path, lines=40):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()[-lines:]
    except OSError:
        return []


def main():
    global _out, _current
    logs = os.path.join(os.environ.get("VEXA_BUILD_DIR", "build"), "demo")
    os.makedirs(logs, exist_ok=True)
    # The story goes to the terminal; the programs' own output to the logs.
    _out = os.fdopen(os.dup(1), "w", encoding="utf-8", errors="replace")
    say("vexa runs Android applications in a per-user container and joins it to the Linux")
    say("desktop: six daemons on the D-Bus session bus. Here the container, its client library")
    say("and the desktop's services are stand-ins (testbed/), and each road below runs the real")
    say("programs in private worlds of their own: mount and network namespaces, private buses,")
    say("a sink at /dev/log. Nothing reaches the host.")
    say()
    say("%d roads: %s." % (len(ROADS), ", ".join(r.name for r in ROADS)))
    say("The programs' own output goes to %s/<road>.log, shown only if a road fails." % logs)
    failed = []
    started = time.monotonic()
    for number, current in enumerate(ROADS, 1):
        _current = current.name
        log_path = os.path.join(logs, current.name + ".log")
        say()
        say("[%d/%d] %s: %s" % (number, len(ROADS), current.name, current.story))
        t0 = time.monotonic()
        with open(log_path, "wb") as log:
            sys.stdout.flush()
            sys.stderr.flush()
            os.dup2(log.fileno(), 1)
            os.dup2(log.fileno(), 2)
            try:
                current.walk()
                problem = None
            except RoadFailed as e:
                problem = str(e)
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as e:
                # What the tests' helpers raise on a failure (pytest.fail) is
                # no Exception.
                problem = "%s: %s" % (type(e).__name__, e)
            sys.stdout.flush()
            sys.stderr.flush()
        took = time.monotonic() - t0
        if problem is None:
            say("    \u2713 %s passed in %.1f s" % (current.name, took))
            continue
        failed.append(current.name)
        # A crash in a world comes with its backtrace, over many lines.
        first, *more = problem.splitlines() or [""]
        say("    \u2717 %s FAILED after %.1f s: %s" % (current.name, took, first))
        for line in more:
            say("      " + line)
        tail = _tail(log_path)
        if tail:
            say("    the last lines its programs printed (%s):" % log_path)
            for line in tail:
                say("      " + line)
    _current = None
    say()
    took = time.monotonic() - started
    if failed:
        say("demo: %d of %d roads failed (%s), in %.0f s" % (len(failed), len(ROADS), ", ".join(failed), took))
        return 1
    say("demo: all %d roads passed in %.0f s" % (len(ROADS), took))
    return 0


if __name__ == "__main__":
    sys.exit(main())
