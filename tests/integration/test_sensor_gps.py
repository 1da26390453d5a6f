"""The sensor and GPS bridges from outside.

Each test runs olvex-vexa-sensor or olvex-vexa-gps-server in a private world
with the simulated container, plays the container's reader on the bridge's
socket and a desktop client on the session bus, and checks what those peers
see: the bytes of each record, D-Bus answers, log lines with their level,
exit codes and files.
"""

import os
import re
import stat
import time

import pytest

from intruders import NOBODY, UNNAMED, connect_as, link_sockets_folder, untouched
from container.control import ContainerControl
from kernelfaults.control import kernel_faults
from sensor_gps_world import (DEBUG, DEFAULT_POSITION, ERR, GPS, WARNING, QUICK, RATE_GAP, SENSOR, Bridge,
                              ContainerReader, Feed, first_client, gps_record, paced, read_sensor)

# The line a refused peer leaves: the socket's name, the peer's uid and pid.
REFUSED = "Refused a peer on %s: uid %d (pid %d) is another account"


@pytest.fixture
def sim(world):
    return ContainerControl.start(world)


# -- the sensor bridge ---------------------------------------------------------------

def test_sensor_readings_reach_the_container_as_records(world, sim):
    bridge = Bridge(world, SENSOR).serving()
    host = world.host_path(bridge.socket_path)
    assert stat.S_ISSOCK(os.lstat(host).st_mode)
    assert os.lstat(host).st_mode & 0o777 == 0o777

    reader = ContainerReader(world, bridge.socket_path)
    bridge.wait_line("SensordataGet: Socket connect successfully.", DEBUG)

    cases = [
        ("", "-8.:3.0:6.6"),                                  # the first default
        ("1.2345:6.7890:1.2345", "1.2345:6.7890:1.2345"),     # cut to 24 bytes
        ("", "2.9:-4.:2.6"),                                  # the second default
        ("0.5:0.5:9.8", "0.5:0.5:9.8"),
    ]
    for passed, sent in cases:
        window = paced(bridge, passed)
        read_sensor(reader, sent, window)
    assert reader.nothing_more()
    assert bridge.running()


def test_sensor_readings_faster_than_the_limit_are_thinned(world, sim):
    bridge = Bridge(world, SENSOR).serving()
    reader = ContainerReader(world, bridge.socket_path)
    bridge.wait_line("SensordataGet: Socket connect successfully.", DEBUG)

    time.sleep(RATE_GAP * 1.5)
    before, started = int(time.time()), time.monotonic()
    for i in range(5):
        # Back to back: far inside the gap of the one before.
        bridge.call("passAcceKey", "%d:0:0" % i)
    burst = time.monotonic() - started
    read_sensor(reader, "0:0:0", (before, int(time.time())))
    if burst < RATE_GAP:
        assert reader.nothing_more()
    # Once the gap has passed since the last reading sent, the next goes.
    window = paced(bridge, "9:9:9")
    read_sensor(reader, "9:9:9", window)


def test_sensor_takes_the_next_client_after_a_failed_write(world, sim):
    bridge = Bridge(world, SENSOR).serving()
    first = ContainerReader(world, bridge.socket_path)
    bridge.wait_line("SensordataGet: Socket connect successfully.", DEBUG)
    read_sensor(first, "1:1:1", paced(bridge, "1:1:1"))
    first.close()

    # The write to the vanished client fails; the call still comes back at
    # once, with nobody connected yet.
    window = paced(bridge, "2:2:2")
    bridge.wait_line("SensordataGet: Failed to write data to sensor socket.", DEBUG)
    # Nobody to take this one: dropped.
    paced(bridge, "3:3:3")

    second = ContainerReader(world, bridge.socket_path)
    bridge.wait_line("updateSocket: Socket connect successfully.", DEBUG)
    # The reading the first client missed comes first; the dropped one never.
    read_sensor(second, "2:2:2", window)
    read_sensor(second, "4:4:4", paced(bridge, "4:4:4"))
    assert second.nothing_more()
    assert not bridge.lines(ERR)


# -- the GPS bridge ------------------------------------------------------------------

