"""dbusmock template: org.gnome.SessionManager as the programs use it.

Inhibit hands out a fresh non-zero cookie, Uninhibit accepts only a cookie
that is held, and both refuse bad input with the session manager's own error,
the way the desktop's session manager does; RefuseNextInhibit on the mock
interface makes the next Inhibit fail with that error too. StartLogout is emitted on request
(EmitStartLogout on the mock interface) from this connection, the owner of the
name, because Qt delivers a signal only from the owner of the watched name.
Every call and emission is journalled in desktop.journal."""

import random

import dbus
from dbusmock import MOCK_IFACE

from desktop import journal

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False

ERROR = 'org.gnome.SessionManager.GeneralError'


def load(mock, _parameters):
    mock.inhibitors = {}  # cookie -> the Inhibit arguments
    mock.refuse_next_inhibit = False


def _refuse(event, fields, message):
    journal.append('desktop', event, dict(fields, error=message))
    raise dbus.exceptions.DBusException(message, name=ERROR)


@dbus.service.method(MAIN_IFACE, in_signature='susu', out_signature='u')
def Inhibit(self, app_id, toplevel_xid, reason, flags):
    call = {'app_id': str(app_id), 'toplevel_xid': int(toplevel_xid),
            'reason': str(reason), 'flags': int(flags)}
    if not app_id:
        _refuse('Inhibit', call, 'Application ID not specified')
    if not reason:
        _refuse('Inhibit', call, 'Reason not specified')
    if flags == 0:
        _refuse('Inhibit', call, 'Invalid inhibit flags')
    if self.refuse_next_inhibit:
        self.refuse_next_inhibit = False
        _refuse('Inhibit', call, 'Unable to inhibit: refused as the test asked')
    # Random like the real one, so a client that invents its cookie is caught.
    cookie = 0
    while cookie == 0 or cookie in self.inhibitors:
        cookie = random.randint(1, 2**31 - 1)
    self.inhibitors[cookie] = call
    journal.append('desktop', 'Inhibit', dict(call, cookie=cookie))
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def Uninhibit(self, cookie):
    call = {'cookie': int(cookie)}
    if int(cookie) not in self.inhibitors:
        _refuse('Uninhibit', call, 'Unable to uninhibit: Invalid cookie')
    del self.inhibitors[int(cookie)]
    journal.append('desktop', 'Uninhibit', call)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def RefuseNextInhibit(self):
    self.refuse_next_inhibit = True


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def EmitStartLogout(self):
    journal.append('desktop', 'StartLogout', {})
    self.EmitSignal(MAIN_IFACE, 'StartLogout', '', [])
