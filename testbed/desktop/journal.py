"""Journals of the stand-ins: append-only text files in $VEXA_TESTBED_JOURNAL
(default /tmp/vexa-testbed), one event per line, so a test can check the exact
calls and their order."""

import json
import os

DEFAULT_DIR = '/tmp/vexa-testbed'


def journal_dir(env=None):
    env = os.environ if env is None else env
    return env.get('VEXA_TESTBED_JOURNAL') or DEFAULT_DIR


def append(name, event, fields):
    """Append '<event> <fields as a JSON object>' to <name>.journal.

    One write on an O_APPEND descriptor, so lines of concurrent writers never
    interleave."""
    folder = journal_dir()
    os.makedirs(folder, mode=0o755, exist_ok=True)
    line = (event + ' ' + json.dumps(fields, ensure_ascii=False) + '\n').encode()
    fd = os.open(os.path.join(folder, name + '.journal'),
                 os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
    try:
        written = os.write(fd, line)
    finally:
        os.close(fd)
    if written != len(line):
        raise OSError(f'short write to {name}.journal')
