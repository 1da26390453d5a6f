"""The sensor and GPS bridges in a private world: the program, its records,
and the container's reader on its socket."""

import socket
import subprocess
import time

import dbus
import pytest

from program_world import DEBUG, ERR, QUICK, WARNING, Drain  # noqa: F401 (for the tests)

# The sensor bridge lets a reading through only this long after the last one.
RATE_GAP = 0.1

DEFAULT_POSITION = "3954.4405,N,11623.4799,E"


class Kind:
    def __init__(self, program, service, socket_name, record_size, waiting):
        self.program = program
        self.service = service
        self.socket_name = socket_name
        self.record_size = record_size
        # The LOG_DEBUG line once the socket listens.
        self.waiting = waiting


SENSOR = Kind("olvex-vexa-sensor", "com.olvex.Vexa.sensor", "vexa_sensors", 128, "SensordataGet: Waiting for accept")
GPS = Kind("olvex-vexa-gps-server", "com.olvex.Vexa.gpsserver", "vexa_gps", 65, "GpsdataGet: Waiting for accept")


def sensor_text(reading, seconds):
    return ("acceleration:" + reading).encode("latin-1")[:24] + b"sync:" + str(seconds).encode()


def sensor_record(reading, seconds):
    return sensor_text(reading, seconds).ljust(128, b"\0")


def gps_record(position):
    sentence = ("$GPGGA,005548," + (position or DEFAULT_POSITION)
                + ",1,06,,0.0,M,0.,M,,0000*47").encode("latin-1")
    return sentence[:65].ljust(65, b"\0")


class Bridge:
    """One bridge process in a world."""

    def __init__(self, world, kind, env=None, prefix=()):
        self.world = world
        self.kind = kind
        # The bridges write a debug line per reading.
        self._out, self._err = Drain(), Drain()
        self.proc = world.spawn(list(prefix) + [kind.program], env=env, stdin=subprocess.DEVNULL,
                                stdout=self._out.file, stderr=self._err.file)
        self.stdout = self.stderr = None

    @property
    def socket_path(self):
        return self.world.container_dir + "/sockets/" + self.kind.socket_name

    def ended(self, timeout=QUICK):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("%s did not end within %g s" % (self.kind.program, timeout))
        self.stdout, self.stderr = self._out.text(), self._err.text()
        return self.proc.returncode

    def debug_output(self):
        """What the bridge has written to its debug output so far."""
        return self._err.text()

    def running(self):
        return self.proc.poll() is None

    def serving(self):
        """Waits until the bridge owns its name and listens on its socket."""
        bus = self.world.session_bus()

        def up():
            if self.proc.poll() is not None:
                self.ended()
                pytest.fail("%s ended with %s at start:\n%s"
                            % (self.kind.program, self.proc.returncode, self.stderr))
            return bus.name_has_owner(self.kind.service) and self.lines_matching(self.kind.waiting)
        self.world.wait_for(up, timeout=QUICK, what="%s serving" % self.kind.program)
        return self

    def call(self, method, *args):
        bus = self.world.session_bus()
        return bus.call_blocking(self.kind.service, "/", self.kind.service, method,
                                 "s" if args else "", list(args), timeout=QUICK)

    def call_ending(self, method):
        """A call after which the bridge ends before it answers."""
        with pytest.raises(dbus.DBusException):
            self.call(method)

    def lines(self, priority=None):
        """The lines this bridge logged (under the default ident, no pid),
        every one it has sent so far."""
        self.world.log.sync()
        return [(r.priority, r.text) for r in self.world.log.records()
                if r.ident == self.kind.program and (priority is None or r.priority == priority)]

    def lines_matching(self, text, priority=DEBUG):
        return [t for p, t in self.lines(priority) if t == text]

    def wait_line(self, text, priority, count=1):
        return self.world.wait_for(lambda: len(self.lines_matching(text, priority)) >= count,
                                   timeout=QUICK, what="the log line %r (x%d)" % (text, count))

    def system_bus_name(self):
        """The bridge's connection to the system bus, on which Stopped reaches it."""
        bus = self.world.system_bus()

        def find():
            for name in bus.list_names():
                if not name.startswith(":"):
                    continue
                try:
                    pid = bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                            "s", [name])
                except dbus.DBusException:
                    continue
                # The bus names the bridge by its pid in the world.
                pid = self.world.host_pid(int(pid))
                if pid is not None and (pid == self.proc.pid or self._is_child(pid)):
                    return name
            return None
        name = self.world.wait_for(find, timeout=QUICK, what="the bridge on the system bus")

        # The bridge follows Stopped only once its match rule is in: before
        # that the signal passes it by. It takes its name and serves its
        # socket before it subscribes.
        def subscribed():
            rules = bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", "", [])
            return any("member='Stopped'" in rule for rule in rules.get(name, []))
        self.world.wait_for(subscribed, timeout=QUICK, what="the bridge to follow Stopped")
        return name

    def _is_child(self, pid):
        # world.spawn runs the program under nsenter, which execs it: the pid
        # is the same, but be tolerant of a wrapper in between.
        try:
            with open("/proc/%d/stat" % pid) as f:
                return int(f.read().rsplit(")", 1)[1].split()[1]) == self.proc.pid
        except (OSError, ValueError, IndexError):
            return False


