"""The display bridge's start-up as its peers see it: the hand-over file,
the lock, the supervising parent and its workers, the container daemon's
calls and signal, and the D-Bus service."""

import fcntl
import os
import shutil
import re
import signal
import socket
import stat
import struct
import subprocess

import pytest

from container.control import ContainerControl
from intruders import NOBODY, as_account, link_sockets_folder, untouched

APPSTREAM = "olvex-vexa-appstream"
SERVICE = "cn.olvexos.Vexa.Appstream"
OBJECT = "/cn/olvexos/Vexa/Appstream"
IDENT = "VEXA_olvex-vexa-appstream"
ERR, WARNING, INFO, DEBUG = 8 + 3, 8 + 4, 8 + 6, 8 + 7
DESCRIPTION_SIZE = 896
QUICK = 15
# The supervisor's line on standard output, the worker's pid in its group.
SUPERVISING = re.compile(r"appstream parent process PID:(\d+)")
# The worker's line as it starts the control servers, which need the socket
# folder.
CREATING_CONTROL_SERVER = "InteractCommunicator: Create control server socket."


class Appstream:
    """One olvex-vexa-appstream process (a supervisor or a lone worker)."""

    def __init__(self, world, env=None):
        self.world = world
        self.out_path = world.host_path("/tmp/appstream-%d.out" % id(self))
        self.err_path = world.host_path("/tmp/appstream-%d.err" % id(self))
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = world.spawn([APPSTREAM], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err)

    @property
    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    @property
    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def ended(self, timeout=QUICK):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("the bridge did not end within %g s:\n%s%s" % (timeout, self.stdout, self.stderr))

    def running(self):
        return self.proc.poll() is None

    def on_bus(self):
        bus = self.world.session_bus()

        def up():
            if self.proc.poll() is not None:
                pytest.fail("the bridge ended with %s while starting:\n%s%s"
                            % (self.proc.returncode, self.stdout, self.stderr))
            return bus.name_has_owner(SERVICE)
        self.world.wait_for(up, timeout=QUICK, what="the bridge on the bus")
        return self

    def workers(self, count=1):
        """The worker pids the supervisor announced, once there are `count`,
        as the test knows them (the supervisor says its pids in the world)."""
        def announced():
            pids = [self.world.host_pid(int(p)) for p in SUPERVISING.findall(self.stdout)]
            return pids if len(pids) >= count else None
        return self.world.wait_for(announced, timeout=QUICK, what="%d worker(s)" % count)

    def call(self, method):
        return self.world.session_bus().call_blocking(SERVICE, OBJECT, SERVICE, method, "", [],
                                                      timeout=QUICK)

    def lines(self, priority=None):
        return [(r.priority, r.text) for r in self.world.log.records()
                if r.ident == IDENT and (priority is None or r.priority == priority)]

    def wait_line(self, text, priority):
        return self.world.wait_for(lambda: (priority, text) in self.lines(),
                                   timeout=QUICK, what="the log line %r" % text)


def no_fork(world):
    """The flag file that keeps the bridge from forking a worker."""
    folder = world.host_path(world.home + "/.config/vexa")
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, "appstream_no_fork"), "w").close()


def daemon_calls(sim):
    return [(e["method"], e["args"]) for e in sim.journal()
            if e["method"] in ("Prepare", "StopContainer")]


@pytest.fixture
def sim(world):
    return ContainerControl.start(world)


# -- the worker --------------------------------------------------------------

def test_a_first_worker_only_prepares_and_start_and_stop_answer(world, sim):
    no_fork(world)
    bridge = Appstream(world).on_bus()
    assert daemon_calls(sim) == [("Prepare", [world.user, world.uid])]
    bridge.call("start")
    assert bridge.running()
    bridge.call("stop")
    assert bridge.ended() == 0
    assert (INFO, "[InteractCommunicator][stop]") in bridge.lines()
    assert not SUPERVISING.search(bridge.stdout)


@pytest.mark.parametrize("container, ends", [("vexa-4242-someone", False), (None, True)])
def test_stopped_ends_the_bridge_only_for_its_own_container(world, sim, container, ends):
    bridge = Appstream(world).on_bus()
    bridge.workers()
    sim.emit_stopped(container)
    if ends:
        assert bridge.ended() == 0
        assert (INFO, "[InteractCommunicator][onShutDown]") in bridge.lines()
    else:
        # The signal and the call travel on different buses: a wrongly ending
        # bridge gets a moment to show it.
        bridge.call("start")
        with pytest.raises(AssertionError):
            world.wait_for(lambda: not bridge.running(), timeout=0.5)


