"""The window, preferences, desktop and link-opener stand-ins answer as the
programs expect: seen from a private world, through the same process list,
buses, PATH and GSettings the programs use."""

import select
import signal
import subprocess

import dbus
import dbus.mainloop.glib
import pytest
from gi.repository import GLib

from desktop.control import (BATTERY_PATH, DISCHARGING, CHARGING, DesktopControl,
                             PrefJournal, WindowJournal, opened_links)

# Signal receivers on the world's buses are served by the GLib main loop.
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

PREF = ('cn.olvexos.Vexa.Pref', '/cn/olvexos/Vexa/Pref', 'cn.olvexos.Vexa.Pref')
SM = ('org.gnome.SessionManager', '/org/gnome/SessionManager', 'org.gnome.SessionManager')
UPOWER = 'org.freedesktop.UPower'
DEVICE_IFACE = 'org.freedesktop.UPower.Device'
SM_ERROR = 'org.gnome.SessionManager.GeneralError'


def pump(world, predicate, what, timeout=10):
    """Wait for `predicate` while letting D-Bus signals in."""
    context = GLib.MainContext.default()

    def step():
        while context.iteration(False):
            pass
        return predicate()
    return world.wait_for(step, timeout=timeout, what=what)


def comm_of(world, pid):
    return world.run(['ps', '-o', 'comm=', '-p', str(world.inner_pid(pid))], capture_output=True,
                     text=True).stdout.strip()


def window_argv(package, name):
    return ['olvex-vexa-window', '-i', '3', '-w', '720', '-h', '1280', '-n', name,
            '-p', package, '-f', '0', '-r', '0']


# -- window front end ----------------------------------------------------------

@pytest.mark.parametrize('stop', [signal.SIGTERM, signal.SIGINT])
def test_window_journals_its_command_line_and_ends_on_a_stop_signal(world, stop):
    package = 'org.example.w%s' % world.id.replace('-', '').replace('_', '')
    # The blank and the quote must come back exactly; only the name has them.
    name = 'My "App" 地图'
    argv = window_argv(package, name)
    proc = world.spawn(argv, stdin=subprocess.DEVNULL)
    journal = WindowJournal(world)
    start, = world.wait_for(journal.starts, what='the window start line')

    assert start.pid == proc.pid
    assert start.argv == argv

    # The kernel keeps 15 characters of a program name, so this is how
    # "olvex-vexa-window" appears in `ps -o comm`.
    assert comm_of(world, proc.pid) == 'olvex-vexa-wind'

    proc.send_signal(stop)
    assert proc.wait(timeout=10) == 0
    assert journal.exits() == {proc.pid: stop.name}


def test_window_is_found_the_way_the_manager_looks_for_it(world):
    package = 'org.example.f%s' % world.id.replace('-', '').replace('_', '')
    proc = world.spawn(window_argv(package, 'Maps'), stdin=subprocess.DEVNULL)
    world.wait_for(WindowJournal(world).starts, what='the window start line')
    found = world.run(
        ['/bin/bash', '-c',
         "ps -U $USER -u $USER -o pid,comm,cmd | grep olvex-vexa-window | awk '{print $13}'"],
        capture_output=True, text=True, check=True).stdout.split('\n')
    assert package in found
    proc.terminate()
    assert proc.wait(timeout=10) == 0


# -- preferences program -------------------------------------------------------

def start_pref(world):
    proc = world.spawn(['olvex-vexa-pref'], stdin=subprocess.DEVNULL)
    journal = PrefJournal(world)
    world.wait_for(lambda: proc.pid in journal.ready() or proc.poll() is not None,
                   what='olvex-vexa-pref to own its name')
    assert proc.poll() is None, 'olvex-vexa-pref exited with %s' % proc.returncode
    return proc, journal


def test_pref_owns_its_name_answers_quilt_and_ends(world):
    proc, journal = start_pref(world)
    bus = world.system_bus()
    assert bus.name_has_owner(PREF[0])
    # isVexaPrefRunning compares whole lines of `ps -e -o comm`.
    comms = world.run(['ps', '-e', '-o', 'comm'], capture_output=True, text=True).stdout
    assert 'olvex-vexa-pref' in comms.split('\n')

    assert bus.call_blocking(*PREF, 'quilt', '', [], timeout=10) is None
    assert proc.wait(timeout=10) == 0
    assert journal.quilts() == [proc.pid]
    assert journal.exits() == {proc.pid: 'quilt'}
    assert not bus.name_has_owner(PREF[0])


