"""A private world for running the programs as they will run.

The programs use fixed system paths (/var/lib/vexa, /usr/lib/libvexa.so,
/tmp, /dev/log) and the session and system buses. A World gives them a mount
namespace where those paths are private layers, a network namespace of its
own (only loopback, so abstract sockets are private too), an IPC namespace
of its own (System V shared memory under fixed keys), a PID namespace of its
own with its own /proc (a program that looks for a process by its name finds
the world's alone), two private buses and a sink at /dev/log, so that tests
can run side by side and leave the host untouched.

The namespaces are held by a keeper process (keeper.py); programs enter them
with nsenter. Everything is ended by process id when the world stops.

Pids: the test knows every process by its pid on the host (Popen.pid, the
records of the log sink, World.pids()), and that is the pid to signal, to
read /proc with or to hand to prlimit. The programs inside know each other
by their pids in the world (what they print, journal or log in a text, the
bus's GetConnectionUnixProcessID); World.host_pid() and World.inner_pid()
translate. A process outside the world, the test itself included, has no
pid inside: the kernel gives its credentials there with pid 0.
"""

import contextlib
import ctypes
import json
import os
import pwd
import select
import shutil
import subprocess
import sys
import tempfile
import time

from . import _procs
from .logsink import LogSink

_HERE = os.path.dirname(os.path.abspath(__file__))
# The source tree: the world keeps it (and the build) visible inside.
_SOURCE_DIR = os.path.dirname(os.path.dirname(_HERE))
_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
_SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# Passed into the world so a sanitizer build or a terminal behaves the same
# inside; everything else of the caller's environment stays out.
_INHERITED = ("TERM", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
              "LLVM_PROFILE_FILE")
_START_TIMEOUT = 10.0
_PLAIN_LOCALES = {"c", "posix", "c.utf8"}
_CLONE_NEWPID = 0x20000000
_libc = ctypes.CDLL(None, use_errno=True)
_libc.setns.argtypes = [ctypes.c_int, ctypes.c_int]


def _setns(fd, nstype):
    if _libc.setns(fd, nstype) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: %s" % os.strerror(err))


def _state_root():
    if os.geteuid() == 0:
        return "/run/vexa-world"
    # Not /tmp and not HOME: the world lays its own layers over those, and the
    # state folder has to be the same folder inside and out.
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and os.path.isdir(runtime):
        return os.path.join(runtime, "vexa-world")
    return "/var/tmp/vexa-world-%d" % os.getuid()


def _norm_locale(name):
    return name.lower().replace("utf-8", "utf8")


