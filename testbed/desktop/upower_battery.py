"""dbusmock template: UPower with one battery, on top of dbusmock's upower.

The battery's object path contains "battery_", which is how clients pick it
out of EnumerateDevices. SetBattery (mock interface) changes State and
Percentage and, like upowerd, sends one PropertiesChanged naming only what
changed, from this connection, the owner of the name."""

import math

import dbus
import dbusmock
from dbusmock import MOCK_IFACE
from dbusmock.templates import upower

from desktop import journal

BUS_NAME = upower.BUS_NAME
MAIN_OBJ = upower.MAIN_OBJ
MAIN_IFACE = upower.MAIN_IFACE
SYSTEM_BUS = True

DEVICE_IFACE = upower.DEVICE_IFACE
BATTERY = MAIN_OBJ + '/devices/battery_BAT0'
STATES = range(0, 7)  # unknown, charging, discharging, empty, fully charged, pending charge, pending discharge


def load(mock, parameters):
    upower.load(mock, parameters)
    mock.AddObject(BATTERY, DEVICE_IFACE, {
        'NativePath': dbus.String('BAT0', variant_level=1),
        'Type': dbus.UInt32(2, variant_level=1),  # battery
        'PowerSupply': dbus.Boolean(True, variant_level=1),
        'IsPresent': dbus.Boolean(True, variant_level=1),
        'IsRechargeable': dbus.Boolean(True, variant_level=1),
        'Model': dbus.String('Testbed battery', variant_level=1),
        'State': dbus.UInt32(4, variant_level=1),  # fully charged
        'Percentage': dbus.Double(100.0, variant_level=1),
    }, [('Refresh', '', '', '')])


@dbus.service.method(MOCK_IFACE, in_signature='ud', out_signature='')
def SetBattery(_self, state, percentage):
    if state not in STATES:
        raise dbus.exceptions.DBusException(
            f'battery state {state} is not one of 0..6', name='org.freedesktop.DBus.Error.InvalidArgs')
    if not (math.isfinite(percentage) and 0.0 <= percentage <= 100.0):
        raise dbus.exceptions.DBusException(
            f'battery percentage {percentage} is not within 0..100', name='org.freedesktop.DBus.Error.InvalidArgs')
    battery = dbusmock.get_object(BATTERY)
    props = battery.props[DEVICE_IFACE]
    changed = {}
    for name, value in (('State', dbus.UInt32(state, variant_level=1)),
                        ('Percentage', dbus.Double(percentage, variant_level=1))):
        if props[name] != value:
            props[name] = value
            changed[name] = value
    journal.append('desktop', 'battery', {'state': int(state), 'percentage': float(percentage),
                                          'changed': sorted(changed)})
    if changed:
        battery.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                           [DEVICE_IFACE, dbus.Dictionary(changed, signature='sv'),
                            dbus.Array([], signature='s')])
