"""Host cameras handed to the container, as the container and desktop see it.

The container connects to <container>/sockets/vexa_camera, may send a device
path, and gets three bytes (0, a status, the device number) with the open
device attached, or a closed connection when no device can capture. The
device comes from ~/.config/vexa/vexa.ini (group "camera", key "device") or
setCameraDevice, else from probing /dev/video0 to /dev/video11.

There is no V4L2 device here: the world's private /dev holds files in their
place, and the V4L2 stand-in preloaded into the manager (testbed/camera)
answers the capability query for each as the test describes it: a capture
device with streaming i/o, one without streaming, an output device, or no
V4L2 device at all. The descriptor the container receives is the manager's
open file, read back to tell which device it got.
"""

import array
import os
import socket
import stat
import time

import pytest

from intruders import NOBODY, UNNAMED, connect_as
from manager_world import ERR, INFO, QUICK, Desk, Manager, SignalListener, write_world_file

UNQUERYABLE = "Camera: Error opening device: unable to query device."
NO_CAPTURE = "Camera: Error opening device: video capture not supported."
NO_STREAMING = "Camera: Capture device does not support streaming i/o"
# Logged with a line end, which the log's reader does not see.
PROBE_FAILED = "open vexa camera error"


def standin(world, described):
    """The manager's environment with the V4L2 stand-in preloaded, the
    devices described as {number: "capture+streaming" | ... | "none"}."""
    library = os.path.join(world.build_dir or "", "testbed", "lib", "libv4l2standin.so")
    assert os.path.isfile(library), "not built: " + library
    return {"LD_PRELOAD": library,
            "VEXA_TESTBED_V4L2": ";".join("%d=%s" % item for item in sorted(described.items()))}


class Camera:
    """A manager in a world with the container, and the container's end of
    the camera socket."""

    def __init__(self, world, configured=None, devices=None):
        """devices: {number: description} of the stand-in, each with a file
        at /dev/video<number> that reads "video<number>"."""
        self.world = world
        if configured is not None:
            write_world_file(world, world.home + "/.config/vexa/vexa.ini",
                             "[camera]\ndevice=%s\n" % configured)
        for number in devices or {}:
            self.device_file("/dev/video%d" % number, b"video%d" % number)
        self.desk = Desk(world)
        env = standin(world, devices) if devices is not None else None
        self.manager = Manager(world, env=env).wait_on_bus()
        self.listener = SignalListener(world)
        self.socket_path = world.host_path(world.container_dir + "/sockets/vexa_camera")
        # The socket is moved to its name once it listens with its mode.
        world.wait_for(lambda: os.path.exists(self.socket_path), timeout=QUICK,
                       what="the camera socket")

    def device_file(self, path, content=b"frame"):
        with open(self.world.host_path(path), "wb") as f:
            f.write(content)

    def device_pipe(self, path):
        os.mkfifo(self.world.host_path(path))

    def open_devices(self):
        """The /dev/video* files the manager holds open."""
        fds = "/proc/%d/fd" % self.manager.pid
        held = []
        for name in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, name))
            except FileNotFoundError:
                continue
            if target.startswith("/dev/video"):
                held.append(target)
        return held

    def connect(self):
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.settimeout(QUICK)
        conn.connect(self.socket_path)
        return conn

    def request(self, data=b"/dev/video1\0"):
        """One request: the reply's bytes and the descriptor (or None)."""
        with self.connect() as conn:
            if data:
                conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
            return receive(conn)


def receive(conn):
    data, fds = b"", []
    while True:
        chunk, ancillary, _, _ = conn.recvmsg(64, socket.CMSG_SPACE(4 * array.array("i").itemsize))
        for level, kind, payload in ancillary:
            assert (level, kind) == (socket.SOL_SOCKET, socket.SCM_RIGHTS)
            fds.extend(array.array("i", payload[:len(payload) - len(payload) % 4]))
        if not chunk:
            break
        data += chunk
    assert len(fds) <= 1, "more than one descriptor"
    return data, (fds[0] if fds else None)


@pytest.fixture
def make_camera(make_world):
    made = []

    def make(**options):
        camera = Camera(make_world(xvfb=True), **options)
        made.append(camera)
        return camera
    yield make
    for camera in made:
        camera.listener.close()