def test_pref_ends_on_sigterm_and_a_second_one_is_refused(world):
    proc, journal = start_pref(world)
    second = world.run(['olvex-vexa-pref'], capture_output=True, text=True, timeout=10)
    assert second.returncode == 1
    assert 'cannot own cn.olvexos.Vexa.Pref' in second.stderr
    assert world.system_bus().name_has_owner(PREF[0])

    proc.terminate()
    assert proc.wait(timeout=10) == 0
    assert journal.exits() == {proc.pid: 'SIGTERM'}
    assert journal.quilts() == []


# -- session manager -----------------------------------------------------------

def sm_call(world, method, sig, args):
    return world.session_bus().call_blocking(*SM, method, sig, args, timeout=10)


def test_session_manager_hands_out_cookies_and_takes_them_back(world):
    desktop = DesktopControl.start(world)
    first = sm_call(world, 'Inhibit', 'susu', ['vexa', 0, 'vexa media is playing', 8])
    second = sm_call(world, 'Inhibit', 'susu', ['vexa', 0, 'vexa media is playing', 8])
    assert isinstance(first, dbus.UInt32) and first != 0
    assert second not in (0, first)

    sm_call(world, 'Uninhibit', 'u', [first])
    with pytest.raises(dbus.exceptions.DBusException) as again:
        sm_call(world, 'Uninhibit', 'u', [first])
    assert again.value.get_dbus_name() == SM_ERROR

    inhibit = {'app_id': 'vexa', 'toplevel_xid': 0, 'reason': 'vexa media is playing', 'flags': 8}
    assert [(e.name, e.fields) for e in desktop.journal() if e.name != 'ready'] == [
        ('Inhibit', dict(inhibit, cookie=int(first))),
        ('Inhibit', dict(inhibit, cookie=int(second))),
        ('Uninhibit', {'cookie': int(first)}),
        ('Uninhibit', {'cookie': int(first), 'error': 'Unable to uninhibit: Invalid cookie'}),
    ]


@pytest.mark.parametrize('args, error', [
    (['', 0, 'vexa media is playing', 8], 'Application ID not specified'),
    (['vexa', 0, '', 8], 'Reason not specified'),
    (['vexa', 0, 'vexa media is playing', 0], 'Invalid inhibit flags'),
])
def test_session_manager_refuses_a_bad_inhibit(world, args, error):
    desktop = DesktopControl.start(world)
    with pytest.raises(dbus.exceptions.DBusException) as refused:
        sm_call(world, 'Inhibit', 'susu', args)
    assert refused.value.get_dbus_name() == SM_ERROR
    assert refused.value.get_dbus_message() == error
    entry, = desktop.journal('Inhibit')
    assert entry.fields['error'] == error and 'cookie' not in entry.fields


def test_session_manager_refuses_the_next_inhibit_when_asked(world):
    desktop = DesktopControl.start(world)
    desktop.refuse_next_inhibit()
    with pytest.raises(dbus.exceptions.DBusException) as refused:
        sm_call(world, 'Inhibit', 'susu', ['vexa', 0, 'vexa media is playing', 8])
    assert refused.value.get_dbus_name() == SM_ERROR
    # Only the next one.
    cookie = sm_call(world, 'Inhibit', 'susu', ['vexa', 0, 'vexa media is playing', 8])
    assert [e.fields.get('error') for e in desktop.journal('Inhibit')] == \
        ['Unable to inhibit: refused as the test asked', None]
    assert desktop.journal('Inhibit')[1].fields['cookie'] == int(cookie)


def test_start_logout_reaches_a_receiver_watching_the_session_manager(world):
    desktop = DesktopControl.start(world)
    received = []
    # bus_name makes dbus-python, like Qt, accept the signal only from the
    # owner of the name.
    world.session_bus().add_signal_receiver(
        lambda *args: received.append(args), signal_name='StartLogout',
        dbus_interface=SM[2], path=SM[1], bus_name=SM[0])
    desktop.emit_start_logout()
    pump(world, lambda: received, 'StartLogout')
    assert received == [()]
    assert [e.name for e in desktop.journal('StartLogout')] == ['StartLogout']


# -- UPower ---------------------------------------------------------------------

