"""The audio bridge from outside: the container plays and records through
its two sockets, the world's sound card shows what reached ALSA, and the
process starts, refuses and ends as a peer sees it."""

import math
import os
import re
import select
import stat
import socket
import struct
import threading
import time

import pytest

from intruders import NOBODY, UNNAMED, connect_as, link_sockets_folder, untouched
from alsa.device import AlsaDevice
from container.control import ContainerControl
from audio_world import (CHUNK, DEBUG, ERR, INFO, QUICK, WARNING, AudioBridge, AudioWorld,
                         closed_by_peer, connect, is_published, receive, socket_path)

PLAYBACK, RECORDING = 0, 1

# A playback client's end, whether it left or was dropped.
READ_FAILED = "PlaybackWorker: Failed to read data from playback socket."

# The line a refused peer leaves: the socket's name, the peer's uid and pid.
REFUSED = "Refused a peer on %s: uid %d (pid %d) is another account"


@pytest.fixture
def audio(world):
    return AudioWorld(world, microphone=sine(1000, 48000, 48000))


def sine(frequency, rate, frames, amplitude=12000):
    return b"".join(struct.pack("<h", int(amplitude * math.sin(2 * math.pi * frequency * i / rate)))
                    for i in range(frames))


def pattern(size, seed):
    return bytes((seed + i * 7) % 251 for i in range(size))


def zero_crossings(samples):
    return sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))


# -- playback -----------------------------------------------------------------

def assert_played(audio, expected):
    """What the card played is `expected`. The bridge logs a client's end
    before it closes the device, and the card writes out what it holds only
    at that close: wait for it."""
    try:
        audio.world.wait_for(lambda: audio.card.played() == expected, timeout=QUICK,
                             what="the card to have played what was sent")
    except AssertionError:
        pass
    assert audio.card.played() == expected


def test_played_chunks_reach_the_sound_card_and_a_torn_chunk_is_dropped(audio):
    sent = pattern(5 * CHUNK, 1)
    client = connect(audio.world, "vexa_audio_playback", PLAYBACK)
    client.sendall(sent + b"\x01" * 100)
    client.close()

    audio.bridge.wait_line(READ_FAILED, ERR)
    assert_played(audio, sent)


def test_each_playback_client_reopens_the_device(audio):
    for seed in (1, 2):
        sent = pattern(3 * CHUNK, seed)
        client = connect(audio.world, "vexa_audio_playback", PLAYBACK)
        client.sendall(sent)
        client.close()
        audio.bridge.wait_line(READ_FAILED, ERR,
                               count=seed)
        # The file plugin starts its file anew on each open.
        assert_played(audio, sent)


@pytest.mark.parametrize("words, line, priority", [
    ((RECORDING,), "PlaybackWorker: client type info is not PLAYBACK.", DEBUG),
    ((), "PlaybackWorker: Error reading client type info.", ERR),
])
def test_a_playback_client_of_the_wrong_kind_is_closed_and_the_next_one_served(
        audio, words, line, priority):
    wrong = connect(audio.world, "vexa_audio_playback", *words)
    if not words:
        wrong.sendall(b"\0\0")
        wrong.shutdown(2)
    else:
        assert closed_by_peer(wrong)
    audio.bridge.wait_line(line, priority)
    assert audio.card.played() == b""

    sent = pattern(2 * CHUNK, 3)
    client = connect(audio.world, "vexa_audio_playback", PLAYBACK)
    client.sendall(sent)
    client.close()
    audio.bridge.wait_line(READ_FAILED, ERR)
    assert_played(audio, sent)


def test_without_a_sound_card_each_client_is_closed_and_the_bridge_goes_on(world):
    audio = AudioWorld(world, card=False)
    for name, words, line in [
            ("vexa_audio_playback", (PLAYBACK,), "PlaybackWorker: Open default PCM device failed!"),
            ("vexa_audio_recording", (RECORDING, 16000), "RecordingWorker: Open default PCM device failed!")]:
        for attempt in (1, 2):
            client = connect(world, name, *words)
            assert closed_by_peer(client)
            audio.bridge.wait_line(line, ERR, count=attempt)
    assert audio.bridge.running()


