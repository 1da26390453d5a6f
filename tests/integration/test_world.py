"""The private world: what a program inside sees, and that nothing leaks out.

Every other integration test stands on these promises: private paths, private
buses, a /dev/log that records each line with its level, an X server on
demand, and nothing left running or mounted once a world ends, however it
ends.
"""

import contextlib
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

import vexaworld
from vexaworld import World
from vexaworld._procs import ns_pids, pid_ns, start_time
from vexaworld.logsink import parse

PY = "/usr/bin/python3"
TESTBED = os.path.dirname(os.path.dirname(os.path.abspath(vexaworld.__file__)))


# -- helpers that do not trust the code under test ----------------------------

def read_line(stream, timeout=10):
    ready, _, _ = select.select([stream], [], [], timeout)
    assert ready, "no output within %d s" % timeout
    return stream.readline().decode().strip()


def processes_in(ns):
    """{pid: start time} of the processes whose mount namespace is `ns`."""
    found = {}
    for name in os.listdir("/proc"):
        try:
            if name.isdigit() and os.readlink("/proc/%s/ns/mnt" % name) == ns:
                found[int(name)] = start_time(int(name))
        except OSError:
            pass
    return {pid: t for pid, t in found.items() if t is not None}


def still_running(processes):
    return [pid for pid, t in processes.items() if start_time(pid) == t]


def command_line(pid):
    """The arguments `pid` runs with, as the host sees them ([] once gone)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().decode(errors="replace").split("\0")[:-1]
    except OSError:
        return []


def mountinfo():
    # Mount ids and the order of lines say enough; a change in either means
    # something of a world reached the host.
    with open("/proc/self/mountinfo") as f:
        return f.read()


def bus_owns(address, name):
    import dbus.bus
    bus = dbus.bus.BusConnection(address)
    try:
        return bool(bus.name_has_owner(name))
    finally:
        bus.close()


@pytest.fixture
def scratch_build():
    """A build folder for one test. Not under /tmp: the world has its own."""
    path = tempfile.mkdtemp(prefix="vexaworld-test-", dir="/var/tmp")
    os.makedirs(os.path.join(path, "testbed", "lib"))
    os.makedirs(os.path.join(path, "testbed", "bin"))
    os.makedirs(os.path.join(path, "bin"))
    yield path
    shutil.rmtree(path)


# -- /dev/log -------------------------------------------------------------------

SYSLOG_ERR = ("import syslog; syslog.openlog('vexa-probe', syslog.LOG_PID); "
              "syslog.syslog(syslog.LOG_ERR, 'probe failed: disk on fire'); "
              "syslog.syslog(syslog.LOG_WARNING, 'second line')")


@pytest.mark.parametrize("argv, priority, ident, with_pid, text", [
    pytest.param([PY, "-c", SYSLOG_ERR], 11, "vexa-probe", True, "probe failed: disk on fire",
                 id="syslog-err-with-pid"),
    pytest.param(["logger", "-t", "probe-tag", "-p", "local0.info", "plain: info line"],
                 134, "probe-tag", False, "plain: info line", id="logger-local0-info"),
])
def test_syslog_line_arrives_with_its_priority_and_text(world, argv, priority, ident,
                                                         with_pid, text):
    proc = world.spawn(argv)
    inside = ns_pids(proc.pid)[-1]   # ours until reaped
    assert proc.wait(timeout=10) == 0
    record = world.log.wait_for("^" + re.escape(text) + "$", priority=priority)
    assert (record.ident, record.text) == (ident, text)
    # The line says the sender's pid in the world; the record the one the
    # test knows it by.
    assert record.pid == (proc.pid if with_pid else None)
    if with_pid:
        assert "[%d]:" % inside in record.raw


def test_records_keep_arrival_order_and_outlive_the_world(make_world):
    world = make_world()
    world.run([PY, "-c", SYSLOG_ERR], check=True)
    world.log.wait_for("second line")
    world.stop()
    assert [(r.priority, r.text) for r in world.log.records()] == [
        (11, "probe failed: disk on fire"), (12, "second line")]


def test_sync_takes_in_every_line_already_sent(world):
    world.run([PY, "-c", "import syslog\nfor i in range(300): syslog.syslog(syslog.LOG_ERR, 'n%d' % i)"],
              check=True)
    world.log.sync()
    assert [r.text for r in world.log.records()] == ["n%d" % i for i in range(300)]


def test_wait_for_names_the_lines_it_saw(world):
    world.run(["logger", "-p", "user.warning", "something else"], check=True)
    world.log.wait_for("something else", priority=12)
    with pytest.raises(AssertionError, match="something else"):
        world.log.wait_for("never sent", timeout=0.2)
    with pytest.raises(AssertionError, match="at priority 11"):
        world.log.wait_for("something else", priority=11, timeout=0.2)


@pytest.mark.parametrize("raw, fields", [
    ("<11>Dec  2 14:12:50 vexa-manager[42]: container started\n",
     (11, "vexa-manager", 42, "container started")),
    ("<13>Dec 12 14:12:50 root: key: value", (13, "root", None, "key: value")),
    ("<30>Dec 12 14:12:50 two words: text\0", (30, "two words", None, "text")),
    ("no header at all", (13, "", None, "no header at all")),
])
def test_syslog_line_formats(raw, fields):
    record = parse(raw)
    assert (record.priority, record.ident, record.pid, record.text) == fields


# -- buses ------------------------------------------------------------------------

OWN_NAMES = """
import dbus, sys
session, system = dbus.SessionBus(), dbus.SystemBus()
session.request_name("org.vexatest.OnSession")
system.request_name("org.vexatest.OnSystem")
print("owned", flush=True)
sys.stdin.read()
"""

SEE_NAMES = """
import dbus
print(dbus.SessionBus().name_has_owner("org.vexatest.OnSession"),
      dbus.SystemBus().name_has_owner("org.vexatest.OnSystem"),
      dbus.SessionBus().name_has_owner("org.vexatest.OnSystem"))