def test_the_socket_is_open_to_the_container(make_camera):
    camera = make_camera()
    info = os.lstat(camera.socket_path)
    assert stat.S_ISSOCK(info.st_mode)
    assert stat.S_IMODE(info.st_mode) == 0o777


def test_with_nothing_to_open_the_connection_closes_without_a_reply(make_camera):
    camera = make_camera()
    assert camera.manager.call("getCameraDevice") == ""
    assert camera.request() == (b"", None)
    camera.manager.wait_line(PROBE_FAILED, ERR)
    # The service goes on: the next container connection is served too.
    assert camera.request(b"") == (b"", None)
    assert camera.manager.call("getCameraDevice") == ""
    assert camera.manager.running()


def read_back(kind, fd):
    """What the container reads through the descriptor it was handed."""
    if kind == "pipe":
        os.write(fd, b"through the pipe")
    return os.read(fd, 64)


@pytest.mark.parametrize("kind", ["file", "pipe"])
def test_a_device_that_cannot_capture_is_closed_and_nothing_handed_out(make_camera, kind):
    camera = make_camera()
    # No V4L2 device answers for these: the query fails.
    if kind == "file":
        camera.device_file("/dev/video11")
    else:
        camera.device_pipe("/dev/video11")

    assert camera.request() == (b"", None)
    camera.manager.wait_line(PROBE_FAILED, ERR)
    assert (ERR, UNQUERYABLE) in camera.manager.lines()
    # Not handed out, not remembered, not announced, not kept open.
    assert camera.manager.call("getCameraDevice") == ""
    assert camera.listener.sync() == []
    assert camera.open_devices() == []


# Devices as the stand-in describes them, and what the container gets.
HAND_OFFS = [
    pytest.param(None, {3: "capture+streaming"}, (3, False), [], id="probe-finds-a-camera"),
    pytest.param(None, {0: "capture", 1: "output", 2: "none", 4: "capture+streaming"}, (4, False),
                 [NO_STREAMING, NO_CAPTURE, UNQUERYABLE], id="probe-passes-over-non-cameras"),
    pytest.param("/dev/video5", {2: "capture+streaming", 5: "capture+streaming"}, (5, True), [],
                 id="configured-camera-is-first-and-announced"),
    pytest.param("/dev/video5", {1: "capture+streaming", 5: "output"}, (1, False), [NO_CAPTURE],
                 id="configured-output-device-is-passed-over"),
    pytest.param(None, {0: "capture", 1: "output", 11: "none"}, None,
                 [NO_STREAMING, NO_CAPTURE, UNQUERYABLE, PROBE_FAILED], id="no-camera-at-all"),
]


@pytest.mark.parametrize("configured, devices, handed, errors", HAND_OFFS)
def test_the_container_gets_a_capture_device_end_to_end(make_camera, configured, devices, handed, errors):
    camera = make_camera(configured=configured, devices=devices)
    data, fd = camera.request()
    if handed is None:
        assert (data, fd) == (b"", None)
        camera.manager.wait_line(PROBE_FAILED, ERR)
        expected_device = configured or ""
    else:
        number, announced = handed
        assert data == bytes([0, 0, number])
        assert fd is not None
        try:
            assert read_back("file", fd) == b"video%d" % number
        finally:
            os.close(fd)
        expected_device = "/dev/video%d" % number
        if announced:
            assert camera.listener.wait("currentCameraDevice") == [[expected_device]]
    assert camera.manager.call("getCameraDevice") == expected_device
    assert [t for p, t in camera.manager.lines(ERR)] == errors
    if handed is None or not handed[1]:
        assert camera.listener.sync() == []
    assert camera.open_devices() == []


def test_the_configured_device_is_the_first_choice_until_set_over_dbus(make_camera):
    camera = make_camera(configured="/dev/video3", devices={3: "capture+streaming", 11: "capture+streaming"})
    manager = camera.manager
    assert manager.call("getCameraDevice") == "/dev/video3"

    manager.call("setCameraDevice", "s", [""])
    assert manager.call("getCameraDevice") == "/dev/video3"
    manager.call("setCameraDevice", "s", ["/dev/video11"])
    assert manager.call("getCameraDevice") == "/dev/video11"
    # The setting stays the user's file's business.
    with open(camera.world.host_path(camera.world.home + "/.config/vexa/vexa.ini")) as f:
        assert f.read() == "[camera]\ndevice=/dev/video3\n"

    # Set as first choice, the device is handed out and announced.
    data, fd = camera.request()
    try:
        assert read_back("file", fd) == b"video11"
    finally:
        os.close(fd)
    assert data == b"\0\0\x0b"
    assert camera.listener.wait("currentCameraDevice") == [["/dev/video11"]]
    assert manager.lines(ERR) == []


