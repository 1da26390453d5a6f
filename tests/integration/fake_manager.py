"""A manager that only takes file records, for the file watcher's tests.

Owns cn.olvexos.Vexa.Manager on the session bus and answers addOneRecord(ss)
at once, or, while told to hold, not until it is told to let go, as a manager
stuck in its work would. It can also answer the next calls with a D-Bus
error, or only after a delay, and stay on the bus all the while. Every call
is kept in the order it came.

Control on the same connection: /org/vexa/Test/Manager, interface
org.vexa.Test.Manager: Hold(b hold) (false answers every held call),
Fail(u count) (the next `count` calls get the error below),
Delay(u count, d seconds) (the next `count` calls are answered that late),
Calls() -> a(ss).

With --journal FILE each answer is also written to FILE, one line per call
with one write on an O_APPEND descriptor, so that managers that follow one
another keep one journal: "<outcome>\\t<monotonic seconds>\\t<path>\\t<mime>",
the outcome "ok" (answered as the real manager answers), "error" (answered
with the error) or "late" (answered after its delay).

    fake_manager.py [--hold] [--journal FILE]
"""

import os
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "cn.olvexos.Vexa.Manager"
CONTROL = "org.vexa.Test.Manager"
ERROR = "org.freedesktop.DBus.Error.Failed"


class Refused(dbus.DBusException):
    _dbus_error_name = ERROR


class Manager(dbus.service.Object):
    def __init__(self, bus, hold, journal):
        super().__init__(bus, "/cn/olvexos/Vexa/Manager")
        self.hold = hold
        self.held = []
        self.calls = []
        self.failures = 0
        self.delays = 0
        self.delay = 0.0
        self.journal = journal

    def note(self, outcome, path, mime_type):
        if self.journal is not None:
            line = "%s\t%.6f\t%s\t%s\n" % (outcome, time.monotonic(), path, mime_type)
            os.write(self.journal, line.encode("utf-8"))

    @dbus.service.method(SERVICE, in_signature="ss", out_signature="",
                         async_callbacks=("reply", "error"))
    def addOneRecord(self, path, mime_type, reply, error):
        self.calls.append((str(path), str(mime_type)))
        if self.failures:
            self.failures -= 1
            self.note("error", path, mime_type)
            error(Refused("the record was not taken"))
        elif self.delays:
            self.delays -= 1

            def late():
                self.note("late", path, mime_type)
                reply()
                return False
            GLib.timeout_add(int(self.delay * 1000), late)
        elif self.hold:
            self.held.append((reply, path, mime_type))
        else:
            self.note("ok", path, mime_type)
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
            for reply, path, mime_type in held:
                self.manager.note("ok", path, mime_type)
                reply()

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def Fail(self, count):
        self.manager.failures = int(count)

    @dbus.service.method(CONTROL, in_signature="ud", out_signature="")
    def Delay(self, count, seconds):
        self.manager.delays = int(count)
        self.manager.delay = float(seconds)

    @dbus.service.method(CONTROL, in_signature="", out_signature="a(ss)")
    def Calls(self):
        return dbus.Array(self.manager.calls, signature="(ss)")


def main():
    args = sys.argv[1:]
    journal = None
    if "--journal" in args:
        journal = os.open(args[args.index("--journal") + 1],
                          os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = Manager(bus, "--hold" in args, journal)
    Control(bus, manager)
    # The name last: once it has an owner, calls are served.
    name = dbus.service.BusName(SERVICE, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name


if __name__ == "__main__":
    main()
