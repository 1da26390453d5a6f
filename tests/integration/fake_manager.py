"""A manager that only takes file records, for the file watcher's tests.

Owns cn.olvexos.Vexa.Manager on the session bus and answers addOneRecord(ss)
at once, or, while told to hold, not until it is told to let go, as a manager
stuck in its work would. Every call is kept in the order it came.

Control on the same connection: /org/vexa/Test/Manager, interface
org.vexa.Test.Manager: Hold(b hold) (false answers every held call),
Calls() -> a(ss).

    fake_manager.py [--hold]
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "cn.olvexos.Vexa.Manager"
CONTROL = "org.vexa.Test.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus, hold):
        super().__init__(bus, "/cn/olvexos/Vexa/Manager")
        self.hold = hold
        self.held = []
        self.calls = []

    @dbus.service.method(SERVICE, in_signature="ss", out_signature="",
                         async_callbacks=("reply", "error"))
    def addOneRecord(self, path, mime_type, reply, error):
        self.calls.append((str(path), str(mime_type)))
        if self.hold:
            self.held.append(reply)
        else:
            reply()


class Control(dbus.service.Object):
    def __init__(self, bus, manager):
        super().__init__(bus, "/org/vexa/Test/Manager")
        self.manager = manager

    @dbus.service.method(CONTROL, in_signature="b", out_signature="")
    def Hold(self, hold):
        self.manager.hold = bool(hold)
        if not hold:
            held, self.manager.held = self.manager.held, []
            for reply in held:
                reply()

    @dbus.service.method(CONTROL, in_signature="", out_signature="a(ss)")
    def Calls(self):
        return dbus.Array(self.manager.calls, signature="(ss)")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = Manager(bus, "--hold" in sys.argv[1:])
    Control(bus, manager)
    # The name last: once it has an owner, calls are served.
    name = dbus.service.BusName(SERVICE, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name


if __name__ == "__main__":
    main()
