"""The container daemon on the system bus, and the testbed's control object.

Both objects live on one bus connection: the daemon's signal `Stopped` must
come from the connection that owns `cn.olvexos.Vexa`, or Qt clients drop it,
and the control object emits it on request.
"""

import json
import time

import dbus
import dbus.lowlevel
import dbus.service

NAME = "cn.olvexos.Vexa"
PATH = "/cn/olvexos/Vexa"
IFACE = "cn.olvexos.Vexa"

CONTROL_NAME = "org.vexa.Testbed.Container"
CONTROL_PATH = "/org/vexa/Testbed/Container"
CONTROL_IFACE = "org.vexa.Testbed.Container"

# Method -> (in signature, out signature), exactly as the clients send them.
METHODS = {
    "Prepare": ("si", "i"),
    "StopContainer": ("si", "i"),
    "StartContainer": ("siii", "i"),
    "SetPropOfContainer": ("siss", ""),
    "SetDefaultPropOfContainer": ("siss", ""),
    "GetPropOfContainer": ("sis", "s"),
    "GetDefaultPropOfContainer": ("sis", "s"),
    "SetFocusOnContainer": ("sii", ""),
    "SetGlobalEnvironmentVariable": ("ss", ""),
}


class InvalidArgs(ValueError):
    pass