def test_gps_positions_reach_the_container_as_sentences(world, sim):
    bridge = Bridge(world, GPS).serving()
    host = world.host_path(bridge.socket_path)
    assert os.lstat(host).st_mode & 0o777 == 0o777

    # A position passed before anyone listens is the first one a client gets.
    bridge.call("passGpsData", "0000.0001,S,00000.0002,W")
    reader = ContainerReader(world, bridge.socket_path)
    assert reader.read(65) == gps_record("0000.0001,S,00000.0002,W")

    cases = [
        ("", DEFAULT_POSITION),
        ("3954.44050,N,11623.4799,E", None),        # 25: 65 bytes, no zero
        ("1,N,2,E", None),                          # zero-padded
    ]
    for position, _ in cases:
        bridge.call("passGpsData", position)
    # No rate limit: every one arrives, in order.
    for position, _ in cases:
        assert reader.read(65) == gps_record(position)
    assert gps_record("")[-1:] == b"\0" and len(gps_record("").rstrip(b"\0")) == 64
    assert reader.nothing_more()


# A position that could end the sentence, begin another one or cut off the
# checksum is refused with a log line; nothing reaches the container, and the
# next position goes out as usual.
ADDS_TO_THE_SENTENCE = "GpsdataGet: Position refused: it holds CR, LF, '$' or '*'."
TOO_LONG = "GpsdataGet: Position refused: it does not fit the sentence record."
REFUSED_POSITIONS = [
    pytest.param("1,N,2,E\r", ADDS_TO_THE_SENTENCE, id="carriage-return"),
    pytest.param("1,N,2,E\r\n$GPRMC,1,A", ADDS_TO_THE_SENTENCE, id="line-feed"),
    pytest.param("1,N\n2,E", ADDS_TO_THE_SENTENCE, id="line-feed-alone"),
    pytest.param("1,N,2,E$GPGGA,1", ADDS_TO_THE_SENTENCE, id="dollar"),
    pytest.param("1,N,2,E*00", ADDS_TO_THE_SENTENCE, id="star"),
    pytest.param("3954.44050,N,11623.479900,E,12", TOO_LONG, id="too-long"),
]


@pytest.mark.parametrize("position, line", REFUSED_POSITIONS)
def test_gps_refuses_a_position_that_would_change_the_sentence(world, sim, position, line):
    bridge = Bridge(world, GPS).serving()
    # Refused before any client: not kept for the first one either.
    bridge.call("passGpsData", position)
    bridge.wait_line(line, ERR)
    reader = ContainerReader(world, bridge.socket_path)
    assert reader.read(65) == gps_record("")

    bridge.call("passGpsData", position)
    bridge.wait_line(line, ERR, count=2)
    bridge.call("passGpsData", "1111.1111,N,22222.2222,E")
    assert reader.read(65) == gps_record("1111.1111,N,22222.2222,E")
    assert reader.nothing_more()


def test_gps_first_client_gets_the_default_without_a_position(world, sim):
    bridge = Bridge(world, GPS).serving()
    reader = ContainerReader(world, bridge.socket_path)
    assert reader.read(65) == (b"$GPGGA,005548,3954.4405,N,11623.4799,E,"
                               b"1,06,,0.0,M,0.,M,,0000*47\0")


def test_gps_takes_the_next_client_after_a_failed_write(world, sim):
    bridge = Bridge(world, GPS).serving()
    first = ContainerReader(world, bridge.socket_path)
    assert first.read(65) == gps_record("")
    first.close()

    bridge.call("passGpsData", "1111.1111,N,22222.2222,E")
    bridge.wait_line("GpsdataGet: Failed to write data to gps socket.", DEBUG)
    bridge.call("passGpsData", "3333.3333,N,44444.4444,E")   # nobody there: not sent

    second = ContainerReader(world, bridge.socket_path)
    assert second.read(65) == gps_record("1111.1111,N,22222.2222,E")
    bridge.call("passGpsData", "5555.5555,N,66666.6666,E")
    assert second.read(65) == gps_record("5555.5555,N,66666.6666,E")
    assert second.nothing_more()


