"""The container's Android side: what libvexa talks to, and what talks back.

It answers the library's commands from its own state (installed packages,
running displays, clipboard, system properties), reports outcomes as
`EventSequence` messages on `vexa_desktop`, and listens on `vexa_ime`.
Everything runs on the one GLib main loop of the simulated container.
"""

import collections
import fcntl
import json
import os
import re
import socket
import struct
import time
import zlib

from gi.repository import GLib

import VexaCore_pb2 as pb

from container import wire

# The manager reads one message per read of at most this many bytes.
MAX_EVENT = 8192
# The next message is written only once the manager has read the previous
# one, so that each of its reads sees one message: without framing on the
# socket, two messages in one read are lost. SIOCOUTQ on a Unix stream socket
# counts what was written and is not read yet; it is polled at these
# intervals (milliseconds), the first short, as the manager usually reads at
# once.
SIOCOUTQ = 0x5411
DRAIN_POLL_MIN_MS = 1
DRAIN_POLL_MAX_MS = 20
# Reconnect delays while the manager is not listening: short at first, as the
# manager is usually just starting, but never longer than a second.
BACKOFF_MIN_MS = 50
BACKOFF_MAX_MS = 1000
# A client that has not sent its request line by then is dropped, so a stuck
# peer cannot hold a connection forever.
REQUEST_TIMEOUT_S = 5
MAX_REQUEST = 4 << 20
MAX_IME_PENDING = 1 << 20

# \Z, not $: "$" also matches before a final line feed.
PACKAGE_NAME = re.compile(r"[A-Za-z0-9_]+(\.[A-Za-z0-9_]+)*\Z")


class Journal:
    """An ordered record of what arrived, for the tests to read."""

    def __init__(self):
        self.entries = []

    def add(self, **entry):
        entry["seq"] = len(self.entries)
        # CLOCK_MONOTONIC, as time.monotonic() reads it in a test: the gaps
        # between calls are what a test measures.
        entry["time"] = time.monotonic()
        self.entries.append(entry)
        return entry

    def clear(self):
        self.entries = []


class Behaviour:
    """Per method or command: a delay before answering, or a failure; and
    per method and first text argument (a property's name), for the next
    `times` calls only."""

    def __init__(self):
        self.rules = {}
        self.counted = {}

    def set(self, name, delay, fail):
        if delay <= 0 and not fail:
            self.rules.pop(name, None)
        else:
            self.rules[name] = (max(0.0, delay), fail)

    def set_for(self, name, subject, delay, fail, times):
        if times <= 0 or (delay <= 0 and not fail):
            self.counted.pop((name, subject), None)
        else:
            self.counted[(name, subject)] = [max(0.0, delay), fail, times]

    def get(self, name, subject=None):
        rule = self.counted.get((name, subject))
        if rule is not None:
            rule[2] -= 1
            if rule[2] <= 0:
                del self.counted[(name, subject)]
            return rule[0], rule[1]
        return self.rules.get(name, (0.0, False))

    def run(self, name, action, on_fail, subject=None):
        """Runs action() now or after the delay, or on_fail() in its place."""
        delay, fail = self.get(name, subject)
        step = on_fail if fail else action
        if delay > 0:
            def later():
                step()
                return GLib.SOURCE_REMOVE
            GLib.timeout_add(int(delay * 1000), later)
        else:
            step()


