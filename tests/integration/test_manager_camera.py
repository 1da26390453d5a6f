"""Host cameras handed to the container, as the container and desktop see it.

The container connects to <container>/sockets/vexa_camera, may send a device
path, and gets three bytes (0, a status, the device number) with the open
device attached, or a closed connection when nothing could be opened. The
device comes from ~/.config/vexa/vexa.ini (group "camera", key "device") or
setCameraDevice, else from probing /dev/video0 to /dev/video11.

There is no V4L2 device here: the world's private /dev holds regular files
and pipes in their place. None passes the capability check, so what can be
seen end to end is the probe's fall-back: the last probed device is handed
out although it failed the check, and with none the connection is closed.
Devices that pass the check are covered by the unit tests.
"""

import array
import os
import socket
import stat
import time

import pytest

from manager_world import ERR, QUICK, Desk, Manager, SignalListener, write_world_file

UNQUERYABLE = "Camera: Error opening device: unable to query device."
PROBE_FAILED = "open vexa camera error"


class Camera:
    """A manager in a world with the container, and the container's end of
    the camera socket."""

    def __init__(self, world, configured=None):
        self.world = world
        if configured is not None:
            write_world_file(world, world.home + "/.config/vexa/vexa.ini",
                             "[camera]\ndevice=%s\n" % configured)
        self.desk = Desk(world)
        self.manager = Manager(world).wait_on_bus()
        self.listener = SignalListener(world)
        self.socket_path = world.host_path(world.container_dir + "/sockets/vexa_camera")
        world.wait_for(lambda: os.path.exists(self.socket_path), timeout=QUICK,
                       what="the camera socket")

    def device_file(self, path, content=b"frame"):
        with open(self.world.host_path(path), "wb") as f:
            f.write(content)

    def device_pipe(self, path):
        os.mkfifo(self.world.host_path(path))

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


@pytest.mark.parametrize("kind, expected", [
    pytest.param("file", b"frame", id="regular-file"),
    pytest.param("pipe", b"through the pipe", id="pipe"),
])
def test_the_last_probed_device_is_handed_out_with_its_number(make_camera, kind, expected):
    camera = make_camera()
    if kind == "file":
        camera.device_file("/dev/video11")
    else:
        camera.device_pipe("/dev/video11")

    data, fd = camera.request()
    assert data == b"\0\0\x0b"
    assert fd is not None
    try:
        assert read_back(kind, fd) == expected
    finally:
        os.close(fd)
    # The device handed out is the one the desktop sees; it was no first
    # choice, so it is not announced.
    assert camera.manager.call("getCameraDevice") == "/dev/video11"
    camera.manager.wait_line(PROBE_FAILED, ERR)
    assert (ERR, UNQUERYABLE) in camera.manager.lines()
    assert camera.listener.sync() == []


def test_the_configured_device_is_the_first_choice_until_set_over_dbus(make_camera):
    camera = make_camera(configured="/dev/video3")
    manager = camera.manager
    assert manager.call("getCameraDevice") == "/dev/video3"

    manager.call("setCameraDevice", "s", [""])
    assert manager.call("getCameraDevice") == "/dev/video3"
    manager.call("setCameraDevice", "s", ["/dev/video11"])
    assert manager.call("getCameraDevice") == "/dev/video11"
    # The setting stays the user's file's business.
    with open(camera.world.host_path(camera.world.home + "/.config/vexa/vexa.ini")) as f:
        assert f.read() == "[camera]\ndevice=/dev/video3\n"

    # Set as first choice, the device is opened first (and then once more
    # by the probe, as the last number).
    camera.device_file("/dev/video11", b"eleven")
    data, fd = camera.request()
    os.close(fd)
    assert data == b"\0\0\x0b"
    assert [t for p, t in manager.lines(ERR) if t == UNQUERYABLE] == [UNQUERYABLE] * 2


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
