"""A private world for the integration tests and the demo: see world.py."""

from .logsink import LogSink, Record
from .world import World

__all__ = ["World", "LogSink", "Record"]
