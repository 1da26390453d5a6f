"""A hostile peer for the sockets the container reaches: see peer.py."""