@pytest.mark.parametrize("supervised, sig", [
    (False, signal.SIGTERM), (True, signal.SIGTERM), (False, signal.SIGINT), (False, signal.SIGHUP),
], ids=["SIGTERM", "SIGTERM-supervised", "SIGINT", "SIGHUP"])
def test_an_ending_signal_leaves_the_loop_with_0(world, sim, supervised, sig):
    if not supervised:
        no_fork(world)
    bridge = Appstream(world).on_bus()
    bridge.proc.send_signal(sig)
    assert bridge.ended() == 0
    if supervised:
        assert "child process is exit(0)\n" in bridge.stderr


def test_without_a_socket_directory_only_d_bus_is_served(world):
    # No container daemon: nothing prepares the container's folder.
    no_fork(world)
    bridge = Appstream(world).on_bus()
    socket_dir = world.container_dir + "/sockets"
    bridge.wait_line("InteractCommunicator: Socket directory of container doesn't exist: %s." % socket_dir, ERR)
    assert CREATING_CONTROL_SERVER not in [t for _, t in bridge.lines()]
    bridge.call("stop")
    assert bridge.ended() == 0


def test_a_socket_directory_that_is_a_link_is_refused_and_its_target_left_alone(world):
    # A link to the user's documents stands where the socket folder belongs,
    # and files there carry the sockets' names.
    no_fork(world)
    names = ["vexa_window_control", "vexa_front_control", "vexa_set_prop", "display-control", "event0"]
    socket_dir = world.container_dir + "/sockets"
    os.makedirs(world.host_path(socket_dir))
    documents = link_sockets_folder(world, names)
    # The display-control library binds where it is told.
    shutil.copy(os.path.join(os.environ["VEXA_BUILD_DIR"], "testbed", "lib", "libFrameLink.so"),
                world.host_path("/usr/lib/libFrameLink.so"))

    # The bridge takes its name once its set-up is done.
    bridge = Appstream(world).on_bus()
    assert untouched(documents, names)
    bridge.wait_line("InteractCommunicator: Socket directory of container is a symbolic link: %s. "
                     "No socket is published." % socket_dir, ERR)
    assert CREATING_CONTROL_SERVER not in [t for _, t in bridge.lines()]
    bridge.call("stop")
    assert bridge.ended() == 0


@pytest.mark.parametrize("mode, warned", [(0o755, True), (0o711, True), (0o750, False)])
def test_a_socket_directory_other_accounts_can_search_is_named_once_at_start(world, mode, warned):
    no_fork(world)
    socket_dir = world.container_dir + "/sockets"
    os.makedirs(world.host_path(socket_dir))
    os.chmod(world.host_path(socket_dir), mode)
    bridge = Appstream(world).on_bus()
    world.log.sync()
    warning = "Socket folder %s can be searched by other accounts (mode %04o)" % (socket_dir, mode)
    assert [t for _, t in bridge.lines(WARNING)].count(warning) == (1 if warned else 0)
    assert stat.S_IMODE(os.stat(world.host_path(socket_dir)).st_mode) == mode
    bridge.call("stop")
    assert bridge.ended() == 0


# -- the supervisor ------------------------------------------------------------

def test_a_crashed_worker_is_replaced_by_one_that_stops_the_container_first(world, sim):
    bridge = Appstream(world).on_bus()
    first, = bridge.workers()
    world.wait_for(lambda: daemon_calls(sim), timeout=QUICK, what="Prepare")
    sim.clear_journals()

    os.kill(first, signal.SIGSEGV)
    first_again, second = bridge.workers(2)
    assert first_again == first and second != first
    world.wait_for(lambda: len(daemon_calls(sim)) >= 2, timeout=QUICK, what="the new worker's calls")
    assert daemon_calls(sim)[:2] == [("StopContainer", [world.user, world.uid]),
                                     ("Prepare", [world.user, world.uid])]
    bridge.wait_line("StopContainer %s, Maybe an exception was sent previous time" % world.container_name, DEBUG)
    assert "child process is terminate by SIG: 11\n" in bridge.stdout

    # A worker killed outright ends the supervisor with 0.
    os.kill(second, signal.SIGKILL)
    assert bridge.ended() == 0
    assert "child process is termimate by SIGKILL." in bridge.stdout