class World:
    def __init__(self, *, libvexa=True, xvfb=False, locale="C.UTF-8", build_dir=None, etc=None):
        if build_dir is None:
            build_dir = os.environ.get("VEXA_BUILD_DIR")
        self.build_dir = os.path.abspath(build_dir) if build_dir else None
        self.libvexa = libvexa
        self.xvfb = xvfb
        self.locale = locale
        # Files of the world's own under /etc, {name: text}: another
        # machine's accounts, seen by the world's programs alone.
        self.etc = dict(etc or {})

        self.uid = os.getuid()
        entry = pwd.getpwuid(self.uid)
        self.user = entry.pw_name
        self.home = entry.pw_dir
        self._gid = entry.pw_gid
        self.container_name = "vexa-%d-%s" % (self.uid, self.user)
        self.container_dir = "/var/lib/vexa/" + self.container_name

        self.id = None
        self.state_dir = None
        self.keeper_pid = None
        self.init_pid = None
        self.session_bus_address = None
        self.system_bus_address = None
        self.env = {}
        self.log = None
        self._keeper = None
        self._ns = None
        self._ns_fd = None
        self._pid_ns = None
        self._pid_ns_fd = None
        self._host_of = {}    # world pid -> host pid, of processes seen
        self._inner_of = {}   # host pid -> world pid
        self._procs = []
        self._buses = {}
        self._display = None
        self.crash_dir = None
        self._crashes_reported = set()

    # -- life cycle ---------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        if self._keeper is not None:
            raise RuntimeError("world already started")
        try:
            self._start()
        except BaseException:
            try:
                self.stop()
            except Exception:
                pass   # the failure to start is the one worth reporting
            raise

    def _start(self):
        self.init_pid = self._pid_ns = None
        self._host_of, self._inner_of = {}, {}
        root = _state_root()
        os.makedirs(root, mode=0o755, exist_ok=True)
        self.state_dir = tempfile.mkdtemp(prefix="", dir=root)
        os.chmod(self.state_dir, 0o755)
        self.id = os.path.basename(self.state_dir)
        os.mkdir(os.path.join(self.state_dir, "w"))
        runtime = os.path.join(self.state_dir, "w", "runtime")

        libvexa = None
        if self.libvexa and self.build_dir:
            candidate = os.path.join(self.build_dir, "testbed", "lib", "libvexa.so")
            if os.path.isfile(candidate):
                libvexa = candidate

        if not os.path.isdir(self.home):
            # A system account's home ("/nonexistent") cannot be covered
            # without a layer over /; the world then makes one of its own.
            self.home = os.path.join(self.state_dir, "w", "home")
        userns = os.geteuid() != 0
        # A PID namespace of its own: a program that finds a process by its
        # name (the manager its window front ends) must not find another
        # world's. Only as root: the test forks the world's programs into it
        # itself (spawn), which a user namespace's root outside it may not.
        pidns = not userns
        # In the user namespace of `unshare --map-root-user` we are its root.
        cfg = {"state": self.state_dir, "owner": os.getpid(), "home": self.home,
               "uid": 0 if userns else self.uid, "gid": 0 if userns else self._gid,
               "runtime": runtime, "libvexa": libvexa, "userns": userns, "pidns": pidns,
               "keep": [p for p in (self.build_dir, _SOURCE_DIR) if p], "etc": self.etc}
        # A network namespace of its own as well: abstract Unix sockets (the
        # X server's "@/tmp/.X11-unix/X0", which libxcb tries before the
        # path) belong to the network namespace, and the host's would
        # otherwise answer the world's clients. And an IPC namespace: the
        # display bridge's shared memory and its X server's live under fixed
        # keys, which worlds running side by side would otherwise share.
        unshare = ["unshare", "--mount", "--propagation", "private", "--net", "--ipc"]
        if pidns:
            # Without --fork: the keeper stays in the host's PID namespace,
            # its children begin the new one.
            unshare.append("--pid")
        if userns:
            unshare[1:1] = ["--map-root-user"]
        with open(os.path.join(self.state_dir, "keeper.log"), "ab") as log:
            self._keeper = subprocess.Popen(
                unshare + ["--", _PYTHON, "-E", "-S", "-B",
                           os.path.join(_HERE, "keeper.py"), json.dumps(cfg)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, cwd="/",
                # Out of the terminal's process group: Ctrl-C reaches the
                # programs, and the world is then stopped in order.
                start_new_session=True)
        self.keeper_pid = self._keeper.pid
        self.log = LogSink(os.path.join(self.state_dir, "log.journal"),
                           "/proc/%d/root/dev/log" % self.keeper_pid)

        ready = self._read_ready()
        if "error" in ready:
            raise RuntimeError("world setup failed: %s%s" % (ready["error"], self._logs()))
        # Held open until the world is swept: a freed namespace's number is
        # handed to the next one made, perhaps another world's, and a sweep by
        # a stale number would end that world's processes.
        self._ns_fd = os.open("/proc/%d/ns/mnt" % self.keeper_pid, os.O_RDONLY | os.O_CLOEXEC)
        ns = _procs.mount_ns(self.keeper_pid)
        if ns is None or ns == _procs.mount_ns():
            raise RuntimeError("world keeper has no mount namespace of its own" + self._logs())
        self._ns = ns
        if ready.get("init"):
            self.init_pid = ready["init"]
            self._pid_ns_fd = os.open("/proc/%d/ns/pid" % self.init_pid, os.O_RDONLY | os.O_CLOEXEC)
            self._pid_ns = _procs.pid_ns(self.init_pid)
            if self._pid_ns is None or self._pid_ns == _procs.pid_ns():
                raise RuntimeError("world has no PID namespace of its own" + self._logs())
        self.session_bus_address = ready["session_bus"]
        self.system_bus_address = ready["system_bus"]

        path = [_SYSTEM_PATH]
        if self.build_dir:
            path[:0] = [os.path.join(self.build_dir, "testbed", "bin"),
                        os.path.join(self.build_dir, "bin")]
        self.env = {k: os.environ[k] for k in _INHERITED if k in os.environ}
        self.env.update({
            "USER": self.user,
            "LOGNAME": self.user,
            "HOME": self.home,
            "LANG": self.locale,
            "XDG_RUNTIME_DIR": runtime,
            "DBUS_SESSION_BUS_ADDRESS": self.session_bus_address,
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus_address,
            "PATH": ":".join(path),
            # Settings live in a keyfile under the private HOME, so a value
            # set by one process reaches a watcher in another.
            "GSETTINGS_BACKEND": "keyfile",
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
        })
        schemas = self.build_dir and os.path.join(self.build_dir, "testbed", "schemas")
        if schemas and os.path.isdir(schemas):
            # The desktop's schemas (the testbed's own beside Debian's).
            self.env["GSETTINGS_SCHEMA_DIR"] = schemas
        self._catch_crashes()

        if _norm_locale(self.locale) not in _PLAIN_LOCALES:
            self._ensure_locale()
        if self.xvfb:
            self.start_xvfb()

    def _catch_crashes(self):
        """Every program of the world leaves a backtrace and a core when it
        crashes (testbed/crashtrace), in <build>/crashes/<world id>: a
        folder of the build, seen at the same path inside, kept after the
        world ends."""
        library = self.build_dir and os.path.join(self.build_dir, "testbed", "lib",
                                                  "libvexa-crashtrace.so")
        if not library or not os.path.isfile(library):
            return
        self.crash_dir = os.path.join(self.build_dir, "crashes", self.id)
        os.makedirs(self.crash_dir, exist_ok=True)
        self.env["LD_PRELOAD"] = library
        self.env["TESTBED_CRASH_DIR"] = self.crash_dir
        # AddressSanitizer wants to come first among the loaded libraries.
        asan = self.env.get("ASAN_OPTIONS")
        self.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"

    def crash_reports(self, *, take=False):
        """The crashes of the world so far: [(report path, text)], each text
        the crashed program, its signal, every thread's backtrace and where
        its core is. With take=True the reports and cores are removed, for a
        test that crashes a program on purpose."""
        if not self.crash_dir or not os.path.isdir(self.crash_dir):
            return []
        found = []
        for name in sorted(os.listdir(self.crash_dir)):
            if not name.endswith(".bt"):
                continue
            path = os.path.join(self.crash_dir, name)
            with open(path, errors="replace") as f:
                text = f.read()
            core = path[:-len(".bt")] + ".core"
            if os.path.exists(core):
                text += "crash: core at %s\n" % core
            found.append((path, text))
            if take:
                os.unlink(path)
                if os.path.exists(core):
                    os.unlink(core)
        if take and not os.listdir(self.crash_dir):
            os.rmdir(self.crash_dir)
        return found

    def _await_crash_reports(self, timeout=120):
        # gdb runs inside the world; ending the world would cut a report
        # short. A report is complete with its last line, or when the
        # process it was written for is gone.
        if not self.crash_dir or not os.path.isdir(self.crash_dir):
            return
        deadline = time.monotonic() + timeout
        for name in os.listdir(self.crash_dir):
            if not name.endswith(".bt"):
                continue
            path = os.path.join(self.crash_dir, name)
            # Named by the crashed program's pid in the world.
            pid = self.host_pid(int(name[:-len(".bt")]))
            while (pid and time.monotonic() < deadline and self._ns
                   and _procs.mount_ns(pid) == self._ns):
                with open(path, errors="replace") as f:
                    if "crash: report complete" in f.read():
                        break
                time.sleep(0.05)

    def _read_ready(self):
        # The keeper answers with one JSON line once the world is set up.
        out = self._keeper.stdout.fileno()
        data = b""
        deadline = time.monotonic() + _START_TIMEOUT
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("world keeper not ready within %.0f s%s"
                                   % (_START_TIMEOUT, self._logs()))
            ready, _, _ = select.select([out], [], [], left)
            if ready:
                chunk = os.read(out, 4096)
                if not chunk:
                    raise RuntimeError("world keeper exited while starting (code %s)%s"
                                       % (self._keeper.wait(), self._logs()))
                data += chunk
        return json.loads(data.split(b"\n", 1)[0])

    def _logs(self):
        text = []
        for name in ("keeper.log", "session_bus.log", "system_bus.log", "xvfb.log"):
            try:
                with open(os.path.join(self.state_dir, name), errors="replace") as f:
                    body = f.read().strip()
            except OSError:
                continue
            if body:
                text.append("\n--- %s ---\n%s" % (name, body))
        return "".join(text)

    def _ensure_locale(self):
        listed = self.run(["locale", "-a"], capture_output=True, text=True, check=True).stdout
        if _norm_locale(self.locale) in {_norm_locale(n) for n in listed.split()}:
            return
        # Compiled into the world's /usr/lib layer: the host stays as it is.
        name, _, modifier = self.locale.partition("@")
        lang, _, charmap = name.partition(".")
        source = lang + ("@" + modifier if modifier else "")
        done = self.run(["localedef", "-c", "-i", source, "-f", charmap or "UTF-8", self.locale],
                        capture_output=True, text=True, timeout=60)
        # localedef -c exits 1 on mere warnings; the archive is what counts.
        listed = self.run(["locale", "-a"], capture_output=True, text=True, check=True).stdout
        if _norm_locale(self.locale) not in {_norm_locale(n) for n in listed.split()}:
            raise RuntimeError("cannot compile locale %s: %s" % (self.locale, done.stderr.strip()))

    def stop(self):
        """End every process of the world and remove its state folder.

        Safe to call twice, and on a world whose start failed half way.
        """
        problems = []
        self._await_crash_reports()
        self._end_tracked()
        for bus in self._buses.values():
            try:
                bus.close()
            except Exception:
                pass
        self._buses.clear()

        if self._keeper is not None:
            keeper = self._keeper
            if keeper.poll() is None:
                try:
                    keeper.stdin.write(b"stop\n")
                    keeper.stdin.flush()
                except (BrokenPipeError, ValueError):
                    pass
                try:
                    # The keeper's own sweep takes at most 7 s.
                    keeper.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    problems.append("keeper %d did not stop; killed" % keeper.pid)
                    keeper.kill()
                    keeper.wait()
            for f in (keeper.stdin, keeper.stdout):
                try:
                    f.close()
                except (BrokenPipeError, OSError):
                    pass
            if keeper.returncode not in (0, None):
                problems.append("keeper exited with code %s" % keeper.returncode)
        if self._ns is not None:
            # Whatever outlived the keeper is ended here, by the same rule.
            left = _procs.end_all(self._ns, term_timeout=1.0)
            if left:
                problems.append("processes survived SIGKILL: %s" % left)
        if self._ns_fd is not None:
            os.close(self._ns_fd)
            self._ns_fd = None
        if self._pid_ns_fd is not None:
            os.close(self._pid_ns_fd)
            self._pid_ns_fd = None
        if self.log is not None:
            self.log._freeze()
        if problems:
            problems[-1] += self._logs()
        if self.state_dir is not None:
            shutil.rmtree(self.state_dir, ignore_errors=True)
        if self.crash_dir is not None:
            # A program that crashed makes the world's end fail, with every
            # backtrace, whatever the test or road saw of it.
            for path, report in self.crash_reports():
                if path not in self._crashes_reported:
                    self._crashes_reported.add(path)
                    problems.append("a program crashed (%s):\n%s" % (path, report))
            try:
                os.rmdir(self.crash_dir)   # only when no crash left anything
            except OSError:
                pass
        self._keeper = None
        self._ns = None
        self._display = None
        self.env.pop("DISPLAY", None)
        if problems:
            raise RuntimeError("world %s: %s" % (self.id, "\n".join(problems)))

    def _end_tracked(self):
        live = [p for p in self._procs if p.poll() is None]
        for p in live:
            try:
                p.terminate()
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 3.0
        for p in live:
            try:
                p.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self._procs = []

    # -- running programs inside --------------------------------------------

    def _require_running(self):
        if self._keeper is None or self._keeper.poll() is not None:
            raise RuntimeError("world is not running")

    def spawn(self, argv, *, env=None, **popen_kw):
        """Start `argv` inside the world; it is ended when the world stops.

        `env` is merged over world.env (a value of None removes the key;
        LD_PRELOAD is put before the world's own). The
        working folder is `cwd` if given, else the caller's if the world sees
        it, else HOME.
        """
        self._require_running()
        merged = dict(self.env)
        for key, value in (env or {}).items():
            if value is None:
                merged.pop(key, None)
            elif key == "LD_PRELOAD" and merged.get(key):
                # A library a test preloads comes beside the world's own.
                merged[key] = value + ":" + merged[key]
            else:
                merged[key] = value
        cwd = popen_kw.pop("cwd", None)
        if cwd is None:
            here = os.getcwd()
            cwd = here if os.path.isdir(self.host_path(here)) else merged.get("HOME", "/")
        enter = ["nsenter", "--target", str(self.keeper_pid), "--mount", "--net", "--ipc"]
        if os.geteuid() != 0:
            enter += ["--user", "--preserve-credentials"]
        argv = [os.fspath(a) for a in argv]
        # nsenter execs the program (it forks only to enter a PID namespace,
        # which it is not asked to): Popen.pid is the program's.
        with self.forking_inside():
            proc = subprocess.Popen(enter + ["--wdns=" + os.fspath(cwd), "--"] + argv,
                                    env=merged, **popen_kw)
        # Our child, so its entry stays until we reap it: its pid inside is
        # known however soon it ends.
        self.inner_pid(proc.pid)
        self._procs = [p for p in self._procs if p.poll() is None]
        self._procs.append(proc)
        return proc

    def run(self, argv, *, timeout=30, env=None, check=False, input=None,
            capture_output=False, **kw):
        """Like subprocess.run, inside the world."""
        if input is not None:
            kw["stdin"] = subprocess.PIPE
        if capture_output:
            kw["stdout"] = subprocess.PIPE
            kw["stderr"] = subprocess.PIPE
        with self.spawn(argv, env=env, **kw) as proc:
            try:
                out, err = proc.communicate(input, timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                raise
        done = subprocess.CompletedProcess(argv, proc.returncode, out, err)
        if check:
            done.check_returncode()
        return done

    def host_path(self, path):
        """`path` inside the world, as the test process can reach it."""
        if not path.startswith("/"):
            raise ValueError("world paths are absolute: %r" % path)
        return "/proc/%d/root%s" % (self.keeper_pid, path)

    def pids(self):
        """The processes now running inside the world (the keeper and the
        world's first process among them), by their pids on the host."""
        return _procs.pids_in(self._ns) if self._ns else []

    # -- pids inside and out -------------------------------------------------

    @contextlib.contextmanager
    def forking_inside(self):
        """While it lasts, a child the calling thread forks starts in the
        world's PID namespace (and in nothing else of the world): a peer of a
        world's socket is then seen there by its own pid, not as pid 0. The
        fork returns the child's pid on the host. Only forks: the kernel
        refuses to start a thread meanwhile. Nothing changes for a world
        without a PID namespace of its own."""
        if self._pid_ns_fd is None:
            yield
            return
        # The calling thread's alone: other threads fork where they did.
        own = os.open("/proc/self/ns/pid", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(self._pid_ns_fd, _CLONE_NEWPID)
            try:
                yield
            finally:
                _setns(own, _CLONE_NEWPID)
        finally:
            os.close(own)

    def _seen(self, host, inner):
        self._host_of[inner] = host
        self._inner_of[host] = inner

    def inner_pid(self, pid):
        """The pid by which the world's programs know the process the test
        knows as `pid`: 0 for a process outside the world's PID namespace (the
        test itself), as the kernel gives its credentials there; for a
        process that has ended, its pid when it was last seen, else None."""
        if self._pid_ns is None:
            return pid
        ns, ids = _procs.pid_ns(pid), _procs.ns_pids(pid)
        if ns is None or not ids:
            return self._inner_of.get(pid)
        if ns != self._pid_ns:
            return 0
        self._seen(pid, ids[-1])
        return ids[-1]

    def host_pid(self, pid):
        """The pid by which the test knows the world's process `pid`, as the
        programs inside know it (what they print or journal, the bus's
        GetConnectionUnixProcessID); None when no such process runs and
        none was seen."""
        if self._pid_ns is None:
            return pid
        if pid <= 0:
            return None   # no process: the kernel's word for one outside
        if pid not in self._host_of:
            for name in os.listdir("/proc"):
                if name.isdigit() and _procs.pid_ns(name) == self._pid_ns:
                    ids = _procs.ns_pids(int(name))
                    if ids:
                        self._seen(int(name), ids[-1])
        return self._host_of.get(pid)

    # -- buses, display, waiting ---------------------------------------------

    def _bus(self, address):
        self._require_running()
        bus = self._buses.get(address)
        if bus is None:
            import dbus.bus
            bus = self._buses[address] = dbus.bus.BusConnection(address)
        return bus

    def session_bus(self):
        return self._bus(self.session_bus_address)

    def system_bus(self):
        return self._bus(self.system_bus_address)

    def start_xvfb(self):
        """Start an X server inside; return its DISPLAY, also set in env."""
        if self._display is not None:
            return self._display
        r, w = os.pipe()
        try:
            with open(os.path.join(self.state_dir, "xvfb.log"), "ab") as log:
                # Only the socket under the world's private /tmp: the
                # abstract socket ("-nolisten local") is shared by every
                # world on the machine, and each world's server is :0.
                # -noreset: a desktop's server outlives its clients; without
                # it Xvfb refuses connections while it resets after the last
                # client (a program's display check) has left.
                self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24",
                            "-nolisten", "tcp", "-nolisten", "local", "-noreset"],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(w,))
            os.close(w)
            w = None
            data = b""
            deadline = time.monotonic() + _START_TIMEOUT
            while b"\n" not in data:
                left = deadline - time.monotonic()
                ready, _, _ = select.select([r], [], [], max(0.0, left))
                if not ready:
                    raise RuntimeError("Xvfb not ready within %.0f s%s"
                                       % (_START_TIMEOUT, self._logs()))
                chunk = os.read(r, 64)
                if not chunk:
                    raise RuntimeError("Xvfb exited while starting" + self._logs())
                data += chunk
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        self._display = ":" + data.split(b"\n")[0].decode().strip()
        self.env["DISPLAY"] = self._display
        return self._display

    def wait_for(self, predicate, timeout=10, what="a condition"):
        """Poll `predicate` until it returns a true value, which is returned."""
        deadline = time.monotonic() + timeout
        delay = 0.005
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))
            time.sleep(delay)
            delay = min(delay * 2, 0.1)

    def __repr__(self):
        return "World(%s, keeper %s)" % (self.id, self.keeper_pid)
