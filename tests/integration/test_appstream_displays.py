"""The running bridge's control sockets, virtual displays and renderer, seen
from their peers: the window-control clients, each display's own socket, the
property and front-control clients, and the renderer library it loads."""

import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import time

import pytest


APPSTREAM = "olvex-vexa-appstream"
IDENT = "VEXA_olvex-vexa-appstream"
DEBUG = 8 + 7
QUICK = 10


def window_control(command, display, payload=b""):
    """The 280-byte record of vexa_window_control."""
    return struct.pack("<II", command, display) + payload.ljust(272, b"\0")


def start(display, name):
    return window_control(1, display, b"\0" * 16 + name)


def attributes(display, value, u, a, b, c, flag):
    return window_control(7, display, struct.pack("<qIiiiI", value, u, a, b, c, flag))


def delete(display):
    return window_control(8, display)


def recv_exactly(sock, size):
    got = b""
    while len(got) < size:
        chunk = sock.recv(size - len(got))
        if not chunk:
            raise AssertionError("the peer hung up after %d of %d bytes" % (len(got), size))
        got += chunk
    return got


def fake_manager(world):
    """A manager on the session bus that answers the bridge's calls and can
    send its signals; returns its dbusmock object."""
    bus = world.session_bus()
    world.spawn(["/usr/bin/python3", "-m", "dbusmock", "cn.olvexos.Vexa.Manager", "/cn/olvexos/Vexa/Manager",
                 "cn.olvexos.Vexa.Manager"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    world.wait_for(lambda: bus.name_has_owner("cn.olvexos.Vexa.Manager"), timeout=QUICK, what="the fake manager")
    mock = bus.get_object("cn.olvexos.Vexa.Manager", "/cn/olvexos/Vexa/Manager")
    for name, args, result, code in [("getDisplayInformation", "", "s", "ret = '{}'"),
                                      ("closeAppById", "i", "", "")]:
        mock.AddMethod("cn.olvexos.Vexa.Manager", name, args, result, code,
                       dbus_interface="org.freedesktop.DBus.Mock")
    return mock


def start_bridge(world):
    build = os.environ["VEXA_BUILD_DIR"]
    sockets = world.container_dir + "/sockets"
    os.makedirs(world.host_path(sockets))
    for name in ("libOpenglRender.so", "libOpenglRender_ft1500.so", "libOpenglRender_wayland.so"):
        shutil.copy(os.path.join(build, "testbed", "lib", name), world.host_path("/usr/lib/" + name))
    flags = world.host_path(world.home + "/.config/vexa")
    os.makedirs(flags, exist_ok=True)
    open(os.path.join(flags, "appstream_no_fork"), "w").close()
    proc = world.spawn([APPSTREAM], env={"VEXA_TESTBED_JOURNAL": "/tmp", "QT_QPA_PLATFORM": "offscreen"},
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name in ("vexa_window_control", "vexa_front_control", "vexa_set_prop"):
        path = world.host_path(sockets + "/" + name)
        world.wait_for(lambda: os.path.exists(path) or proc.poll() is not None, timeout=QUICK, what=name)
    assert proc.poll() is None, "the bridge ended with %s" % proc.returncode
    return proc, sockets


@pytest.fixture
def bridge(make_world):
    world = make_world()
    proc, sockets = start_bridge(world)
    yield world, proc, sockets
    if proc.poll() is None:
        proc.terminate()
        proc.wait(timeout=QUICK)


@pytest.fixture
def bridge_and_manager(make_world):
    """The bridge started after the manager it calls and follows."""
    world = make_world()
    manager = fake_manager(world)
    proc, sockets = start_bridge(world)
    yield world, proc, sockets, manager
    if proc.poll() is None:
        proc.terminate()
        proc.wait(timeout=QUICK)


def renderer_journal(world):
    try:
        with open(world.host_path("/tmp/renderer.journal")) as journal:
            return [line.rstrip("\n") for line in journal]
    except FileNotFoundError:
        return []


def connect(world, path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(QUICK)
    sock.connect(world.host_path(path))
    return sock


def connect_once_published(world, proc, path):
    """A client of a socket the bridge publishes later in its set-up than the
    ones start_bridge waits for (the input devices come after the threads
    that publish vexa_set_prop and vexa_front_control are started). The
    name shows only once the socket listens."""
    host = world.host_path(path)
    world.wait_for(lambda: os.path.exists(host) or proc.poll() is not None, timeout=QUICK, what=path)
    assert proc.poll() is None, "the bridge ended with %s" % proc.returncode
    return connect(world, path)


def open_display(world, sockets, display_id, package):
    """A display's own socket listening in the container's socket folder, a
    window-control client that starts that display, and the side of the
    bridge's connection to the display: (display, client, peer)."""
    display = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    display.bind(world.host_path(sockets + "/vexa_front_virtualDisplay_%d" % display_id))
    display.listen(1)
    display.settimeout(QUICK)
    client = connect(world, sockets + "/vexa_window_control")
    client.sendall(start(display_id, package))
    peer, _ = display.accept()
    return display, client, peer


def test_sockets_are_published_for_the_container_and_the_renderer_is_started(bridge):
    world, proc, sockets = bridge
    for name in ("vexa_window_control", "vexa_front_control", "vexa_set_prop"):
        mode = os.stat(world.host_path(sockets + "/" + name)).st_mode
        assert stat.S_ISSOCK(mode), name
        assert stat.S_IMODE(mode) == 0o777, name
    # This processor is none of the special families: the plain library, with
    # the window size the bridge fell back to.
    world.wait_for(lambda: any("android_showOpenglesWindow" in line for line in renderer_journal(world)),
                   timeout=QUICK, what="the renderer's window")
    assert renderer_journal(world)[:3] == [
        "default android_initOpenglesEmulation",
        "default android_startOpenglesRenderer 540 960 2 0",
        "default android_showOpenglesWindow 0 0 540 960 540 960 0 1.0 0.0",
    ]
    world.log.wait_for(r"^VirtualDisplaySocketManager: Run\.$", priority=DEBUG, timeout=QUICK)


def test_a_started_display_gets_its_socket_and_attributes_reach_the_renderer(bridge):
    world, proc, sockets = bridge
    # The renderer is started last in the bridge's set-up, after the
    # window-control server: records that come earlier find no renderer.
    world.wait_for(lambda: any("android_showOpenglesWindow" in line for line in renderer_journal(world)),
                   timeout=QUICK, what="the renderer's window")
    display, client, peer = open_display(world, sockets, 3, b"com.example.app")
    peer.close()

    client.sendall(attributes(3, 10, 2, 3, 4, 5, 0))
    client.sendall(attributes(3, 10, 2, 3, 4, 5, 0))
    client.sendall(delete(3))
    assert recv_exactly(client, 4) == struct.pack("<i", 0)
    journal = renderer_journal(world)
    assert [line for line in journal if "WindowAttri" in line] == [
        "default android_updateWindowAttri 3 10 2 3 4 5 0",
        "default android_deleteWindowAttri 3",
    ]
    world.log.wait_for("^VirtualDisplaySocketManager: display delete socket, found for id 3$",
                       priority=DEBUG, timeout=QUICK)
    client.close()
    display.close()


def test_a_stalled_window_control_client_does_not_stop_the_others(bridge):
    world, proc, sockets = bridge
    stalled = connect(world, sockets + "/vexa_window_control")
    stalled.sendall(b"half a record")
    other = connect(world, sockets + "/vexa_window_control")
    other.sendall(delete(42))
    assert recv_exactly(other, 4) == struct.pack("<i", 0)
    # The stalled client is dropped once its time is up.
    assert stalled.recv(1) == b""
    stalled.close()
    other.close()
    assert proc.poll() is None


def test_property_and_front_control_clients_come_and_go(bridge):
    world, proc, sockets = bridge
    for _ in range(2):
        prop = connect(world, sockets + "/vexa_set_prop")
        prop.sendall(b"persist.vexa.k".ljust(32, b"\0") + b"v".ljust(92, b"\0"))
        prop.sendall(b"short")
        prop.close()
        front = connect(world, sockets + "/vexa_front_control")
        front.sendall(struct.pack("<5i", 5, 0, 0, 0, 0) + b"\0" * 256)
        front.sendall(struct.pack("<5i", 99, 0, 0, 0, 0) + b"\0" * 256)
        front.close()
        world.log.sync()
    gone = "SocketManager try_read_fully: read_fully failed, stream-server may have disconnected."
    world.log.wait_for("^%s$" % re.escape(gone), priority=8 + 4, timeout=QUICK)
    assert proc.poll() is None


def mouse(display, kind, x, y, slot=0):
    return window_control(4, display, struct.pack("<4i", kind, x, y, slot))


def test_focus_follows_the_managers_focus_window_message(bridge):
    """Mouse records pass only for the focused display; the manager names it
    in its alertMessage signal."""
    import dbus
    import dbus.lowlevel

    world, proc, sockets = bridge
    touch = connect_once_published(world, proc, sockets + "/event0")
    recv_exactly(touch, 896)  # the device's description
    control = connect(world, sockets + "/vexa_window_control")

    bus = world.session_bus()
    assert bus.request_name("cn.olvexos.Vexa.Manager") == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER

    def alert(title, message):
        signal = dbus.lowlevel.SignalMessage("/cn/olvexos/Vexa/Manager", "cn.olvexos.Vexa.Manager", "alertMessage")
        signal.append(title, message, signature="ss")
        bus.send_message(signal)
        bus.flush()

    # The bridge learns of the name's new owner on its own time; until then
    # the signal does not reach it, so it is sent again until a touch passes.
    touch.settimeout(0.2)
    passed = False
    for _ in range(50):
        alert("focus_window", '{"winId": 5}')
        control.sendall(mouse(5, 1, 10, 20))
        try:
            if touch.recv(1):
                passed = True
                break
        except socket.timeout:
            pass
    assert passed, "no touch reached the device after the focus moved to display 5"
    # Finish the touch down's records and lift it, then check the old focus
    # is gone: a record for display 0 no longer passes, one for 5 does.
    touch.settimeout(QUICK)
    control.sendall(mouse(5, 2, 10, 20))
    control.sendall(mouse(0, 1, 30, 40))
    control.sendall(delete(77))
    assert recv_exactly(control, 4) == struct.pack("<i", 0)
    touch.settimeout(0.5)
    data = b""
    try:
        while True:
            chunk = touch.recv(4096)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    record = struct.Struct("<qqHHi")
    values = [record.unpack_from(data, i)[2:] for i in range(record.size - 1, len(data) - record.size + 1, record.size)]
    positions = [v[2] for v in values if v[:2] == (3, 53)]
    assert 30 not in positions and 10 in positions
    control.close()
    touch.close()


# -- a display's socket the container planted ---------------------------------------
#
# The bridge connects to each display's socket in the socket folder by name:
# what stands there must be the socket itself. A link to a socket outside
# (here standing for the user's session bus) or a file is refused with a
# log line, the client that asked is dropped as for any failed connection,
# and the bridge serves on.

ERR = 8 + 3


def display_errors(world, proc):
    """The display's own error lines: the bridge's other parts (the screen
    grab without a renderer) may log errors of their own at any moment."""
    world.log.sync()
    return [r.text for r in world.log.records() if r.pid == proc.pid and r.priority == ERR
            and r.text.startswith("VirtualDisplaySocketManager:")]


def refused_display(sockets, display_id, reason):
    """The lines of a display whose socket is refused."""
    return [
        "VirtualDisplaySocketManager: Refused socket %s/vexa_front_virtualDisplay_%d for virtual display client"
        " with id %d: %s." % (sockets, display_id, display_id, reason),
        "VirtualDisplaySocketManager: Failed to connect to virtual display client with id %d." % display_id,
        "VirtualDisplaySocketManager: Failed to create socket for virtual display client with id %d." % display_id,
    ]


def _display_link(world, sockets, name):
    os.symlink("/tmp/bus", world.host_path(sockets + "/" + name))


def _display_file(world, sockets, name):
    open(world.host_path(sockets + "/" + name), "w").close()


DISPLAY_TRAPS = [
    pytest.param(_display_link, "a symbolic link", id="link-to-a-socket-outside"),
    pytest.param(_display_file, "not a socket", id="regular-file"),
]


@pytest.mark.parametrize("plant, reason", DISPLAY_TRAPS)
def test_a_display_socket_that_is_not_one_is_never_connected(bridge, plant, reason):
    world, proc, sockets = bridge
    bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bus.bind(world.host_path("/tmp/bus"))
    bus.listen(4)
    bus.setblocking(False)
    plant(world, sockets, "vexa_front_virtualDisplay_3")

    client = connect(world, sockets + "/vexa_window_control")
    client.sendall(start(3, b"com.example.app"))
    # Dropped, as when no display socket could be made.
    assert client.recv(1) == b""
    client.close()
    assert display_errors(world, proc)[-3:] == refused_display(sockets, 3, reason)
    with pytest.raises(BlockingIOError):
        bus.accept()

    # The next display gets its socket as usual.
    display, other, peer = open_display(world, sockets, 4, b"com.example.other")
    for s in (peer, other, display, bus):
        s.close()
    assert proc.poll() is None


def test_a_container_folder_that_became_a_link_is_not_followed(bridge):
    # A display's socket is reached by the socket folder's walk: below
    # /var/lib/vexa every folder on the way is walked, the container's own
    # too, so a link standing there leads nowhere.
    world, proc, sockets = bridge
    client = connect(world, sockets + "/vexa_window_control")
    display = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    display.bind(world.host_path(sockets + "/vexa_front_virtualDisplay_3"))
    display.listen(4)
    display.setblocking(False)
    real = world.host_path(os.path.dirname(sockets))
    moved = real + ".moved"
    os.rename(real, moved)
    os.symlink(os.path.basename(moved), real)
    try:
        client.sendall(start(3, b"com.example.app"))
        assert client.recv(1) == b""
        with pytest.raises(BlockingIOError):
            display.accept()
    finally:
        os.unlink(real)
        os.rename(moved, real)
        client.close()
        display.close()
    assert display_errors(world, proc)[-3:] == refused_display(sockets, 3, "a symbolic link")
    assert proc.poll() is None


def lines(world, pid, priority):
    world.log.sync()
    return [r.text for r in world.log.records() if r.ident == IDENT and r.pid == pid and r.priority == priority]


def test_at_most_64_window_control_clients_are_served_at_once(bridge):
    world, proc, sockets = bridge

    def connected():
        # A full backlog refuses a connect at once rather than holding it.
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(QUICK)
        try:
            sock.connect(world.host_path(sockets + "/vexa_window_control"))
            return sock
        except BlockingIOError:
            sock.close()
            return None
    clients = [world.wait_for(connected, timeout=QUICK, what="a connection") for _ in range(80)]
    for number, client in enumerate(clients, 1):
        if number <= 64:
            client.sendall(delete(1000 + number))
            assert recv_exactly(client, 4) == struct.pack("<i", 0), number
        else:
            assert client.recv(4) == b"", "client %d was not refused" % number
    # A flood of refusals is one line a second, and the next one counts
    # those left out: every refusal is written or counted.
    refused = "Refused a connection on vexa_window_control: 64 connections are open already"
    assert lines(world, proc.pid, ERR).count(refused) == 1
    time.sleep(1.1)
    late = world.wait_for(connected, timeout=QUICK, what="a connection")
    assert late.recv(4) == b""
    late.close()
    said = [line for line in lines(world, proc.pid, ERR) if line.startswith(refused)]
    counted = [re.fullmatch(re.escape(refused) + r" \((\d+) similar lines left out\)", line) for line in said[1:]]
    assert all(counted), said
    assert len(said) + sum(int(m.group(1)) for m in counted) == 17, said
    for client in clients:
        client.close()
    assert proc.poll() is None


def test_a_client_that_hangs_up_after_its_records_gets_the_warning_not_a_read_failure(bridge):
    world, proc, sockets = bridge
    client = connect(world, sockets + "/vexa_window_control")
    client.sendall(delete(5))
    assert recv_exactly(client, 4) == struct.pack("<i", 0)
    client.close()
    warning = "VirtualDisplaySocketManager: Something wrong with client control socket."
    world.wait_for(lambda: warning in lines(world, proc.pid, 8 + 4), timeout=QUICK, what="the warning")
    assert ("VrtualDisplaySocketManager: controlDataHandle failed to read data from client."
            not in lines(world, proc.pid, ERR))


def test_a_released_display_asks_the_manager_to_close_its_application(bridge_and_manager):
    world, proc, sockets, manager = bridge_and_manager
    display, client, peer = open_display(world, sockets, 3, b"com.example.app")
    # The client that started the display hangs up: the display is released.
    client.close()

    def closed():
        return [list(args) for _, args in manager.GetMethodCalls("closeAppById",
                                                                 dbus_interface="org.freedesktop.DBus.Mock")]
    assert world.wait_for(closed, timeout=QUICK, what="closeAppById") == [[3]]
    peer.close()
    display.close()


def resumed(manager, display_id, package):
    manager.EmitSignal("cn.olvexos.Vexa.Manager", "sigAppResumed", "is", [display_id, package],
                       dbus_interface="org.freedesktop.DBus.Mock")


def unread(peer):
    """Bytes the bridge has sent to a display's server that it has not read."""
    try:
        return len(peer.recv(4096, socket.MSG_PEEK | socket.MSG_DONTWAIT))
    except BlockingIOError:
        return 0


def first_post(manager, peer, display_id, package):
    """The first record posted to a display's server (peer), made by the
    manager's resumed signal: the first signal stores the status, a later
    one posts; the signals reach the bridge once it follows the manager's
    name."""
    for _ in range(50):
        resumed(manager, display_id, package)
        time.sleep(0.2)
        if unread(peer):
            break
    return recv_exactly(peer, 160)


def test_the_managers_resumed_signal_reaches_the_display(bridge_and_manager):
    world, proc, sockets, manager = bridge_and_manager
    display, client, peer = open_display(world, sockets, 4, b"com.example.app")
    # The first signal marks the display resumed; with a geometry known, each
    # later one posts it with status 1.
    posted = first_post(manager, peer, 4, "com.example.app")
    assert posted[:15] == b"com.example.app"
    assert struct.unpack_from("<Ii", posted, 128) == (4, 0)
    assert struct.unpack_from("<i", posted, 156) == (1,)
    peer.sendall(struct.pack("<i", 0))
    client.close()
    peer.close()
    display.close()


def test_a_lost_front_control_client_takes_the_focus_from_the_container(bridge):
    from container.control import ContainerControl

    world, proc, sockets = bridge
    sim = ContainerControl.start(world)
    front = connect(world, sockets + "/vexa_front_control")
    front.sendall(struct.pack("<5i", 5, 0, 0, 0, 0) + b"\0" * 256)
    front.close()
    calls = sim.wait_call("SetFocusOnContainer", timeout=QUICK)
    assert [c["args"] for c in calls] == [[world.user, world.uid, 0]]


def test_a_late_display_server_holds_up_nobody_and_keeps_its_display(bridge_and_manager):
    """The manager's resumed signal makes the main thread post a display's
    geometry to a server that takes the connection and answers only after
    3 s. Meanwhile a window-control client is answered and a front-control
    client's touch reaches the touch device at once; a second post waits
    for the answer to the first; and the display is kept: no release line,
    no closeAppById."""
    world, proc, sockets, manager = bridge_and_manager
    touch = connect_once_published(world, proc, sockets + "/event0")
    recv_exactly(touch, 896)  # the device's description
    display, client, peer = open_display(world, sockets, 4, b"com.example.app")

    first = first_post(manager, peer, 4, "com.example.app")
    posted_at = time.monotonic()
    assert struct.unpack_from("<Ii", first, 128) == (4, 0)

    other = connect(world, sockets + "/vexa_window_control")
    other.sendall(delete(42))
    assert recv_exactly(other, 4) == struct.pack("<i", 0)
    answered = time.monotonic() - posted_at
    front = connect(world, sockets + "/vexa_front_control")
    front.sendall(struct.pack("<5i", 4, 1, 10, 20, 0) + b"\0" * 256)
    assert touch.recv(1)
    touched = time.monotonic() - posted_at
    assert answered < 1.5 and touched < 1.5, "served %.1f s and %.1f s after the post" % (answered, touched)

    resumed(manager, 4, "com.example.app")
    time.sleep(3 - (time.monotonic() - posted_at))
    assert unread(peer) == 0, "a record came before the answer to the one before"
    peer.sendall(struct.pack("<i", 0))
    second = recv_exactly(peer, 160)
    assert struct.unpack_from("<Ii", second, 128) == (4, 0) and struct.unpack_from("<i", second, 156) == (1,)
    peer.sendall(struct.pack("<i", 0))

    released = [line for line in lines(world, proc.pid, ERR) if line.startswith("VirtualDisplaySocket")]
    assert released == []
    assert manager.GetMethodCalls("closeAppById", dbus_interface="org.freedesktop.DBus.Mock") == []
    for sock in (front, other, client, peer, display, touch):
        sock.close()
    assert proc.poll() is None
