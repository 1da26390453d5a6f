"""The manager program from outside: how it starts, refuses and ends.

Each test runs olvex-vexa-manager in a private world against the simulated
container and the desktop stand-ins, and looks only at what a peer sees: the
exit code, standard error, syslog lines with their level, the calls the
container daemon and the session manager received, files in /tmp, and the
environment the manager hands to the programs it starts.
"""

import errno
import os
import pwd
import re
import socket
import stat
import subprocess
import time

import pytest

import VexaCore_pb2 as pb
from container.control import ContainerControl
from desktop.control import PrefJournal, XsmpSessionManager
from intruders import NOBODY, as_account
from manager_world import (DEBUG, ERR, INFO, OBJECT, QUICK, SERVICE, Desk, Manager, SignalListener,
                           write_world_file)

# The hand-over file: in the session's runtime folder, which only the user
# can enter; in /tmp without one.
SHARED_HANDOVER = "/tmp/olvex-vexa-env"
CANT_OPEN_ENV = "Can't open env file!"
GLOBAL_ENV = "/var/lib/vexa/vexa-global-env"

# Another desktop user of the machine: an account without a password entry here.
OTHER_USER = 4242

NO_SHELL = "main: pwShell is empty."
NO_SESSION_BUS = "Cannot connect to the D-Bus session bus.\nTo start it, run:\n\teval `dbus-launch --auto-syntax`\n"
ANOTHER_MANAGER = "main: %s already has an owner, another manager runs." % SERVICE
BOOTED = "[VexaManager] Container Env boot successfully"


# -- helpers -------------------------------------------------------------------

def handover(world):
    return world.env["XDG_RUNTIME_DIR"] + "/olvex-vexa-env"


def uninhibits(desktop):
    return desktop.journal("Uninhibit")


def env_seen_by_children(world):
    """Puts a `ps` first in PATH that records the environment it inherits and
    then runs the real one; the manager runs `ps` at logout. Returns the env
    overrides for the manager and a reader of what the wrapper recorded."""
    folder = "/tmp/ps-wrapper"
    write_world_file(world, folder + "/ps",
                     "#!/bin/sh\nenv -0 > /tmp/ps-wrapper/env.$$\nexec /bin/ps \"$@\"\n", mode=0o755)
    env = {"PATH": folder + ":" + world.env["PATH"]}

    def recorded():
        host = world.host_path(folder)
        dumps = sorted(n for n in os.listdir(host) if n.startswith("env."))
        if not dumps:
            return None
        with open(os.path.join(host, dumps[0]), "rb") as f:
            data = f.read()
        return dict(item.decode("latin-1").split("=", 1) for item in data.split(b"\0") if item)
    return env, recorded


# -- fixtures ------------------------------------------------------------------

@pytest.fixture
def desk(make_world):
    return Desk(make_world(xvfb=True))


# -- start-up ------------------------------------------------------------------

def with_shell(world, shell):
    """A command prefix that runs the manager with root's login shell set to
    `shell`, through a password file bound over /etc/passwd in a mount
    namespace of the manager's own inside the world."""
    assert world.uid == 0, "the world runs as root here"
    with open("/etc/passwd") as f:
        entries = f.read().splitlines()
    fixed = []
    for line in entries:
        fields = line.split(":")
        if fields[0] == pwd.getpwuid(0).pw_name:
            fields[6] = shell
        fixed.append(":".join(fields))
    write_world_file(world, "/tmp/passwd", "\n".join(fixed) + "\n")
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind /tmp/passwd /etc/passwd && exec "$@"', "sh"]


