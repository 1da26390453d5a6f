#!/usr/bin/python3
"""A stand-in for the manager on the session bus, for the new-file road: it
owns cn.olvexos.Vexa.Manager and answers addOneRecord(ss), writing one line
"<CLOCK_MONOTONIC seconds> <path>" per call to standard output the moment the
call arrives, and sayHello, the bare round trip beside it. Runs inside the
world until its standard input closes."""

import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "cn.olvexos.Vexa.Manager"
OBJECT = "/cn/olvexos/Vexa/Manager"


class Manager(dbus.service.Object):
    @dbus.service.method(SERVICE, in_signature="ss", out_signature="")
    def addOneRecord(self, path, mime_type):
        now = time.monotonic()
        sys.stdout.write("%.9f %s\t%s\n" % (now, path, mime_type))
        sys.stdout.flush()

    @dbus.service.method(SERVICE, in_signature="", out_signature="")
    def sayHello(self):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = Manager(bus, OBJECT)
    name = dbus.service.BusName(SERVICE, bus)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *_: loop.quit())
    print("ready", flush=True)
    loop.run()
    del manager, name
    return 0


if __name__ == "__main__":
    sys.exit(main())