# -- recording ----------------------------------------------------------------

def test_a_client_asking_for_an_unknown_rate_gets_the_microphone_as_captured(world):
    microphone = pattern(20 * 3840, 5)
    audio = AudioWorld(world, microphone=microphone)
    client = connect(world, "vexa_audio_recording", RECORDING, 44100)
    assert receive(client, len(microphone)) == microphone


@pytest.mark.parametrize("rate", [8000, 16000, 48000])
def test_recorded_sound_comes_at_the_client_s_rate(audio, rate):
    client = connect(audio.world, "vexa_audio_recording", RECORDING, rate)
    # Half a second of the 1 kHz tone at the client's rate, after the first
    # periods in which the cleaning and the resampler settle.
    settle = rate // 5
    frames = rate // 2
    data = receive(client, 2 * (settle + frames))
    assert len(data) == 2 * (settle + frames)
    samples = struct.unpack("<%dh" % frames, data[2 * settle:])
    assert max(samples) > 1000, "the tone was lost"
    # 1 kHz crosses zero 2000 times a second.
    assert abs(zero_crossings(samples) - 1000) <= 20


def test_a_recording_client_that_leaves_ends_its_session_and_the_next_is_served(audio):
    first = connect(audio.world, "vexa_audio_recording", RECORDING, 16000)
    assert len(receive(first, 4000)) == 4000
    first.close()
    audio.bridge.wait_line("RecordingWorker: Failed to write data to recording stream.", ERR)

    second = connect(audio.world, "vexa_audio_recording", RECORDING, 8000)
    assert len(receive(second, 4000)) == 4000


@pytest.mark.parametrize("words, line", [
    ((PLAYBACK, 16000), None),
    ((), "RecordingWorker: Error reading client type info."),
    ((RECORDING,), "RecordingWorker: Error reading client samplerate."),
])
def test_a_recording_client_of_the_wrong_kind_is_closed(audio, words, line):
    client = connect(audio.world, "vexa_audio_recording", *words)
    if line:
        client.shutdown(1)
        audio.bridge.wait_line(line, ERR)
    assert closed_by_peer(client)
    follower = connect(audio.world, "vexa_audio_recording", RECORDING, 48000)
    assert len(receive(follower, 3840)) == 3840


# -- a sound card that fails ----------------------------------------------------



@pytest.fixture
def faulty(world):
    return AudioWorld(world, microphone=sine(1000, 48000, 48000), faulty={})


def play_through(audio, before, fault, after):
    """A client plays `before`, the card is told `fault`, the client plays
    `after` and leaves: what reached the card."""
    client = connect(audio.world, "vexa_audio_playback", PLAYBACK)
    client.sendall(before)
    audio.world.wait_for(lambda: len(audio.card.played()) >= len(before), timeout=QUICK,
                         what="the first chunks played")
    audio.card.fail("playback", fault)
    client.sendall(after)
    client.close()
    audio.bridge.wait_line(READ_FAILED, ERR)
    assert audio.card.pending_faults() == [], "the fault was never reached"
    return audio.card.played()


@pytest.mark.parametrize("fault, lines", [
    # An underrun: prepared, and the chunk written again.
    pytest.param("epipe", [], id="underrun"),
    # A suspend the device stays in through two resumes: each write that
    # finds it suspended is logged, the third resume brings it back.
    pytest.param("estrpipe 2", 3 * [(ERR, "PlaybackWorker: snd_pcm_writei error(-86) occured!")],
                 id="suspend"),
    # A short count: the rest of the chunk is written after it.
    pytest.param("short", [(ERR, "PlaybackWorker: short write! writed 480 frames. frames = 960")],
                 id="short-write"),
])
def test_playback_recovers_from_device_faults_and_plays_every_byte_in_order(faulty, fault, lines):
    before, after = pattern(3 * CHUNK, 1), pattern(4 * CHUNK, 2)
    assert play_through(faulty, before, fault, after) == before + after
    assert faulty.bridge.lines(ERR) + faulty.bridge.lines(10) == lines + [(ERR, READ_FAILED)]
    if fault.startswith("estrpipe"):
        resumes = [v for w, s, v in faulty.card.journal() if w == "resume"]
        assert resumes == [-11, -11, 0]


