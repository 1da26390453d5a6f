"""Fixtures shared by the integration tests: each test gets worlds of its own."""

import os
import sys

import pytest

_TESTBED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed")
if not any(os.path.isfile(os.path.join(p, "vexaworld", "world.py")) for p in sys.path if p):
    sys.path.insert(0, os.path.normpath(_TESTBED))

from vexaworld import World  # noqa: E402


@pytest.fixture
def make_world():
    """make_world(**options) -> a started World, stopped after the test."""
    worlds = []

    def make(**options):
        world = World(**options)
        worlds.append(world)
        world.start()
        return world

    yield make
    errors = []
    for world in reversed(worlds):
        try:
            world.stop()
        except Exception as e:
            # A program that crashed in the world says so here, with its
            # backtrace.
            errors.append(str(e))
    if errors:
        pytest.fail("\n".join(errors), pytrace=False)


@pytest.fixture
def world(make_world):
    return make_world()
