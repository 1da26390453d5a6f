"""Test-side handle on the desktop stand-ins, and readers of the journals of
the window and preferences stand-ins.

    from desktop.control import DesktopControl, WindowJournal, PrefJournal

    desktop = DesktopControl.start(world)
    desktop.set_battery(2, 41.5)          # discharging, 41.5 %
    desktop.emit_start_logout()
    desktop.journal("Inhibit")            # [Event('Inhibit', {... 'cookie': 123})]
    WindowJournal(world).starts()         # [Start(pid, argv)]
    opened_links(world)                   # [argv of each xdg-open]
    xsmp = XsmpSessionManager(world)      # Manager(world, env=xsmp.env)
    xsmp.save_yourself('any'); xsmp.journal()
"""

import collections
import json
import os
import select
import subprocess
import time

from desktop import journal as _journal

SESSION_MANAGER = ('org.gnome.SessionManager', '/org/gnome/SessionManager')
UPOWER = ('org.freedesktop.UPower', '/org/freedesktop/UPower')
BATTERY_PATH = '/org/freedesktop/UPower/devices/battery_BAT0'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'

# UPower's device states
CHARGING, DISCHARGING, FULLY_CHARGED = 1, 2, 4

Event = collections.namedtuple('Event', 'name fields')
Start = collections.namedtuple('Start', 'pid argv')


def _journal_lines(world, name):
    path = world.host_path(os.path.join(_journal.journal_dir(world.env), name + '.journal'))
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except FileNotFoundError:
        return []
    # A line still being written by a slow writer is not returned half.
    return [line.decode('utf-8', 'surrogateescape') for line in data.split(b'\n')[:-1]]


class DesktopControl:
    """The running olvex-testbed-desktop of one world."""

    def __init__(self, world, process):
        self.world = world
        self.process = process

    @classmethod
    def start(cls, world, timeout=10):
        """Start the session manager and UPower in `world`; return once both
        serve calls."""
        before = len(cls._events(world, 'ready'))
        process = world.spawn(['olvex-testbed-desktop'], stdin=subprocess.DEVNULL)
        control = cls(world, process)
        world.wait_for(lambda: process.poll() is not None
                       or len(cls._events(world, 'ready')) > before,
                       timeout=timeout, what='olvex-testbed-desktop to be ready')
        if process.poll() is not None:
            raise RuntimeError(f'olvex-testbed-desktop exited with {process.returncode}')
        return control

    def stop(self, timeout=10):
        """End the desktop services; returns the launcher's exit code."""
        if self.process.poll() is None:
            self.process.terminate()
        return self.process.wait(timeout)

    def emit_start_logout(self):
        """The session manager announces a logout (signal StartLogout)."""
        self.world.session_bus().call_blocking(
            *SESSION_MANAGER, MOCK_IFACE, 'EmitStartLogout', '', [])

    def refuse_next_inhibit(self):
        """The session manager's next Inhibit fails with its error."""
        self.world.session_bus().call_blocking(
            *SESSION_MANAGER, MOCK_IFACE, 'RefuseNextInhibit', '', [])

    def set_battery(self, state, percentage):
        """Set the battery's State (UPower numbering) and Percentage; the
        device sends PropertiesChanged with what changed."""
        self.world.system_bus().call_blocking(
            UPOWER[0], BATTERY_PATH, MOCK_IFACE, 'SetBattery', 'ud', [state, percentage])

    def journal(self, name=None):
        """What the session manager was asked and handed out, and what was
        emitted, in order: Event('Inhibit', {'app_id', 'toplevel_xid',
        'reason', 'flags', 'cookie'}) or, when refused, with 'error' in place
        of 'cookie'; Event('Uninhibit', {'cookie'} [+ 'error']);
        Event('StartLogout', {}); Event('battery', {...}); Event('ready', ...).
        `name` keeps only the events of that name."""
        return self._events(self.world, name)

    @staticmethod
    def _events(world, name=None):
        events = []
        for line in _journal_lines(world, 'desktop'):
            event, _, fields = line.partition(' ')
            if name is None or event == name:
                events.append(Event(event, json.loads(fields)))
        return events


