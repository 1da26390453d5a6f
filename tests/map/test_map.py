"""ARCHITECTURE.md names only paths, functions and constants that exist
where it says; and the check that says so catches a false claim, naming
its line."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import map_check  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))


def test_every_claim_of_the_map_holds():
    problems = map_check.check(os.path.join(ROOT, 'ARCHITECTURE.md'), ROOT)
    assert problems == [], '\n' + '\n'.join(f'ARCHITECTURE.md:{n}: {what}' for n, what in problems)


# Each map is a few lines about the real tree; the false claim sits on the
# line given, and the check's line says this.
FALSE_CLAIMS = [
    ('a path that is not there',
     'The manager lives in `manager/`.\n\nIts hub is `manager/NoSuchHub.cpp`.\n',
     3, 'the path `manager/NoSuchHub.cpp` does not exist'),
    ('a member its class does not have',
     '| what | where |\n|---|---|\n| focus | `WindowTable::focusWindow` (`manager/WindowTable.cpp`) |\n',
     3, '`WindowTable::focusWindow` is not in'),
    ('a function the row places in a file that does not hold it',
     '| method | in |\n|---|---|\n| `acceptPeer` | `manager/HostFacts.cpp` |\n',
     3, '`acceptPeer` is not in `manager/HostFacts.cpp`'),
    ('a function the sentence places in a file that does not hold it',
     'Every accept is made\nin `manager/HostFacts.cpp` with\n`acceptPeer`.\n',
     3, '`acceptPeer` is not in `manager/HostFacts.cpp`'),
    ('a constant the row places in a file that does not define it',
     '| what | value | constant |\n|---|---|---|\n| clients | 8 | `kMaxClients`, `appstream/RecordServer.h` |\n',
     3, 'the constant `kMaxClients` is not defined in `appstream/RecordServer.h`'),
    ('a class constant that is gone',
     'Records wait up to `RecordServer::kNoSuchTimeout`.\n',
     1, 'the constant `RecordServer::kNoSuchTimeout` is not defined'),
    ('a constant defined nowhere',
     'The bound is `kNoSuchBound`.\n',
     1, 'the constant `kNoSuchBound` is not defined anywhere in the tree'),
    ('a file placed in the wrong folder',
     '| concern | where |\n|---|---|\n| the walk | `manager/` (`NoFollow.cpp`) |\n',
     3, '`NoFollow.cpp` is `common/NoFollow.cpp`, not in `manager/`'),
]


@pytest.mark.parametrize('text,line,message', [c[1:] for c in FALSE_CLAIMS], ids=[c[0] for c in FALSE_CLAIMS])
def test_a_false_claim_is_named_with_its_line(tmp_path, text, line, message):
    path = tmp_path / 'ARCHITECTURE.md'
    path.write_text(text)
    problems = map_check.check(str(path), ROOT)
    assert [n for n, _ in problems] == [line], problems
    assert message in problems[0][1]


# Claims that hold although the line that makes them names the file
# elsewhere: in the table's header, in a later line of the same sentence,
# beside the class; and names the check must not take for functions.
TRUE_CLAIMS = [
    ('the table header names the file of every row',
     '| event | function of `manager/vexa/VexaMessageParser.cpp` |\n|---|---|\n'
     '| launch | `handle_launch_result_event` |\n'),
    ('a member found with its class, not in the file the sentence names',
     'The hub (`manager/VexaManagerService.cpp`) hands it to `BackendWorker::focusWindow`.\n'),
    ('a sentence over several lines',
     'The manager answers `sayHello`\nin `manager/VexaManagerService.cpp`.\n'),
    ('a name in another sentence than the file',
     'Each program has a `main.cpp`. The walk is `common/NoFollow.h`. It has `quit`, who knows.\n'),
    ('a socket name beside a constant\'s file',
     '## Sockets\n\n| socket | mode |\n|---|---|\n| `vexa_desktop` | 0666 |\n\n## Bounds\n\n'
     '| what | constant |\n|---|---|\n| reads on `vexa_desktop` | `VexaSocketManager::kBufferSize`, '
     '`manager/vexa/VexaSocketManager.h` |\n'),
    ('host paths, placeholders and build output',
     'It writes `/tmp/olvex-vexa-env`, `~/.config/vexa/`, `build/demo/<road>.log` and `event<N>`.\n'),
]


@pytest.mark.parametrize('text', [c[1] for c in TRUE_CLAIMS], ids=[c[0] for c in TRUE_CLAIMS])
def test_a_true_claim_passes(tmp_path, text):
    path = tmp_path / 'ARCHITECTURE.md'
    path.write_text(text)
    assert map_check.check(str(path), ROOT) == []