def plain(value):
    """dbus-python values as plain JSON-able Python values."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    if isinstance(value, dict):
        return {plain(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return repr(value)


class ContainerDaemon(dbus.service.Object):
    """`cn.olvexos.Vexa`: every call is journalled, then served by `sim`."""

    def __init__(self, bus, sim):
        super().__init__(bus, PATH)
        self.sim = sim
        # A filter sees each call before dispatch, so calls with a wrong
        # signature or an unknown name are journalled and refused too.
        bus.add_message_filter(self._journal_call)

    def _journal_call(self, connection, msg):
        if (msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL
                or msg.get_path() != PATH or msg.get_interface() not in (None, IFACE)):
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        member = msg.get_member()
        signature = str(msg.get_signature() or "")
        entry = self.sim.journal.add(method=member, signature=signature,
                                     args=plain(msg.get_args_list()), sender=msg.get_sender())
        expected = METHODS.get(member)
        if expected is None or signature != expected[0]:
            entry["rejected"] = True
            text = (f"{member} takes ({expected[0]}), not ({signature})" if expected
                    else f"no method {member}")
            name = ("org.freedesktop.DBus.Error.InvalidArgs" if expected
                    else "org.freedesktop.DBus.Error.UnknownMethod")
            if not msg.get_no_reply():
                connection.send_message(dbus.lowlevel.ErrorMessage(msg, name, text))
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    def _serve(self, method, args, reply, error):
        # The call's journal entry (journalled just before dispatch) says how
        # and when it was answered.
        entry = next((e for e in reversed(self.sim.journal.entries) if e["method"] == method), None)

        def answered(how):
            if entry is not None:
                entry["answer"] = how
                entry["answered"] = time.monotonic()

        def act():
            try:
                result = getattr(self.sim, method)(*plain(args))
            except InvalidArgs as err:
                answered("error")
                error(dbus.exceptions.DBusException(
                    str(err), name="org.freedesktop.DBus.Error.InvalidArgs"))
                return
            answered("ok")
            if result is None:
                reply()
            else:
                reply(result)

        def fail():
            answered("error")
            error(dbus.exceptions.DBusException(
                f"{method} failed on request of the test", name=IFACE + ".Error.Failed"))

        # A property's name picks the rules set for it alone.
        subject = str(args[2]) if len(args) > 2 and isinstance(args[2], str) else None
        self.sim.behaviour.run(method, act, fail, subject)

    @dbus.service.method(IFACE, in_signature="si", out_signature="i",
                         async_callbacks=("reply", "error"))
    def Prepare(self, user, uid, reply, error):
        self._serve("Prepare", (user, uid), reply, error)

    @dbus.service.method(IFACE, in_signature="si", out_signature="i",
                         async_callbacks=("reply", "error"))
    def StopContainer(self, user, uid, reply, error):
        self._serve("StopContainer", (user, uid), reply, error)

    @dbus.service.method(IFACE, in_signature="siii", out_signature="i",
                         async_callbacks=("reply", "error"))
    def StartContainer(self, user, uid, width, height, reply, error):
        self._serve("StartContainer", (user, uid, width, height), reply, error)

    @dbus.service.method(IFACE, in_signature="siss", out_signature="",
                         async_callbacks=("reply", "error"))
    def SetPropOfContainer(self, user, uid, prop, value, reply, error):
        self._serve("SetPropOfContainer", (user, uid, prop, value), reply, error)

    @dbus.service.method(IFACE, in_signature="siss", out_signature="",
                         async_callbacks=("reply", "error"))
    def SetDefaultPropOfContainer(self, user, uid, prop, value, reply, error):
        self._serve("SetDefaultPropOfContainer", (user, uid, prop, value), reply, error)

    @dbus.service.method(IFACE, in_signature="sis", out_signature="s",
                         async_callbacks=("reply", "error"))
    def GetPropOfContainer(self, user, uid, prop, reply, error):
        self._serve("GetPropOfContainer", (user, uid, prop), reply, error)

    @dbus.service.method(IFACE, in_signature="sis", out_signature="s",
                         async_callbacks=("reply", "error"))
    def GetDefaultPropOfContainer(self, user, uid, prop, reply, error):
        self._serve("GetDefaultPropOfContainer", (user, uid, prop), reply, error)

    @dbus.service.method(IFACE, in_signature="sii", out_signature="",
                         async_callbacks=("reply", "error"))
    def SetFocusOnContainer(self, user, uid, value, reply, error):
        self._serve("SetFocusOnContainer", (user, uid, value), reply, error)

    @dbus.service.method(IFACE, in_signature="ss", out_signature="",
                         async_callbacks=("reply", "error"))
    def SetGlobalEnvironmentVariable(self, name, value, reply, error):
        self._serve("SetGlobalEnvironmentVariable", (name, value), reply, error)

    @dbus.service.signal(IFACE, signature="s")
    def Stopped(self, container):
        pass


class Control(dbus.service.Object):
    """What a test or the demo uses to script the container."""

    def __init__(self, bus, sim, daemon):
        super().__init__(bus, CONTROL_PATH)
        self.sim = sim
        self.daemon = daemon

    @staticmethod
    def _refuse(err):
        raise dbus.exceptions.DBusException(str(err), name=CONTROL_IFACE + ".Error.Refused")

    @dbus.service.method(CONTROL_IFACE, in_signature="ay", out_signature="", byte_arrays=True)
    def SendEvent(self, data):
        """Queues raw bytes for `vexa_desktop`; at most one message's size."""
        try:
            self.sim.android.send_event(bytes(data))
        except ValueError as err:
            self._refuse(err)

    @dbus.service.method(CONTROL_IFACE, in_signature="a{ss}a{ss}", out_signature="")
    def PresetProps(self, current, defaults):
        store = self.sim.props_of(self.sim.container)
        store["current"].update(plain(current))
        store["default"].update(plain(defaults))

    @dbus.service.method(CONTROL_IFACE, in_signature="as", out_signature="")
    def UnsetProps(self, names):
        store = self.sim.props_of(self.sim.container)
        for name in names:
            store["current"].pop(str(name), None)
            store["default"].pop(str(name), None)

    @dbus.service.method(CONTROL_IFACE, in_signature="a(iss)", out_signature="")
    def PresetSystemProps(self, props):
        for kind, name, value in props:
            self.sim.android.system_props[f"{int(kind)}:{name}"] = str(value)

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def PresetInstalled(self, apps_json):
        """Replaces the installed list: a JSON array of objects with
        "package_name", "app_name" and optionally "version_name" and
        "version_code"."""
        try:
            apps = json.loads(apps_json)
            self.sim.android.set_installed(apps)
        except (ValueError, KeyError, TypeError) as err:
            self._refuse(err)

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def EmitStopped(self, container):
        self.daemon.Stopped(container)

    @dbus.service.method(CONTROL_IFACE, in_signature="sdb", out_signature="")
    def SetBehaviour(self, method, delay, fail):
        """Delays (seconds) or fails a daemon method or a library command by
        its name; a delay of 0 and no failure restores normal answers."""
        self.sim.behaviour.set(str(method), float(delay), bool(fail))

    @dbus.service.method(CONTROL_IFACE, in_signature="ssdbi", out_signature="")
    def SetBehaviourFor(self, method, prop, delay, fail, times):
        """Delays or fails the next `times` calls of a daemon method for the
        property `prop` alone; other calls keep their behaviour."""
        self.sim.behaviour.set_for(str(method), str(prop), float(delay), bool(fail), int(times))

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="s")
    def Journal(self):
        return json.dumps(self.sim.journal.entries)

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="s")
    def AndroidJournal(self):
        return json.dumps(self.sim.android.journal.entries)

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="")
    def ClearJournals(self):
        self.sim.journal.clear()
        self.sim.android.journal.clear()

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="s")
    def State(self):
        return json.dumps(self.sim.state())