def _host_pid(world, journalled):
    # A stand-in journals its pid in the world; the test signals and reads
    # /proc by the host's (None for one that ended before it was seen).
    return world.host_pid(int(journalled))


class WindowJournal:
    """window.journal: "window <pid> <argv as JSON>" at start and
    "exit <pid> SIGTERM|SIGINT" at the end. Pids are given as the test knows
    the processes (World.host_pid)."""

    def __init__(self, world):
        self.world = world

    def starts(self):
        out = []
        for line in _journal_lines(self.world, 'window'):
            kind, pid, rest = line.split(' ', 2)
            if kind == 'window':
                out.append(Start(_host_pid(self.world, pid), json.loads(rest)))
        return out

    def exits(self):
        """{pid: signal name}"""
        out = {}
        for line in _journal_lines(self.world, 'window'):
            kind, pid, rest = line.split(' ', 2)
            if kind == 'exit':
                out[_host_pid(self.world, pid)] = rest
        return out


def opened_links(world):
    """opener.journal: what the desktop's opener (xdg-open) was given, one
    argument list per call, in order."""
    out = []
    for line in _journal_lines(world, 'opener'):
        event, _, fields = line.partition(' ')
        if event == 'open':
            out.append(json.loads(fields)['argv'])
    return out


class PrefJournal:
    """pref.journal: "pref <pid> ready" once the name is owned, "quilt <pid>"
    per call, "exit <pid> quilt|SIGTERM|SIGINT" at the end. Pids are given
    as the test knows the processes (World.host_pid)."""

    def __init__(self, world):
        self.world = world

    def entries(self):
        """[(kind, pid, detail)], detail '' for quilt."""
        out = []
        for line in _journal_lines(self.world, 'pref'):
            kind, pid, *rest = line.split(' ', 2)
            out.append((kind, _host_pid(self.world, pid), rest[0] if rest else ''))
        return out

    def ready(self):
        return [pid for kind, pid, _ in self.entries() if kind == 'pref']

    def quilts(self):
        return [pid for kind, pid, _ in self.entries() if kind == 'quilt']

    def exits(self):
        """{pid: 'quilt' or signal name}"""
        return {pid: detail for kind, pid, detail in self.entries() if kind == 'exit'}


class XsmpSessionManager:
    """olvex-testbed-xsmp in a world: the session manager's X session
    management side, which a Qt program joins when its environment holds
    env's SESSION_MANAGER."""

    def __init__(self, world, timeout=10):
        self.world = world
        self.process = world.spawn(['olvex-testbed-xsmp'], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=None)
        deadline = time.monotonic() + timeout
        line = b''
        while not line.endswith(b'\n'):
            ready, _, _ = select.select([self.process.stdout], [], [],
                                        max(0.0, deadline - time.monotonic()))
            if not ready:
                raise RuntimeError('olvex-testbed-xsmp gave no address within %g s' % timeout)
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError('olvex-testbed-xsmp exited with %s' % self.process.wait())
            line += chunk
        self.env = {'SESSION_MANAGER': line.decode().strip()}
        world.wait_for(lambda: 'ready' in self.journal(), timeout=timeout,
                       what='olvex-testbed-xsmp to be ready')

    def save_yourself(self, interact='any'):
        """Asks every registered client to save itself for a shutdown,
        with interaction allowed ('any') or not ('none')."""
        self.process.stdin.write(('save-yourself %s\n' % interact).encode())
        self.process.stdin.flush()

    def journal(self):
        """The lines of xsmp.journal: 'ready', 'register <id>',
        'save-yourself <id> any|none', 'interact-request <id>',
        'interact <id>', 'interact-done <id> cancel|continue',
        'save-yourself-done <id> success|failure', 'closed <id>'."""
        return _journal_lines(self.world, 'xsmp')

    def events(self, kind):
        """The ids of the journal's lines of one kind, in order."""
        return [line.split(' ')[1:] for line in self.journal() if line.split(' ')[0] == kind]

    def stop(self, timeout=10):
        if self.process.poll() is None:
            self.process.stdin.close()
        return self.process.wait(timeout)
