"""Worlds for the roads of one request each (bench_devices_world): the
manager for the camera and getDisplayInformation, the sensor and GPS bridges
for theirs. Each run_* returns the program's samples by series."""

import os
import subprocess

import benchlib as B
from container.control import ContainerControl
from desktop.control import DesktopControl
from vexaworld import World

QUICK = 10
MANAGER = "cn.olvexos.Vexa.Manager"
CAMERA = "/dev/video0"


def _bench(world, which, extra=None):
    inside, outside = B.samples_file(world)
    env = {"VEXA_BENCH_SOCKETS": world.container_dir + "/sockets", "VEXA_BENCH_CAMERA": CAMERA,
           "VEXA_BENCH_SAMPLES": inside}
    env.update(extra or {})
    B.run_benchmark([B.program("bench_devices_world"), "--benchmark_filter=^%s(/|$)" % which],
                    world=world, extra_env=env)
    return B.read_samples(outside)


def _merge(into, more):
    for key, values in more.items():
        into.setdefault(key, []).extend(values)
    return into


def _start_manager(world, env=None):
    manager = world.spawn(["olvex-vexa-manager"], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = world.session_bus()
    world.wait_for(lambda: manager.poll() is not None or bus.name_has_owner(MANAGER),
                   timeout=QUICK, what="the manager on the bus")
    if manager.poll() is not None:
        raise RuntimeError("the manager ended with %s" % manager.returncode)
    return manager


def _stop(world, proc, name=None):
    proc.terminate()
    proc.wait(timeout=QUICK)
    if name:
        bus = world.session_bus()
        world.wait_for(lambda: not bus.name_has_owner(name), timeout=QUICK, what="%s gone" % name)


def _manager_world(world):
    ContainerControl.start(world)
    DesktopControl.start(world)


def run_camera():
    """The manager with the V4L2 stand-in preloaded and CAMERA configured."""
    with World(xvfb=True) as world:
        _manager_world(world)
        with open(world.host_path(CAMERA), "wb") as f:
            f.write(b"frames")
        config = world.host_path(world.home + "/.config/vexa")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "vexa.ini"), "w") as f:
            f.write("[camera]\ndevice=%s\n" % CAMERA)
        standin = os.path.join(B.BUILD, "testbed", "lib", "libv4l2standin.so")
        _start_manager(world, env={"LD_PRELOAD": standin})
        socket_path = world.host_path(world.container_dir + "/sockets/vexa_camera")
        world.wait_for(lambda: os.path.exists(socket_path), timeout=QUICK, what="the camera socket")
        return _bench(world, "camera", {"LD_PRELOAD": standin})


def _bridge_world(program, service, socket_name, which):
    with World() as world:
        ContainerControl.start(world)
        bridge = world.spawn([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        bus = world.session_bus()
        path = world.host_path(world.container_dir + "/sockets/" + socket_name)
        world.wait_for(lambda: bridge.poll() is not None
                       or (bus.name_has_owner(service) and os.path.exists(path)),
                       timeout=QUICK, what=program)
        if bridge.poll() is not None:
            raise RuntimeError("%s ended with %s" % (program, bridge.returncode))
        return _bench(world, which)


def run_sensor():
    return _bridge_world("olvex-vexa-sensor", "com.olvex.Vexa.sensor", "vexa_sensors", "sensor")


def run_gps():
    return _bridge_world("olvex-vexa-gps-server", "com.olvex.Vexa.gpsserver", "vexa_gps", "gps")


def run_displayinfo(cold_rounds=8):
    """Warm calls of one manager, then the first call of each of
    cold_rounds managers started one after the other."""
    with World(xvfb=True) as world:
        _manager_world(world)
        manager = _start_manager(world)
        samples = _bench(world, "displayinfo_warm")
        _stop(world, manager, MANAGER)
        for _ in range(cold_rounds):
            manager = _start_manager(world)
            _merge(samples, _bench(world, "displayinfo_first"))
            _stop(world, manager, MANAGER)
        return samples