class ContainerReader:
    """The container's side of a bridge socket: connects and reads records."""

    def __init__(self, world, path, sock=None):
        """Connects to `path`, unless a connected `sock` is given."""
        self.sock = sock
        if sock is None:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
            self.sock.connect(world.host_path(path))

    def read(self, size, timeout=QUICK):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < size:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("read %d of %d bytes: %r" % (len(data), size, data))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(size - len(data))
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError("the bridge closed after %d of %d bytes" % (len(data), size))
            data += chunk
        return data

    def nothing_more(self, wait=0.3):
        """Nothing has been sent beyond what was read (within `wait` s)."""
        self.sock.settimeout(wait)
        try:
            extra = self.sock.recv(4096)
        except socket.timeout:
            return True
        raise AssertionError("unexpected bytes from the bridge: %r" % extra)

    def close(self):
        self.sock.close()


def paced(bridge, reading):
    """Passes one reading after the sensor's rate gap; returns the seconds
    stamp window it may carry."""
    time.sleep(RATE_GAP * 1.5)   # the rate limit is the behaviour under test
    before = int(time.time())
    bridge.call("passAcceKey", reading)
    return before, int(time.time())


def read_sensor(reader, reading, window):
    record = reader.read(128)
    before, after = window
    assert record in [sensor_record(reading, s) for s in range(before, after + 1)], record
    return record


class Feed:
    """Distinct items through a bridge: passed on the bus as a desktop
    client passes them, read back from the records a container reader
    gets."""

    GPS_TAIL = b",1,06,,0.0,M,0.,M,,0000*47"

    def __init__(self, bridge):
        self.bridge = bridge
        self.kind = bridge.kind

    def item(self, n):
        """The n-th item: a position of 24 characters, or a reading that
        fits before the sensor record's "sync:"."""
        return "%04d.0000,N,00000.0000,E" % n if self.kind is GPS else "%d:0:0" % n

    def send(self, item):
        if self.kind is GPS:
            self.bridge.call("passGpsData", item)
        else:
            paced(self.bridge, item)

    def read(self, reader, timeout=QUICK):
        """The item of the next record `reader` gets."""
        record = reader.read(self.kind.record_size, timeout)
        if self.kind is GPS:
            assert record.startswith(b"$GPGGA,005548,") and self.GPS_TAIL in record, record
            return record[len(b"$GPGGA,005548,"):record.index(self.GPS_TAIL)].decode("latin-1")
        assert record.startswith(b"acceleration:") and b"sync:" in record, record
        return record[len(b"acceleration:"):record.index(b"sync:")].decode("latin-1")


def first_client(bridge, reader):
    """The reader accepted when the bridge starts is served: the GPS bridge
    sends it its first sentence (the default position) at once."""
    if bridge.kind is GPS:
        assert reader.read(65) == gps_record("")
    else:
        bridge.wait_line("SensordataGet: Socket connect successfully.", DEBUG)