def listen_unix(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    # The host's daemons run under the user's uid, not ours; open the socket
    # to them before the first connect can be attempted.
    os.chmod(path, 0o666)
    sock.listen(64)
    sock.setblocking(False)
    return sock


def first_field(data: bytes) -> str:
    try:
        seq = pb.EventSequence.FromString(data)
    except Exception:
        return "?"
    fields = seq.ListFields()
    return fields[0][0].name if fields else ""


class EventWriter:
    """Writes queued events to `vexa_desktop`, one message per write."""

    def __init__(self, path, journal):
        self.path = path
        self.journal = journal
        self.queue = collections.deque()
        self.sock = None
        self.watch = 0
        self.timer = 0
        self.backoff = BACKOFF_MIN_MS
        self.drain_poll = DRAIN_POLL_MIN_MS

    def put(self, data: bytes):
        if len(data) > MAX_EVENT:
            raise ValueError(f"event of {len(data)} bytes exceeds {MAX_EVENT}")
        self.queue.append(bytes(data))
        self._schedule(0)

    def _unread(self):
        """Bytes written that the manager has not read yet."""
        try:
            out = fcntl.ioctl(self.sock.fileno(), SIOCOUTQ, struct.pack("i", 0))
        except OSError:
            return 0   # the write that follows finds out what is wrong
        return struct.unpack("i", out)[0]

    def reset(self):
        self.queue.clear()
        self._disconnect()
        if self.timer:
            GLib.source_remove(self.timer)
            self.timer = 0

    def _schedule(self, ms):
        if not self.timer:
            self.timer = GLib.timeout_add(ms, self._pump)

    def _connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # Blocking with a send time-out: one send() then writes the whole
        # message or fails, and a manager that stops reading cannot hang us.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 2, 0))
        try:
            sock.connect(self.path)
        except OSError:
            sock.close()
            return False
        self.sock = sock
        self.watch = GLib.io_add_watch(sock.fileno(), GLib.PRIORITY_DEFAULT,
                                       GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self._on_peer)
        return True

    def _disconnect(self):
        if self.watch:
            GLib.source_remove(self.watch)
            self.watch = 0
        if self.sock:
            self.sock.close()
            self.sock = None

    def _on_peer(self, _fd, cond):
        # The manager never writes; readable means closed, or bytes to drop.
        if cond & GLib.IO_IN and not cond & (GLib.IO_HUP | GLib.IO_ERR):
            try:
                if self.sock.recv(4096, socket.MSG_DONTWAIT):
                    return GLib.SOURCE_CONTINUE
            except BlockingIOError:
                return GLib.SOURCE_CONTINUE
            except OSError:
                pass
        self.watch = 0
        self.sock.close()
        self.sock = None
        return GLib.SOURCE_REMOVE

    def _pump(self):
        self.timer = 0
        if not self.queue:
            return GLib.SOURCE_REMOVE
        if self.sock is None and not self._connect():
            self._schedule(self.backoff)
            self.backoff = min(self.backoff * 2, BACKOFF_MAX_MS)
            return GLib.SOURCE_REMOVE
        self.backoff = BACKOFF_MIN_MS
        if self._unread():
            self._schedule(self.drain_poll)
            self.drain_poll = min(self.drain_poll * 2, DRAIN_POLL_MAX_MS)
            return GLib.SOURCE_REMOVE
        self.drain_poll = DRAIN_POLL_MIN_MS
        data = self.queue[0]
        try:
            sent = self.sock.send(data, socket.MSG_NOSIGNAL)
        except OSError as err:
            # The message stays queued and goes out on the next connection.
            self.journal.add(kind="event-error", error=str(err))
            self._disconnect()
            self._schedule(BACKOFF_MIN_MS)
            return GLib.SOURCE_REMOVE
        self.queue.popleft()
        self.journal.add(kind="event", field=first_field(data), size=len(data), sent=sent)
        if self.queue:
            self._schedule(DRAIN_POLL_MIN_MS)
        return GLib.SOURCE_REMOVE


class _Listener:
    """A listening socket served from the main loop."""

    def __init__(self, path, on_client):
        self.path = path
        self.sock = listen_unix(path)
        self.on_client = on_client
        self.clients = set()
        self.watch = GLib.io_add_watch(self.sock.fileno(), GLib.PRIORITY_DEFAULT,
                                       GLib.IO_IN, self._on_accept)

    def _on_accept(self, _fd, _cond):
        try:
            conn, _ = self.sock.accept()
        except (BlockingIOError, InterruptedError):
            return GLib.SOURCE_CONTINUE
        except OSError:
            # Keep serving; an error that repeats is not worth a busy loop.
            GLib.usleep(100000)
            return GLib.SOURCE_CONTINUE
        conn.setblocking(False)
        self.on_client(self, conn)
        return GLib.SOURCE_CONTINUE

    def close(self):
        GLib.source_remove(self.watch)
        for client in list(self.clients):
            client.close()
        self.sock.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


class _Client:
    def __init__(self, listener, sock, on_data, timeout_s=None):
        self.listener = listener
        self.sock = sock
        self.on_data = on_data
        self.buf = bytearray()
        self.watch = GLib.io_add_watch(sock.fileno(), GLib.PRIORITY_DEFAULT,
                                       GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self._on_io)
        self.timer = GLib.timeout_add_seconds(timeout_s, self._expire) if timeout_s else 0
        listener.clients.add(self)

    def _on_io(self, _fd, _cond):
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return GLib.SOURCE_CONTINUE
        except OSError:
            data = b""
        if not self.on_data(self, data):
            self.watch = 0
            return GLib.SOURCE_REMOVE
        return GLib.SOURCE_CONTINUE

    def _expire(self):
        self.timer = 0
        self.close()
        return GLib.SOURCE_REMOVE

    def stop_reading(self):
        if self.watch:
            GLib.source_remove(self.watch)
            self.watch = 0
        if self.timer:
            GLib.source_remove(self.timer)
            self.timer = 0

    def close(self):
        self.stop_reading()
        self.listener.clients.discard(self)
        self.sock.close()


def tiny_png(seed: str) -> bytes:
    """A 48x48 one-colour PNG, so that every package has an icon to convert."""
    digest = zlib.crc32(seed.encode())
    rgba = bytes(((digest >> 16) & 0xFF, (digest >> 8) & 0xFF, digest & 0xFF, 0xFF))
    rows = b"".join(b"\0" + rgba * 48 for _ in range(48))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body)))
    header = struct.pack(">IIBBBBB", 48, 48, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def write_atomically(path, data: bytes):
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "wb") as out:
        out.write(data)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