def test_a_device_that_vanishes_ends_its_client_with_one_line_and_the_next_opens_it_afresh(faulty):
    first = pattern(2 * CHUNK, 1)
    client = connect(faulty.world, "vexa_audio_playback", PLAYBACK)
    client.sendall(first)
    faulty.world.wait_for(lambda: len(faulty.card.played()) >= len(first), timeout=QUICK,
                          what="the first chunks played")
    faulty.card.fail("playback", "enodev")
    client.sendall(pattern(CHUNK, 2))
    assert closed_by_peer(client)
    assert faulty.bridge.lines(ERR) == [(ERR, "PlaybackWorker: snd_pcm_writei failed: No such device")]
    # The client's socket may close before the device does.
    def closed():
        events = [(w, s) for w, s, _ in faulty.card.journal()]
        return events if events[-1:] == [("close", "playback")] else None
    events = faulty.world.wait_for(closed, timeout=QUICK, what="the device closed")
    assert events[-2:] == [("fault-enodev", "playback"), ("close", "playback")]

    second = pattern(2 * CHUNK, 3)
    client = connect(faulty.world, "vexa_audio_playback", PLAYBACK)
    client.sendall(second)
    client.close()
    faulty.bridge.wait_line(READ_FAILED, ERR)
    # The card keeps what was played across opens; the chunk it failed is gone.
    assert_played(faulty, first + second)
    assert [w for w, s, _ in faulty.card.journal()].count("open") == 2


def test_a_device_that_will_not_open_is_tried_again_only_after_a_growing_pause(faulty):
    for _ in range(3):
        faulty.card.fail("playback", "refuse-open")
    for _ in range(3):
        client = connect(faulty.world, "vexa_audio_playback", PLAYBACK)
        assert closed_by_peer(client)
    # 100 ms after the first refusal, 200 ms after the second, as the card
    # saw them (when this test sees a close is later by any delay of its own).
    refused = [us for what, _, us in faulty.card.journal() if what == "refuse-open"]
    assert len(refused) == 3
    assert refused[1] - refused[0] >= 90000 and refused[2] - refused[1] >= 190000, refused
    sent = pattern(2 * CHUNK, 4)
    client = connect(faulty.world, "vexa_audio_playback", PLAYBACK)
    client.sendall(sent)
    client.close()
    faulty.bridge.wait_line(READ_FAILED, ERR)
    assert_played(faulty, sent)


# -- a stream that pauses ---------------------------------------------------------

# A client silent this long (seconds) between whole records gives its place
# to a newcomer, who is then served within the record bound; one that pauses
# longer while nobody waits keeps it.
SILENCE = 2.0
PAUSE = 3.5

GAVE_WAY = r"%s: a client silent for \d+ ms gave its place to the next one\."


def closed_by_peer_now(client):
    """Whether the bridge has closed its end, without waiting."""
    readable, _, _ = select.select([client], [], [], 0)
    try:
        return bool(readable) and client.recv(1, socket.MSG_PEEK) == b""
    except ConnectionResetError:
        return True


def test_a_playback_stream_that_pauses_between_chunks_is_kept_while_nobody_waits(faulty):
    before, after = pattern(2 * CHUNK, 1), pattern(3 * CHUNK, 2)
    client = connect(faulty.world, "vexa_audio_playback", PLAYBACK)
    client.sendall(before)
    faulty.world.wait_for(lambda: len(faulty.card.played()) >= len(before), timeout=QUICK,
                          what="the first chunks played")
    time.sleep(PAUSE)   # the container's sound goes quiet
    assert not closed_by_peer_now(client)
    client.sendall(after)
    client.close()
    faulty.bridge.wait_line(READ_FAILED, ERR)
    assert faulty.card.played() == before + after
    # Its end is the one line; the pause left none.
    assert faulty.bridge.lines(ERR) == [(ERR, READ_FAILED)]


def test_a_recording_client_that_stops_reading_is_kept_while_nobody_waits(faulty):
    client = connect(faulty.world, "vexa_audio_recording", RECORDING, 16000)
    assert len(receive(client, 3200)) == 3200
    time.sleep(PAUSE)   # its socket fills up meanwhile: the card keeps no time
    assert not closed_by_peer_now(client)
    assert len(receive(client, 64000)) == 64000
    assert faulty.bridge.lines(ERR) == []