def test_upower_battery_reports_and_announces_changes(world):
    desktop = DesktopControl.start(world)
    bus = world.system_bus()
    devices = bus.call_blocking(UPOWER, '/org/freedesktop/UPower', UPOWER, 'EnumerateDevices', '', [])
    assert [d for d in devices if 'battery_' in d] == [BATTERY_PATH]

    def get(prop):
        return bus.call_blocking(UPOWER, BATTERY_PATH, dbus.PROPERTIES_IFACE, 'Get', 'ss',
                                 [DEVICE_IFACE, prop])

    changes = []
    bus.add_signal_receiver(
        lambda iface, changed, _invalid: changes.append((str(iface), dict(changed))),
        signal_name='PropertiesChanged', dbus_interface=dbus.PROPERTIES_IFACE,
        path=BATTERY_PATH, bus_name=UPOWER)

    # Each step: the new state and percentage, and what the signal names.
    steps = [
        ((DISCHARGING, 41.5), {'State': DISCHARGING, 'Percentage': 41.5}),
        ((DISCHARGING, 30.0), {'Percentage': 30.0}),
        ((DISCHARGING, 30.0), None),  # nothing changed, nothing sent
        ((CHARGING, 30.0), {'State': CHARGING}),
    ]
    expected = []
    for (state, percentage), signalled in steps:
        desktop.set_battery(state, percentage)
        if signalled is not None:
            expected.append((DEVICE_IFACE, signalled))
        assert (get('State'), get('Percentage')) == (state, percentage)
    pump(world, lambda: len(changes) >= len(expected), 'PropertiesChanged')
    assert changes == expected
    assert isinstance(get('State'), dbus.UInt32) and isinstance(get('Percentage'), dbus.Double)


@pytest.mark.parametrize('state, percentage', [(7, 50.0), (CHARGING, 100.5), (CHARGING, -1.0)])
def test_upower_refuses_an_impossible_battery(world, state, percentage):
    desktop = DesktopControl.start(world)
    with pytest.raises(dbus.exceptions.DBusException) as refused:
        desktop.set_battery(state, percentage)
    assert refused.value.get_dbus_name() == 'org.freedesktop.DBus.Error.InvalidArgs'


def test_desktop_services_end_with_the_launcher(world):
    desktop = DesktopControl.start(world)
    assert desktop.stop() == 0
    assert not world.session_bus().name_has_owner(SM[0])
    assert not world.system_bus().name_has_owner(UPOWER)


# -- link opener ---------------------------------------------------------------

def test_the_link_opener_is_found_by_name_and_journals_each_link(world):
    links = ['mailto:ann@example.org?subject=Hi%20there&body=x', 'https://example.org/a b']
    for link in links:
        assert world.run(['xdg-open', link]).returncode == 0
    assert opened_links(world) == [[link] for link in links]


# -- GSettings -----------------------------------------------------------------

WATCHER = r'''
import sys
from gi.repository import Gio, GLib
settings = Gio.Settings.new(sys.argv[1])
settings.connect('changed::' + sys.argv[2],
                 lambda s, key: print('changed', s.get_value(key).print_(False), flush=True))
settings.get_value(sys.argv[2])
print('watching', flush=True)
GLib.MainLoop().run()
'''


def read_line(proc, timeout=10):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, 'no line within %g s' % timeout
    return proc.stdout.readline().strip()


@pytest.mark.parametrize('schema, key, default', [
    ('org.wiva.style', 'style-name', "'wiva-light'"),
    ('org.wiva.SettingsDaemon.plugins.xsettings', 'scaling-factor', '1.0'),
    ('org.gnome.system.proxy', 'mode', "'none'"),
    ('org.gnome.system.proxy.http', 'port', '8080'),
])
def test_desktop_schemas_are_installed_in_the_world(world, schema, key, default):
    got = world.run(['gsettings', 'get', schema, key], capture_output=True, text=True)
    assert (got.returncode, got.stdout.strip()) == (0, default), got.stderr


def test_scaling_schema_opens_at_the_path_it_is_read_at(world):
    got = world.run(['/usr/bin/python3', '-c',
                     'from gi.repository import Gio; print(Gio.Settings.new_with_path('
                     '"org.wiva.SettingsDaemon.plugins.xsettings",'
                     '"/org/wiva/settings-daemon/plugins/xsettings/").get_double("scaling-factor"))'],
                    capture_output=True, text=True)
    assert (got.returncode, got.stdout.strip()) == (0, '1.0'), got.stderr


def test_a_setting_changed_in_one_process_reaches_others(world):
    watcher = world.spawn(['/usr/bin/python3', '-c', WATCHER, 'org.wiva.style', 'style-name'],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    assert read_line(watcher) == 'watching'

    world.run(['gsettings', 'set', 'org.wiva.style', 'style-name', 'wiva-dark'], check=True)
    assert read_line(watcher) == "changed 'wiva-dark'"
    got = world.run(['gsettings', 'get', 'org.wiva.style', 'style-name'],
                    capture_output=True, text=True)
    assert got.stdout.strip() == "'wiva-dark'"

    watcher.terminate()
    watcher.wait(timeout=10)