def test_gps_client_that_stops_reading_does_not_hold_the_bus(world, sim):
    bridge = Bridge(world, GPS).serving()
    stalled = ContainerReader(world, bridge.socket_path)
    stalled.read(65)

    # Fill the stalled client's socket until a write gives up.
    slowest = 0.0
    for i in range(20000):
        start = time.monotonic()
        bridge.call("passGpsData", "%09d,N,0,E" % i)
        slowest = max(slowest, time.monotonic() - start)
        if bridge.lines_matching("GpsdataGet: Failed to write data to gps socket."):
            break
    else:
        pytest.fail("20000 positions went to a client that reads nothing")
    assert slowest < 5, "a write to a stalled client held the bus for %.1f s" % slowest

    # The bridge is still there for a client that reads.
    fresh = ContainerReader(world, bridge.socket_path)
    assert len(fresh.read(65)) == 65   # the position the stalled client missed
    bridge.call("passGpsData", "7777.7777,N,88888.8888,E")
    assert fresh.read(65) == gps_record("7777.7777,N,88888.8888,E")
    stalled.close()


def test_gps_accept_failure_goes_to_the_debug_output_and_the_next_try_serves(world, sim):
    bridge = Bridge(world, GPS, env=kernel_faults(world, accept_failures=3)).serving()
    reader = ContainerReader(world, bridge.socket_path)
    # The accepts after the failures serve the client.
    assert reader.read(65) == gps_record("")
    # One line for the run of failures, on the debug output, none in the log.
    assert bridge.debug_output().count("GpsdataGet: Fail to accept." + "\n") == 1
    assert not [t for p, t in bridge.lines() if t in ("GpsdataGet: Fail to accept.", "updateSocket: Fail to accept.")]


# -- both: single instance, D-Bus start and stop, the container's stop ----------------

KINDS = [pytest.param(SENSOR, id="sensor"), pytest.param(GPS, id="gps")]


@pytest.mark.parametrize("kind", KINDS)
def test_a_refused_bus_name_is_logged_and_the_bridge_serves_on(world, sim, kind):
    world.session_bus().request_name(kind.service)
    bridge = Bridge(world, kind)
    refusal = "Failed to register dbus service %s: the name has another owner" % kind.service
    bridge.wait_line(refusal, ERR)
    # The refusal comes before the socket is made.
    bridge.wait_line(kind.waiting, DEBUG)
    reader = ContainerReader(world, bridge.socket_path)
    if kind is GPS:
        assert reader.read(65) == gps_record("")
    else:
        bridge.wait_line("SensordataGet: Socket connect successfully.", DEBUG)
    assert bridge.running()


def closed_unread(peer):
    """The bridge closed its end without sending a byte."""
    peer.settimeout(QUICK)
    try:
        return peer.recv(1) == b""
    except ConnectionResetError:
        return True


@pytest.mark.parametrize("kind", KINDS)
def test_another_account_is_refused_unread_and_never_displaces_the_client(world, sim, kind):
    bridge = Bridge(world, kind).serving()
    feed = Feed(bridge)
    # Before the container's reader: closed, nothing sent to it.
    early, pid = connect_as(world, bridge.socket_path, NOBODY)
    bridge.wait_line(REFUSED % (kind.socket_name, NOBODY, pid), ERR)
    assert closed_unread(early)
    # A uid without an account is the container's.
    reader = ContainerReader(world, None, connect_as(world, bridge.socket_path, UNNAMED)[0])
    first_client(bridge, reader)

    # While the reader is served: closed unread at once (its refusal within
    # a second of the last is only counted), and the reader keeps its items.
    late, _ = connect_as(world, bridge.socket_path, NOBODY)
    assert closed_unread(late)
    for n in (1, 2):
        feed.send(feed.item(n))
        assert feed.read(reader) == feed.item(n)
    # The reader leaves; the item it missed goes to the reader after it.
    reader.close()
    feed.send(feed.item(3))
    after = ContainerReader(world, bridge.socket_path)
    assert feed.read(after) == feed.item(3)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mode, warned", [(0o755, True), (0o750, False)])
def test_a_socket_folder_other_accounts_can_search_is_named_once_at_start(world, sim, kind, mode, warned):
    os.chmod(world.host_path(world.container_dir + "/sockets"), mode)
    bridge = Bridge(world, kind).serving()
    line = "Socket folder %s/sockets can be searched by other accounts (mode %04o)" % (world.container_dir, mode)
    assert [t for p, t in bridge.lines(WARNING) if t.startswith("Socket folder")] == ([line] if warned else [])