def start_silent_client(world, name):
    """A client that sent a whole header (and a chunk, for playback) and then
    nothing, nor reads: it waits between records."""
    if name == "vexa_audio_playback":
        client = connect(world, name, PLAYBACK)
        client.sendall(pattern(CHUNK, 5))
    else:
        client = connect(world, name, RECORDING, 16000)
        # Until its socket holds all it takes, the bridge is not waiting on it.
        time.sleep(0.3)
    return client


@pytest.mark.parametrize("name, worker", [("vexa_audio_playback", "PlaybackWorker"),
                                          ("vexa_audio_recording", "RecordingWorker")])
def test_a_newcomer_takes_the_place_of_a_silent_client_within_the_bound(faulty, name, worker):
    silent = start_silent_client(faulty.world, name)
    started = time.monotonic()
    if name == "vexa_audio_playback":
        sent = pattern(2 * CHUNK, 6)
        newcomer = connect(faulty.world, name, PLAYBACK)
        newcomer.sendall(sent)
        faulty.world.wait_for(lambda: faulty.card.played().endswith(sent), timeout=SERVED_WITHIN,
                              what="the newcomer's sound played")
    else:
        newcomer = connect(faulty.world, name, RECORDING, 16000)
        newcomer.settimeout(SERVED_WITHIN)
        assert len(receive(newcomer, 3200)) == 3200
    waited = time.monotonic() - started
    # Not before the silent one was silent long enough, and within the bound.
    assert SILENCE - 0.5 < waited < SERVED_WITHIN
    # Closed: after what its socket held, the end of its stream.
    while silent.recv(65536):
        pass
    faulty.bridge.wait_line(GAVE_WAY % worker, INFO, pattern=True)
    assert faulty.bridge.lines(ERR) == []
    newcomer.close()


def test_an_overrun_while_recording_is_recovered_for_the_same_client(faulty):
    client = connect(faulty.world, "vexa_audio_recording", RECORDING, 48000)
    assert len(receive(client, 3840)) == 3840
    # The client reads on while the fault comes, as a recording client does:
    # the card keeps no time, so a client that paused would find its socket
    # full, and a bridge that waits for room takes nothing from the card.
    stop = threading.Event()

    def read_on():
        while not stop.is_set() and client.recv(65536):
            pass
    reader = threading.Thread(target=read_on, daemon=True)
    reader.start()
    try:
        faulty.card.fail("capture", "epipe")
        faulty.bridge.wait_line("RecordingWorker: An overrun has occurred, some samples were lost!", WARNING)
    finally:
        stop.set()
        reader.join(QUICK)
    assert not reader.is_alive()
    # The same client goes on getting sound.
    assert len(receive(client, 10 * 3840)) == 10 * 3840
    assert [w for w, s, _ in faulty.card.journal() if s == "capture"][-2:] != ["close"]
    assert faulty.bridge.lines(ERR) == []


