"""olvex-testbed-desktop: runs the desktop services of a private world.

org.gnome.SessionManager on the session bus and org.freedesktop.UPower on the
system bus, each a dbusmock process of its own (one bus per mock). Journals
"ready" in desktop.journal once both answer calls, and ends both on SIGTERM or
SIGINT. When one of them dies, the other is ended and the launcher fails, so a
broken desktop is not mistaken for a quiet one."""

import ctypes
import os
import signal
import subprocess
import sys
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
TESTBED = os.path.dirname(HERE)
sys.path.insert(0, TESTBED)

from desktop import journal  # noqa: E402  (needs the path above)

READY_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}

# (template, bus option, name, object, interface, method that proves it is serving)
SERVICES = [
    ('session_manager.py', '--session', 'org.gnome.SessionManager', '/org/gnome/SessionManager',
     'org.freedesktop.DBus.Introspectable', 'Introspect'),
    ('upower_battery.py', '--system', 'org.freedesktop.UPower', '/org/freedesktop/UPower',
     'org.freedesktop.UPower', 'EnumerateDevices'),
]


def _child_setup():
    # The children must die with us even if we are killed outright, and must
    # not inherit the signal mask that lets us sigwait.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def _start(template, bus_option):
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join(p for p in (TESTBED, env.get('PYTHONPATH')) if p)
    log = os.path.join(journal.journal_dir(), os.path.splitext(template)[0] + '.mocklog')
    return subprocess.Popen(
        ['/usr/bin/python3', '-m', 'dbusmock', bus_option, '--template',
         os.path.join(HERE, template), '--logfile', log],
        env=env, stdin=subprocess.DEVNULL, preexec_fn=_child_setup)


def _wait_serving(children):
    """A mock claims its name before it has loaded its template, but answers
    calls only afterwards: one answered call means it is complete."""
    buses = {'--session': dbus.SessionBus(), '--system': dbus.SystemBus()}
    deadline = time.monotonic() + READY_TIMEOUT
    for child, (_, bus_option, name, path, iface, method) in zip(children, SERVICES):
        while True:
            if child.poll() is not None:
                raise RuntimeError(f'{name} ended with {child.returncode} before serving')
            try:
                buses[bus_option].call_blocking(name, path, iface, method, '', [], timeout=2)
                break
            except dbus.exceptions.DBusException as e:
                if time.monotonic() > deadline:
                    raise RuntimeError(f'{name} is not serving after {READY_TIMEOUT} s: {e}') from e
                time.sleep(0.05)


def _stop(children):
    for child in children:
        if child.poll() is None:
            child.terminate()
    deadline = time.monotonic() + STOP_TIMEOUT
    for child in children:
        try:
            child.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def main():
    os.makedirs(journal.journal_dir(), mode=0o755, exist_ok=True)
    # Blocked before the first child exists, so no stop or child exit is lost.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS | {signal.SIGCHLD})
    children = [_start(template, bus_option) for template, bus_option, *_ in SERVICES]
    try:
        _wait_serving(children)
    except (RuntimeError, dbus.exceptions.DBusException) as e:
        print(f'olvex-testbed-desktop: {e}', file=sys.stderr)
        _stop(children)
        return 1
    journal.append('desktop', 'ready', {'pid': os.getpid()})

    while True:
        sig = signal.sigwait(STOP_SIGNALS | {signal.SIGCHLD})
        if sig in STOP_SIGNALS:
            _stop(children)
            journal.append('desktop', 'stopped', {'pid': os.getpid(), 'signal': signal.Signals(sig).name})
            return 0
        dead = [(name, child.returncode) for child, (_, _, name, *_) in zip(children, SERVICES)
                if child.poll() is not None]
        if dead:
            print(f'olvex-testbed-desktop: {dead[0][0]} ended with {dead[0][1]}', file=sys.stderr)
            _stop(children)
            return 1


if __name__ == '__main__':
    sys.exit(main())
