"""The programs' log texts byte for byte, as a peer reading the log sees them.

The code logs from the log-texts headers and the other tests read their
expectations from the same headers, so an edit of a text passes them all.
This test holds every text against tests/log_texts.expected, one line per
constant: the header's name here, the constant's name, a tab, and the text
with backslash, line end and tab escaped. A change on purpose is written back
with

    /usr/bin/python3 tests/integration/test_log_texts.py --write
"""

import os
import sys

import log_texts

EXPECTED = os.path.join(log_texts._ROOT, "tests", "log_texts.expected")
REGENERATE = "/usr/bin/python3 tests/integration/test_log_texts.py --write"


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")


def current():
    """Every constant of every header, as its line of the expected file, by
    (header, name)."""
    lines = {}
    for header, path in log_texts.HEADERS.items():
        for name, text in log_texts.load(path).items():
            lines[(header, name)] = "%s %s\t%s" % (header, name, escape(text))
    return lines


def expected():
    lines = {}
    with open(EXPECTED, encoding="utf-8") as golden:
        for line in golden.read().splitlines():
            key = tuple(line.split("\t", 1)[0].split(" ", 1))
            lines[key] = line
    return lines


def write():
    lines = current()
    with open(EXPECTED, "w", encoding="utf-8") as golden:
        for key in sorted(lines):
            golden.write(lines[key] + "\n")


def test_every_log_texts_header_is_read():
    on_disk = set()
    for folder, subfolders, files in os.walk(log_texts._ROOT):
        # Build trees and hidden folders hold no headers of the programs.
        subfolders[:] = [sub for sub in subfolders
                         if not sub.startswith((".", "build"))]
        on_disk.update(os.path.relpath(os.path.join(folder, name), log_texts._ROOT)
                       for name in files if name.endswith("LogTexts.h"))
    assert on_disk == set(log_texts.HEADERS.values())


def test_log_texts_are_as_expected():
    now, then = current(), expected()
    faults = []
    for key in sorted(set(now) | set(then)):
        name = " ".join(key)
        if key not in then:
            faults.append("added: %s" % now[key])
        elif key not in now:
            faults.append("removed: %s" % then[key])
        elif now[key] != then[key]:
            faults.append("changed: %s\n  was: %s\n  now: %s" % (name, then[key], now[key]))
    assert not faults, (
        "log texts differ from tests/log_texts.expected; peers reading the "
        "log see other bytes. If the change is meant, regenerate with\n    %s\n%s"
        % (REGENERATE, "\n".join(faults)))


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit("usage: %s --write" % sys.argv[0])
    write()
