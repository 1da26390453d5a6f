"""What a hostile peer does to a socket the container reaches, and what the
program behind the socket holds meanwhile.

Every abuse is done for real: another account connects from a child process
that gave up root for that account's uid; a silent peer keeps its connection
open; a flood holds its connections until it is told to let go. Paths are
those the test process reaches (World.host_path). Each abuse is started,
held while the caller tries a good client, and stopped: stop() closes every
connection it opened and joins its thread, also when the program has long
since closed its end.

    from hostile.peer import Flood, Meter, connect_as
    with Meter(pid) as meter, Flood(path, 200) as flood:
        ...                                  # try a good client meanwhile
    meter.fd_growth, meter.rss_growth, flood.refused()
"""

import errno
import os
import resource
import select
import socket
import struct
import threading
import time

from vexaworld._procs import rss_kib

# "nobody": an account the password database names, and not the user's.
STRANGER_UID = 65534

_RESET = (errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN)


def connect(path, timeout=5.0):
    """A connection to the socket at `path`, as the container's side makes
    it: one that waits while the program's backlog is full (up to `timeout`,
    then ETIMEDOUT or EAGAIN)."""
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    try:
        # A blocking connect on a Unix socket waits for room in the backlog
        # as long as the send time-out allows; Python's own time-out would
        # make it give up at once.
        seconds = int(timeout)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO,
                        struct.pack("ll", seconds, int((timeout - seconds) * 1e6)))
        conn.connect(path)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 0, 0))
        conn.settimeout(timeout)
    except BaseException:
        conn.close()
        raise
    return conn


def connect_as(uid, path, timeout=5.0):
    """A connection to `path` made by another account: the kernel takes a
    peer's credentials when it connects, so a child gives up root for `uid`
    (uid, gid and groups) and connects, hands the connection back and ends.
    Returns (connection, the child's pid as the child saw it, which is the
    pid the program sees as the peer's when the child is forked in the
    program's PID namespace: within World.forking_inside()).

    The child reaches the socket from the socket's folder, entered while it
    is still root: a path through /proc/<pid>/root (a world's folders) is
    not one another account may follow."""
    folder, name = os.path.split(path)
    dirfd = os.open(folder, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    try:
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.fchdir(dirfd)
                os.setgroups([])
                os.setresgid(uid, uid, uid)
                os.setresuid(uid, uid, uid)
                conn = connect(name, timeout)
                socket.send_fds(theirs, [b"c%d" % os.getpid()], [conn.fileno()])
                code = 0
            except BaseException as e:
                try:
                    theirs.sendall(b"e" + repr(e).encode())
                except OSError:
                    pass
            os._exit(code)
        theirs.close()
        ours.settimeout(timeout + 5)
        message, fds, _, _ = socket.recv_fds(ours, 1024, 1)
        os.waitpid(pid, 0)
    finally:
        os.close(dirfd)
        ours.close()
        theirs.close()
    if not fds:
        raise OSError("uid %d could not connect to %s: %s" % (uid, path, message[1:].decode(errors="replace")))
    conn = socket.socket(fileno=fds[0])
    conn.settimeout(timeout)
    return conn, int(message[1:])


def closed_by_peer(conn):
    """Whether the other end has closed the connection (without waiting).
    Bytes waiting to be read are left where they are."""
    readable, _, _ = select.select([conn], [], [], 0)
    if not readable:
        return False
    try:
        return conn.recv(1, socket.MSG_PEEK) == b""
    except OSError as e:
        if e.errno in _RESET:
            return True
        raise


def wait_closed_by_peer(conn, timeout):
    """Waits up to `timeout` for the other end to close; whether it did."""
    deadline = time.monotonic() + timeout
    while True:
        if closed_by_peer(conn):
            return True
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        select.select([conn], [], [], min(left, 0.05))


def _send_some(conn, data):
    """Sends what the peer takes now on the non-blocking `conn`: the count
    sent, or None once the program has closed its end."""
    try:
        return conn.send(data, socket.MSG_NOSIGNAL)
    except BlockingIOError:
        return 0
    except OSError as e:
        if e.errno in _RESET:
            return None
        raise


# -- what the program holds ----------------------------------------------------------------

def resident_bytes(pid):
    """The resident memory of `pid` (VmRSS), in bytes."""
    return rss_kib(pid) * 1024


def descriptors(pid):
    """How many descriptors `pid` has open."""
    return len(os.listdir("/proc/%d/fd" % pid))


class Meter:
    """Samples a process's resident memory and open descriptors every 20 ms
    while it is entered: the growth of each over what it held at the start."""

    INTERVAL = 0.02

    def __init__(self, pid):
        self.pid = pid
        self.start_rss = self.peak_rss = 0
        self.start_fds = self.peak_fds = 0
        self._stop = threading.Event()
        self._thread = None

    def _sample(self):
        try:
            rss, fds = resident_bytes(self.pid), descriptors(self.pid)
        except (OSError, AssertionError):
            return   # gone: the caller sees that for itself
        self.peak_rss = max(self.peak_rss, rss)
        self.peak_fds = max(self.peak_fds, fds)

    def __enter__(self):
        self.start_rss = self.peak_rss = resident_bytes(self.pid)
        self.start_fds = self.peak_fds = descriptors(self.pid)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.wait(self.INTERVAL):
            self._sample()

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._sample()

    @property
    def rss_growth(self):
        return self.peak_rss - self.start_rss

    @property
    def fd_growth(self):
        return self.peak_fds - self.start_fds


class NoDescriptors:
    """The descriptor limit of `pid` lowered to its lowest free descriptor
    while it is entered: every descriptor the process asks for then fails
    with EMFILE (an accept among them), as when it has run out for real.
    Left, the limit it had."""

    def __init__(self, pid):
        self.pid = pid
        self._limits = None

    def __enter__(self):
        held = {int(fd) for fd in os.listdir("/proc/%d/fd" % self.pid)}
        lowest_free = min(set(range(len(held) + 1)) - held)
        self._limits = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (lowest_free, self._limits[1]))
        return self

    def __exit__(self, *exc):
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, self._limits)