def test_a_worker_that_keeps_crashing_is_forked_again_after_1_2_and_4_s(world, sim):
    bridge = Appstream(world)
    for n in range(1, 4):
        sim.wait_call("Prepare", count=n, timeout=QUICK + 2 ** n)
        os.kill(bridge.workers(n)[n - 1], signal.SIGSEGV)
    sim.wait_call("Prepare", count=4, timeout=QUICK + 8)
    calls = [e for e in sim.journal() if e["method"] in ("Prepare", "StopContainer")]
    assert [e["method"] for e in calls] == ["Prepare"] + ["StopContainer", "Prepare"] * 3
    # Each crashed worker's Prepare came before it was killed; its successor's
    # StopContainer is the first thing the next worker does.
    gaps = [calls[i + 1]["time"] - calls[i]["time"] for i in (0, 2, 4)]
    for gap, wait in zip(gaps, (1, 2, 4)):
        assert wait <= gap < wait + QUICK, gaps
    assert bridge.running()


def test_a_sigterm_during_the_wait_ends_the_supervisor_without_a_new_worker(world, sim):
    bridge = Appstream(world).on_bus()
    worker, = bridge.workers()
    os.kill(worker, signal.SIGSEGV)
    world.log.wait_for(r"^child process exited, status = \d+$", priority=DEBUG, timeout=QUICK)
    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.ended(timeout=QUICK) == 0
    assert len(SUPERVISING.findall(bridge.stdout)) == 1


# While no worker runs, the supervisor stands on the buses in its place: it
# answers stop and follows the container's Stopped until it forks again.
WAITING = "olvex-vexa-appstream: waiting for the next worker on the bus."
STOP_WHILE_WAITING = "olvex-vexa-appstream: stop while waiting for the next worker, exit now."
STOPPED_WHILE_WAITING = "olvex-vexa-appstream: container %s stopped while waiting for the next worker, exit now."


def crash_worker(bridge, sim, n):
    """Crashes the n-th worker once it has prepared the container (the
    journal starts afresh there) and returns when the supervisor waits on the
    bus in its place."""
    sim.wait_call("Prepare", count=1, timeout=QUICK)
    sim.clear_journals()
    os.kill(bridge.workers(n)[n - 1], signal.SIGSEGV)
    bridge.world.wait_for(lambda: len([t for _, t in bridge.lines(DEBUG) if t == WAITING]) >= n,
                          timeout=QUICK, what="the supervisor waiting on the bus")


