"""What another account or a planted link does to a world's sockets.

connect_as: a peer of another account (testbed/hostile makes it); as_account:
a program run as another account.
STRANGERS: the uids refused as another account.
"""

import os
import time

import hostile.peer
from hostile import neighbour

# An account of every Debian system, and a uid no password database names
# (the container's side runs under such mapped uids).
NOBODY = 65534
UNNAMED = 100123

# Who is refused as another account, in a world of neighbour.etc(): (uid, who).
STRANGERS = ((NOBODY, "another account (uid %d)" % NOBODY),
             (neighbour.SUBORDINATE_UID, "uid %d (no password entry, inside %s's subordinate range)"
              % (neighbour.SUBORDINATE_UID, neighbour.NAME)))


def strangers_one_a_second():
    """STRANGERS in turn, each a second after the caller is done with the
    one before: a socket writes one refusal line a second, and each
    stranger's own line is to be seen."""
    for i, stranger in enumerate(STRANGERS):
        if i:
            time.sleep(1.0)
        yield stranger


def as_account(uid):
    """The command prefix that runs a program in a world as another account:
    `uid` as its uid, gid and only group."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"]


def connect_as(world, path, uid):
    """(socket, pid): a blocking stream socket connected to the world's
    `path` by a process whose uid, gid and groups are `uid`, and that
    process's pid as the world's programs see it."""
    with world.forking_inside():
        peer, pid = hostile.peer.connect_as(uid, world.host_path(path))
    peer.settimeout(None)
    return peer, pid


def link_sockets_folder(world, names, text="the user's own file"):
    """Replaces the container's `sockets` folder by a link to a folder of the
    user's ("~/Documents") that holds a file of the user's under each of
    `names`; returns that folder's path as the test reaches it."""
    sockets = world.host_path(world.container_dir + "/sockets")
    documents = world.host_path(world.home + "/Documents")
    os.makedirs(documents)
    for name in names:
        with open(os.path.join(documents, name), "w") as f:
            f.write(text)
    os.rename(sockets, sockets + ".aside")
    os.symlink(world.home + "/Documents", sockets)
    return documents


def untouched(folder, names, text="the user's own file"):
    """Only the user's files are in `folder`, as they were."""
    assert sorted(os.listdir(folder)) == sorted(names)
    for name in names:
        with open(os.path.join(folder, name)) as f:
            assert f.read() == text, name
    return True
