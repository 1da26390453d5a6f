"""The display bridge's input devices as the container sees them: each
"event<N>" socket first describes its device, then carries the kernel's
input records built from the mouse and key requests on vexa_window_control."""

import os
import socket
import struct
import subprocess

import pytest

APPSTREAM = "olvex-vexa-appstream"
QUICK = 10

RECORD = struct.Struct("<qqHHi")  # seconds, microseconds, type, code, value
DESCRIPTION_SIZE = 896
SYN = (0, 0, 0)


def window_control(command, payload=b""):
    """The 280-byte record of vexa_window_control (display id 0)."""
    return struct.pack("<II", command, 0) + payload.ljust(272, b"\0")


def mouse(kind, x, y, slot=0):
    return window_control(4, struct.pack("<4i", kind, x, y, slot))


def keys(*words):
    return window_control(6, struct.pack("<i64i", len(words), *(list(words) + [0] * (64 - len(words)))))


class Client:
    """The container's reader of one device socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(QUICK)
        self.sock.connect(path)

    def read(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def description(self):
        data = self.read(DESCRIPTION_SIZE)
        assert len(data) == DESCRIPTION_SIZE
        name = data[:80].split(b"\0", 1)[0].decode()
        product = struct.unpack_from("<H", data, 88)[0]
        maxima = struct.unpack_from("<64i", data, 384)
        return name, product, maxima

    def events(self, count):
        data = self.read(RECORD.size * count)
        assert len(data) == RECORD.size * count, "only %d bytes arrived" % len(data)
        return [RECORD.unpack_from(data, i * RECORD.size) for i in range(count)]

    def close(self):
        self.sock.close()


@pytest.fixture
def bridge(make_world):
    world = make_world()
    sockets = world.container_dir + "/sockets"
    os.makedirs(world.host_path(sockets))
    flags = world.host_path(world.home + "/.config/vexa")
    os.makedirs(flags, exist_ok=True)
    open(os.path.join(flags, "appstream_no_fork"), "w").close()
    proc = world.spawn([APPSTREAM], env={"QT_QPA_PLATFORM": "offscreen"},
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    paths = [world.host_path("%s/%s" % (sockets, name))
             for name in ("event0", "event1", "event2", "vexa_window_control")]
    world.wait_for(lambda: all(os.path.exists(p) for p in paths) or proc.poll() is not None,
                   timeout=QUICK, what="the input-device and window-control sockets")
    assert proc.poll() is None, "the bridge ended with %s" % proc.returncode
    yield world, proc, paths
    if proc.poll() is None:
        proc.terminate()
        proc.wait(timeout=QUICK)


def test_each_device_socket_first_describes_its_device(bridge):
    _, _, paths = bridge
    expected = [("vexa_touchscreen", 1), ("vexa_mouse", 2), ("vexa_keyboard", 3)]
    for path, (name, product) in zip(paths, expected):
        client = Client(path)
        got_name, got_product, maxima = client.description()
        assert (got_name, got_product) == (name, product)
        if name == "vexa_touchscreen":
            # Without a display size from the manager the window is 540 x 960.
            assert (maxima[53], maxima[54]) == (539, 959)
        client.close()


def test_window_requests_reach_their_device_as_kernel_records(bridge):
    _, _, paths = bridge
    touch, pointer, keyboard = (Client(p) for p in paths[:3])
    for client in (touch, pointer, keyboard):
        client.description()
    control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    control.settimeout(QUICK)
    control.connect(paths[3])

    cases = [
        ("touch down", mouse(1, 120, 340, 2), touch,
         [(3, 47, 2), (3, 57, 1), (3, 48, 180), (3, 58, 80), (3, 53, 120), (3, 54, 340), SYN]),
        ("touch up", mouse(2, 121, 341, 2), touch,
         [(3, 47, 2), (3, 58, 0), (3, 53, 121), (3, 54, 341), SYN, (3, 57, -1), SYN]),
        ("right press", mouse(5, 7, 8), pointer, [(3, 0, 7), (3, 1, 8), SYN, (1, 273, 1), SYN]),
        ("wheel down", mouse(8, 7, 8), pointer, [(3, 0, 7), (3, 1, 8), SYN, (2, 8, -1), SYN]),
        ("a key pressed and released", keys(0x41E, 0x01E), keyboard,
         [(1, 30, 1), SYN, (1, 30, 0), SYN]),
    ]
    for name, request, client, expected in cases:
        control.sendall(request)
        records = client.events(len(expected))
        assert [r[2:] for r in records] == expected, name
        if client is not keyboard:
            # A touch or mouse batch carries one time stamp.
            assert len({r[:2] for r in records}) == 1, name
    control.close()


def test_who_connects_to_each_device_is_logged(bridge):
    world, proc, paths = bridge
    info = 8 + 6
    for path, name in zip(paths[:3], ("event0", "event1", "event2")):
        # A reader of another process, as the container's is.
        reader = world.spawn(["/usr/bin/python3", "-c",
                              "import socket, sys\n"
                              "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                              "s.settimeout(10)\n"
                              "s.connect(sys.argv[1])\n"
                              "got = b''\n"
                              "while len(got) < %d:\n"
                              "    chunk = s.recv(4096)\n"
                              "    if not chunk: break\n"
                              "    got += chunk\n"
                              "sys.exit(0 if len(got) == %d else 1)\n" % (DESCRIPTION_SIZE, DESCRIPTION_SIZE),
                              world.container_dir + "/sockets/" + name])
        assert reader.wait(timeout=QUICK) == 0, name
        line = "InputDevice: client of %s uid %d pid %d connected." % (name, os.getuid(),
                                                                       world.inner_pid(reader.pid))
        world.wait_for(lambda: [r for r in world.log.records()
                                if r.pid == proc.pid and r.priority == info and r.text == line],
                       timeout=QUICK, what="the log line %r" % line)
