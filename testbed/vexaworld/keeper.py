"""The keeper: the first process of a private world.

Started by World through `unshare --mount --propagation private --net --ipc
--pid`, so it runs in a fresh mount namespace whose mounts never reach the
host, a fresh network namespace whose only link is loopback and a fresh IPC
namespace; the processes it starts begin a PID namespace of their own. It
brings loopback up, lays out the world's file system, starts the world's
first process (pid 1 inside, see Init), listens at /dev/log, starts the two
buses and then holds the namespaces open until the World says "stop" on its
stdin. If stdin closes without that word, or the process that started it goes
away, the owner is dead: the keeper then ends the world and removes its state
folder itself, so a killed test leaves nothing behind.

The keeper itself stays in the host's PID namespace: the credentials of each
line at /dev/log then name the sender by the pid the tests know it by, and
the owner it watches stays its parent.

Runs as a plain script with `python3 -E -S`: standard library only.
"""

import ctypes
import fcntl
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

import _procs

MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_BIND = 0x1000
MS_REC = 0x4000
MNT_DETACH = 0x2

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


class SetupError(Exception):
    pass


def mount(source, target, fstype, data="", flags=0):
    if _libc.mount(source.encode(), target.encode(), fstype.encode(), flags,
                   data.encode() if data else None) != 0:
        err = ctypes.get_errno()
        raise SetupError("mount %s on %s (%s): %s" % (fstype, target, data, os.strerror(err)))


class Layout:
    """The mounts of one world; every writable layer lives on one scratch tmpfs."""

    def __init__(self, state, userns):
        self.scratch = os.path.join(state, "w")
        # In a user namespace overlayfs may not use trusted.* attributes.
        self.overlay_extra = ",userxattr" if userns else ""
        self.writable = []   # mount points we made, below which mkdir is ours
        self.layers = 0

    def _layer(self):
        self.layers += 1
        base = os.path.join(self.scratch, "layer%d" % self.layers)
        up, work = base + "/up", base + "/work"
        os.makedirs(up)
        os.makedirs(work)
        return up, work

    def overlay(self, target):
        up, work = self._layer()
        mount("overlay", target, "overlay",
              "lowerdir=%s,upperdir=%s,workdir=%s%s" % (target, up, work, self.overlay_extra))
        self.writable.append(target)

    def tmpfs(self, target, data, flags=0):
        self.make_mountpoint(target)
        mount("tmpfs", target, "tmpfs", data, flags)
        self.writable.append(target)

    def make_mountpoint(self, path):
        """Create `path` without touching the host: in a layer of our own.

        A missing folder is made in an overlay over its nearest existing
        ancestor, unless that ancestor already sits on a mount of ours.
        """
        if os.path.isdir(path):
            return
        ancestor = os.path.dirname(path)
        while not os.path.isdir(ancestor):
            ancestor = os.path.dirname(ancestor)
        if not any(ancestor == w or ancestor.startswith(w + "/") for w in self.writable):
            if ancestor == "/":
                raise SetupError("cannot create %s: no layer may cover /" % path)
            self.overlay(ancestor)
        os.makedirs(path)


SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