@pytest.mark.parametrize("world_options, shell, env, line, stderr", [
    pytest.param({}, "", None, (DEBUG, NO_SHELL), "", id="empty-shell"),
    pytest.param({}, "/bin/false", None, (DEBUG, NO_SHELL), "", id="bin-false"),
    pytest.param({}, "/usr/sbin/nologin", None, (DEBUG, NO_SHELL), "", id="nologin"),
    # An empty DISPLAY means ":0", where this world has no server.
    pytest.param({}, None, {"DISPLAY": ""},
                 (DEBUG, "XcbConnection: Could not connect to display :0"), "", id="no-display"),
    pytest.param({"xvfb": True}, None, {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
                 None, NO_SESSION_BUS, id="no-session-bus"),
])
def test_start_up_refusals(make_world, world_options, shell, env, line, stderr):
    world = make_world(**world_options)
    sim = ContainerControl.start(world)
    prefix = with_shell(world, shell) if shell is not None else ()

    manager = Manager(world, env=env, prefix=prefix)
    assert manager.ended() == 1
    assert manager.stderr == stderr
    if line:
        manager.wait_line(line[1], line[0])
    assert manager.lines() == ([line] if line else [])
    # Refused before the container is touched, but after the hand-over.
    assert sim.journal() == []
    with open(world.host_path(handover(world))) as f:
        assert f.read() == "QT_QPA_PLATFORMTHEME=wiva\n"


def test_start_prepares_the_container_first_and_hands_the_environment_over(desk):
    world = desk.world
    # What an earlier start left there must not survive.
    write_world_file(world, handover(world), "STALE=1\nMESA_LOADER_DRIVER_OVERRIDE=i965\n", mode=0o666)
    env, recorded = env_seen_by_children(world)
    desk.sim.fail("StopContainer")   # keep the manager running past logout

    manager = Manager(world, env=env).wait_on_bus()

    calls = desk.sim.journal()
    assert [(c["method"], c["signature"], c["args"]) for c in calls[:1]] == \
        [("Prepare", "si", [world.user, world.uid])]
    host = world.host_path(handover(world))
    with open(host) as f:
        assert f.read() == "QT_QPA_PLATFORMTHEME=wiva\n"
    status = os.stat(host)
    assert (status.st_mode & 0o7777, status.st_uid) == (0o644, 0)
    # Renamed into place: no temporary file is left beside it, and nothing
    # went to the shared name.
    assert [n for n in os.listdir(os.path.dirname(host)) if n.startswith((".", "olvex-vexa-env"))] \
        == ["olvex-vexa-env"]
    assert not os.path.lexists(world.host_path(SHARED_HANDOVER))
    assert (ERR, CANT_OPEN_ENV) not in manager.lines()

    # The same variables are in the manager's own environment.
    desk.desktop.emit_start_logout()
    child_env = world.wait_for(recorded, timeout=QUICK, what="the manager to run ps")
    assert child_env.get("QT_QPA_PLATFORMTHEME") == "wiva"
    assert manager.running()


def _stranger_s_file(world):
    world.run(as_account(NOBODY) + ["sh", "-c", "echo EVIL=1 > %s" % SHARED_HANDOVER], check=True)


def _stranger_s_fifo(world):
    world.run(as_account(NOBODY) + ["mkfifo", SHARED_HANDOVER], check=True)


def _shared_name(world):
    host = world.host_path(SHARED_HANDOVER)
    status = os.lstat(host)
    if stat.S_ISFIFO(status.st_mode):
        return ("fifo", status.st_uid)
    with open(host) as f:
        return (f.read(), status.st_uid)


@pytest.mark.parametrize("plant", [_stranger_s_file, _stranger_s_fifo], ids=["file", "fifo"])
@pytest.mark.parametrize("runtime", [True, False], ids=["runtime-folder", "no-runtime-folder"])
def test_another_account_s_file_at_the_shared_name(desk, plant, runtime):
    """Another account made /tmp/olvex-vexa-env first. The manager hands over
    through the session's runtime folder; without one, it leaves the
    stranger's file alone, says so, and goes on."""
    world = desk.world
    plant(world)
    before = _shared_name(world)
    env = {} if runtime else {"XDG_RUNTIME_DIR": None}

    manager = Manager(world, env=env).wait_on_bus()
    if runtime:
        with open(world.host_path(handover(world))) as f:
            assert f.read() == "QT_QPA_PLATFORMTHEME=wiva\n"
        assert (ERR, CANT_OPEN_ENV) not in manager.lines()
    else:
        manager.wait_line(CANT_OPEN_ENV, ERR)
        assert not os.path.exists(world.host_path(handover(world)))
    assert _shared_name(world) == before
    assert before[1] == NOBODY


def test_two_users_on_one_machine_both_hand_over(desk):
    """Another desktop user (uid 4242, no runtime folder) started its manager
    first, which wrote /tmp/olvex-vexa-env; this user's hand-over goes to its
    runtime folder all the same. The other account has no password entry,
    so its manager ends at the login-shell check, after its hand-over."""
    world = desk.world
    other = Manager(world, env={"XDG_RUNTIME_DIR": None, "HOME": "/tmp", "USER": "other"},
                    prefix=as_account(OTHER_USER))
    assert other.ended() == 1
    shared = world.host_path(SHARED_HANDOVER)
    with open(shared) as f:
        assert f.read() == "QT_QPA_PLATFORMTHEME=wiva\n"
    assert (os.stat(shared).st_uid, stat.S_IMODE(os.stat(shared).st_mode)) == (OTHER_USER, 0o644)

    manager = Manager(world).wait_on_bus()
    ours = world.host_path(handover(world))
    with open(ours) as f:
        assert f.read() == "QT_QPA_PLATFORMTHEME=wiva\n"
    assert os.stat(ours).st_uid == world.uid
    assert os.stat(shared).st_uid == OTHER_USER
    assert (ERR, CANT_OPEN_ENV) not in manager.lines()


GLOBAL_TEXT = "[env]\nVEXA_FROM_GLOBAL=yes\nVEXA_LIST=a,b\nBAD%3DKEY=x\n[other]\nVEXA_SECOND=2\n"


@pytest.mark.parametrize("mode, owner, imported", [
    pytest.param(0o644, 0, True, id="root-0644"),
    pytest.param(0o664, 0, False, id="group-writable"),
    pytest.param(0o646, 0, False, id="others-writable"),
    pytest.param(0o644, 4242, False, id="not-root"),
])
def test_global_environment_is_imported_only_from_a_trusted_file(desk, mode, owner, imported):
    world = desk.world
    write_world_file(world, GLOBAL_ENV, GLOBAL_TEXT, mode=mode, uid=owner)
    env, recorded = env_seen_by_children(world)
    desk.sim.fail("StopContainer")

    manager = Manager(world, env=env).wait_on_bus()
    desk.desktop.emit_start_logout()
    child_env = world.wait_for(recorded, timeout=QUICK, what="the manager to run ps")

    got = {k: v for k, v in child_env.items() if k.startswith(("VEXA_", "BAD"))}
    if imported:
        assert got == {"VEXA_FROM_GLOBAL": "yes", "VEXA_LIST": "a,b", "VEXA_SECOND": "2"}
        manager.wait_line("main: key 'env/BAD=KEY' of %s can't name a variable, skipped." % GLOBAL_ENV, ERR)
    else:
        assert got == {}
        manager.wait_line("main: %s is not a root-owned file closed to group and others, not imported." % GLOBAL_ENV,
                          ERR)


def test_a_second_manager_leaves_the_running_one_its_socket(desk):
    world = desk.world
    first = Manager(world).wait_on_bus()
    socket_path = world.host_path(world.container_dir + "/sockets/vexa_desktop")
    before = os.stat(socket_path).st_ino
    prepares = len(desk.sim.calls("Prepare"))

    second = Manager(world)
    assert second.ended() == 1
    second.wait_line(ANOTHER_MANAGER, ERR)
    assert second.lines() == [(ERR, ANOTHER_MANAGER)]
    assert os.stat(socket_path).st_ino == before
    assert len(desk.sim.calls("Prepare")) == prepares

    # The first one still hears the container.
    desk.sim.send_event(pb.EventSequence(
        container_env_boot_status=pb.ContainerEnvBootStatus(status=True)))
    first.wait_line(BOOTED, INFO)


def test_of_two_managers_started_at_once_one_runs_and_keeps_its_sockets(desk):
    world = desk.world
    managers = [Manager(world), Manager(world)]
    loser = world.wait_for(lambda: next((m for m in managers if not m.running()), None), timeout=QUICK,
                           what="one of the two managers to end")
    winner, = [m for m in managers if m is not loser]
    assert loser.ended() == 1
    loser.wait_line(ANOTHER_MANAGER, ERR)
    assert loser.lines() == [(ERR, ANOTHER_MANAGER)]
    winner.wait_on_bus()

    # The loser touched neither socket: the winner hears the container on
    # its event socket and serves the camera socket.
    desk.sim.send_event(pb.EventSequence(
        container_env_boot_status=pb.ContainerEnvBootStatus(status=True)))
    winner.wait_line(BOOTED, INFO)
    camera = world.host_path(world.container_dir + "/sockets/vexa_camera")
    world.wait_for(lambda: os.path.exists(camera), timeout=QUICK, what="the camera socket")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(QUICK)
        conn.connect(camera)
        conn.shutdown(socket.SHUT_WR)
        assert conn.recv(16) == b""   # no device here: closed without a reply
    lock = world.host_path(world.home + "/.vexa")
    assert stat.S_IMODE(os.stat(lock).st_mode) == 0o700


LOCK_FAILED = "main: Failed to take the lock %s: %s."


def lock_folder_is_a_file(world):
    with open(world.host_path(world.home + "/.vexa"), "w") as f:
        f.write("not a folder\n")
    return os.strerror(errno.ENOTDIR)


def lock_file_is_a_link(world):
    os.makedirs(world.host_path(world.home + "/.vexa"), exist_ok=True)
    os.symlink("/tmp/elsewhere", world.host_path(world.home + "/.vexa/olvex-vexa-manager.lock"))
    return os.strerror(errno.ELOOP)


@pytest.mark.parametrize("break_lock", [lock_folder_is_a_file, lock_file_is_a_link])
def test_a_lock_that_cannot_be_taken_is_no_other_manager(desk, break_lock):
    """Only another manager holding the lock is "another manager runs"; a
    lock that fails for any other reason is logged with its reason, and the
    bus name alone decides."""
    world = desk.world
    reason = break_lock(world)
    failed = LOCK_FAILED % (world.home + "/.vexa/olvex-vexa-manager.lock", reason)

    first = Manager(world).wait_on_bus()
    first.wait_line(failed, ERR)
    assert (ERR, ANOTHER_MANAGER) not in first.lines()
    first.call("getCameraDevice")

    # A second one takes no lock either; the running one's name keeps it out.
    second = Manager(world)
    assert second.ended() == 1
    assert second.lines(ERR) == [(ERR, failed), (ERR, ANOTHER_MANAGER)]
    assert first.running()


@pytest.mark.parametrize("event, line", [
    pytest.param(pb.ContainerEnvBootStatus(status=True),
                 BOOTED, id="booted"),
    pytest.param(pb.ContainerEnvBootStatus(status=False, err_info="no space left"),
                 "[VexaManager] Container Env boot failed! (error msg: 'no space left')", id="failed"),
])
def test_a_boot_report_sent_at_once_is_not_lost(desk, event, line):
    # Queued before the manager exists: the container writes it the moment
    # the socket accepts, while the manager is still being constructed.
    desk.sim.send_event(pb.EventSequence(container_env_boot_status=event))
    manager = Manager(desk.world)
    manager.wait_line(line, INFO)
    assert manager.running()


def test_an_unusable_event_socket_ends_start_up_with_an_error(desk):
    world = desk.world
    # A folder holds the socket's name: it can be neither removed nor bound.
    os.mkdir(world.host_path(world.container_dir + "/sockets/vexa_desktop"))

    manager = Manager(world)
    assert manager.ended() == 1
    path = world.container_dir + "/sockets/vexa_desktop"
    # Any reason the system gives.
    line = re.escape("VexaManager::initRuntimeSocket: can't listen on %s (" % path) + r".+\)\."
    manager.wait_line("^%s$" % line, ERR, pattern=True)
    assert re.fullmatch(re.escape("olvex-vexa-manager: can't listen on %s: " % path) + ".+\n", manager.stderr)
    assert manager.stderr.count("\n") == 1
    assert not world.session_bus().name_has_owner(SERVICE)


def test_what_an_earlier_manager_left_at_the_event_socket_goes_and_a_live_socket_stays(desk):
    """One rule for what stands at `vexa_desktop` before the manager
    publishes it: a socket nobody serves any more (an earlier manager's) is
    replaced; a socket another process serves is not the manager's (no
    manager of the user's runs while this one holds the lock), so it stays
    served and the manager ends as when it cannot listen."""
    world = desk.world
    path = world.container_dir + "/sockets/vexa_desktop"
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(world.host_path(path))
    stale.close()
    manager = Manager(world).wait_on_bus()
    desk.sim.send_event(pb.EventSequence(
        container_env_boot_status=pb.ContainerEnvBootStatus(status=True)))
    manager.wait_line(BOOTED, INFO)
    manager.call("quit")
    assert manager.ended() == 0

    os.unlink(world.host_path(path))
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as live:
        live.bind(world.host_path(path))
        live.listen(1)
        manager = Manager(world)
        assert manager.ended() == 1
        manager.wait_line("VexaManager::initRuntimeSocket: can't listen on %s (bind: %s)."
                          % (path, os.strerror(errno.EADDRINUSE)), ERR)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as peer:
            peer.settimeout(QUICK)
            peer.connect(world.host_path(path))
            live.settimeout(QUICK)
            live.accept()[0].close()


def test_a_socket_folder_that_is_a_link_is_refused_and_its_target_untouched(desk):
    """A "sockets" replaced by a link to the user's folder: the manager
    neither removes the user's file of the socket's name there nor publishes
    its socket there; it ends as when it cannot listen."""
    world = desk.world
    sockets = world.container_dir + "/sockets"
    documents = world.home + "/Documents"
    os.makedirs(world.host_path(documents), exist_ok=True)
    victim = world.host_path(documents + "/vexa_desktop")
    with open(victim, "w") as f:
        f.write("the user's own\n")
    subprocess.run(["rm", "-rf", world.host_path(sockets)], check=True)
    os.symlink(documents, world.host_path(sockets))

    manager = Manager(world)
    assert manager.ended() == 1
    path = sockets + "/vexa_desktop"
    manager.wait_line("VexaManager::initRuntimeSocket: can't listen on %s (socket folder: %s)."
                      % (path, os.strerror(errno.ELOOP)), ERR)
    with open(victim) as f:
        assert f.read() == "the user's own\n"
    assert sorted(os.listdir(world.host_path(documents))) == ["vexa_desktop"]
    assert stat.S_ISREG(os.lstat(victim).st_mode)


# -- the ways it ends ------------------------------------------------------------

def test_stopped_for_its_own_container_ends_it_with_0(desk):
    manager = Manager(desk.world).wait_on_bus()
    desk.sim.emit_stopped()
    assert manager.ended() == 0
    assert manager.stderr == ""
    manager.wait_line("[VexaManager] onStopApplication...", DEBUG)
    assert [e.fields["cookie"] for e in uninhibits(desk.desktop)] == [0]


def _system_bus_name(desk):
    """The manager's unique name on the system bus: the sender of Prepare."""
    return desk.sim.calls("Prepare")[0]["sender"]


def test_stopped_for_another_container_is_ignored(desk):
    manager = Manager(desk.world).wait_on_bus()
    desk.sim.emit_stopped("vexa-4242-someone")
    # A round trip on the same connection: the signal has been taken in by
    # the time the answer comes, and quit below is handled after it.
    desk.world.system_bus().call_blocking(_system_bus_name(desk), "/", "org.freedesktop.DBus.Peer",
                                          "Ping", "", [], timeout=QUICK)
    manager.call("quit")
    assert manager.ended() == 0
    assert (DEBUG, "[VexaManager] onStopApplication...") not in manager.lines()


def test_quit_leaves_the_event_loop_with_0(desk):
    manager = Manager(desk.world).wait_on_bus()
    manager.call("quit")
    assert manager.ended() == 0
    assert manager.stderr == ""
    assert uninhibits(desk.desktop), "quit released no inhibition"


def test_a_request_to_close_all_apps_lifts_the_inhibition_and_leaves_the_event_loop(desk):
    world = desk.world
    # Nothing in the system emits the request: a probe built on the manager
    # emits it when asked.
    manager = Manager(world, program="manager-probe").wait_on_bus()
    listener = SignalListener(world)
    desk.sim.send_event(pb.EventSequence(mediaplay_status=pb.MediaPlayStatus(result=True)))
    held, = world.wait_for(lambda: desk.desktop.journal("Inhibit"), timeout=QUICK, what="the inhibition")

    world.session_bus().call_blocking(SERVICE, "/probe", "vexa.test.ManagerProbe", "EmitCloseAllApps", "", [],
                                      timeout=QUICK)
    assert manager.ended() == 0
    assert manager.stderr == ""
    # Left through the event loop, which says so, not by exit().
    assert listener.wait("aboutToQuit") == [[]]
    assert uninhibits(desk.desktop)[0].fields == {"cookie": held.fields["cookie"]}
    listener.close()


def test_logout_stops_the_container_and_the_manager_ends_with_it(desk):
    world = desk.world
    manager = Manager(world).wait_on_bus()
    desk.desktop.emit_start_logout()
    assert manager.ended() == 0
    assert manager.stderr == ""
    manager.wait_line("VexaManager: session manager allowsInteraction, ready to logout.", DEBUG)
    stops = [(c["signature"], c["args"]) for c in desk.sim.calls("StopContainer")]
    assert stops == [("si", [world.user, world.uid])]
    assert PrefJournal(world).quilts() == []


def test_logout_asks_a_running_preferences_program_to_quit_first(desk):
    world = desk.world
    pref = PrefJournal(world)
    world.spawn(["olvex-vexa-pref"], stdin=subprocess.DEVNULL)
    world.wait_for(pref.ready, timeout=QUICK, what="olvex-vexa-pref on the system bus")
    manager = Manager(world).wait_on_bus()

    desk.desktop.emit_start_logout()
    desk.sim.wait_call("StopContainer", timeout=QUICK)
    # The manager waits for quilt's answer before it stops the container.
    assert len(pref.quilts()) == 1
    assert manager.ended() == 0


def test_after_logout_quit_finds_nothing_to_release(desk):
    desk.sim.fail("StopContainer")   # the container stays, and so does the manager
    manager = Manager(desk.world).wait_on_bus()
    desk.desktop.emit_start_logout()
    desk.sim.wait_call("StopContainer", timeout=QUICK)
    assert len(uninhibits(desk.desktop)) == 1

    manager.call("quit")
    # The destructor frees again; neither it nor quit reaches the session
    # manager a second time, and nothing crashes on the way out.
    assert manager.ended() == 0
    assert manager.stderr == ""
    assert len(uninhibits(desk.desktop)) == 1


def test_calls_waiting_on_the_backend_at_logout_are_answered_at_once(desk):
    world = desk.world
    desk.sim.fail("StopContainer")   # the manager runs on after the logout
    desk.sim.delay("get_system_prop", 60)   # the library gives up first
    manager = Manager(world).wait_on_bus()
    listener = SignalListener(world)
    outcomes = {}

    def ask(name):
        listener.bus.call_async(SERVICE, OBJECT, SERVICE, "getSystemProp", "is", [1, name],
                                lambda value: outcomes.setdefault(name, ("reply", str(value))),
                                lambda error: outcomes.setdefault(name, ("error", error.get_dbus_name())),
                                timeout=25)
    ask("running")
    ask("queued")
    desk.sim.wait_command("get_system_prop")
    started = time.monotonic()
    desk.desktop.emit_start_logout()
    world.wait_for(lambda: listener.pump() or len(outcomes) == 2, timeout=QUICK,
                   what="the answers to both calls")
    # The call the library was in gets its (failed) result once the library
    # gives up; the one queued behind it is not started, and hears so then,
    # not at the bus's time-out.
    assert outcomes == {"running": ("reply", ""), "queued": ("error", "org.freedesktop.DBus.Error.Failed")}
    assert time.monotonic() - started < QUICK
    assert [c["args"][1] for c in desk.sim.commands("get_system_prop")] == ["running"]
    listener.close()


def _joined_session(desk):
    """The manager, joined to the session's X session manager."""
    xsmp = XsmpSessionManager(desk.world)
    manager = Manager(desk.world, env=xsmp.env).wait_on_bus()
    desk.world.wait_for(lambda: xsmp.events("register"), timeout=QUICK, what="the manager in the session")
    return xsmp, manager


def test_a_session_commit_that_allows_interaction_logs_out_and_ends_the_manager(desk):
    xsmp, manager = _joined_session(desk)
    xsmp.save_yourself("any")
    assert manager.ended() == 0
    assert manager.stderr == ""
    logout = "VexaManager: session manager allowsInteraction, ready to logout."
    commit = "[VexaManager] commitData..."
    manager.wait_line(commit, DEBUG)
    texts = [t for _, t in manager.lines(DEBUG)]
    assert texts.index(logout) < texts.index(commit)
    # Interaction was asked for and handed back before the end.
    client, = xsmp.events("register")
    desk.world.wait_for(lambda: xsmp.events("closed"), timeout=QUICK, what="the manager's connection closed")
    assert xsmp.events("interact-request") == [client]
    assert xsmp.events("interact-done") == [client + ["continue"]]
    stops = [(c["signature"], c["args"]) for c in desk.sim.calls("StopContainer")]
    assert stops == [("si", [desk.world.user, desk.world.uid])]
    assert [e.fields["cookie"] for e in uninhibits(desk.desktop)] == [0]


def test_a_session_commit_without_interaction_does_nothing(desk):
    xsmp, manager = _joined_session(desk)
    xsmp.save_yourself("none")
    client, = xsmp.events("register")
    desk.world.wait_for(lambda: xsmp.events("save-yourself-done"), timeout=QUICK, what="the save to be done")
    assert xsmp.events("save-yourself-done") == [client + ["success"]]
    assert xsmp.events("interact-request") == []
    assert manager.running()
    assert [t for _, t in manager.lines() if "commitData" in t or "logout" in t] == []
    assert desk.sim.calls("StopContainer") == []
    assert uninhibits(desk.desktop) == []


def test_a_missing_container_folder_ends_it_with_0(make_world):
    desk = Desk(make_world(xvfb=True), container=False)
    world = desk.world
    manager = Manager(world)
    assert manager.ended() == 0
    assert manager.stderr == ""
    no_folder = "VexaManager::initRuntimeSocket: %s is not exists." % world.container_dir
    manager.wait_line(no_folder, ERR)
    # The configuration files are copied before the event socket is opened.
    assert manager.lines(ERR) == [
        (ERR, "[VexaManager][initAndroidConfigFile] target path:'%s/data/local/config/' isn't exists!"
              % world.container_dir),
        (ERR, no_folder)]
    assert [e.fields["cookie"] for e in uninhibits(desk.desktop)] == [0]