@pytest.mark.parametrize("kind", KINDS)
def test_a_sockets_folder_that_is_a_link_is_refused_and_nothing_at_its_target_touched(world, sim, kind):
    documents = link_sockets_folder(world, [kind.socket_name])
    bridge = Bridge(world, kind)
    worker = "GpsdataGet" if kind is GPS else "SensordataGet"
    bridge.wait_line("%s: listen %s failed." % (worker, bridge.socket_path), ERR)
    assert untouched(documents, [kind.socket_name])
    assert bridge.running()


def long_home(world, lock_name):
    """A HOME whose lock path is 1,024 bytes: cut to the 1,023 its buffer
    holds, it would name another file in the lock folder."""
    tail = "/.vexa/" + lock_name
    home = world.home
    while len(home) + len(tail) + 201 < 1024:
        home += "/" + "d" * 200
    home += "/" + "h" * (1024 - len(tail) - len(home) - 1)
    os.makedirs(world.host_path(home))
    assert len(home + tail) == 1024
    return home


@pytest.mark.parametrize("kind", KINDS)
def test_a_lock_path_too_long_is_refused_not_cut(world, sim, kind):
    home = long_home(world, kind.program + ".lock")
    bridge = Bridge(world, kind, env={"HOME": home})
    assert bridge.ended() == 255
    assert (ERR, "Lock file path is too long: %s/.vexa/%s.lock" % (home, kind.program)) in bridge.lines(ERR)
    # Nothing was made on the way: no lock folder, no file at the cut path.
    assert not os.path.exists(world.host_path(home + "/.vexa"))


@pytest.mark.parametrize("kind", KINDS)
def test_a_second_instance_exits_at_once(world, sim, kind):
    first = Bridge(world, kind).serving()
    started = time.monotonic()
    second = Bridge(world, kind)
    assert second.ended() == 255                     # exit(-1)
    assert time.monotonic() - started < 1, "the second instance retried the lock"
    assert second.stdout == ""
    assert first.running()

    lock_dir = world.host_path(world.home + "/.vexa")
    lock = os.path.join(lock_dir, kind.program + ".lock")
    assert stat.S_IMODE(os.stat(lock_dir).st_mode) == 0o700
    assert stat.S_IMODE(os.lstat(lock).st_mode) == 0o600


@pytest.mark.parametrize("kind", KINDS)
def test_dbus_start_does_nothing_and_stop_ends_with_0(world, sim, kind):
    bridge = Bridge(world, kind).serving()
    assert bridge.call("start") is None
    assert bridge.running()
    bridge.call_ending("stop")
    assert bridge.ended() == 0
    # The lock went with the process: a new instance starts.
    again = Bridge(world, kind).serving()
    assert again.running()


@pytest.mark.parametrize("kind", KINDS)
def test_without_a_system_bus_the_bridge_says_it_will_not_end_with_its_container(world, kind):
    bridge = Bridge(world, kind, env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/system_bus_socket"})
    refused = re.compile(r"^Failed to follow the signal Stopped of cn\.olvexos\.Vexa on the system bus: .+\. "
                         r"The program will not end with its container\.$")
    world.wait_for(lambda: [t for t in (t for _, t in bridge.lines(ERR)) if refused.match(t)], timeout=QUICK,
                   what="the line of a Stopped not followed")
    bridge.wait_line(kind.waiting, DEBUG)
    assert bridge.running()


@pytest.mark.parametrize("kind", KINDS)
def test_the_own_container_s_stop_ends_with_0(world, sim, kind):
    bridge = Bridge(world, kind).serving()
    name = bridge.system_bus_name()

    sim.emit_stopped("vexa-4242-someone")
    # A round trip on the same connection: the signal has been taken in by
    # the time the answer comes.
    world.system_bus().call_blocking(name, "/", "org.freedesktop.DBus.Peer", "Ping", "", [],
                                     timeout=QUICK)
    assert bridge.running(), "another container's stop ended the bridge"

    sim.emit_stopped()
    assert bridge.ended() == 0
