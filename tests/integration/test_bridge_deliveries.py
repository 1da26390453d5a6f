"""The device bridges deliver under the faults a real machine makes.

One table: each row a bridge, a fault and the bound (seconds) within which
what was given reaches its peer. Whatever the fault, everything arrives once
and in order: each position or reading passed on the bus at the container's
reader (GPS, sensor), the microphone at each recording client from its
start, each playing client's chunks at the sound card.
"""

import socket
import struct
import threading
import time

import pytest

from alsa.device import AlsaDevice
from audio_world import CHUNK, AudioBridge, connect, receive
from container.control import ContainerControl
from sensor_gps_world import GPS, SENSOR, Bridge, ContainerReader, Feed, first_client

PLAYBACK, RECORDING = 0, 1
# Another client follows a client that is gone by the next item: one failed
# send, one accept, one send again.
RECONNECT = 2.0
# A peer that takes nothing is given up after the bridges' 2 s bound on a
# record; the next one is served then.
SEND_BOUND = 2.0
# What a loaded machine adds to a bound.
MARGIN = 1.5
# Under a limit of 64 descriptors, this many clients one after another: a
# descriptor kept per client would run out half-way.
CLIENTS_UNDER_LIMIT = 80
LIMIT_64 = ["prlimit", "--nofile=64:64", "--"]


def pattern(size, seed):
    return bytes((seed + i * 7) % 251 for i in range(size))


# -- one-client bridges: the container's reader of positions and readings -------

def one_client(world, kind, prefix=()):
    ContainerControl.start(world)
    bridge = Bridge(world, kind, prefix=prefix).serving()
    reader = ContainerReader(world, bridge.socket_path)
    first_client(bridge, reader)
    return Feed(bridge), reader


def handed_on(feed, items, reader, bound):
    """Passes each item and reads it back from `reader` within `bound`."""
    got = []
    for item in items:
        feed.send(item)
        got.append(feed.read(reader, timeout=bound))
    return got


def reader_stays_after_an_error(world, kind, bound):
    """The reader stops taking records but keeps its connection; the next
    reader gets the item it missed and the ones after."""
    feed, first = one_client(world, kind)
    items = [feed.item(n) for n in range(1, 5)]
    got = handed_on(feed, items[:2], first, bound)
    first.sock.shutdown(socket.SHUT_RD)
    second = ContainerReader(world, feed.bridge.socket_path)
    got += handed_on(feed, items[2:], second, bound)
    first.close()
    return items, got


def reader_restarted_twice_quickly(world, kind, bound):
    """The reader leaves; one comes and goes before the bridge looks; a
    third stays."""
    feed, first = one_client(world, kind)
    items = [feed.item(n) for n in range(1, 5)]
    got = handed_on(feed, items[:2], first, bound)
    first.close()
    ContainerReader(world, feed.bridge.socket_path).close()
    third = ContainerReader(world, feed.bridge.socket_path)
    got += handed_on(feed, items[2:], third, bound)
    return items, got


def readers_in_turn_under_a_descriptor_limit(world, kind, bound):
    """Each reader takes one item and leaves, under a limit of 64."""
    feed, reader = one_client(world, kind, prefix=LIMIT_64)
    items = [feed.item(n) for n in range(1, CLIENTS_UNDER_LIMIT + 1)]
    got = []
    for item in items:
        got += handed_on(feed, [item], reader, bound)
        reader.close()
        reader = ContainerReader(world, feed.bridge.socket_path)
    return items, got


def a_burst_while_the_reader_pauses(world, kind, bound):
    """More positions than the socket holds, passed while the reader looks
    away for a moment under the send bound."""
    feed, reader = one_client(world, kind)
    items = [feed.item(n) for n in range(1, 4001)]
    got = []

    def read_all():
        time.sleep(SEND_BOUND / 2)
        for _ in items:
            got.append(feed.read(reader, timeout=bound))
    thread = threading.Thread(target=read_all, daemon=True)
    thread.start()
    for item in items:
        feed.send(item)
    thread.join(timeout=bound + len(items) * 0.01)
    return items, got


# -- the audio bridge: the microphone to recording clients, chunks to the card ----

def audio(world, prefix=(), microphone=b""):
    ContainerControl.start(world)
    card = AlsaDevice.faulty(world, microphone=microphone)
    AudioBridge(world, prefix=prefix).wait_ready()
    return card


MICROPHONE = pattern(8 * 3840, 3)


