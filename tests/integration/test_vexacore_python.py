"""The Python message module speaks the same bytes as the manager.

The simulated container writes its events with VexaCore_pb2; these tests hold
it to the hand-worked bytes of tests/data/vexacore_wire.txt, the table the
C++ side is held to as well.
"""

import pathlib
import re

import pytest
from google.protobuf.message import EncodeError

import VexaCore_pb2 as pb

TABLE = pathlib.Path(__file__).resolve().parent.parent / "data" / "vexacore_wire.txt"
TOKEN = re.compile(r'"[^"]*"|\S+')


def load_table():
    """Returns {name: (ok, bytes)} from the shared table."""
    cases = {}
    current = None
    for number, line in enumerate(TABLE.read_text(encoding="utf-8").splitlines(), 1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if line[0].isspace():
            assert current is not None, f"{TABLE}:{number}: bytes before any case"
            rest = line
        else:
            kind, current, *tail = line.split(None, 2)
            assert kind in ("ok", "bad"), f"{TABLE}:{number}: unknown kind {kind}"
            assert current not in cases, f"{TABLE}:{number}: case {current} twice"
            cases[current] = (kind == "ok", bytearray())
            rest = tail[0] if tail else ""
        for token in TOKEN.findall(rest):
            if token.startswith('"'):
                assert token.endswith('"') and len(token) > 1, f"{TABLE}:{number}: unclosed quote"
                cases[current][1].extend(token[1:-1].encode("utf-8"))
            else:
                assert re.fullmatch(r"[0-9a-fA-F]{2}", token), f"{TABLE}:{number}: bad byte {token}"
                cases[current][1].append(int(token, 16))
    return {name: (ok, bytes(data)) for name, (ok, data) in cases.items()}


CASES = load_table()


def notification():
    seq = pb.EventSequence()
    n = seq.notification
    n.package_name = "com.example.chat"
    n.app_name = "Chat"
    n.text = "你好"
    n.display_id = 2
    n.hide = True
    return seq


def launch_result():
    seq = pb.EventSequence()
    seq.launch_result.CopyFrom(pb.LaunchResult(
        app_name="Chat", package_name="com.example.chat", result=True,
        display_id=1, width=1080, height=1920, density=320,
        fullscreen=False, exists=True, app_resumed=False))
    return seq


def response_info():
    seq = pb.EventSequence()
    seq.response_info.CopyFrom(pb.ResponseInfo(
        event_id=7, package_name="com.example.game", category="multiplier",
        ret=-1, info="unsupported"))
    return seq


def files_list():
    seq = pb.EventSequence()
    seq.files_list.type = 1
    seq.files_list.item.add(data="/sdcard/Pictures/a.jpg", mime_type="image/jpeg",
                            package_name="com.example.gallery")
    seq.files_list.item.add(data="/sdcard/Movies/b.mp4", mime_type="video/mp4")
    seq.files_list.size = 2
    return seq


def get_info_list():
    seq = pb.EventSequence()
    seq.get_info_list.item.add(package_name="com.example.game", value1=1, value2=60,
                               value3="dds", value4="")
    seq.get_info_list.type = "dds_support"
    seq.get_info_list.size = 1
    return seq


def container_env_boot_status():
    seq = pb.EventSequence()
    seq.container_env_boot_status.status = False
    seq.container_env_boot_status.err_info = "image missing"
    return seq


BUILT = [notification, launch_result, response_info, files_list, get_info_list,
         container_env_boot_status]


@pytest.mark.parametrize("build", BUILT, ids=lambda f: f.__name__)
def test_built_message_has_the_table_bytes(build):
    ok, expected = CASES[build.__name__]
    assert ok
    message = build()
    assert message.SerializeToString().hex(" ") == expected.hex(" ")
    parsed = pb.EventSequence()
    parsed.ParseFromString(expected)
    assert parsed == message


@pytest.mark.parametrize("name", sorted(n for n, (ok, _) in CASES.items() if ok))
def test_every_ok_case_reads_back_to_its_bytes(name):
    _, data = CASES[name]
    parsed = pb.EventSequence()
    parsed.ParseFromString(data)
    assert parsed.IsInitialized()
    assert parsed.SerializeToString() == data


# Unlike C++, Python's ParseFromString accepts a message that lacks a required
# field; only IsInitialized() tells. And a container script that means to send
# such a message on purpose has to use SerializePartialToString.
@pytest.mark.parametrize("name", sorted(n for n, (ok, _) in CASES.items() if not ok))
def test_bad_case_lacks_a_required_field(name):
    _, data = CASES[name]
    parsed = pb.EventSequence()
    parsed.ParseFromString(data)
    assert not parsed.IsInitialized()
    with pytest.raises(EncodeError):
        parsed.SerializeToString()
    assert parsed.SerializePartialToString() == data
