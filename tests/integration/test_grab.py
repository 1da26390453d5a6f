"""Screen grabbing against real X servers: the cases in GrabXvfbCases.cpp run
inside a private world, each group against an Xvfb laid out for it."""

import glob
import os
import select
import subprocess
import time

import pytest

CASES = os.path.join(os.environ.get("VEXA_BUILD_DIR", ""), "bin", "grab_xvfb_cases")

# Mesa's software driver, loaded with the cases from the start. Mesa unloads
# the driver it opened at exit, while blocks it allocated are referenced from
# the driver's own data alone; the leak check of the sanitizer build, which
# runs after that, then reports them. A library loaded at start stays loaded.
MESA_DRIVER = next(iter(sorted(glob.glob("/usr/lib/*/dri/swrast_dri.so"))), None)


def start_xvfb(world, *screen_args):
    """Start one more X server in the world; return its DISPLAY."""
    r, w = os.pipe()
    try:
        world.spawn(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-nolisten", "local",
                     "-noreset"] + list(screen_args),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, pass_fds=(w,))
        os.close(w)
        w = None
        data = b""
        deadline = time.monotonic() + 20
        while b"\n" not in data:
            ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
            assert ready, "Xvfb %s did not start" % (screen_args,)
            chunk = os.read(r, 64)
            assert chunk, "Xvfb %s exited while starting" % (screen_args,)
            data += chunk
    finally:
        os.close(r)
        if w is not None:
            os.close(w)
    return ":" + data.split(b"\n")[0].decode().strip()


def run_cases(world, pattern, display):
    env = {"DISPLAY": display}
    if MESA_DRIVER:
        env["LD_PRELOAD"] = MESA_DRIVER
    done = world.run([CASES, "--gtest_filter=" + pattern], env=env, timeout=120,
                     capture_output=True)
    out = done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")
    assert done.returncode == 0, out
    assert "[  PASSED  ]" in out, out


@pytest.mark.parametrize("group, screens", [
    ("SingleScreen.*", None),
    ("Depth16.*", ["-screen", "0", "640x480x16"]),
    ("NoXFixes.*", ["-extension", "XFIXES", "-screen", "0", "640x480x24"]),
    ("NoShm.*", ["-extension", "MIT-SHM", "-screen", "0", "640x480x24"]),
    ("HugeBox.*", ["-screen", "0", "20100x8x24"]),
    ("ShmTraps*", None),
    ("SmallScreen.*", ["-screen", "0", "320x240x24"]),
])
def test_capture_against_xvfb(make_world, group, screens):
    world = make_world(xvfb=True)
    display = world.env["DISPLAY"] if screens is None else start_xvfb(world, *screens)
    run_cases(world, group, display)


def test_without_x_server(make_world):
    world = make_world()
    run_cases(world, "NoServer.*", "")


def test_losing_the_x_server(make_world):
    # The case runs an X server of its own, which it ends and starts again.
    world = make_world()
    run_cases(world, "LostServer.*", "")
