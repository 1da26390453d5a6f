"""ContainerControl: a test's or the demo's handle on the simulated container.

    from container.control import ContainerControl
    sim = ContainerControl.start(world, installed=[{"package_name": "com.a", "app_name": "A"}])
    sim.send_event(pb.EventSequence(...))
    sim.delay("Prepare", 2.0); sim.fail("launch_app"); sim.clear("launch_app")
    sim.fail_for("SetPropOfContainer", "sys.custom.dns1", times=1)
    sim.emit_stopped()                     # for this world's container
    sim.journal(), sim.android_journal(), sim.state()
    sim.wait_call("Prepare"), sim.wait_command("launch_app"), sim.wait_ime(1)
"""

import json
import os
import subprocess

import dbus

from container.daemon import CONTROL_IFACE, CONTROL_NAME, CONTROL_PATH, NAME

LAUNCHER = "olvex-vexa-simcontainer"
START_TIMEOUT = 10


class ContainerControl:
    def __init__(self, world, proc=None):
        self.world = world
        self.proc = proc
        bus = world.system_bus()
        self._iface = dbus.Interface(bus.get_object(CONTROL_NAME, CONTROL_PATH, introspect=False),
                                     CONTROL_IFACE)

    @classmethod
    def start(cls, world, *, prepared=True, booted=True, props=None, default_props=None,
              system_props=None, installed=None, stderr=None, failing=()):
        """Spawns the container in `world` and returns once it is on the bus
        with the presets applied; the methods in `failing` fail from the
        first call on."""
        argv = [cls.launcher(world), "--user", world.user, "--uid", str(world.uid)]
        if not prepared:
            argv.append("--unprepared")
        if not booted:
            argv.append("--no-boot")
        for method in failing:
            argv += ["--fail", method]
        proc = world.spawn(argv, stdin=subprocess.DEVNULL, stderr=stderr)
        bus = world.system_bus()

        def ready():
            if proc.poll() is not None:
                raise RuntimeError(f"{LAUNCHER} exited with code {proc.returncode}")
            return bus.name_has_owner(CONTROL_NAME) and bus.name_has_owner(NAME)
        world.wait_for(ready, timeout=START_TIMEOUT, what="the simulated container on the bus")
        control = cls(world, proc)
        if props or default_props:
            control.preset_props(props or {}, default_props or {})
        if system_props:
            control.preset_system_props(system_props)
        if installed is not None:
            control.preset_installed(installed)
        return control

    @staticmethod
    def launcher(world):
        build = world.build_dir or os.environ.get("VEXA_BUILD_DIR")
        if build:
            path = os.path.join(build, "testbed", "bin", LAUNCHER)
            if os.path.exists(path):
                return path
        return LAUNCHER

    def stop(self):
        """Ends the container process (by its id) and waits for it."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    # -- scripting -------------------------------------------------------------

    def send_event(self, event):
        """Queues one message (an EventSequence or its bytes) for vexa_desktop."""
        data = event if isinstance(event, (bytes, bytearray)) else event.SerializeToString()
        self._iface.SendEvent(dbus.ByteArray(bytes(data)), signature="ay")

    def preset_props(self, current=None, default=None):
        self._iface.PresetProps(dbus.Dictionary(current or {}, signature="ss"),
                                dbus.Dictionary(default or {}, signature="ss"))

    def unset_props(self, names):
        self._iface.UnsetProps(dbus.Array(names, signature="s"))

    def preset_system_props(self, props):
        """props: {(type, name): value}"""
        items = [dbus.Struct((int(k[0]), k[1], v), signature="iss") for k, v in props.items()]
        self._iface.PresetSystemProps(dbus.Array(items, signature="(iss)"))

    def preset_installed(self, apps):
        """apps: dicts with "package_name", "app_name" and optionally
        "version_name", "version_code"; replaces the installed list."""
        self._iface.PresetInstalled(json.dumps(list(apps)))

    def emit_stopped(self, name=None):
        self._iface.EmitStopped(self.world.container_name if name is None else name)

    def delay(self, method, seconds):
        self._iface.SetBehaviour(method, float(seconds), False)

    def fail(self, method):
        self._iface.SetBehaviour(method, 0.0, True)

    def fail_for(self, method, prop, times=1):
        """Fails the next `times` calls of `method` for the property `prop`."""
        self._iface.SetBehaviourFor(method, prop, 0.0, True, times)

    def delay_for(self, method, prop, seconds, times=1):
        """Answers the next `times` calls of `method` for `prop` late."""
        self._iface.SetBehaviourFor(method, prop, float(seconds), False, times)

    def clear(self, method):
        self._iface.SetBehaviour(method, 0.0, False)

    # -- reading ---------------------------------------------------------------

    def journal(self):
        """The daemon's calls, in order: method, signature, args, sender."""
        return json.loads(self._iface.Journal())

    def android_journal(self):
        """Library commands (kind "command"), vexa_ime texts (kind "ime"),
        events written (kind "event") and refusals, in order."""
        return json.loads(self._iface.AndroidJournal())

    def clear_journals(self):
        self._iface.ClearJournals()

    def state(self):
        return json.loads(self._iface.State())

    def calls(self, method=None):
        return [e for e in self.journal() if method is None or e["method"] == method]

    def commands(self, name=None):
        return [e for e in self.android_journal()
                if e["kind"] == "command" and (name is None or e["name"] == name)]

    def ime_texts(self):
        return [e["text"] for e in self.android_journal() if e["kind"] == "ime"]

    # -- waiting ---------------------------------------------------------------

    def _wait(self, get, count, timeout, what):
        def enough():
            items = get()
            return items if len(items) >= count else None
        return self.world.wait_for(enough, timeout=timeout, what=what)

    def wait_call(self, method, count=1, timeout=10):
        return self._wait(lambda: self.calls(method), count, timeout,
                          f"{count} call(s) of {method}")

    def wait_command(self, name, count=1, timeout=10):
        return self._wait(lambda: self.commands(name), count, timeout,
                          f"{count} library command(s) {name}")

    def wait_ime(self, count=1, timeout=10):
        return self._wait(self.ime_texts, count, timeout, f"{count} vexa_ime text(s)")

    def wait_state(self, predicate, timeout=10, what="a container state"):
        return self.world.wait_for(lambda: predicate(self.state()), timeout=timeout, what=what)