def recording(world, *, stalls=0, leaves=0, prefix=(), bound):
    """The microphone as each of the last clients gets it from its start
    (44100 Hz: unresampled, unprocessed), after `stalls` clients that stop
    reading and stay, or `leaves` that come and go."""
    audio(world, prefix=prefix, microphone=MICROPHONE)
    kept = []
    for _ in range(stalls):
        kept.append(connect(world, "vexa_audio_recording", RECORDING, 44100))
    for _ in range(leaves):
        client = connect(world, "vexa_audio_recording", RECORDING, 44100)
        client.recv(100)
        client.close()
    client = connect(world, "vexa_audio_recording", RECORDING, 44100)
    client.settimeout(bound)
    got = receive(client, len(MICROPHONE))
    for k in kept:
        k.close()
    return MICROPHONE, got


def recording_client_stays_after_an_error(world, kind, bound):
    return recording(world, stalls=1, bound=bound)


def recording_restarted_twice_quickly(world, kind, bound):
    return recording(world, leaves=2, bound=bound)


def recording_clients_in_turn_under_a_descriptor_limit(world, kind, bound):
    expected, got = [], []
    audio(world, prefix=LIMIT_64, microphone=MICROPHONE)
    for _ in range(CLIENTS_UNDER_LIMIT):
        client = connect(world, "vexa_audio_recording", RECORDING, 44100)
        client.settimeout(bound)
        expected.append(MICROPHONE)
        got.append(receive(client, len(MICROPHONE)))
        client.close()
    return expected, got


def play(world, clients, bound, prefix=()):
    """Each of `clients` (a count of chunks, or None for a client that
    connects and leaves without a word) plays its chunks and leaves, one
    after another; what was sent and what the card played by `bound` after
    each client left."""
    card = audio(world, prefix=prefix)
    sent = b""
    for n, chunks in enumerate(clients):
        client = connect(world, "vexa_audio_playback")
        if chunks is not None:
            data = pattern(chunks * CHUNK, n)
            client.sendall(struct.pack("<i", PLAYBACK) + data)
            sent += data
        client.close()
        try:
            world.wait_for(lambda: card.played() == sent, timeout=bound, what="the chunks played")
        except AssertionError:
            break
    return sent, card.played()


def playback_restarted_twice_quickly(world, kind, bound):
    return play(world, [3, None, 2], bound)


def playback_clients_in_turn_under_a_descriptor_limit(world, kind, bound):
    return play(world, [1] * CLIENTS_UNDER_LIMIT, bound, prefix=LIMIT_64)


def row(kind, fault, run, bound):
    return pytest.param(kind, run, bound, id="%s-%s" % (getattr(kind, "socket_name", kind), fault))


ROWS = [
    row(GPS, "reader-stays-after-an-error", reader_stays_after_an_error, RECONNECT + MARGIN),
    row(SENSOR, "reader-stays-after-an-error", reader_stays_after_an_error, RECONNECT + MARGIN),
    row(GPS, "reader-restarted-twice-quickly", reader_restarted_twice_quickly, RECONNECT + MARGIN),
    row(SENSOR, "reader-restarted-twice-quickly", reader_restarted_twice_quickly, RECONNECT + MARGIN),
    row(GPS, "descriptor-limit-64", readers_in_turn_under_a_descriptor_limit, RECONNECT + MARGIN),
    row(GPS, "burst-while-the-reader-pauses", a_burst_while_the_reader_pauses, SEND_BOUND + MARGIN),
    row("vexa_audio_recording", "client-stays-after-an-error", recording_client_stays_after_an_error,
        SEND_BOUND + MARGIN),
    row("vexa_audio_recording", "restarted-twice-quickly", recording_restarted_twice_quickly,
        RECONNECT + MARGIN),
    row("vexa_audio_recording", "descriptor-limit-64", recording_clients_in_turn_under_a_descriptor_limit,
        RECONNECT + MARGIN),
    row("vexa_audio_playback", "restarted-twice-quickly", playback_restarted_twice_quickly,
        RECONNECT + MARGIN),
    row("vexa_audio_playback", "descriptor-limit-64", playback_clients_in_turn_under_a_descriptor_limit,
        RECONNECT + MARGIN),
]


@pytest.mark.parametrize("kind, run, bound", ROWS)
def test_everything_given_is_delivered_once_in_order_within_the_bound(world, kind, run, bound):
    expected, got = run(world, kind, bound)
    assert got == expected
