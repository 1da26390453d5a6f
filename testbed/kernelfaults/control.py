"""Kernel faults for a program in a world, brought in with LD_PRELOAD
(libvexa-kernelfaults.so, see kernelfaults.c).

    env = kernel_faults(world, accept_failures=3)
    inotify = InotifyControl(world)          # env: inotify.env
    inotify.hold(); ...; inotify.release()   # events wait, then come at once
    clock = ClockControl(world)              # env: clock.env
    clock.ahead(30); ...; clock.ahead(0)     # the wall clock is set back 30 s
"""

import os

LIBRARY = ("testbed", "lib", "libvexa-kernelfaults.so")


def kernel_faults(world, **faults):
    """The environment that preloads the faults: VEXA_TESTBED_<NAME>=value."""
    env = {"LD_PRELOAD": os.path.join(world.build_dir, *LIBRARY)}
    env.update({"VEXA_TESTBED_" + name.upper(): str(value) for name, value in faults.items()})
    return env


def _say(world, path, word):
    # Written aside and moved in: the program never reads half a word.
    host = world.host_path(path)
    with open(host + ".new", "w") as f:
        f.write(word)
    os.rename(host + ".new", host)


class InotifyControl:
    """The word that steers the inotify descriptor of one program."""

    PATH = "/tmp/kernelfaults-inotify"

    def __init__(self, world, path=PATH):
        self.world = world
        self.path = path
        self._say("")
        self.env = kernel_faults(world, inotify_control=path)

    def _say(self, word):
        _say(self.world, self.path, word)

    def hold(self):
        self._say("hold")

    def release(self):
        self._say("")


class ClockControl:
    """How far the wall clock of one program runs ahead of the host's."""

    PATH = "/tmp/kernelfaults-clock"

    def __init__(self, world, path=PATH):
        self.world = world
        self.path = path
        self.ahead(0)
        self.env = kernel_faults(world, clock_control=path)

    def ahead(self, seconds):
        """From now on the program's wall clock reads `seconds` ahead; less
        than before is a step back."""
        _say(self.world, self.path, "%d" % int(seconds * 1e9))