class AndroidSide:
    def __init__(self, container_dir, behaviour):
        self.container_dir = container_dir
        self.behaviour = behaviour
        self.journal = Journal()
        self.writer = EventWriter(os.path.join(container_dir, "sockets", "vexa_desktop"),
                                  self.journal)
        self.installed = collections.OrderedDict()
        self.running = collections.OrderedDict()
        self.next_display_id = 1
        self.clipboard = None
        self.system_props = {}
        self.listeners = []

    # -- lifecycle ---------------------------------------------------------

    @property
    def up(self):
        return bool(self.listeners)

    def start(self):
        if self.up:
            return
        sockets = os.path.join(self.container_dir, "sockets")
        self.listeners = [
            _Listener(wire.socket_path(self.container_dir), self._on_command_client),
            _Listener(os.path.join(sockets, "vexa_ime"), self._on_ime_client),
        ]
        self._publish_installed()

    def stop(self):
        for listener in self.listeners:
            listener.close()
        self.listeners = []
        self.writer.reset()
        self.running.clear()

    def state(self):
        return {
            "up": self.up,
            "installed": list(self.installed.values()),
            "running": list(self.running.values()),
            "next_display_id": self.next_display_id,
            "clipboard": self.clipboard,
            "system_props": self.system_props,
            "queued_events": len(self.writer.queue),
        }

    # -- events ------------------------------------------------------------

    def send_event(self, data: bytes):
        self.writer.put(data)

    def _announce(self, **fields):
        data = pb.EventSequence(**fields).SerializeToString()
        try:
            self.writer.put(data)
        except ValueError as err:
            self.journal.add(kind="event-error", error=str(err))
            return False
        return True

    # -- installed packages ------------------------------------------------

    def set_installed(self, apps):
        """Replaces the installed list (a test's preset); no events."""
        installed = collections.OrderedDict()
        for app in apps:
            item = self._package(app["package_name"], app.get("app_name") or app["package_name"],
                                 app.get("version_name", "1.0"), int(app.get("version_code", 1)))
            installed[item["package_name"]] = item
        for pkg in self.installed:
            if pkg not in installed:
                self._remove_icon(pkg)
        self.installed = installed
        self._publish_installed()

    @staticmethod
    def _package(pkg, app_name, version_name="1.0", version_code=1):
        if not PACKAGE_NAME.match(pkg):
            raise ValueError(f"bad package name {pkg!r}")
        return {"package_name": pkg, "app_name": app_name,
                "version_name": version_name, "version_code": version_code}

    def _data_local(self, *parts):
        return os.path.join(self.container_dir, "data", "local", *parts)

    def _publish_installed(self):
        """Writes the installed list and the icons where the host reads them."""
        if os.path.isdir(self._data_local("tmp")):
            doc = {"data": list(self.installed.values())}
            write_atomically(self._data_local("tmp", "installed.json"),
                             json.dumps(doc, ensure_ascii=False, indent=1).encode())
        if os.path.isdir(self._data_local("icons")):
            for pkg in self.installed:
                icon = self._data_local("icons", pkg + ".png")
                if not os.path.exists(icon):
                    write_atomically(icon, tiny_png(pkg))

    def _remove_icon(self, pkg):
        try:
            os.unlink(self._data_local("icons", pkg + ".png"))
        except OSError:
            pass

    # -- the library's commands ---------------------------------------------

    def _on_command_client(self, listener, sock):
        _Client(listener, sock, self._on_command_data, REQUEST_TIMEOUT_S)

    def _on_command_data(self, client, data):
        if not data:
            client.close()
            return False
        client.buf += data
        end = client.buf.find(b"\n")
        if end < 0:
            if len(client.buf) > MAX_REQUEST:
                self._reply(client, wire.failure_reply("request too long"))
                return False
            return True
        client.stop_reading()
        self._dispatch(bytes(client.buf[:end]), lambda line: self._reply(client, line))
        return False

    @staticmethod
    def _reply(client, line):
        client.stop_reading()
        try:
            client.sock.settimeout(3)
            client.sock.sendall(line)
        except OSError:
            pass  # the library gave up waiting; nothing to tell
        client.close()

    def _dispatch(self, line, reply):
        try:
            name, args = wire.parse_request(line)
        except wire.ProtocolError as err:
            self.journal.add(kind="bad-request", error=str(err))
            reply(wire.failure_reply(str(err)))
            return
        entry = self.journal.add(kind="command", name=name, args=args)
        result_kind = wire.COMMANDS[name][1]

        def answer():
            value = getattr(self, "cmd_" + name)(entry, *args)
            entry["answer"] = value
            reply(wire.format_reply(result_kind, value))

        def fail():
            entry["answer"] = None
            entry["failed"] = True
            reply(wire.failure_reply("failed on request of the test"))

        self.behaviour.run(name, answer, fail)

    def cmd_get_installed_applist(self, _entry):
        return json.dumps(list(self.installed.values()), ensure_ascii=False)

    def cmd_get_running_applist(self, _entry):
        return json.dumps([{"package_name": r["package_name"], "app_name": r["app_name"],
                            "display_id": r["display_id"]} for r in self.running.values()],
                          ensure_ascii=False)

    def cmd_launch_app(self, _entry, pkg, fullscreen, width, height, density):
        if not PACKAGE_NAME.match(pkg):
            return False
        app = self.installed.get(pkg)
        shown = next((r for r in self.running.values() if r["package_name"] == pkg), None)
        if app is None:
            result = pb.LaunchResult(app_name="", package_name=pkg, result=False, display_id=-1,
                                     width=width, height=height, density=density,
                                     fullscreen=fullscreen, exists=False, app_resumed=False)
        elif shown is not None:
            # Already on a display: Android brings that display to the front.
            result = pb.LaunchResult(app_name=app["app_name"], package_name=pkg, result=True,
                                     display_id=shown["display_id"], width=shown["width"],
                                     height=shown["height"], density=shown["density"],
                                     fullscreen=shown["fullscreen"], exists=True,
                                     app_resumed=True)
        else:
            display_id = self.next_display_id
            self.next_display_id += 1
            self.running[display_id] = {
                "package_name": pkg, "app_name": app["app_name"], "display_id": display_id,
                "width": width, "height": height, "density": density, "fullscreen": fullscreen}
            result = pb.LaunchResult(app_name=app["app_name"], package_name=pkg, result=True,
                                     display_id=display_id, width=width, height=height,
                                     density=density, fullscreen=fullscreen, exists=False,
                                     app_resumed=False)
        return self._announce(launch_result=result)

    def _close_displays(self, pkg):
        closed = [d for d, r in self.running.items() if r["package_name"] == pkg]
        for display_id in closed:
            del self.running[display_id]
            self._announce(close_result=pb.CloseResult(package_name=pkg, result=True))
        return closed

    def cmd_close_app(self, _entry, _app_name, pkg):
        if not self._close_displays(pkg):
            return self._announce(close_result=pb.CloseResult(package_name=pkg, result=False))
        return True

    def cmd_install_app(self, entry, file_name, app_name, pkg):
        if not PACKAGE_NAME.match(pkg):
            entry["error"] = "bad package name"
            return False
        if not file_name or "/" in file_name or file_name in (".", ".."):
            entry["error"] = "not a bare file name"
            return False
        path = self._data_local("tmp", file_name)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
            with os.fdopen(fd, "rb") as package:
                data = package.read()
        except OSError as err:
            entry["error"] = f"cannot read {path}: {err.strerror}"
            return False
        entry["package_bytes"] = len(data)
        if not data:
            entry["error"] = "empty package file"
            return False
        old = self.installed.get(pkg)
        self.installed[pkg] = self._package(pkg, app_name or pkg,
                                            old["version_name"] if old else "1.0",
                                            old["version_code"] if old else 1)
        self._remove_icon(pkg)
        self._publish_installed()
        return self._announce(update_package_status=pb.UpdatePackageStatus(
            package_name=pkg, status=0))

    def cmd_uninstall_app(self, _entry, pkg):
        if pkg not in self.installed:
            return False
        self._close_displays(pkg)
        del self.installed[pkg]
        self._remove_icon(pkg)
        self._publish_installed()
        return self._announce(update_package_status=pb.UpdatePackageStatus(
            package_name=pkg, status=1))

    def cmd_get_system_prop(self, _entry, kind, name):
        if not name:
            return None
        return self.system_props.get(f"{kind}:{name}", "")

    def cmd_set_system_prop(self, _entry, kind, name, value):
        if not name:
            return False
        self.system_props[f"{kind}:{name}"] = value
        return True

    def cmd_send_clipboard(self, _entry, content):
        self.clipboard = content
        return True

    def cmd_update_display_size(self, _entry, _display_id, width, height):
        return 0 if width > 0 and height > 0 else -1

    def cmd_update_app_window_size(self, _entry, pkg, display_id, width, height):
        if not pkg or display_id < 0 or width <= 0 or height <= 0:
            return -1
        shown = self.running.get(display_id)
        if shown is not None and shown["package_name"] == pkg:
            shown["width"], shown["height"] = width, height
        return 0

    def cmd_update_network_proxy(self, _entry, enable, protocal, host, port):
        if enable and (not protocal or not host or port <= 0):
            return -1
        return 0

    def cmd_request_drag_file(self, _entry, path, pkg, display_id, _double):
        return bool(path) and bool(pkg) and display_id >= 0

    def cmd_insert_file(self, _entry, path, _mime_type):
        return bool(path)

    def cmd_remove_file(self, _entry, path, _mime_type):
        return bool(path)

    # Commands whose effect lies inside Android: journalled, and accepted.
    def cmd_pause_all_apps(self, _entry):
        return True

    def cmd_request_media_files(self, _entry, _kind):
        return True

    def cmd_focus_win_id(self, _entry, _display_id):
        return True

    def cmd_control_app(self, _entry, _id, _pkg, _event_type, _event_value):
        return True

    def cmd_rotation_changed(self, _entry, _display_id, _pkg, _width, _height, _rotation):
        return True

    # -- vexa_ime ------------------------------------------------------------

    def _on_ime_client(self, listener, sock):
        _Client(listener, sock, self._on_ime_data)

    def _on_ime_data(self, client, data):
        if not data:
            if client.buf:
                # A text without its terminating zero byte is not complete.
                self.journal.add(kind="ime", text=wire.text(bytes(client.buf)),
                                 unterminated=True)
            client.close()
            return False
        client.buf += data
        *texts, rest = bytes(client.buf).split(b"\0")
        for raw in texts:
            self.journal.add(kind="ime", text=wire.text(raw))
        client.buf = bytearray(rest)
        if len(client.buf) > MAX_IME_PENDING:
            self.journal.add(kind="ime", text=wire.text(bytes(client.buf)), unterminated=True)
            client.close()
            return False
        return True