def loopback_up():
    """A new network namespace starts with loopback down; programs that talk
    to 127.0.0.1 expect it up, as on any machine."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as s:
        # struct ifreq: the name, then the flags in a union of 24 bytes.
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


DEVICES = ("null", "zero", "full", "random", "urandom", "tty")


def private_dev(layout, userns):
    """A /dev where /dev/log can be ours.

    As root an overlay over the host's /dev; in a user namespace device
    nodes on a new mount do not open, so there it is a tmpfs with the usual
    nodes bound in from the host. Either way it gets its own shm and pts,
    since the host's are submounts that neither carries along.
    """
    if not userns:
        layout.overlay("/dev")
    else:
        # The host's nodes stay reachable under the scratch folder while the
        # new /dev is filled, and are then let go.
        host_dev = os.path.join(layout.scratch, "host-dev")
        os.mkdir(host_dev)
        mount("/dev", host_dev, "", "", MS_BIND | MS_REC)
        mount("tmpfs", "/dev", "tmpfs", "mode=0755", MS_NOSUID)
        for name in DEVICES:
            open("/dev/" + name, "w").close()
            mount(os.path.join(host_dev, name), "/dev/" + name, "", "", MS_BIND)
        _libc.umount2(host_dev.encode(), MNT_DETACH)
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(target, "/dev/" + name)
        os.mkdir("/dev/shm")
        os.mkdir("/dev/pts")
    mount("tmpfs", "/dev/shm", "tmpfs", "mode=1777", MS_NOSUID | MS_NODEV)
    # The tty group is not mapped in a user namespace.
    mount("devpts", "/dev/pts", "devpts",
          "newinstance,ptmxmode=0666,mode=0620" + ("" if userns else ",gid=5"), MS_NOSUID)
    if os.path.lexists("/dev/ptmx"):
        os.unlink("/dev/ptmx")
    os.symlink("pts/ptmx", "/dev/ptmx")


def lay_out(cfg):
    layout = Layout(cfg["state"], cfg["userns"])
    mount("tmpfs", layout.scratch, "tmpfs", "mode=0755")
    private_dev(layout, cfg["userns"])

    # /usr/lib: an overlay, so the client library is exactly what the world
    # asks for, whatever the host has installed.
    layout.overlay("/usr/lib")
    if os.path.lexists("/usr/lib/libvexa.so"):
        os.unlink("/usr/lib/libvexa.so")
    if cfg["libvexa"]:
        shutil.copyfile(cfg["libvexa"], "/usr/lib/libvexa.so")
        os.chmod("/usr/lib/libvexa.so", 0o755)

    # The tree and the build may live under a folder the world covers (a
    # checkout in /tmp or in HOME): hold them aside and bind them back on top,
    # so the programs under test stay reachable at the same paths.
    kept = []
    for i, path in enumerate(sorted(set(cfg.get("keep", [])), key=len)):
        if any(path == k or path.startswith(k + "/") for _, k in kept):
            continue   # comes along with a folder that is kept already
        if os.path.isdir(path):
            aside = os.path.join(layout.scratch, "keep%d" % i)
            os.makedirs(aside)
            mount(path, aside, "", "", MS_BIND | MS_REC)
            kept.append((aside, path))

    layout.tmpfs("/var/lib/vexa", "mode=0755")
    layout.tmpfs("/usr/share/vexa", "mode=0755")
    layout.tmpfs("/tmp", "mode=1777", MS_NOSUID | MS_NODEV)
    # Where an X server writes the keymaps it compiles: shared by every
    # server on the machine, so two worlds' Xvfb would write the same file.
    layout.tmpfs("/var/lib/xkb", "mode=0755")
    layout.tmpfs(cfg["home"], "mode=0700,uid=%d,gid=%d" % (cfg["uid"], cfg["gid"]))

    for aside, path in kept:
        if not os.path.isdir(path):   # covered by one of the mounts above
            layout.make_mountpoint(path)
            mount(aside, path, "", "", MS_BIND | MS_REC)
        _libc.umount2(aside.encode(), MNT_DETACH)

    private_etc(layout, cfg.get("etc") or {})

    runtime = cfg["runtime"]
    os.makedirs(runtime)
    os.chown(runtime, cfg["uid"], cfg["gid"])
    os.chmod(runtime, 0o700)
    return layout


def private_etc(layout, files):
    """Files of the world's own under /etc ({name: text}): what the machine
    says of its accounts (passwd, subuid, login.defs) and how it looks them
    up (nsswitch.conf). Each is bound over the host's file, which stays as it
    is; a name the host lacks is made in a layer over /etc first (the layer
    comes before the binds, which it would hide)."""
    if not files:
        return
    for name in files:
        if not name or "/" in name or name in (".", ".."):
            raise SetupError("not a file name under /etc: %r" % name)
        if os.path.lexists("/etc/" + name) and not os.path.isfile("/etc/" + name):
            raise SetupError("/etc/%s is there and no file" % name)
    missing = [name for name in files if not os.path.lexists("/etc/" + name)]
    if missing:
        layout.overlay("/etc")
        for name in missing:
            open("/etc/" + name, "w").close()
    folder = os.path.join(layout.scratch, "etc")
    os.mkdir(folder)
    for name, text in sorted(files.items()):
        source = os.path.join(folder, name)
        with open(source, "w") as f:
            f.write(text)
        os.chmod(source, 0o644)
        mount(source, "/etc/" + name, "", "", MS_BIND)


class Init:
    """The world's first process: pid 1 of the world's PID namespace.

    Forked before any other child of the keeper, since the first process
    forked into a new PID namespace is its pid 1. It mounts the namespace's
    own /proc over the host's, so that `ps` and every lookup of processes by
    a program inside see the world's processes alone; it reaps the orphans
    the namespace hands it; and once the keeper closes the stop pipe (or
    dies) it ends every process of the world. When it exits, the kernel
    kills whatever is left in the namespace.
    """

    def __init__(self, own_ns, state, timeout=10.0):
        ready_r, ready_w = os.pipe()
        stop_r, stop_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(ready_r)
                os.close(stop_w)
                code = self._run(own_ns, state, ready_w, stop_r)
            except BaseException as e:
                print("keeper: the world's first process failed: %s" % e, file=sys.stderr)
            finally:
                os._exit(code)
        os.close(ready_w)
        os.close(stop_r)
        self.pid = pid
        self._stop = stop_w
        try:
            # Its one short write arrives whole.
            if not select.select([ready_r], [], [], timeout)[0]:
                raise SetupError("the world's first process was not ready within %.0f s" % timeout)
            said = os.read(ready_r, 4096)
        finally:
            os.close(ready_r)
        if said != b"ok\n":
            raise SetupError(said.decode(errors="replace").strip()
                             or "the world's first process exited while starting")

    @staticmethod
    def _run(own_ns, state, ready, stop):
        # Not the owner's terminal nor its pipes: only the keeper speaks to us.
        null = os.open("/dev/null", os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(null, 1)
        os.close(null)
        # Ignored, so the kernel reaps our children and the orphans handed
        # to us as they end.
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        try:
            mount("proc", "/proc", "proc", "", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        except SetupError as e:
            os.write(ready, ("%s\n" % e).encode())
            return 1
        os.write(ready, b"ok\n")
        os.close(ready)
        # Blocks until the keeper closes its end, on purpose or by dying.
        os.read(stop, 1)
        left = end_programs_then_buses(own_ns, state, exclude=(os.getpid(),))
        if left:
            print("keeper: processes survived SIGKILL: %s" % left, file=sys.stderr)
        return 0 if not left else 1

    def end(self, timeout=8.0):
        """Ends every process of the world; whether all ended in order.

        Our other children (the buses) are reaped meanwhile: the world's
        first process can only be reaped once every process of its
        namespace has been."""
        if self._stop is not None:
            os.close(self._stop)
            self._stop = None
        deadline = time.monotonic() + timeout
        killed = False
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return False
            if pid == self.pid:
                return not killed and os.waitstatus_to_exitcode(status) == 0
            if pid == 0:
                if time.monotonic() >= deadline and not killed:
                    # Its end takes the kernel's sweep of the namespace along.
                    os.kill(self.pid, signal.SIGKILL)
                    killed = True
                time.sleep(0.01)


def open_sink():
    sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
    # Each line comes with its sender's credentials, the pid as the keeper
    # (and the test) sees the sender, inside a PID namespace or not.
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    if os.path.lexists("/dev/log"):
        os.unlink("/dev/log")
    # Every program may log; the mode is set before anyone can know the path.
    old = os.umask(0o111)
    try:
        sink.bind("/dev/log")
    finally:
        os.umask(old)
    # Senders block when the queue is full; a large one keeps a burst of
    # lines from stalling the programs under test.
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sink.setblocking(False)
    return sink


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{type}</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


def start_bus(state, kind):
    path = os.path.join(state, "%s_bus" % kind)
    config = os.path.join(state, "%s_bus.conf" % kind)
    with open(config, "w") as f:
        f.write(BUS_CONFIG.format(type=kind, path=path))
    r, w = os.pipe()
    with open(os.path.join(state, "%s_bus.log" % kind), "ab") as log:
        # --nosyslog: the sink is for the programs under test; the buses'
        # own complaints go to their log in the state folder.
        proc = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
             "--nosyslog", "--print-address=%d" % w],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(w,), cwd="/")
    os.close(w)
    return proc, r, "unix:path=" + path


def wait_buses(buses, timeout=10.0):
    """Wait until each bus has printed its address, which it does once listening."""
    pending = {r: (proc, b"") for proc, r, _ in buses}
    deadline = time.monotonic() + timeout
    while pending:
        left = deadline - time.monotonic()
        if left <= 0:
            raise SetupError("a bus did not start within %.0f s" % timeout)
        ready, _, _ = select.select(list(pending), [], [], left)
        for r in ready:
            proc, seen = pending[r]
            chunk = os.read(r, 4096)
            if not chunk:
                raise SetupError("dbus-daemon %d exited while starting (code %s)"
                                 % (proc.pid, proc.wait()))
            seen += chunk
            if b"\n" in seen:
                os.close(r)
                del pending[r]
            else:
                pending[r] = (proc, seen)


_UCRED = struct.Struct("iII")


class Journal:
    """Appends each datagram from /dev/log as one JSON line, in arrival order:
    its text, and the pid of its sender."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)

    def drain(self, sink):
        while True:
            try:
                data, ancillary, _, _ = sink.recvmsg(65536, socket.CMSG_SPACE(_UCRED.size))
            except BlockingIOError:
                return
            entry = {"raw": data.decode("utf-8", "replace")}
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    entry["pid"] = _UCRED.unpack_from(value)[0]
            os.write(self.fd, (json.dumps(entry) + "\n").encode())