def test_a_low_rate_granted_by_the_device_loses_no_input_to_the_resampler(world):
    # The card offers 8000 Hz only; the client wants 48000 Hz: six output
    # frames for each captured one. One second of tone, then silence.
    audio = AudioWorld(world, microphone=sine(1000, 8000, 8000), faulty={"rate": 8000})
    client = connect(world, "vexa_audio_recording", RECORDING, 48000)
    data = receive(client, 2 * 2 * 48000)
    samples = struct.unpack("<%dh" % (len(data) // 2), data)
    loud = [i for i, v in enumerate(samples) if abs(v) > 500]
    assert loud, "the tone was lost"
    # The second of tone comes out as a second at the client's rate; input
    # dropped by the resampler would shorten it.
    assert abs((loud[-1] - loud[0]) - 48000) < 4800, (loud[0], loud[-1])
    assert abs(zero_crossings(samples[loud[0]:loud[-1]]) - 2000) <= 40


# -- peers that hold a socket, peers that are not the container --------------------

# A peer's header or chunk must arrive whole within this long (seconds) of
# the bridge starting to read it; a peer that stops half-way, stays silent
# or trickles is dropped with its line then. The next client is served by
# then, with a margin for a loaded machine.
RECORD_BOUND = 2.0
SERVED_WITHIN = RECORD_BOUND + 1.5


def trickle(client, stop, pause=0.5):
    """Sends one byte each `pause` seconds until `stop` is set or the bridge
    has closed its end."""
    def run():
        while not stop.wait(pause):
            try:
                client.send(b"\1")
            except OSError:
                return
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("name, begun, line", [
    pytest.param("vexa_audio_playback", b"\0\0", "PlaybackWorker: Error reading client type info.",
                 id="playback-header"),
    pytest.param("vexa_audio_playback", struct.pack("<i", PLAYBACK) + b"\1" * (CHUNK // 2),
                 READ_FAILED, id="playback-chunk"),
    pytest.param("vexa_audio_playback", struct.pack("<i", PLAYBACK), READ_FAILED,
                 id="playback-trickle"),
    pytest.param("vexa_audio_recording", b"\1", "RecordingWorker: Error reading client type info.",
                 id="recording-type"),
    pytest.param("vexa_audio_recording", struct.pack("<i", RECORDING),
                 "RecordingWorker: Error reading client samplerate.",
                 id="recording-rate"),
])
def test_a_peer_that_stalls_a_record_is_dropped_and_the_next_client_served_in_time(world, request,
                                                                                   name, begun, line):
    microphone = pattern(4 * 3840, 9)
    audio = AudioWorld(world, microphone=microphone)
    staller = connect(world, name)
    staller.sendall(begun)
    stop = threading.Event()
    request.addfinalizer(stop.set)
    if request.node.callspec.id.endswith("trickle"):
        trickle(staller, stop)
    # The staller is being read before the good client comes.
    time.sleep(0.2)

    started = time.monotonic()
    if name == "vexa_audio_playback":
        sent = pattern(2 * CHUNK, 4)
        good = connect(world, name, PLAYBACK)
        good.sendall(sent)
        good.close()
        world.wait_for(lambda: audio.card.played() == sent, timeout=SERVED_WITHIN,
                       what="the good client's sound played")
    else:
        good = connect(world, name, RECORDING, 44100)
        good.settimeout(SERVED_WITHIN)
        assert receive(good, len(microphone)) == microphone
    assert time.monotonic() - started < SERVED_WITHIN
    stop.set()

    audio.bridge.wait_line(line, ERR)
    assert closed_by_peer(staller)


@pytest.mark.parametrize("name", ["vexa_audio_playback", "vexa_audio_recording"])
@pytest.mark.parametrize("uid, served", [pytest.param(NOBODY, False, id="another-account"),
                                         pytest.param(UNNAMED, True, id="container-uid")])
def test_only_the_user_and_uids_without_an_account_are_served(world, name, uid, served):
    microphone = pattern(4 * 3840, 7)
    audio = AudioWorld(world, microphone=microphone)
    peer, pid = connect_as(world, socket_path(world, name), uid)
    peer.settimeout(QUICK)
    sent = pattern(3 * CHUNK, 5)
    try:
        if name == "vexa_audio_playback":
            peer.sendall(struct.pack("<i", PLAYBACK) + sent)
            peer.shutdown(socket.SHUT_WR)
        else:
            peer.sendall(struct.pack("<ii", RECORDING, 44100))
    except (BrokenPipeError, ConnectionResetError):
        assert not served, "the bridge closed a peer it serves"
    if served and name == "vexa_audio_playback":
        audio.bridge.wait_line(READ_FAILED, ERR)
        assert_played(audio, sent)
    elif served:
        assert receive(peer, len(microphone)) == microphone

    refusal = REFUSED % (name, uid, pid)
    if served:
        assert refusal not in [t for p, t in audio.bridge.lines()]
        return
    # Closed before a byte of it was read: nothing was played or sent.
    assert closed_by_peer(peer)
    audio.bridge.wait_line(refusal, ERR)
    assert audio.card.played() == b""
    # The bridge goes on with the next client.
    if name == "vexa_audio_playback":
        good = connect(world, name, PLAYBACK)
        good.sendall(sent)
        good.close()
        audio.bridge.wait_line(READ_FAILED, ERR)
        assert_played(audio, sent)
    else:
        good = connect(world, name, RECORDING, 44100)
        assert receive(good, len(microphone)) == microphone


# -- sockets ------------------------------------------------------------------

def test_a_leftover_socket_is_replaced_and_any_other_file_left_alone(world):
    ContainerControl.start(world)
    sockets = world.host_path(world.container_dir + "/sockets")
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(os.path.join(sockets, "vexa_audio_playback"))
    stale.close()
    os.chmod(os.path.join(sockets, "vexa_audio_playback"), 0o755)
    with open(os.path.join(sockets, "vexa_audio_recording"), "w") as f:
        f.write("not ours")
    card = AlsaDevice.install(world)
    bridge = AudioBridge(world)

    bridge.wait_line("RecordingWorker: listen %s failed." % socket_path(world, "vexa_audio_recording"), ERR)
    with open(os.path.join(sockets, "vexa_audio_recording")) as f:
        assert f.read() == "not ours"
    world.wait_for(lambda: is_published(os.path.join(sockets, "vexa_audio_playback")), timeout=QUICK,
                   what="the playback socket published")
    sent = pattern(2 * CHUNK, 6)
    client = connect(world, "vexa_audio_playback", PLAYBACK)
    client.sendall(sent)
    client.close()
    bridge.wait_line(READ_FAILED, ERR)
    world.wait_for(lambda: card.played() == sent, timeout=QUICK, what="the sound played")


@pytest.mark.parametrize("mode, warned", [(0o755, True), (0o750, False)])
def test_a_socket_folder_other_accounts_can_search_is_named_once_at_start(world, mode, warned):
    ContainerControl.start(world)
    AlsaDevice.install(world)
    os.chmod(world.host_path(world.container_dir + "/sockets"), mode)
    bridge = AudioBridge(world).wait_ready()
    line = "Socket folder %s/sockets can be searched by other accounts (mode %04o)" % (world.container_dir, mode)
    assert [t for p, t in bridge.lines(WARNING) if t.startswith("Socket folder")] == ([line] if warned else [])
    # The folder keeps its mode: it is not ours.
    assert stat.S_IMODE(os.stat(world.host_path(world.container_dir + "/sockets")).st_mode) == mode


def test_a_sockets_folder_that_is_a_link_is_refused_and_nothing_at_its_target_touched(world):
    """The container's `sockets` replaced by a link into the user's folders:
    nothing is removed or published there."""
    ContainerControl.start(world)
    AlsaDevice.install(world)
    names = ["vexa_audio_playback", "vexa_audio_recording"]
    documents = link_sockets_folder(world, names)

    bridge = AudioBridge(world)
    for worker, name in (("PlaybackWorker", "vexa_audio_playback"),
                         ("RecordingWorker", "vexa_audio_recording")):
        bridge.wait_line("%s: listen %s failed." % (worker, socket_path(world, name)), ERR)
    assert untouched(documents, names)
    assert bridge.running()


# -- the process --------------------------------------------------------------

def lock_path(world):
    return world.home + "/.vexa/olvex-vexa-audio.lock"


def test_a_second_instance_leaves_at_once_and_the_lock_is_private(audio):
    second = AudioBridge(audio.world)
    # Another holder ends the tries at once: five tries with their one-second
    # pauses would take four seconds.
    assert second.ended(timeout=3) == 255
    assert audio.bridge.running()

    folder = os.lstat(audio.world.host_path(audio.world.home + "/.vexa"))
    lock = os.lstat(audio.world.host_path(lock_path(audio.world)))
    assert stat.S_IMODE(folder.st_mode) == 0o700
    assert stat.S_ISREG(lock.st_mode) and stat.S_IMODE(lock.st_mode) == 0o600


def test_a_planted_link_at_the_lock_path_is_not_followed(world):
    os.makedirs(world.host_path(world.home + "/.vexa"), mode=0o700)
    target = world.host_path("/tmp/elsewhere")
    os.symlink("/tmp/elsewhere", world.host_path(lock_path(world)))
    bridge = AudioBridge(world)
    assert bridge.ended() == 255
    assert not os.path.exists(target)


@pytest.mark.parametrize("container, ends", [("vexa-4242-someone", False), (None, True)])
def test_stopped_ends_the_bridge_only_for_its_own_container(audio, container, ends):
    audio.sim.emit_stopped(container)
    if ends:
        assert audio.bridge.ended() == 0
    else:
        # The signal and a call travel on different buses: give a wrongly
        # ending bridge a moment to show it.
        audio.bridge.call("start")
        with pytest.raises(AssertionError):
            audio.world.wait_for(lambda: not audio.bridge.running(), timeout=0.5)


def test_start_does_nothing_and_stop_ends_with_0_releasing_the_lock(audio):
    audio.bridge.call("start")
    assert audio.bridge.running()
    audio.bridge.call("stop")
    assert audio.bridge.ended() == 0
    # The lock is free again: a new bridge takes over.
    AudioBridge(audio.world).wait_ready()


def test_a_taken_bus_name_ends_the_bridge_with_1(world):
    ContainerControl.start(world)
    AlsaDevice.install(world)
    bus = world.session_bus()
    bus.request_name("cn.olvexos.Vexa.Audio")
    bridge = AudioBridge(world)
    assert bridge.ended() == 1
    # The bus's message follows as plain text: one blank, no quotes.
    lines = [l for l in bridge.stderr.splitlines() if l.startswith("Failed to register dbus service: ")]
    assert len(lines) == 1, bridge.stderr
    assert re.fullmatch(re.escape("Failed to register dbus service: ") + r'(?:[^ "][^"]*)?', lines[0]), lines[0]


def test_a_lock_path_too_long_is_refused_not_cut(world):
    """A HOME whose lock path is 1,024 bytes: cut to the 1,023 bytes a path
    buffer holds, it would name another file, and the lock taken there would
    keep out nobody."""
    ContainerControl.start(world)
    tail = "/.vexa/olvex-vexa-audio.lock"
    home = world.home
    while len(home) + len(tail) + 201 < 1024:
        home += "/" + "d" * 200
    home += "/" + "h" * (1024 - len(tail) - len(home) - 1)
    os.makedirs(world.host_path(home))
    bridge = AudioBridge(world, env={"HOME": home})
    assert bridge.ended() == 255
    assert bridge.lines(ERR) == [(ERR, "Lock file path is too long: " + home + tail)]
    assert not os.path.exists(world.host_path(home + "/.vexa"))


def bridge_with_passwd(world, first):
    """The audio bridge with the entries `first` before those of the password
    database."""
    ContainerControl.start(world)
    AlsaDevice.install(world)
    with open("/etc/passwd") as f:
        entries = f.read()
    passwd = world.host_path("/tmp/passwd")
    with open(passwd, "w") as f:
        f.write(first + entries)
    return AudioBridge(world, prefix=[
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        'mount --bind /tmp/passwd /etc/passwd && exec "$@"', "sh"])


def test_a_user_name_of_another_uid_gets_no_sockets(world):
    """The password database names our user with another uid first: the
    container folder is not ours, so nothing is served there."""
    bridge = bridge_with_passwd(world, "%s:x:4242:4242::/nonexistent:/bin/sh\n" % world.user)
    for line in ("PlaybackWorker: Get socketPath is empty.", "RecordingWorker: Get socketPath is empty."):
        bridge.wait_line(line, ERR)
    mismatch = ("User name doesn't match uid, pwd->pw_uid = 4242, getuid = %d,myUserName = %s"
                % (world.uid, world.user))
    bridge.wait_line(mismatch, DEBUG, count=2)
    for name in ("vexa_audio_playback", "vexa_audio_recording"):
        assert not os.path.exists(world.host_path(socket_path(world, name)))
    assert bridge.running()


def test_a_long_password_entry_of_the_user_is_still_the_user_s(world):
    """An entry longer than a small fixed buffer holds (a long GECOS field,
    as a network directory gives) is found, and the sockets are served."""
    entry = "%s:x:%d:%d:%s:%s:/bin/sh\n" % (world.user, world.uid, os.getgid(), "g" * 2000, world.home)
    bridge_with_passwd(world, entry).wait_ready()
