"""The file watcher in a private world, as its integration tests drive it.

Watcher runs olvex-vexa-filewatcher in a world whose HOME has the desktop's
user folders and reads what a peer sees of it: its exit code, standard error,
syslog lines and the processor time it takes. FakeManager stands in for the
manager (fake_manager.py): it takes file records, fails or delays those it is
told to, and journals each answer, so that managers that follow one another
keep one account of what was taken.
"""

import os
import subprocess

import pytest

from manager_world import write_world_file
from program_world import DEBUG, QUICK, Program

PROGRAM = "olvex-vexa-filewatcher"
SERVICE = "cn.olvexos.Vexa.FileWatcher"
OBJECT = "/cn/olvexos/Vexa/FileWatcher"
IDENT = "VEXA_olvex-vexa-filewatcher"
RUNNING = "olvex-vexa-filewatcher is running."

ANDROID_PREFIX = "/storage/emulated/0/0-Tavrin文件/"
INSTALLED = [{"package_name": "com.a", "app_name": "A"}]

# The desktop's user folders, as the desktop names them in user-dirs.dirs.
FOLDERS = {"DESKTOP": "Desktop", "DOCUMENTS": "Documents", "DOWNLOAD": "Downloads",
           "PICTURES": "Pictures", "VIDEOS": "Videos", "MUSIC": "Music"}

JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + b"\x00" * 64
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + b"\x00" * 64
MP4 = b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom" + b"\x00" * 64


def lay_home(world):
    """The user folders and the file that names them."""
    lines = ['XDG_%s_DIR="$HOME/%s"' % item for item in FOLDERS.items()]
    write_world_file(world, world.home + "/.config/user-dirs.dirs", "\n".join(lines) + "\n")
    for name in FOLDERS.values():
        os.makedirs(world.host_path("%s/%s" % (world.home, name)), exist_ok=True)


def home_file(world, relative, data=b""):
    """Writes a file under HOME in one go: made aside, in a folder of its own
    (the watcher hears of the names made in HOME itself), then moved in."""
    host = world.host_path("%s/%s" % (world.home, relative))
    folder = world.host_path(world.home + "/.aside")
    os.makedirs(folder, exist_ok=True)
    aside = os.path.join(folder, os.path.basename(relative))
    with open(aside, "wb") as f:
        f.write(data)
    os.rename(aside, host)
    return host


def put_file(world, path, data):
    """Writes a file anywhere in the world in one go: made aside in its own
    folder (a rename does not cross file systems), then moved in."""
    host = world.host_path(path)
    aside = os.path.join(os.path.dirname(host), ".aside-" + os.path.basename(host))
    with open(aside, "wb") as f:
        f.write(data)
    os.rename(aside, host)
    return host


PAUSED_WRITER = """
import sys, time
path, data, first, pause, reopen = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3]), \\
    float(sys.argv[4]), sys.argv[5] == "reopen"
f = open(path, "wb")
f.write(data[:first])
f.flush()
if reopen:
    f.close()
time.sleep(pause)
if reopen:
    f = open(path, "ab")
f.write(data[first:])
f.flush()
whole = time.monotonic()
f.close()
print(whole)
"""


class PausedWriter:
    """A writer that really pauses: it writes the first `first` bytes of
    `data` to a file under HOME, waits `pause` seconds (closing the file
    meanwhile when `reopen`), writes the rest and closes it, as a slow copy,
    a phone or a download does."""

    def __init__(self, world, relative, data, first, pause, reopen=False):
        self.record = record(relative)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-c", PAUSED_WRITER, world.host_path("%s/%s" % (world.home, relative)),
             data.hex(), str(first), str(pause), "reopen" if reopen else "keep"], stdout=subprocess.PIPE)

    def whole_at(self):
        """Waits for the writer's end: the monotonic time at which the file
        was whole, its last byte written (its close came after)."""
        out, _ = self.proc.communicate(timeout=QUICK)
        assert self.proc.returncode == 0
        return float(out)


def record(relative, mime="image/jpeg"):
    """The record of a file under HOME, as the manager is sent it."""
    return (ANDROID_PREFIX + "/" + relative, mime)