"""


def test_names_on_the_private_buses_stay_in_the_world(world):
    owner = world.spawn([PY, "-c", OWN_NAMES], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert read_line(owner.stdout) == "owned"

    seen = world.run([PY, "-c", SEE_NAMES], capture_output=True, text=True, check=True)
    assert seen.stdout.split() == ["True", "True", "False"]
    assert world.session_bus().name_has_owner("org.vexatest.OnSession")
    assert world.system_bus().name_has_owner("org.vexatest.OnSystem")
    assert not world.system_bus().name_has_owner("org.vexatest.OnSession")

    for address in (world.session_bus_address, world.system_bus_address):
        assert address.startswith("unix:path=" + world.state_dir + "/")
    host_buses = [os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
                  os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")]
    if os.path.exists("/run/dbus/system_bus_socket"):
        host_buses.append("unix:path=/run/dbus/system_bus_socket")
    for address in filter(None, host_buses):
        try:
            owned = [bus_owns(address, n) for n in ("org.vexatest.OnSession",
                                                      "org.vexatest.OnSystem")]
        except Exception:
            continue   # a stale address: no bus there, so no name either
        assert owned == [False, False], address
    owner.stdin.close()
    assert owner.wait(timeout=10) == 0


# -- files ------------------------------------------------------------------------

# /var/lib/xkb: where X servers write the keymaps they compile, under a
# name made from the keymap, so every world's Xvfb would write the same file.
@pytest.mark.parametrize("folder", ["/var/lib/vexa", "/tmp", "$HOME", "/usr/share/vexa",
                                    "/usr/lib", "$XDG_RUNTIME_DIR", "/var/lib/xkb"])
def test_files_written_inside_stay_inside(world, folder):
    if folder.startswith("$"):
        folder = world.env[folder[1:]]
    path = folder + "/vexa-world-probe"
    world.run(["sh", "-c", 'echo inside > "$1"', "sh", path], check=True)
    with open(world.host_path(path)) as f:
        assert f.read() == "inside\n"
    assert not os.path.exists(path)


def test_private_folders_have_the_modes_programs_expect(world):
    runtime = os.stat(world.host_path(world.env["XDG_RUNTIME_DIR"]))
    home = os.stat(world.host_path(world.env["HOME"]))
    tmp = os.stat(world.host_path("/tmp"))
    assert (runtime.st_mode & 0o7777, runtime.st_uid) == (0o700, world.uid)
    assert (home.st_mode & 0o7777, home.st_uid) == (0o700, world.uid)
    assert tmp.st_mode & 0o7777 == 0o1777
    assert os.listdir(world.host_path(world.env["HOME"])) == []
    assert os.listdir(world.host_path("/var/lib/vexa")) == []


@pytest.mark.parametrize("libvexa, built, present", [
    (True, True, True),
    (False, True, False),
    (True, False, False),
])
def test_libvexa_stand_in_is_placed_only_when_asked_and_built(make_world, scratch_build,
                                                               libvexa, built, present):
    host_had = os.path.lexists("/usr/lib/libvexa.so")
    content = b"\x7fELF libvexa stand-in"
    if built:
        with open(os.path.join(scratch_build, "testbed", "lib", "libvexa.so"), "wb") as f:
            f.write(content)
    world = make_world(libvexa=libvexa, build_dir=scratch_build)
    inside = world.host_path("/usr/lib/libvexa.so")
    assert os.path.lexists(inside) == present
    if present:
        with open(inside, "rb") as f:
            assert f.read() == content
    assert os.path.lexists("/usr/lib/libvexa.so") == host_had


def test_etc_files_of_the_worlds_own_leave_the_hosts_alone(make_world):
    # One file the host has, one it has not: both are the world's inside.
    missing = "vexa-world-probe.conf"
    assert not os.path.lexists("/etc/" + missing)
    with open("/etc/subuid") as f:
        host_subuid = f.read()
    world = make_world(etc={"subuid": "ada:300000:65536\n", missing: "probe\n"})
    seen = world.run(["cat", "/etc/subuid", "/etc/" + missing], capture_output=True, text=True,
                     check=True).stdout
    assert seen == "ada:300000:65536\nprobe\n"
    with open("/etc/subuid") as f:
        assert f.read() == host_subuid
    assert not os.path.lexists("/etc/" + missing)


# -- environment ------------------------------------------------------------------

def test_environment_inside(make_world, scratch_build, monkeypatch):
    for folder, says in (("testbed/bin", "stand-in"), ("bin", "program")):
        probe = os.path.join(scratch_build, folder, "vexa-probe")
        with open(probe, "w") as f:
            f.write("#!/bin/sh\necho %s\n" % says)
        os.chmod(probe, 0o755)
    monkeypatch.setenv("QT_QPA_PLATFORM", "offscreen")
    monkeypatch.setenv("VEXA_HOST_ONLY", "1")
    world = make_world(build_dir=scratch_build)

    out = world.run(["sh", "-c", "vexa-probe; env"], capture_output=True, text=True,
                    check=True).stdout.splitlines()
    assert out[0] == "stand-in"
    env = dict(line.split("=", 1) for line in out[1:] if "=" in line)
    assert {k: env.get(k) for k in ("USER", "LOGNAME", "HOME", "LANG")} == {
        "USER": world.user, "LOGNAME": world.user, "HOME": world.home, "LANG": "C.UTF-8"}
    assert env["DBUS_SESSION_BUS_ADDRESS"] == world.session_bus_address
    assert env["DBUS_SYSTEM_BUS_ADDRESS"] == world.system_bus_address
    assert env["PATH"].split(":")[:2] == [scratch_build + "/testbed/bin", scratch_build + "/bin"]
    for absent in ("QT_QPA_PLATFORM", "DISPLAY", "VEXA_HOST_ONLY"):
        assert absent not in env

    merged = world.run(["sh", "-c", 'echo "$LANG/$EXTRA/${USER-unset}"'],
                       env={"EXTRA": "x", "USER": None}, capture_output=True, text=True)
    assert merged.stdout == "C.UTF-8/x/unset\n"


@pytest.mark.parametrize("parent", ["/tmp", os.path.expanduser("~")])
def test_a_build_under_a_covered_folder_stays_reachable(make_world, parent):
    # CI may clone the tree into /tmp or HOME, both of which the world covers.
    build = tempfile.mkdtemp(prefix="vexaworld-test-", dir=parent)
    try:
        os.makedirs(os.path.join(build, "bin"))
        probe = os.path.join(build, "bin", "vexa-probe")
        with open(probe, "w") as f:
            f.write("#!/bin/sh\necho reached; touch /tmp/inside\n")
        os.chmod(probe, 0o755)
        world = make_world(build_dir=build)
        assert world.run(["vexa-probe"], capture_output=True, text=True).stdout == "reached\n"
        assert not os.path.exists("/tmp/inside")   # /tmp itself is still the world's
    finally:
        shutil.rmtree(build)


def test_a_locale_the_host_lacks_is_compiled_into_the_world_only(make_world):
    def host_locales():
        return subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout
    before = host_locales()
    world = make_world(locale="en_US.UTF-8")
    took = world.run([PY, "-c", "import locale; print(locale.setlocale(locale.LC_ALL, ''))"],
                     capture_output=True, text=True, check=True)
    assert took.stdout == "en_US.UTF-8\n"
    assert host_locales() == before


# -- X -------------------------------------------------------------------------------

# The X connection handshake, by hand: byte order, protocol 11.0, no
# authorisation. A server answers with 1 (success) and its major version.
X_HELLO = """
import os, socket, struct
number = os.environ["DISPLAY"].split(":")[1].split(".")[0]
s = socket.socket(socket.AF_UNIX)
s.connect("/tmp/.X11-unix/X" + number)
s.sendall(struct.pack("<cxHHHHxx", b"l", 11, 0, 0, 0))
reply = s.recv(8)
print(reply[0], struct.unpack("<H", reply[2:4])[0])
"""


def abstract_x_sockets(pid="self"):
    """The X servers' abstract sockets in the network namespace of `pid`."""
    with open("/proc/%s/net/unix" % pid) as f:
        return sorted(line.split()[-1] for line in f if "@/tmp/.X11-unix/" in line)