def zombie(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "Z"


def stopped_during_the_wait(world, sim, bridge):
    crash_worker(bridge, sim, 1)
    sim.emit_stopped()
    bridge.wait_line(STOPPED_WHILE_WAITING % world.container_name, INFO)
    return 1


def stopped_for_another_container_during_the_wait(world, sim, bridge):
    crash_worker(bridge, sim, 1)
    sim.emit_stopped("vexa-4242-someone")
    return None


def stop_during_the_wait(world, sim, bridge):
    crash_worker(bridge, sim, 1)
    bridge.call("stop")
    bridge.wait_line(STOP_WHILE_WAITING, INFO)
    return 1


def sigterm_after_waitpid(world, sim, bridge):
    # The supervisor, held still, has a dead worker to reap when SIGTERM
    # comes: it must neither signal the dead worker's pid nor fork again.
    sim.wait_call("Prepare", timeout=QUICK)
    sim.clear_journals()
    worker, = bridge.workers()
    os.kill(bridge.proc.pid, signal.SIGSTOP)
    try:
        os.kill(worker, signal.SIGSEGV)
        world.wait_for(lambda: zombie(worker), timeout=QUICK, what="the worker to die")
        bridge.proc.send_signal(signal.SIGTERM)
    finally:
        os.kill(bridge.proc.pid, signal.SIGCONT)
    return 1


def crashed_twice_quickly_then_stopped(world, sim, bridge):
    crash_worker(bridge, sim, 1)
    crash_worker(bridge, sim, 2)
    sim.emit_stopped()
    bridge.wait_line(STOPPED_WHILE_WAITING % world.container_name, INFO)
    return 2


@pytest.mark.parametrize("fault", [
    stopped_during_the_wait,
    stopped_for_another_container_during_the_wait,
    stop_during_the_wait,
    sigterm_after_waitpid,
    crashed_twice_quickly_then_stopped,
])
def test_the_supervisor_ends_with_its_container_while_it_waits_to_fork(world, sim, fault):
    """Each row: a fault while the supervisor waits to fork a crashed worker
    again, and how many workers it forked when the fault ends it (None: the
    fault does not end it, and the next worker follows). An ended supervisor
    leaves with 0 and no worker after it ever asked the container daemon to
    stop and prepare the container again."""
    bridge = Appstream(world).on_bus()
    workers = fault(world, sim, bridge)
    if workers is None:
        sim.wait_call("Prepare", timeout=QUICK)
        assert daemon_calls(sim) == [("StopContainer", [world.user, world.uid]),
                                     ("Prepare", [world.user, world.uid])]
        assert bridge.running()
        return
    assert bridge.ended(timeout=QUICK) == 0
    assert len(SUPERVISING.findall(bridge.stdout)) == workers
    assert daemon_calls(sim) == []


def bridge_processes(world):
    """The display bridge's processes in the world (supervisor, worker, the
    wait on the buses) that have not yet ended, by their pids on the host.
    Known by their names: a process on its way out has no command line any
    more."""
    names = (APPSTREAM[:15], "child_daemon")
    found = []
    for pid in world.pids():
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat_line = f.read()
        except OSError:
            continue
        name = stat_line[stat_line.index("(") + 1:stat_line.rindex(")")]
        state = stat_line[stat_line.rindex(")") + 2]
        if name in names and state not in "ZX":
            found.append(pid)
    return found


def lock_is_free(world):
    fd = os.open(world.host_path(lock_path(world.home)), os.O_RDWR | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def serving(world, sim, bridge):
    bridge.workers()


def waiting_to_fork(world, sim, bridge):
    # Twice at once: the second wait lasts 2 s, the wait on the buses up.
    crash_worker(bridge, sim, 1)
    crash_worker(bridge, sim, 2)


@pytest.mark.parametrize("moment", [serving, waiting_to_fork])
@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGKILL],
                         ids=lambda s: s.name)
def test_a_signal_to_the_supervisor_ends_the_bridge_whole(world, sim, sig, moment):
    """However the supervisor ends, no process of the bridge outlives it: the
    lock is free and the name released, and the next start serves."""
    bridge = Appstream(world).on_bus()
    moment(world, sim, bridge)
    bridge.proc.send_signal(sig)
    assert bridge.ended() == (-signal.SIGKILL if sig == signal.SIGKILL else 0)
    world.wait_for(lambda: not bridge_processes(world), timeout=QUICK, what="no bridge process left")
    # A process drops its locks late on its way out, after it left the
    # world's namespaces.
    world.wait_for(lambda: lock_is_free(world), timeout=QUICK, what="the lock free")
    world.wait_for(lambda: not world.session_bus().name_has_owner(SERVICE), timeout=QUICK,
                   what="the bus name released")
    again = Appstream(world).on_bus()
    assert again.running()


def test_a_worker_that_cannot_register_ends_everything_with_0(world, sim):
    world.session_bus().request_name(SERVICE)
    bridge = Appstream(world)
    assert bridge.ended() == 0
    assert "Failed to register dbus service: " in bridge.stderr
    world.log.sync()
    assert any(p == ERR and t.startswith("Failed to register dbus service: ") for p, t in bridge.lines())


# -- faults that stay local -----------------------------------------------------