def cpu_seconds(pid):
    """The processor time all threads of `pid` have taken, to the nanosecond
    (schedstat's first field), rather than in the 10 ms ticks of stat."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass        # a thread that ended meanwhile
    return total / 1e9


class Watcher(Program):
    """One olvex-vexa-filewatcher process in a world (`argv` ends by exec'ing
    it, so that the process is the watcher's)."""

    name = "the file watcher"
    ident = IDENT
    service = SERVICE
    object_path = OBJECT

    def __init__(self, world, env=None, preexec_fn=None, argv=None):
        super().__init__(world, argv or [PROGRAM], env=env, preexec_fn=preexec_fn)

    def wait_running(self):
        """Until the service is registered and watching has started."""
        def up():
            self.fail_if_ended("while starting")
            return (DEBUG, RUNNING) in self.lines()
        self.world.wait_for(up, timeout=QUICK, what="the file watcher running")
        return self

    def sync_system_bus(self):
        """Returns once the watcher's main thread has handled every signal
        sent to it on the system bus before now: the bus delivers the ping
        after them, and a session-bus call on the main thread after that
        waits for their queued slots."""
        bus = self.world.system_bus()
        dbus_iface = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
        names = [n for n in bus.list_names() if n.startswith(":")]
        # The bus names the watcher by its pid in the world.
        inside = self.world.inner_pid(self.pid)
        mine = [n for n in names
                if bus.call_blocking(*dbus_iface, "GetConnectionUnixProcessID", "s", [n]) == inside]
        assert mine, "the file watcher has no system-bus connection"
        bus.call_blocking(mine[0], "/", "org.freedesktop.DBus.Peer", "Ping", "", [], timeout=QUICK)


MANAGER_SERVICE = "cn.olvexos.Vexa.Manager"
FAKE_MANAGER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_manager.py")
JOURNAL = "/tmp/fake-manager.journal"


class FakeManager:
    """A manager that only takes records (fake_manager.py): at once, held
    unanswered while `hold` is set, or failed or delayed as told. Managers
    started one after another in a world share its journal."""

    def __init__(self, world, hold=False):
        self.world = world
        self.proc = world.spawn(["/usr/bin/python3", FAKE_MANAGER, "--journal", JOURNAL]
                                + (["--hold"] if hold else []), stdin=subprocess.DEVNULL)
        bus = world.session_bus()
        world.wait_for(lambda: bus.name_has_owner(MANAGER_SERVICE), timeout=QUICK,
                       what="the fake manager on the bus")

    def stop(self):
        """Ends this manager as a session ends it (SIGTERM), by its id."""
        self.proc.terminate()
        self.proc.wait(timeout=QUICK)
        bus = self.world.session_bus()
        self.world.wait_for(lambda: not bus.name_has_owner(MANAGER_SERVICE), timeout=QUICK,
                            what="the fake manager off the bus")

    def _control(self, method, signature="", args=()):
        return self.world.session_bus().call_blocking(
            MANAGER_SERVICE, "/org/vexa/Test/Manager", "org.vexa.Test.Manager", method, signature,
            list(args), timeout=QUICK)

    def hold(self, hold=True):
        self._control("Hold", "b", [hold])

    def fail(self, count):
        self._control("Fail", "u", [count])

    def delay(self, count, seconds):
        self._control("Delay", "ud", [count, seconds])

    def records(self):
        """Every call this manager was made, answered or not."""
        return [(str(p), str(m)) for p, m in self._control("Calls")]

    def wait_records(self, count, what="the records"):
        return self.world.wait_for(lambda: len(self.records()) >= count and self.records(),
                                   timeout=QUICK, what=what)

    def answers(self):
        """(outcome, monotonic time, record) of every answer in the world's
        journal, of this manager and those before it. The journal may be
        read while an answer is being written: a write is seen a page at a
        time, so only the lines whose newline is in are whole."""
        try:
            with open(self.world.host_path(JOURNAL), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        answers = []
        for line in data.split(b"\n")[:-1]:
            outcome, at, path, mime = line.decode("utf-8").split("\t")
            answers.append((outcome, float(at), (path, mime)))
        return answers

    def taken(self):
        """The records the managers took, in the order they took them."""
        return [rec for outcome, _, rec in self.answers() if outcome == "ok"]
