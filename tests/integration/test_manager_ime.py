"""Texts typed with the desktop's input method, as the container receives them.

A client calls sendInputMethodData; the container, listening on vexa_ime,
gets each text as its UTF-8 bytes and one zero byte on one connection, and
the client hears the outcome through alertMessage("socket", ...): "0" sent,
"-1" the connection broke (the next text reconnects), "socket initialize
fail" when nobody listens within about ten seconds. While the manager waits
for a container that is not listening yet, it goes on serving D-Bus.
"""

import os
import socket
import time

import pytest

from manager_world import ERR, OBJECT, QUICK, SERVICE, Desk, Manager, SignalListener

TEXTS = [
    pytest.param("hello", id="ascii"),
    pytest.param("", id="empty"),
    pytest.param("你好, Ünïcödé ✓ 😀", id="non-ascii"),
]

# About ten seconds of retries, with room for a loaded machine.
RETRY_BOUND = 14


class Typing:
    """A manager in a world with the container, and a client that types."""

    def __init__(self, world):
        self.world = world
        self.desk = Desk(world)
        self.sim = self.desk.sim
        self.manager = Manager(world).wait_on_bus()
        self.listener = SignalListener(world)
        self.socket_path = world.host_path(world.container_dir + "/sockets/vexa_ime")

    def send(self, text, timeout=QUICK):
        """Calls sendInputMethodData: the alertMessage it brought."""
        before = len(self.listener.signals("alertMessage"))
        reply = self.manager.call("sendInputMethodData", "is", [7, text], timeout=timeout)
        assert reply is None
        return self.listener.wait("alertMessage", before + 1)[before:]

    def send_async(self, text):
        """Sends the call without waiting: a list that gets "reply" or the
        error's name once the answer is in (pump the listener)."""
        outcome = []
        self.listener.bus.call_async(
            SERVICE, OBJECT, SERVICE, "sendInputMethodData", "is", [7, text],
            lambda *values: outcome.append("reply"),
            lambda error: outcome.append(error.get_dbus_name()), timeout=25)
        return outcome

    def take_over_the_socket(self):
        """Puts a listener of the test's own where the container listens."""
        os.unlink(self.socket_path)
        own = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        own.bind(self.socket_path)
        own.listen(4)
        own.settimeout(QUICK)
        return own


@pytest.fixture
def typing(make_world):
    typing = Typing(make_world(xvfb=True))
    yield typing
    typing.listener.close()


def read_text(conn):
    """One zero-terminated text from a connection, as bytes."""
    conn.settimeout(QUICK)
    data = b""
    while not data.endswith(b"\0"):
        chunk = conn.recv(4096)
        assert chunk, "the connection ended after %r" % data
        data += chunk
    return data


def test_each_text_reaches_the_container_on_one_connection(typing):
    texts = [p.values[0] for p in TEXTS]
    for text in texts:
        assert typing.send(text) == [["socket", "0"]]
    typing.sim.wait_ime(len(texts))
    assert [(e["text"], e.get("unterminated", False)) for e in typing.sim.android_journal()
            if e["kind"] == "ime"] == [(t, False) for t in texts]


@pytest.mark.parametrize("text", TEXTS)
def test_the_bytes_are_utf8_and_one_zero_byte(typing, text):
    own = typing.take_over_the_socket()
    assert typing.send(text) == [["socket", "0"]]
    conn, _ = own.accept()
    with conn, own:
        assert read_text(conn) == text.encode("utf-8") + b"\0"


def test_a_container_that_closes_its_end_fails_one_text_and_the_next_reconnects(typing):
    own = typing.take_over_the_socket()
    with own:
        assert typing.send("a") == [["socket", "0"]]
        first, _ = own.accept()
        assert read_text(first) == b"a\0"
        first.close()

        assert typing.send("lost") == [["socket", "-1"]]
        assert typing.send("b") == [["socket", "0"]]
        second, _ = own.accept()
        with second:
            assert read_text(second) == b"b\0"


