"""The lines that programs in a world sent to /dev/log, as records."""

import json
import os
import re
import socket
import time
import uuid
from dataclasses import dataclass
from typing import Optional

# What glibc's syslog() and logger(1) send to a local socket:
#   <PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT   (the [PID] with LOG_PID only)
_LINE = re.compile(
    r"<(?P<pri>\d{1,3})>"
    r"(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?"
    r"(?:(?P<ident>[^:\[]+?)(?:\[(?P<pid>\d+)\])?: )?"
    r"(?P<text>.*)\Z",
    re.S)

# A line without <PRI> is user.notice, as syslog daemons take it.
_DEFAULT_PRIORITY = 13


@dataclass(frozen=True)
class Record:
    priority: int        # the <N> number: facility * 8 + severity
    ident: str           # "" when the line carries none
    pid: Optional[int]   # None unless the sender logged with LOG_PID; the
                         # sender's pid as the test knows it (see parse)
    text: str
    raw: str

    def __str__(self):
        pid = "" if self.pid is None else "[%d]" % self.pid
        return "<%d> %s%s: %s" % (self.priority, self.ident, pid, self.text)


def parse(raw, sender=None):
    """The record of one line. `sender` is the pid of the process that sent
    it, from the datagram's credentials: a program in a world's PID namespace
    writes its pid there into the line, and the record gives the sender's
    pid as the test knows it in its place."""
    m = _LINE.match(raw)
    if m is None:
        priority, ident, pid, text = _DEFAULT_PRIORITY, "", None, raw
    else:
        priority = int(m["pri"])
        ident = m["ident"] or ""
        pid = (sender or int(m["pid"])) if m["pid"] else None
        text = m["text"]
    # Syslog daemons drop the terminator some senders add; tests compare the
    # text as a reader of the log would see it.
    text = text.rstrip("\0")
    if text.endswith("\n"):
        text = text[:-1]
    return Record(priority, ident, pid, text, raw)


class LogSink:
    """Reads the journal the keeper writes; keeps the records once the world ends."""

    def __init__(self, journal_path, socket_path=None):
        self._path = journal_path
        self._socket = socket_path   # /dev/log of the world, seen from here
        self._offset = 0
        self._partial = b""
        self._records = []
        self._frozen = False

    def _read(self):
        if self._frozen:
            return
        try:
            with open(self._path, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except FileNotFoundError:
            return
        self._offset += len(data)
        data = self._partial + data
        lines = data.split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            entry = json.loads(line)
            self._records.append(parse(entry["raw"], entry.get("pid")))

    def _freeze(self):
        """Take the last records in before the state folder goes away."""
        self._read()
        self._frozen = True

    def records(self):
        """What the sink has taken in so far, without the markers of sync()."""
        self._read()
        return [r for r in self._records if r.ident != "vexaworld-sync"]

    def sync(self, timeout=10):
        """Returns once every line already sent to the sink is in records().

        Lines sent before this call wait in the sink's one queue ahead of the
        marker sent here, so once the marker is in, they are too."""
        if self._frozen or self._socket is None:
            return
        marker = "vexaworld-sync %s" % uuid.uuid4()
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as s:
            s.sendto(("<15>vexaworld-sync: %s" % marker).encode(), self._socket)
        deadline = time.monotonic() + timeout
        while True:
            self._read()
            if any(r.text == marker for r in self._records):
                return
            if time.monotonic() >= deadline:
                raise AssertionError("the log sink took no line within %g s" % timeout)
            time.sleep(0.002)

    def wait_for(self, pattern, *, priority=None, timeout=10):
        """The first record whose text matches `pattern` (and `priority`, if given)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        delay = 0.005
        while True:
            for record in self.records():
                if regex.search(record.text) and (priority is None or record.priority == priority):
                    return record
            if time.monotonic() >= deadline or self._frozen:
                break
            time.sleep(delay)
            delay = min(delay * 2, 0.05)
        seen = "\n".join("  " + str(r) for r in self._records) or "  (none)"
        want = repr(pattern) + ("" if priority is None else " at priority %d" % priority)
        raise AssertionError("no log line matching %s within %g s; lines seen:\n%s"
                             % (want, timeout, seen))

    def __repr__(self):
        return "LogSink(%s)" % os.path.dirname(self._path)