# A process of the world that holds a socket file open, as a bridge or any
# other program still listening there would.
LISTENER = """
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(1)
print("listening", flush=True)
time.sleep(3600)
"""


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def connect(world, path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(QUICK)
    sock.connect(world.host_path(path))
    return sock


def test_a_busy_event0_leaves_the_touch_screen_off_and_the_bridge_up(world, sim):
    sockets = world.container_dir + "/sockets"
    holder = world.spawn(["/usr/bin/python3", "-c", LISTENER, sockets + "/event0"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"listening\n"

    bridge = Appstream(world).on_bus()
    bridge.wait_line("VexaPlatform: Input device vexa_touchscreen stays off.", ERR)
    busy = re.escape("Input device %s/event0 could not be set up: " % sockets) + r".*Address already in use\."
    assert any(p == ERR and re.match(busy, t) for p, t in bridge.lines())
    for name, device in (("event1", b"vexa_mouse"), ("event2", b"vexa_keyboard")):
        client = connect(world, sockets + "/" + name)
        assert read_exactly(client, DESCRIPTION_SIZE)[:80].rstrip(b"\0") == device, name
        client.close()
    # The listener keeps its socket: the bridge neither took it over nor
    # crashed and came back to prepare the container again.
    assert holder.poll() is None
    bridge.call("start")
    assert bridge.running()
    assert len(bridge.workers()) == 1
    assert daemon_calls(sim) == [("Prepare", [world.user, world.uid])]


def test_every_bridge_line_carries_its_pid(world, sim):
    bridge = Appstream(world).on_bus()
    worker, = bridge.workers()
    sockets = world.container_dir + "/sockets"
    # A mouse reader that stops reading after the description: the event
    # runtime reports the stalled peer, at user.info as all its lines.
    mouse = connect(world, sockets + "/event1")
    assert len(read_exactly(mouse, DESCRIPTION_SIZE)) == DESCRIPTION_SIZE
    control = connect(world, sockets + "/vexa_window_control")
    wheel = struct.pack("<II4i", 4, 0, 8, 1, 1, 0).ljust(280, b"\0")
    control.sendall(wheel * 2000)
    stalled = r"socket \d+: peer read nothing for \d+ ms, \d+ of \d+ bytes unsent; closing"
    world.log.wait_for(stalled, priority=8 + 6, timeout=QUICK)
    # A line sent after the event runtime's.
    accepting = "VirtualDisplaySocketManager: Accept new client socket."
    accepted = len([t for _, t in bridge.lines() if t == accepting])
    connect(world, sockets + "/vexa_window_control").close()
    world.wait_for(lambda: len([t for _, t in bridge.lines()
                                if t == accepting]) > accepted,
                   timeout=QUICK, what="a line after the event runtime's")
    ours = [r for r in world.log.records() if r.ident == IDENT]
    assert any(re.search(stalled, r.text) for r in ours)
    assert [str(r) for r in ours if r.pid not in (bridge.proc.pid, worker)] == []
    mouse.close()
    control.close()


# -- start-up files --------------------------------------------------------------

def lock_path(home):
    return home + "/.vexa/olvex-vexa-appstream.lock"


def test_a_second_instance_gives_up_after_its_retries_and_the_lock_is_private(world, sim):
    no_fork(world)
    first = Appstream(world).on_bus()
    second = Appstream(world)
    assert second.ended(timeout=QUICK) == 255
    assert ("File /%s has been locked for another olvex-vexa-appstream, exit now\n" % lock_path(world.home)
            in second.stderr)
    assert first.running()
    folder = os.lstat(world.host_path(world.home + "/.vexa"))
    lock = os.lstat(world.host_path(lock_path(world.home)))
    assert stat.S_IMODE(folder.st_mode) == 0o700
    assert stat.S_ISREG(lock.st_mode) and stat.S_IMODE(lock.st_mode) == 0o644


def test_without_home_the_lock_and_the_flag_live_in_tmp(world, sim):
    open(world.host_path("/tmp/appstream_no_fork"), "w").close()
    bridge = Appstream(world, env={"HOME": None}).on_bus()
    folder = "/tmp/.vexa-" + world.container_name
    assert os.path.isfile(world.host_path(folder + "/olvex-vexa-appstream.lock"))
    assert stat.S_IMODE(os.lstat(world.host_path(folder)).st_mode) == 0o700
    assert not SUPERVISING.search(bridge.stdout)


@pytest.mark.parametrize("owner, forks", [(None, False), (4242, True)])
def test_the_flag_in_tmp_counts_only_when_it_is_ours(world, sim, owner, forks):
    flag = world.host_path("/tmp/appstream_no_fork")
    open(flag, "w").close()
    if owner is not None:
        os.chown(flag, owner, owner)
    bridge = Appstream(world, env={"HOME": None}).on_bus()
    assert bool(SUPERVISING.search(bridge.stdout)) == forks


def test_an_existing_lock_folder_of_ours_is_made_private(world, sim):
    folder = world.host_path(world.home + "/.vexa")
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o777)
    no_fork(world)
    Appstream(world).on_bus()
    assert stat.S_IMODE(os.lstat(folder).st_mode) == 0o700


def test_a_lock_folder_planted_in_tmp_by_another_user_is_refused(world, sim):
    folder = world.host_path("/tmp/.vexa-" + world.container_name)
    os.mkdir(folder, 0o777)
    os.chown(folder, 4242, 4242)
    bridge = Appstream(world, env={"HOME": None})
    assert bridge.ended() == 255
    lock = "/tmp/.vexa-%s/olvex-vexa-appstream.lock" % world.container_name
    assert "Failed to open file: /%s\n" % lock in bridge.stderr


# The hand-over file: in the session's runtime folder, which only the user
# can enter; in /tmp without one.
SHARED_HANDOVER = "/tmp/olvex-vexa-env"
CANT_OPEN_ENV = "Can't open env file!"


def handover(world):
    return world.env["XDG_RUNTIME_DIR"] + "/olvex-vexa-env"


@pytest.mark.parametrize("mode, refused", [(0o644, False), (0o666, True)])
def test_the_hand_over_file_is_read_only_when_nobody_else_can_write_it(world, sim, mode, refused):
    path = world.host_path(handover(world))
    with open(path, "w") as f:
        f.write("QT_QPA_PLATFORMTHEME=wiva\n")
    os.chmod(path, mode)
    no_fork(world)
    bridge = Appstream(world).on_bus()
    assert ((ERR, CANT_OPEN_ENV) in bridge.lines()) == refused


@pytest.mark.parametrize("planted", [["mkfifo", SHARED_HANDOVER],
                                     ["sh", "-c", "echo QT_QPA_PLATFORMTHEME=theirs > " + SHARED_HANDOVER]],
                         ids=["fifo", "file"])
@pytest.mark.parametrize("runtime", [True, False], ids=["runtime-folder", "no-runtime-folder"])
def test_another_account_s_file_at_the_shared_name_never_holds_the_bridge(world, sim, planted, runtime):
    """Another account made /tmp/olvex-vexa-env first, a FIFO no one writes
    or a file of its own. The bridge reads the manager's file in the
    session's runtime folder; without one it refuses the stranger's at once
    and goes on. Either way it reaches the bus."""
    world.run(as_account(NOBODY) + planted, check=True)
    if runtime:
        with open(world.host_path(handover(world)), "w") as f:
            f.write("QT_QPA_PLATFORMTHEME=wiva\n")
    no_fork(world)
    bridge = Appstream(world, env={} if runtime else {"XDG_RUNTIME_DIR": None}).on_bus()
    assert ((ERR, CANT_OPEN_ENV) in bridge.lines()) == (not runtime)
    assert os.lstat(world.host_path(SHARED_HANDOVER)).st_uid == NOBODY


# -- the display information -------------------------------------------------------

def fake_manager(world, display_information):
    """A manager on the session bus that answers getDisplayInformation."""
    bus = world.session_bus()
    world.spawn(["/usr/bin/python3", "-m", "dbusmock", "cn.olvexos.Vexa.Manager", "/cn/olvexos/Vexa/Manager",
                 "cn.olvexos.Vexa.Manager"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    world.wait_for(lambda: bus.name_has_owner("cn.olvexos.Vexa.Manager"), timeout=QUICK,
                   what="the fake manager")
    mock = bus.get_object("cn.olvexos.Vexa.Manager", "/cn/olvexos/Vexa/Manager")
    mock.AddMethod("cn.olvexos.Vexa.Manager", "getDisplayInformation", "", "s",
                   "ret = %r" % display_information, dbus_interface="org.freedesktop.DBus.Mock")


@pytest.mark.parametrize("answer, size", [
    ('{"window_display.width": 720, "window_display.height": 1280, '
     '"physical_display.width": 2560, "physical_display.height": 1440}', (720, 1280)),
    ('{"window_display.width": 0, "window_display.height": 1280}', (540, 960)),
    (None, (540, 960)),
])
def test_the_manager_s_window_size_reaches_the_renderer(world, sim, answer, size):
    if answer is not None:
        fake_manager(world, answer)
    shutil.copy(os.path.join(os.environ["VEXA_BUILD_DIR"], "testbed", "lib", "libOpenglRender.so"),
                world.host_path("/usr/lib/libOpenglRender.so"))
    no_fork(world)
    bridge = Appstream(world, env={"VEXA_TESTBED_JOURNAL": "/tmp"}).on_bus()
    journal = world.host_path("/tmp/renderer.journal")

    def started():
        if not os.path.exists(journal):
            return None
        with open(journal) as f:
            return [line.split()[1:4] for line in f if " android_startOpenglesRenderer " in line]
    starts = world.wait_for(started, timeout=QUICK, what="the renderer started")
    assert starts == [["android_startOpenglesRenderer", str(size[0]), str(size[1])]]
    assert bridge.running()