def test_a_container_that_listens_late_gets_the_text_and_the_service_answers_meanwhile(typing):
    os.unlink(typing.socket_path)
    pending = typing.send_async("late")
    time.sleep(0.5)  # a few of the manager's attempts fail meanwhile

    # The manager keeps serving while it waits for the container.
    started = time.monotonic()
    typing.manager.call("sayHello", timeout=2)
    assert typing.manager.call("getCameraDevice", timeout=2) == ""
    assert time.monotonic() - started < 1
    typing.listener.pump()
    assert pending == []

    own = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    own.bind(typing.socket_path)
    own.listen(1)
    own.settimeout(QUICK)
    with own:
        conn, _ = own.accept()
        with conn:
            assert read_text(conn) == b"late\0"
    typing.world.wait_for(lambda: typing.listener.pump() or pending, timeout=QUICK,
                          what="the delayed reply")
    assert pending == ["reply"]
    assert typing.listener.signals("alertMessage") == [["socket", "0"]]


def test_nobody_listening_fails_the_text_after_the_retries_without_blocking_the_service(typing):
    os.unlink(typing.socket_path)
    started = time.monotonic()
    pending = typing.send_async("nobody")
    time.sleep(1)
    typing.manager.call("sayHello", timeout=2)

    got = typing.listener.wait("alertMessage", timeout=RETRY_BOUND)
    elapsed = time.monotonic() - started
    assert got == [["socket", "socket initialize fail"]]
    assert 9 <= elapsed < RETRY_BOUND
    typing.world.wait_for(lambda: typing.listener.pump() or pending, timeout=QUICK,
                          what="the delayed reply")
    assert pending == ["reply"]


def test_a_container_folder_that_became_a_link_is_not_followed(typing):
    # The socket is reached by the socket folder's walk: below /var/lib/vexa
    # every folder on the way is walked, the container's own too, so a link
    # standing there leads nowhere.
    world = typing.world
    real = world.host_path(world.container_dir)
    moved = real + ".moved"
    os.rename(real, moved)
    os.symlink(os.path.basename(moved), real)
    try:
        own = typing.take_over_the_socket()
        with own:
            own.setblocking(False)
            assert typing.send("planted") == [["socket", "socket initialize fail"]]
            with pytest.raises(BlockingIOError):
                own.accept()
    finally:
        os.unlink(real)
        os.rename(moved, real)
    world.log.sync()
    assert [r.text for r in world.log.records() if r.priority == ERR and r.text.startswith("InputmethodChannel:")] == [
        "InputmethodChannel: %s/sockets/vexa_ime is not the container's socket: Too many levels of symbolic links."
        % world.container_dir]


# -- logout ---------------------------------------------------------------------
# At logout the manager releases what it holds and stops the container; the
# container is kept here (StopContainer fails), so the manager runs on.

def test_logout_releases_the_input_method_channel(typing):
    typing.sim.fail("StopContainer")
    own = typing.take_over_the_socket()
    with own:
        assert typing.send("bye") == [["socket", "0"]]
        conn, _ = own.accept()
        with conn:
            assert read_text(conn) == b"bye\0"
            typing.desk.desktop.emit_start_logout()
            typing.sim.wait_call("StopContainer")
            conn.settimeout(QUICK)
            assert conn.recv(16) == b"", "the channel is closed"
    assert typing.manager.running()


def test_texts_still_waiting_at_logout_are_answered_at_once(typing):
    typing.sim.fail("StopContainer")
    os.unlink(typing.socket_path)
    connecting = typing.send_async("first")
    queued = typing.send_async("second")
    # Calls are served in order: this answer comes after both were taken.
    typing.listener.bus.call_blocking(SERVICE, OBJECT, SERVICE, "sayHello", "", [], timeout=QUICK)
    typing.listener.pump()
    assert connecting == [] and queued == []

    started = time.monotonic()
    typing.desk.desktop.emit_start_logout()
    typing.world.wait_for(lambda: typing.listener.pump() or (connecting and queued), timeout=QUICK,
                          what="the answers to the waiting calls")
    # The text whose connection was under way gives up, and the one behind
    # it makes no new attempt: both are answered with their outcomes within
    # the current attempt, long before the ten seconds of retries each.
    assert connecting == ["reply"] and queued == ["reply"]
    assert time.monotonic() - started < 5
    assert typing.listener.signals("alertMessage") == [["socket", "socket initialize fail"],
                                                       ["socket", "socket reinitialize fail"]]
    assert typing.manager.running()