@pytest.mark.parametrize("client", ["none", "silent"])
def test_quit_ends_the_camera_service_in_order(make_camera, client):
    camera = make_camera()
    conn = camera.connect() if client == "silent" else None
    if conn:
        # Gives the service time to take the connection and wait for its
        # request; the outcome is the same if it has not yet.
        time.sleep(0.2)
    started = time.monotonic()
    camera.manager.call("quit")
    try:
        assert camera.manager.ended(timeout=QUICK) == 0
    finally:
        if conn:
            conn.close()
    assert camera.manager.stderr == ""
    # A silent client does not hold the end for its receive time-out.
    assert time.monotonic() - started < 2.5
    assert not os.path.exists(camera.socket_path)


# -- peers that are not the container, or do not behave ----------------------------

SOCKET = "/sockets/vexa_camera"
REFUSED = "Refused a peer on vexa_camera: uid %d (pid %d) is another account"
CAP = 64
OVER_THE_CAP = "Refused a connection on vexa_camera: %d connections are open already" % CAP


def test_another_account_is_closed_unread_and_the_container_served(make_camera):
    camera = make_camera(configured="/dev/video5", devices={5: "capture+streaming"})
    path = camera.world.container_dir + SOCKET
    intruder, pid = connect_as(camera.world, path, NOBODY)
    with intruder:
        intruder.settimeout(QUICK)
        intruder.shutdown(socket.SHUT_WR)
        assert receive(intruder) == (b"", None)
    camera.manager.wait_line(REFUSED % (NOBODY, pid), ERR)

    # A uid no account has is the container's own.
    peer, _ = connect_as(camera.world, path, UNNAMED)
    with peer:
        peer.settimeout(QUICK)
        peer.sendall(b"/dev/video1\0")
        peer.shutdown(socket.SHUT_WR)
        data, fd = receive(peer)
    try:
        assert data == b"\0\0\x05"
        assert read_back("file", fd) == b"video5"
    finally:
        os.close(fd)
    assert camera.manager.call("getCameraDevice") == "/dev/video5"


def test_silent_peers_hold_up_no_one(make_camera):
    camera = make_camera(configured="/dev/video5", devices={5: "capture+streaming"})
    silent = [camera.connect() for _ in range(8)]
    try:
        started = time.monotonic()
        data, fd = camera.request()
        waited = time.monotonic() - started
        os.close(fd)
        assert data == b"\0\0\x05"
        # The silent ones wait out their own receive time-out of 3 s each;
        # the container's request is served at once.
        assert waited < 1.5
        # Each silent peer is served once its time is up, as the container
        # that says nothing is.
        for conn in silent:
            assert receive(conn)[0] == b"\0\0\x05"
    finally:
        for conn in silent:
            conn.close()


def test_connections_past_the_cap_are_closed_unread(make_camera):
    camera = make_camera(configured="/dev/video5", devices={5: "capture+streaming"})
    silent = [camera.connect() for _ in range(CAP)]
    try:
        # Taken in: their receive time-outs are running.
        # The test connects from outside the world: no pid there.
        camera.manager.wait_line("Camera: client uid 0 pid %d connected."
                                 % camera.world.inner_pid(os.getpid()), INFO)
        extra = camera.connect()
        with extra:
            assert receive(extra) == (b"", None)
        camera.manager.wait_line(OVER_THE_CAP, ERR)
        for conn in silent:
            data, fd = receive(conn)
            assert data == b"\0\0\x05"
            os.close(fd)
    finally:
        for conn in silent:
            conn.close()
    # Once they are served, the container is again.
    data, fd = camera.request()
    os.close(fd)
    assert data == b"\0\0\x05"
    assert camera.manager.running()
