"""One of the system's programs in a private world, as its tests watch it.

Program starts a program in a world and reads what a peer sees of it: its
pid, whether it still runs, its end with its exit code and what it wrote on
its standard streams, the syslog lines it sent, and its calls on the session
bus. The manager, the file watcher and the audio bridge are Programs of their
own name, syslog ident and place on the bus.
"""

import re
import subprocess
import tempfile

import pytest

# syslog priorities of the facility LOG_USER
CRIT, ERR, WARNING, INFO, DEBUG = 8 + 2, 8 + 3, 8 + 4, 8 + 6, 8 + 7

# Far above a start or a round trip here, far below the bus's 25 s.
QUICK = 10


class Drain:
    """Takes what a program writes on one of its standard streams into a file
    as it comes, so that the program never waits on a full pipe (64 KiB) for
    a reader, however long it runs; text() is all of it so far."""

    def __init__(self):
        self.file = tempfile.TemporaryFile()

    def text(self):
        self.file.seek(0)
        return self.file.read().decode("utf-8", "replace")


class Program:
    """One process in a world. A subclass names the program as a failure
    message says it (`name`), its syslog ident and its service and object on
    the session bus."""

    name = "the program"
    ident = None
    service = None
    object_path = None

    def __init__(self, world, argv, env=None, stdout=subprocess.DEVNULL, preexec_fn=None):
        """`stdout`: subprocess.PIPE keeps standard output as standard error
        is always kept; both are drained as they come."""
        self.world = world
        self._err = Drain()
        self._out = Drain() if stdout == subprocess.PIPE else None
        self.proc = world.spawn(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=self._out.file if self._out else stdout,
                                stderr=self._err.file, preexec_fn=preexec_fn)
        self.stdout = self.stderr = None

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def ended(self, timeout=QUICK):
        """Waits for the process to end: its exit code. What it wrote on
        standard error, and on standard output when that was kept, is kept
        as text."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("%s did not end within %g s" % (self.name, timeout))
        if self._out is not None:
            self.stdout = self._out.text()
        self.stderr = self._err.text()
        return self.proc.returncode

    def fail_if_ended(self, doing):
        """Fails the test with what the program wrote when it has ended
        already, `doing` what it was waited for."""
        if self.proc.poll() is not None:
            self.ended()
            pytest.fail("%s ended with %s %s:\n%s%s" % (self.name, self.proc.returncode, doing,
                                                        self.stdout or "", self.stderr))

    def call(self, method, signature="", args=(), timeout=QUICK):
        """A call of its own interface on the session bus: the reply's values."""
        bus = self.world.session_bus()
        return bus.call_blocking(self.service, self.object_path, self.service, method, signature,
                                 list(args), timeout=timeout)

    def lines(self, priority=None):
        """This process's syslog lines as (priority, text), every line it
        has sent so far included."""
        self.world.log.sync()
        return [(r.priority, r.text) for r in self.world.log.records()
                if r.ident == self.ident and r.pid == self.pid
                and (priority is None or r.priority == priority)]

    def count(self, text, priority):
        """How many of its lines at `priority` are `text`."""
        return len([t for _, t in self.lines(priority) if t == text])

    def wait_line(self, text, priority, count=1, pattern=False, timeout=QUICK):
        """Waits for `count` lines of this process that are `text`, or that
        match the regular expression `text` when `pattern` is set: the texts
        of all such lines. A process's lines arrive in order, so the ones
        before them are in too."""
        regex = re.compile(text if pattern else "^%s$" % re.escape(text))

        def found():
            texts = [t for _, t in self.lines(priority) if regex.search(t)]
            return texts if len(texts) >= count else None
        return self.world.wait_for(found, timeout=timeout,
                                   what="%d× the log line %r" % (count, text))