# -- abuses --------------------------------------------------------------------------------

class _Abuse:
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        raise NotImplementedError

    def stop(self):
        raise NotImplementedError


class Silent(_Abuse):
    """A peer that sends `data` (a part of a record) and then nothing, and
    stays."""

    def __init__(self, path, data):
        self.path, self.data = path, data
        self.conn = None

    def start(self):
        self.conn = connect(self.path)
        if self.data:
            self.conn.sendall(self.data)

    def dropped(self):
        """Whether the program has closed the connection."""
        return closed_by_peer(self.conn)

    def stop(self):
        if self.conn is not None:
            self.conn.close()


class Trickle(_Abuse):
    """A peer that sends `data`, one byte a second, until stopped or until
    the program closes the connection (`dropped_after`: seconds after the
    start)."""

    def __init__(self, path, data, interval=1.0):
        self.path, self.data, self.interval = path, data or b"\0", interval
        self.conn = None
        self.dropped_after = None
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self.conn = connect(self.path)
        self.conn.setblocking(False)
        self._started = time.monotonic()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        i = 0
        while not self._stop.is_set():
            if _send_some(self.conn, self.data[i % len(self.data):][:1]) is None or closed_by_peer(self.conn):
                self.dropped_after = time.monotonic() - self._started
                return
            i += 1
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        if self.conn is not None:
            self.conn.close()


class Flood(_Abuse):
    """A peer that opens `count` connections and holds them. A connect the
    kernel cannot queue (the program's backlog is full) is counted in
    `unqueued` and not retried."""

    def __init__(self, path, count):
        self.path, self.count = path, count
        self.conns = []
        self.unqueued = 0

    def start(self):
        for _ in range(self.count):
            conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
            conn.setblocking(False)
            try:
                conn.connect(self.path)
            except BlockingIOError:
                # A Unix socket's connect does not complete later: the
                # listener's queue was full.
                conn.close()
                self.unqueued += 1
                continue
            except BaseException:
                conn.close()
                raise
            self.conns.append(conn)

    def refused(self):
        """How many of the held connections the program has closed without
        sending a byte on them (a connection that got something first, as
        a displaced reader of an input device does, is not counted)."""
        return sum(1 for conn in self.conns if closed_by_peer(conn))

    def stop(self):
        for conn in self.conns:
            conn.close()
        self.conns = []


class Garbage(_Abuse):
    """A peer that sends random bytes as fast as the program takes them,
    connecting again whenever the program closes the connection
    (`reconnects`), and, with `over_long`, one more connection that sends
    those bytes (a record far over its size) and then stays."""

    CHUNK = 64 * 1024

    def __init__(self, path, over_long=None):
        self.path, self.over_long = path, over_long
        self.reconnects = 0
        self.sent = 0
        self._block = os.urandom(self.CHUNK)
        self._stop = threading.Event()
        self._threads = []
        self._conns = []

    def start(self):
        self._threads.append(threading.Thread(target=self._garbage, daemon=True))
        if self.over_long:
            self._threads.append(threading.Thread(target=self._long, daemon=True))
        for thread in self._threads:
            thread.start()

    def _connect(self):
        try:
            conn = connect(self.path, timeout=1.0)
        except OSError:
            return None
        conn.setblocking(False)
        self._conns.append(conn)
        return conn

    def _pour(self, conn, data):
        """Sends `data` until stopped; False once the program closed."""
        offset = 0
        while not self._stop.is_set() and offset < len(data):
            _, writable, _ = select.select([], [conn], [], 0.05)
            if not writable:
                if closed_by_peer(conn):
                    return False
                continue
            n = _send_some(conn, data[offset:offset + self.CHUNK])
            if n is None:
                return False
            offset += n
            self.sent += n
        return True

    def _garbage(self):
        conn = None
        while not self._stop.is_set():
            if conn is None:
                conn = self._connect()
                if conn is None:
                    self._stop.wait(0.05)
                    continue
            if not self._pour(conn, self._block):
                conn.close()
                conn = None
                self.reconnects += 1

    def _long(self):
        conn = self._connect()
        if conn is not None:
            self._pour(conn, self.over_long)

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join()
        for conn in self._conns:
            conn.close()
        self._conns = []


class ConnectClose(_Abuse):
    """A peer that connects and at once closes, `count` times in a row (or
    until `seconds` have passed): `done` of them so far, `failed` connects."""

    def __init__(self, path, count, seconds):
        self.path, self.count, self.seconds = path, count, seconds
        self.done = self.failed = 0
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        deadline = time.monotonic() + self.seconds
        while self.done < self.count and not self._stop.is_set() and time.monotonic() < deadline:
            try:
                connect(self.path, timeout=1.0).close()
                self.done += 1
            except OSError:
                self.failed += 1
                self._stop.wait(0.01)

    def running(self):
        return self._thread is not None and self._thread.is_alive()

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
