"""The display-control server of the running bridge, seen from the container:
its encoder reaches the bridge's callbacks through the display-control
library, and the layers it reports reach the frame-buffer server that the
front-control client names."""

import os
import re
import shutil
import socket
import struct
import subprocess

import pytest

from vexaworld._procs import rss_kib, sanitized

APPSTREAM = "olvex-vexa-appstream"
IDENT = "VEXA_olvex-vexa-appstream"
ERR, WARNING, DEBUG = 8 + 3, 8 + 4, 8 + 7
QUICK = 10
# The bridge's lines about its frame-buffer connection.
CONNECTED = "SocketManager: Connection to vexa_display_control's server succeeded."
NO_CONNECTION = "LayerComposer post_bo_buffer: Failed to post display data, because there is no valid socket fd."


def front_control_command(command, name=b"", path=b""):
    """The 276-byte record of vexa_front_control."""
    return struct.pack("<5i128s128s", command, 0, 0, 0, 0, name, path)


def bo_record(buffer, width, height, stride, bpp):
    return struct.pack("<Iiiii", buffer, width, height, stride, bpp)


class Encoder:
    """The container's display-control encoder, speaking the stand-in's lines."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(QUICK)
        self.sock.connect(path)
        self.pending = b""

    def send(self, request):
        self.sock.sendall(request.encode() + b"\n")

    def answer(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(256)
            if not chunk:
                raise AssertionError("the display-control server hung up")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def ask(self, request):
        self.send(request)
        return self.answer()

    def close(self):
        self.sock.close()


@pytest.fixture
def bridge(make_world):
    world = make_world()
    build = os.environ["VEXA_BUILD_DIR"]
    sockets = world.container_dir + "/sockets"
    os.makedirs(world.host_path(sockets))
    shutil.copy(os.path.join(build, "testbed", "lib", "libFrameLink.so"),
                world.host_path("/usr/lib/libFrameLink.so"))
    flags = world.host_path(world.home + "/.config/vexa")
    os.makedirs(flags, exist_ok=True)
    open(os.path.join(flags, "appstream_no_fork"), "w").close()
    proc = world.spawn([APPSTREAM], env={"VEXA_TESTBED_JOURNAL": "/tmp", "QT_QPA_PLATFORM": "offscreen"},
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    control = world.host_path(sockets + "/display-control")
    world.wait_for(lambda: os.path.exists(control) or proc.poll() is not None, timeout=QUICK,
                   what="the display-control socket")
    assert proc.poll() is None, "the bridge ended with %s" % proc.returncode
    yield world, proc, sockets
    if proc.poll() is None:
        proc.terminate()
        proc.wait(timeout=QUICK)


def lines(world, pid, priority):
    world.log.sync()
    return [r.text for r in world.log.records()
            if r.ident == IDENT and r.pid == pid and r.priority == priority]


def test_encoder_reaches_the_callbacks_and_layers_reach_the_frame_buffer_server(bridge):
    world, proc, sockets = bridge
    encoder = Encoder(world.host_path(sockets + "/display-control"))

    # Without a display size from the manager the bridge takes 540 x 960.
    for request, answer in [("width", "540"), ("height", "960"), ("rate", "60"),
                            ("parama", "100"), ("paramb", "100"), ("magic 0", "-1")]:
        assert encoder.ask(request) == answer, request

    # No frame-buffer server named yet: the post fails and says why.
    assert encoder.ask("post 1 720 1280 736 4") == "-1"
    world.wait_for(lambda: NO_CONNECTION in lines(world, proc.pid, WARNING),
                   timeout=QUICK, what="the no-connection warning")

    bo = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bo.bind(world.host_path(sockets + "/bo"))
    bo.listen(1)
    bo.settimeout(QUICK)
    front = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    front.settimeout(QUICK)
    front_path = world.host_path(sockets + "/vexa_front_control")
    world.wait_for(lambda: os.path.exists(front_path), timeout=QUICK, what="vexa_front_control")
    front.connect(front_path)
    front.sendall(front_control_command(1, b"app", (sockets + "/bo").encode()))
    peer, _ = bo.accept()
    peer.settimeout(QUICK)
    # The bridge uses the connection once it says so.
    world.wait_for(lambda: CONNECTED in lines(world, proc.pid, DEBUG),
                   timeout=QUICK, what="the bridge to take the frame-buffer connection")

    def posted(reply):
        got = b""
        while len(got) < 20:
            chunk = peer.recv(20 - len(got))
            assert chunk, "the bridge hung up the frame-buffer connection"
            got += chunk
        peer.sendall(struct.pack("<i", reply))
        return got

    # The sprite is left out; the committed frame is the first other layer.
    assert encoder.ask("layer Sprite 1 64 64 64 4 0 0 64 64 5 5 69 69") == "ok"
    assert encoder.ask("layer a 2 720 1280 736 4 0 0 720 1280 0 0 720 1280") == "ok"
    assert encoder.ask("layer b 3 720 1280 736 4 0 0 720 1280 0 0 720 1280") == "ok"
    encoder.send("commit")
    assert posted(1) == bo_record(2, 720, 1280, 736, 4)
    assert encoder.answer() == "0"

    # A post is answered by what the frame-buffer server replies.
    encoder.send("post 4 1080 1920 1088 4")
    assert posted(0) == bo_record(4, 1080, 1920, 1088, 4)
    assert encoder.answer() == "-1"
    encoder.send("post 5 1080 1920 1088 4")
    assert posted(1) == bo_record(5, 1080, 1920, 1088, 4)
    assert encoder.answer() == "0"

    encoder.close()
    front.close()
    peer.close()
    bo.close()
    # The library is handed its path through the socket folder's handle.
    with open(world.host_path("/tmp/framelink.journal")) as journal:
        assert re.fullmatch(r"init /proc/self/fd/\d+/display-control", journal.readline().strip())


# -- frame-buffer server paths the front-control client may name ---------------------
#
# The path comes from outside: only a socket lying directly in the socket
# folder is connected. Whatever else is named, no connection reaches a listener
# outside the folder (here standing for the user's session bus), the refusal
# is logged, and the bridge serves on: a good path on the same connection is
# connected at once.

NOT_IN_FOLDER = "not a socket in {sockets}"


def _plant_nothing(world, sockets):
    pass


def _plant_link(world, sockets):
    os.symlink("/tmp/bus", world.host_path(sockets + "/bo"))


def _plant_file(world, sockets):
    open(world.host_path(sockets + "/bo"), "w").close()


def _plant_nested(world, sockets):
    os.makedirs(world.host_path(sockets + "/sub"))
    nested = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    nested.bind(world.host_path(sockets + "/sub/bo"))
    nested.listen(1)
    return nested


FB_TRAPS = [
    pytest.param(_plant_nothing, "/tmp/bus", NOT_IN_FOLDER, id="outside-the-socket-folder"),
    pytest.param(_plant_nothing, "{sockets}/../../../../tmp/bus", NOT_IN_FOLDER, id="climbing-out-of-the-folder"),
    pytest.param(_plant_nested, "{sockets}/sub/bo", NOT_IN_FOLDER, id="in-a-folder-below"),
    pytest.param(_plant_link, "{sockets}/bo", "a symbolic link", id="link-to-a-socket-outside"),
    pytest.param(_plant_file, "{sockets}/bo", "not a socket", id="regular-file"),
]


@pytest.mark.parametrize("plant, path, reason", FB_TRAPS)
def test_a_frame_buffer_server_outside_the_socket_folder_is_never_connected(bridge, plant, path, reason):
    world, proc, sockets = bridge
    bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bus.bind(world.host_path("/tmp/bus"))
    bus.listen(4)
    bus.setblocking(False)
    good = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    good.bind(world.host_path(sockets + "/good"))
    good.listen(1)
    good.settimeout(QUICK)
    kept = plant(world, sockets)
    path = path.format(sockets=sockets)

    front = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    front.settimeout(QUICK)
    front_path = world.host_path(sockets + "/vexa_front_control")
    world.wait_for(lambda: os.path.exists(front_path), timeout=QUICK, what="vexa_front_control")
    front.connect(front_path)
    front.sendall(front_control_command(1, b"app", path.encode()))
    refused = "SocketManager: Refused frame-buffer server %s: %s." % (path, reason.format(sockets=sockets))
    world.wait_for(lambda: refused in lines(world, proc.pid, ERR), timeout=QUICK, what=refused)
    assert "SocketManager: Failed to connect to vexa_display_control's server." in lines(world, proc.pid, ERR)

    # The bridge serves on: the next command 1 connects a good server.
    front.sendall(front_control_command(1, b"app", (sockets + "/good").encode()))
    peer, _ = good.accept()
    world.wait_for(lambda: CONNECTED in lines(world, proc.pid, DEBUG),
                   timeout=QUICK, what="the good frame-buffer connection")
    with pytest.raises(BlockingIOError):
        bus.accept()
    assert proc.poll() is None
    for s in (peer, front, good, bus, kept):
        if s is not None:
            s.close()


@pytest.mark.parametrize("answer", [b"", b"\x01\x00"], ids=["stalled", "half-a-reply"])
def test_a_failed_exchange_closes_the_frame_buffer_connection_until_it_is_named_again(bridge, answer):
    world, proc, sockets = bridge
    encoder = Encoder(world.host_path(sockets + "/display-control"))
    bo = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bo.bind(world.host_path(sockets + "/bo"))
    bo.listen(2)
    bo.settimeout(QUICK)
    front = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    front.settimeout(QUICK)
    front_path = world.host_path(sockets + "/vexa_front_control")
    world.wait_for(lambda: os.path.exists(front_path), timeout=QUICK, what="vexa_front_control")
    front.connect(front_path)
    name_server = front_control_command(1, b"app", (sockets + "/bo").encode())

    def name_the_server():
        # The bridge stores the connection before it logs it; a post before
        # that would find none.
        before = lines(world, proc.pid, DEBUG).count(CONNECTED)
        front.sendall(name_server)
        sock, _ = bo.accept()
        sock.settimeout(QUICK)
        world.wait_for(lambda: lines(world, proc.pid, DEBUG).count(CONNECTED) > before, timeout=QUICK,
                       what="the frame-buffer connection")
        return sock

    peer = name_the_server()

    def record(sock):
        got = b""
        while len(got) < 20:
            chunk = sock.recv(20 - len(got))
            assert chunk, "the bridge hung up the frame-buffer connection"
            got += chunk
        return got

    # The server takes the record and then answers nothing, or half a reply.
    encoder.send("post 4 1080 1920 1088 4")
    assert record(peer) == bo_record(4, 1080, 1920, 1088, 4)
    peer.sendall(answer)
    assert encoder.answer() == "-1"
    assert peer.recv(1) == b"", "the connection stayed open after a failed exchange"
    closed = "LayerComposer post_bo_buffer: Frame-buffer connection closed."
    world.wait_for(lambda: closed in lines(world, proc.pid, ERR), timeout=QUICK, what="the closing line")

    # Later posts fail as with no connection, without reaching the server.
    assert encoder.ask("post 5 1080 1920 1088 4") == "-1"
    world.wait_for(lambda: NO_CONNECTION in lines(world, proc.pid, WARNING),
                   timeout=QUICK, what="the no-connection warning")

    # Named again on the same front-control connection, the server is reached.
    again = name_the_server()
    encoder.send("post 6 1080 1920 1088 4")
    assert record(again) == bo_record(6, 1080, 1920, 1088, 4)
    again.sendall(struct.pack("<i", 1))
    assert encoder.answer() == "0"
    for s in (encoder, front, peer, again, bo):
        s.close()


@pytest.mark.parametrize("request_line, dropped", [
    ("layer a{n} 2 720 1280 736 4 0 0 720 1280 0 0 720 1280",
     "display control: More than 256 layers before a commit; one is dropped."),
    ("window app{n} {n} 0 0 540 960 0 0",
     "display control: More than 256 windows before a commit; one is dropped."),
], ids=["layers", "windows"])
def test_reports_without_a_commit_do_not_grow_the_bridge(bridge, request_line, dropped):
    world, proc, sockets = bridge
    encoder = Encoder(world.host_path(sockets + "/display-control"))

    def report(first, count, chunk=2000):
        # Pipelined, a chunk at a time, as an encoder that does not wait for
        # each answer sends them.
        for start in range(first, first + count, chunk):
            numbers = range(start, min(start + chunk, first + count))
            encoder.sock.sendall("".join(request_line.format(n=n) + "\n" for n in numbers).encode())
            for _ in numbers:
                assert encoder.answer() == "ok"

    report(0, 2000)
    before = rss_kib(proc.pid)
    # Unbounded, these took some 15 MB.
    report(2000, 100000)
    grown = rss_kib(proc.pid) - before
    assert grown < 4096 or sanitized(proc.pid), "the bridge grew by %d KiB" % grown
    # One line a second: where the reports take longer (a loaded machine, the
    # sanitizer build), the next line counts those left out.
    said = [line for line in lines(world, proc.pid, ERR) if line.startswith("display control:")]
    assert said[:1] == [dropped]
    assert all(re.fullmatch(re.escape(dropped) + r" \(\d+ similar lines left out\)", line) for line in said[1:]), said
    assert proc.poll() is None
    encoder.close()