def test_xvfb_on_demand_in_each_world(make_world):
    worlds = [make_world(), make_world(xvfb=True)]
    assert "DISPLAY" not in worlds[0].env
    display = worlds[0].start_xvfb()
    assert worlds[0].env["DISPLAY"] == display
    for world in worlds:
        hello = world.run([PY, "-c", X_HELLO], capture_output=True, text=True, check=True)
        assert hello.stdout.split() == ["1", "11"]
        # libxcb tries the abstract socket before the path: inside a world
        # no server but the world's own may listen there, or it answers the
        # world's clients.
        assert abstract_x_sockets(world.keeper_pid) == []


CONNECT = """
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect("\\0" + sys.argv[1])
except ConnectionRefusedError:
    print("refused")
else:
    print("connected")
"""


def test_abstract_sockets_are_private_to_the_world(world):
    name = "vexaworld-test-%d-%d" % (os.getpid(), time.monotonic_ns())
    with socket.socket(socket.AF_UNIX) as host:
        host.bind("\0" + name)
        host.listen()
        seen = world.run([PY, "-c", CONNECT, name], capture_output=True, text=True, check=True)
        assert seen.stdout == "refused\n"
    inside = world.spawn([PY, "-c", "import socket, sys\n"
                          "s = socket.socket(socket.AF_UNIX); s.bind('\\0' + sys.argv[1]); "
                          "s.listen(); print('up', flush=True); sys.stdin.read()", name],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert read_line(inside.stdout) == "up"
    with socket.socket(socket.AF_UNIX) as probe:
        with pytest.raises(ConnectionRefusedError):
            probe.connect("\0" + name)
    inside.stdin.close()
    assert inside.wait(timeout=10) == 0


def test_loopback_is_up_inside(world):
    echo = world.run([PY, "-c", "import socket\n"
                      "a = socket.create_server(('127.0.0.1', 0))\n"
                      "b = socket.create_connection(a.getsockname(), timeout=5)\n"
                      "c, _ = a.accept(); b.sendall(b'x'); print(c.recv(1).decode())"],
                     capture_output=True, text=True)
    assert (echo.returncode, echo.stdout) == (0, "x\n"), echo.stderr


# -- isolation between worlds and from the host ------------------------------------

def test_a_world_sees_its_own_processes_alone(make_world):
    worlds = [make_world(), make_world()]
    # The same program with the same arguments in each, as the window front
    # ends of two tests that show one application are.
    started = [world.spawn(["sleep", "300.25"]) for world in worlds]
    # Both run the program before either world is looked into: until then a
    # spawned process is still the nsenter that starts it.
    for world, proc in zip(worlds, started):
        world.wait_for(lambda: command_line(proc.pid) == ["sleep", "300.25"], what="sleep started")
    for world, proc in zip(worlds, started):
        found = world.run(["pgrep", "-x", "-f", "sleep 300.25"], capture_output=True, text=True)
        assert found.stdout.split() == [str(ns_pids(proc.pid)[-1])]
        first = world.run(["ps", "-o", "pid=", "-C", "sleep"], capture_output=True, text=True)
        assert first.stdout.split() == found.stdout.split()


PEERS = """
import os, socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen()
print(os.getpid(), flush=True)
while True:
    c, _ = s.accept()
    print(struct.unpack("iII", c.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0], flush=True)
    c.close()
"""

PEER = """
import os, socket, sys
print(os.getpid(), flush=True)
socket.socket(socket.AF_UNIX).connect(sys.argv[1])
"""


def test_pids_inside_and_out(world):
    server = world.spawn([PY, "-c", PEERS, "/tmp/peers"], stdout=subprocess.PIPE)
    own = int(read_line(server.stdout))
    assert own == ns_pids(server.pid)[-1]
    assert (world.inner_pid(server.pid), world.host_pid(own)) == (own, server.pid)

    path = world.host_path("/tmp/peers")
    # The test is outside the world: no pid there.
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
    assert read_line(server.stdout) == "0"
    assert world.inner_pid(os.getpid()) == 0
    # A child forked "inside" is a peer the world's programs know.
    with world.forking_inside():
        peer = subprocess.Popen([PY, "-c", PEER, path], stdout=subprocess.PIPE)
    said = read_line(peer.stdout)
    assert peer.wait(timeout=10) == 0
    assert read_line(server.stdout) == said != "0"
    # Afterwards this thread forks where it did before.
    with subprocess.Popen(["sleep", "60"]) as child:
        try:
            assert pid_ns(child.pid) == pid_ns() and world.inner_pid(child.pid) == 0
        finally:
            child.kill()

def test_two_worlds_do_not_see_each_other(make_world):
    a, b = make_world(), make_world()
    assert a.id != b.id
    a.run(["sh", "-c", "echo a > /tmp/mark; echo a > /var/lib/vexa/mark; echo a > ~/mark"],
          check=True)
    for path in ("/tmp/mark", "/var/lib/vexa/mark", b.home + "/mark"):
        assert os.path.exists(a.host_path(path))
        assert not os.path.exists(b.host_path(path))

    a.session_bus().request_name("org.vexatest.OnlyInA")
    a.system_bus().request_name("org.vexatest.OnlyInA")
    assert not b.session_bus().name_has_owner("org.vexatest.OnlyInA")
    assert not b.system_bus().name_has_owner("org.vexatest.OnlyInA")

    a.run(["logger", "only in a"], check=True)
    a.log.wait_for("only in a")
    b.run(["logger", "only in b"], check=True)
    b.log.wait_for("only in b")
    assert [r.text for r in a.log.records()] == ["only in a"]


class Boom(Exception):
    pass


@pytest.mark.parametrize("ending", ["normal", "exception"])
def test_nothing_is_left_when_a_world_ends(ending):
    mounts = mountinfo()
    world = World()
    try:
        with world:
            world.spawn(["sleep", "300"])
            # A daemon that left its parent: not tracked, still the world's.
            world.run(["sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 &"], check=True)
            world.start_xvfb()
            ns = os.readlink("/proc/%d/ns/mnt" % world.keeper_pid)
            # keeper, the world's first process, two buses, two sleeps, Xvfb
            running = world.wait_for(lambda: len(processes_in(ns)) >= 7 and processes_in(ns),
                                     timeout=5, what="the world's seven processes")
            state = world.state_dir
            if ending == "exception":
                raise Boom()
    except Boom:
        pass
    assert still_running(running) == []
    assert not os.path.exists(state)
    assert mountinfo() == mounts


KILLED_OWNER = """
import time
from vexaworld import World
world = World()
world.start()
world.spawn(["sleep", "300"])
world.wait_for(lambda: len(world.pids()) == 5, what="keeper, first process, buses and sleep")
print(world.state_dir, world.keeper_pid, flush=True)
time.sleep(300)
"""


def test_a_killed_owner_leaves_nothing_behind():
    env = dict(os.environ, PYTHONPATH=TESTBED)
    owner = subprocess.Popen([PY, "-c", KILLED_OWNER], stdout=subprocess.PIPE, env=env)
    try:
        state, keeper = read_line(owner.stdout).split()
        ns = os.readlink("/proc/%s/ns/mnt" % keeper)
        running = processes_in(ns)
        assert len(running) >= 5, running
    finally:
        owner.send_signal(signal.SIGKILL)
        owner.wait()
    deadline = time.monotonic() + 10
    while still_running(running) or os.path.exists(state):
        assert time.monotonic() < deadline, "the orphaned world is still there"
        time.sleep(0.05)


# A bus client that is still setting up when its world ends: it keeps its
# SIGTERM for later, as the display bridge does until its loop runs, and says
# so if its session bus goes away under it.
SETTING_UP = """
import signal
import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
signal.signal(signal.SIGTERM, signal.SIG_IGN)
DBusGMainLoop(set_as_default=True)
loop = GLib.MainLoop()
bus = dbus.SessionBus()
bus.set_exit_on_disconnect(False)
bus.call_on_disconnection(lambda _: (print("bus gone", flush=True), loop.quit()))
print("up", flush=True)
loop.run()
"""

OWNER_OF_A_SETTING_UP_CLIENT = """
import sys, time
from vexaworld import World
world = World()
world.start()
world.spawn([sys.executable, "-c", sys.argv[1]])
time.sleep(300)
"""


@contextlib.contextmanager
def owner_killed(out):
    env = dict(os.environ, PYTHONPATH=TESTBED)
    owner = subprocess.Popen([PY, "-c", OWNER_OF_A_SETTING_UP_CLIENT, SETTING_UP], stdout=out, env=env)
    try:
        yield
    finally:
        owner.send_signal(signal.SIGKILL)
        owner.wait()


@contextlib.contextmanager
def stopped_with_a_daemon_that_left_its_parent(out):
    # As a supervisor's worker is once the supervisor is gone.
    with World() as world:
        world.run(["sh", "-c", 'setsid "$0" -c "$1" &', PY, SETTING_UP], stdout=out, check=True)
        yield


@pytest.mark.parametrize("ending", [owner_killed, stopped_with_a_daemon_that_left_its_parent])
def test_a_world_ends_its_programs_while_their_buses_still_run(ending):
    """However the world ends, a program that outlives its SIGTERM is killed
    before the buses go: it never sees them vanish in its set-up."""
    r, w = os.pipe()
    with os.fdopen(r, "rb") as out:
        with ending(w):
            os.close(w)
            assert read_line(out, timeout=30) == "up"
        ready, _, _ = select.select([out], [], [], 20)
        assert ready, "the client outlived its world"
        assert out.read() == b""


# -- the command line ------------------------------------------------------------------

USE_BUSES = """
import dbus, os, sys
dbus.SessionBus().request_name("org.vexatest.Cli")
dbus.SystemBus().request_name("org.vexatest.Cli")
sys.exit(0 if os.path.exists("/dev/log") else 9)
"""


@pytest.mark.parametrize("options, cmd, code", [
    ([], ["sh", "-c", "exit 3"], 3),
    ([], [PY, "-c", USE_BUSES], 0),
    ([], ["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM),
    (["--xvfb"], ["sh", "-c", 'test -n "$DISPLAY"'], 0),
    (["--no-libvexa"], ["sh", "-c", "test ! -e /usr/lib/libvexa.so"], 0),
])
def test_run_from_the_command_line(options, cmd, code):
    env = dict(os.environ, PYTHONPATH=TESTBED)
    done = subprocess.run([PY, "-m", "vexaworld", "run"] + options + ["--"] + cmd,
                          capture_output=True, timeout=60, env=env)
    assert (done.returncode, done.stdout, done.stderr) == (code, b"", b"")


# -- crashes -----------------------------------------------------------------------------

CRASH = "import ctypes; ctypes.string_at(0)"


def test_a_crash_leaves_a_backtrace_and_a_core(world):
    if world.crash_dir is None:
        pytest.skip("no crash catcher in this build")
    assert world.run([PY, "-c", CRASH], capture_output=True).returncode == -signal.SIGSEGV
    (path, report), = world.crash_reports()
    assert re.match(r"crash: /usr/bin/python3\.\d+ pid \d+ thread \d+ signal 11 \(SEGV\) code 1 "
                    r"address 0x0\n", report), report
    assert re.search(r"^Thread 1 .*\n#0 ", report, re.M), report
    assert "crash: report complete (gdb exit 0)" in report
    core = path[:-len(".bt")] + ".core"
    assert os.path.getsize(core) > 0
    assert report.endswith("crash: core at %s\n" % core)
    world.crash_reports(take=True)
    assert world.crash_reports() == [] and not os.path.exists(core)


def test_a_fault_signal_sent_by_another_process_is_no_crash(world):
    if world.crash_dir is None:
        pytest.skip("no crash catcher in this build")
    victim = world.spawn(["sleep", "60"])
    world.wait_for(lambda: os.path.basename(os.readlink("/proc/%d/exe" % victim.pid)) == "sleep",
                   what="sleep to run")
    started = time.monotonic()
    victim.send_signal(signal.SIGSEGV)
    assert victim.wait(timeout=10) == -signal.SIGSEGV
    assert time.monotonic() - started < 2   # at once, no debugger
    assert world.crash_reports() == []


def test_a_crash_nobody_took_fails_the_end_of_the_world_with_its_backtrace():
    world = World()
    world.start()
    try:
        if world.crash_dir is None:
            pytest.skip("no crash catcher in this build")
        world.run([PY, "-c", CRASH])
    finally:
        with pytest.raises(RuntimeError, match=r"(?s)a program crashed .*signal 11 \(SEGV\).*\n#0 "):
            world.stop()
    world.stop()   # said once
    world.crash_reports(take=True)
    assert not os.path.exists(world.crash_dir) or os.listdir(world.crash_dir) == []


# -- what the programs write, drained -------------------------------------------

# Far more than a pipe holds (64 KiB): a program that writes this to a pipe
# nobody reads stops in its write, as a daemon logging through a long run
# would.
CHATTY = ("import sys\n"
          "stream = getattr(sys, sys.argv[1])\n"
          "for n in range(4096):\n"
          "    stream.write('line %04d of what a long run says\\n' % n)\n"
          "stream.flush()\n")
CHATTY_LINES = ["line %04d of what a long run says" % n for n in range(4096)]


@pytest.mark.parametrize("stream", ["stderr", "stdout"])
def test_a_program_that_writes_much_is_never_stalled_and_nothing_is_lost(world, stream):
    from program_world import Program
    program = Program(world, [PY, "-c", CHATTY, stream], stdout=subprocess.PIPE)
    # Nobody asks for the output while it runs: it ends by itself.
    world.wait_for(lambda: not program.running(), timeout=10, what="the program to end by itself")
    assert program.ended() == 0
    assert getattr(program, stream).splitlines() == CHATTY_LINES