def say(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


class Stop(Exception):
    pass


def serve(sink, journal, owner):
    """Record log lines until told to stop; return True if the owner is gone."""
    def on_term(signum, frame):
        raise Stop()
    signal.signal(signal.SIGTERM, on_term)
    stdin = sys.stdin.fileno()
    try:
        while True:
            # The wake-up each second notices an owner that died while a
            # forked child of it still holds our stdin open.
            ready, _, _ = select.select([stdin, sink], [], [], 1.0)
            if sink in ready:
                journal.drain(sink)
            if stdin in ready:
                word = os.read(stdin, 64)
                return not word.startswith(b"stop")
            if os.getppid() != owner:
                return True
    except Stop:
        return os.getppid() != owner


def is_bus(pid, state):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return False
    configs = [("--config-file=" + os.path.join(state, "%s_bus.conf" % kind)).encode()
               for kind in ("session", "system")]
    return any(config in argv for config in configs)


def end_programs_then_buses(own_ns, state, exclude):
    """Ends the world's programs, then its buses; the pids that survived
    SIGKILL. A program still setting up may keep its SIGTERM for its loop (the
    display bridge does): it is killed while its buses still run, as an
    orderly stop does with the programs it started, rather than seeing them
    vanish under a call it is making (Qt then aborts on a connection it is
    still using)."""
    buses = tuple(p for p in _procs.pids_in(own_ns, exclude) if is_bus(p, state))
    _procs.end_all(own_ns, exclude=tuple(exclude) + buses)
    # A bus ends at once on SIGTERM.
    return _procs.end_all(own_ns, exclude=exclude, term_timeout=1.0, kill_timeout=1.0)


def end_world(init, own_ns, state):
    """Ends every process of the world but the keeper; whether all ended."""
    if init is not None:
        return init.end()
    # Without a PID namespace of its own (in a user namespace) the world's
    # processes are those of its mount namespace.
    left = end_programs_then_buses(own_ns, state, exclude=(os.getpid(),))
    if left:
        print("keeper: processes survived SIGKILL: %s" % left, file=sys.stderr)
    return not left


def main():
    cfg = json.loads(sys.argv[1])
    state = cfg["state"]
    # Terminal signals go to the owner, which then stops us in order.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.chdir("/")
    # Read while /proc is still the host's: once the world's first process
    # has mounted the world's own, the keeper (outside that PID namespace)
    # has no /proc/self there.
    own_ns = _procs.mount_ns()
    layout = None
    init = None
    try:
        if os.getppid() != cfg["owner"]:
            raise SetupError("owner exited before the world was set up")
        loopback_up()
        layout = lay_out(cfg)
        if cfg.get("pidns"):
            init = Init(own_ns, state)
        sink = open_sink()
        journal = Journal(os.path.join(state, "log.journal"))
        buses = [start_bus(state, "session"), start_bus(state, "system")]
        wait_buses(buses)
    except (SetupError, OSError, subprocess.SubprocessError) as e:
        say({"error": str(e)})
        end_world(init, own_ns, state)
        return 1

    try:
        say({"session_bus": buses[0][2], "system_bus": buses[1][2],
             "init": init.pid if init else None})
    except BrokenPipeError:
        orphaned = True   # the owner died while we were setting up
    else:
        orphaned = serve(sink, journal, cfg["owner"])
    # From here on the world is ending; a second request changes nothing.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

    ended = end_world(init, own_ns, state)
    # Lines sent just before their senders ended are still queued.
    journal.drain(sink)
    if orphaned:
        # Nobody will read the state folder any more. The scratch tmpfs is a
        # mount point in here only; detach it so the folder can go.
        _libc.umount2(layout.scratch.encode(), MNT_DETACH)
        shutil.rmtree(state, ignore_errors=True)
    return 0 if ended else 1


if __name__ == "__main__":
    sys.exit(main())
