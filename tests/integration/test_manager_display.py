"""What the container and a desktop client learn of the host's display.

The world's host: Xvfb at 1920x1080, llvmpipe, no DRI3 and no /dev/dri, no
display device on the PCI bus, an x86 CPU. Each case starts the manager in
such a world, varied by the desktop's scaling factor, the system display
file and what the container already reports, and checks the display
properties the container daemon receives, in order, and the JSON text of
getDisplayInformation.
"""

import json

import pytest

from manager_world import (DEBUG, ERR, QUICK, Desk, FakeLscpu, Manager, ResizableDisplay, char_devices, cpuinfo_of, fake_cpuinfo,
                           kernel_config, write_world_file)

PHYSICAL = ("ro.vexa.physical_display.width", "ro.vexa.physical_display.height",
            "ro.vexa.physical_display.density")
EMUGL = [("ro.hardware.egl", "emulation"), ("ro.hardware.gralloc", "goldfish"), ("ro.kernel.qemu", "1"),
         ("ro.kernel.qemu.gles", "1"), ("sys.goldfish.post", "true")]
DRM = [("ro.hardware.egl", "mesa"), ("ro.hardware.gralloc", "drm"), ("ro.kernel.qemu", "0"),
       ("ro.kernel.qemu.gles", "0"), ("sys.goldfish.post", "false")]
DISPLAY_KEYS = set(PHYSICAL) | {"qemu.sf.lcd_density"} | {k for k, _ in EMUGL} | {
    "ro.drm.primary.major", "ro.drm.primary.minor", "ro.drm.render.major", "ro.drm.render.minor",
    "sys.vexa.readPixels.limited"}


def display_calls(sim):
    """(method, key, value) of the display property calls, in order."""
    return [(c["method"], c["args"][2], c["args"][3]) for c in sim.journal()
            if c["method"] in ("SetPropOfContainer", "SetDefaultPropOfContainer")
            and len(c["args"]) == 4 and c["args"][2] in DISPLAY_KEYS]


def physical_calls(width, height, density):
    values = (str(width), str(height), str(density))
    return ([("SetDefaultPropOfContainer", k, v) for k, v in zip(PHYSICAL, values)]
            + [("SetPropOfContainer", k, v) for k, v in zip(PHYSICAL, values)])


def density_calls(density):
    return [("SetDefaultPropOfContainer", "qemu.sf.lcd_density", str(density)),
            ("SetPropOfContainer", "qemu.sf.lcd_density", str(density))]


FULL_HD_INFO = {"window_display.width": 720, "window_display.height": 1280,
                "physical_display.width": 1080, "physical_display.height": 1920,
                "window_display.density": 320, "physical_display.density": 320,
                "display_type": "emugl", "display_types": ""}

XSETTINGS = "org.wiva.SettingsDaemon.plugins.xsettings"


def schemas_with_xsettings_at(world, path):
    """A schema folder holding the scaling schema installed at `path`, or
    none at all for None; its name, for GSETTINGS_SCHEMA_DIR."""
    folder = "/tmp/other-schemas"
    if path is not None:
        write_world_file(world, folder + "/%s.gschema.xml" % XSETTINGS,
                         '<schemalist><schema id="%s" path="%s">'
                         '<key name="scaling-factor" type="d"><default>1.0</default></key>'
                         '</schema></schemalist>\n' % (XSETTINGS, path))
    else:
        world.run(["mkdir", "-p", folder], check=True)
    world.run(["glib-compile-schemas", folder], check=True)
    return folder


CASES = [
    pytest.param(dict(), dict(
        start=physical_calls(1080, 1920, 320) + density_calls(320),
        info={"window_display.width": 720, "window_display.height": 1280,
              "physical_display.width": 1080, "physical_display.height": 1920,
              "window_display.density": 320, "physical_display.density": 320,
              "display_type": "emugl", "display_types": ""},
        type_props=EMUGL), id="1920x1080"),
    pytest.param(dict(scaling="2.0"), dict(
        start=physical_calls(540, 960, 320) + density_calls(240),
        info={"window_display.width": 540, "window_display.height": 960,
              "physical_display.width": 540, "physical_display.height": 960,
              "window_display.density": 320, "physical_display.density": 320,
              "display_type": "emugl", "display_types": ""},
        type_props=EMUGL), id="scaled-by-2"),
    # A factor that scales nothing sensible counts as none.
    pytest.param(dict(scaling="nan"), dict(
        start=physical_calls(1080, 1920, 320) + density_calls(320),
        info=FULL_HD_INFO, type_props=EMUGL), id="scaled-by-nan"),
    pytest.param(dict(scaling="inf"), dict(
        start=physical_calls(1080, 1920, 320) + density_calls(320),
        info=FULL_HD_INFO, type_props=EMUGL), id="scaled-by-infinity"),
    # The scaling schema installed at another path than the one it is read
    # at is not opened (that would abort the manager): no scaling.
    pytest.param(dict(scaling="2.0", schema_path="/org/wiva/elsewhere/"), dict(
        start=physical_calls(1080, 1920, 320) + density_calls(320),
        info=FULL_HD_INFO, type_props=EMUGL,
        error="[getPhysicalDisplaySize] %s is installed at /org/wiva/elsewhere/, not at "
              "/org/wiva/settings-daemon/plugins/xsettings/; the scaling factor is taken as 1." % XSETTINGS),
        id="schema-at-another-path"),
    pytest.param(dict(schema_path=None), dict(
        start=physical_calls(1080, 1920, 320) + density_calls(320),
        info=FULL_HD_INFO, type_props=EMUGL), id="no-scaling-schema"),
    # Scaled up to 2160x3840: the physical density that size has is worked
    # out before the first push.
    pytest.param(dict(scaling="0.5"), dict(
        start=physical_calls(2160, 3840, 360) + density_calls(320),
        info=dict(FULL_HD_INFO, **{"physical_display.width": 2160, "physical_display.height": 3840,
                                   "physical_display.density": 360}),
        type_props=EMUGL), id="scaled-by-a-half"),
    pytest.param(dict(display_file="[window]\nwindow_density=280\nphysical_density=400\n"), dict(
        start=physical_calls(1080, 1920, 400) + density_calls(320),
        info={"window_display.width": 720, "window_display.height": 1280,
              "physical_display.width": 1080, "physical_display.height": 1920,
              "window_display.density": 320, "physical_display.density": 400,
              "display_type": "emugl", "display_types": ""},
        type_props=EMUGL), id="display-file"),
    pytest.param(dict(gralloc="intel", setting="emugl"), dict(
        start=physical_calls(1080, 1920, 320) + density_calls(320),
        info={"window_display.width": 720, "window_display.height": 1280,
              "physical_display.width": 1080, "physical_display.height": 1920,
              "window_display.density": 320, "physical_display.density": 320,
              "display_type": "drm", "display_types": ""},
        type_props=DRM), id="container-reports-intel"),
    pytest.param(dict(setting="sw"), dict(
        start=physical_calls(1080, 1920, 320) + density_calls(320),
        info={"window_display.width": 720, "window_display.height": 1280,
              "physical_display.width": 1080, "physical_display.height": 1920,
              "window_display.density": 320, "physical_display.density": 320,
              "display_type": "emugl", "display_types": ""},
        type_props=EMUGL), id="setting-sw-not-honoured"),
]


@pytest.mark.parametrize("host,expect", CASES)
def test_display_properties_and_information(make_world, host, expect):
    world = make_world(xvfb=True)
    env = {}
    if "scaling" in host:
        world.run(["gsettings", "set", XSETTINGS, "scaling-factor", host["scaling"]], check=True)
    if "schema_path" in host:
        env["GSETTINGS_SCHEMA_DIR"] = schemas_with_xsettings_at(world, host["schema_path"])
    if "display_file" in host:
        write_world_file(world, "/usr/share/vexa/vexa-display.ini", host["display_file"])
    if "setting" in host:
        write_world_file(world, world.home + "/.config/vexa/vexa.ini",
                         "[display]\ndisplay_type=%s\n" % host["setting"], uid=world.uid)
    props = {"ro.hardware.gralloc": host["gralloc"]} if "gralloc" in host else None
    desk = Desk(world, props=props)
    manager = Manager(world, env=env).wait_on_bus()

    # The constructor's steps: the sizes, then the density for the window.
    world.wait_for(lambda: len(display_calls(desk.sim)) >= len(expect["start"]), timeout=10,
                   what="the display properties of the start")
    assert display_calls(desk.sim) == expect["start"]

    text = str(manager.call("getDisplayInformation"))
    info = json.loads(text)
    assert info == dict(expect["info"], gpu_vendor="UNKNOWN", gpu_model="", cpu_type="UNKNOWN")
    # Qt's indented form, keys in ascending order.
    assert text == json.dumps(info, indent=4, sort_keys=True, separators=(",", ": ")) + "\n"

    # The first answer decided the display type and handed the container its
    # properties as defaults; the unchanged physical size is not written
    # again, and a second answer sets nothing more.
    after = expect["start"] + [("SetDefaultPropOfContainer", k, v) for k, v in expect["type_props"]]
    assert display_calls(desk.sim) == after
    assert json.loads(str(manager.call("getDisplayInformation"))) == info
    assert display_calls(desk.sim) == after
    assert manager.lines(ERR) == ([(ERR, expect["error"])] if "error" in expect else [])



# Hosts with DRM nodes whose kernel lets any client draw: drm is offered
# beside emugl unless the CPU is an FT1500, which lscpu tells. Eight
# processors of no known family make the CPU probe run lscpu as well.
PROBE_CASES = [
    pytest.param("Architecture: aarch64\nModel name: Cortex-A55\n", False,
                 dict(display_type="emugl", display_types="emugl,drm", cpu_type="CORTEX_A55"),
                 "FT1500 CHECK result=", id="drm-offered"),
    pytest.param("Vendor ID: Phytium\nModel name: Phytium FT-1500A\nBogoMIPS: 100\n", False,
                 dict(display_type="emugl", display_types="emugl", cpu_type="UNKNOWN"),
                 "FT1500 CHECK result=Vendor ID: PhytiumModel name: Phytium FT-1500A", id="ft1500-by-lscpu"),
    # An lscpu that never ends is given up after a while: nothing learnt.
    pytest.param("Model name: Cortex-A55\n", True,
                 dict(display_type="emugl", display_types="emugl,drm", cpu_type="UNKNOWN"),
                 "FT1500 CHECK result=", id="lscpu-hangs"),
]


@pytest.mark.parametrize("output, hang, expect, line", PROBE_CASES)
def test_display_types_of_a_drm_host_with_lscpu_run_once_and_bounded(make_world, output, hang, expect, line):
    world = make_world(xvfb=True)
    char_devices(world, "/dev/dri/card0", "/dev/dri/renderD128")
    kernel_config(world, "# CONFIG_DRM is not set\nCONFIG_NO_GPU_AUTHENTICATION=y\n")
    fake_cpuinfo(world, cpuinfo_of(8))
    lscpu = FakeLscpu(world, output, hang=hang)
    Desk(world)
    manager = Manager(world, env=lscpu.env).wait_on_bus()

    # The first answer probes (two lscpu runs of at most a few seconds each);
    # every later one answers from what was learnt.
    for _ in range(3):
        info = json.loads(str(manager.call("getDisplayInformation", timeout=3 * QUICK)))
        assert {key: info[key] for key in expect} == expect
    assert lscpu.runs() == 2
    manager.wait_line(line, DEBUG)


def test_a_screen_that_changes_size_gets_its_sizes_and_density_again(make_world):
    world = make_world(xvfb=True)
    screen = ResizableDisplay(world, 1920, 1080)
    desk = Desk(world)
    Manager(world, env={"DISPLAY": screen.display}).wait_on_bus()
    start = physical_calls(1080, 1920, 320) + density_calls(320)
    world.wait_for(lambda: len(display_calls(desk.sim)) >= len(start), timeout=QUICK,
                   what="the display properties of the start")
    assert display_calls(desk.sim) == start

    # 1024x768: a 768x1024 physical display, a 540x720 window at 240.
    screen.resize(1024, 768)
    final = physical_calls(768, 1024, 320) + density_calls(240)
    # One change of size can reach the manager as more than one change of
    # geometry (the screen's size, then its output's mode), each pushed as
    # it comes; what the container is left with is the last.
    world.wait_for(lambda: display_calls(desk.sim)[len(start):][-len(final):] == final, timeout=QUICK,
                   what="the display properties after the change")
    assert display_calls(desk.sim)[:len(start)] == start
