"""What another account or a planted link does to a world's sockets.

connect_as: a peer of another account. The kernel takes a Unix socket peer's credentials when it connects, so the
connect itself has to be made under the other uid: a child process enters
the socket's folder while it is still root (the world's folders are reached
through /proc/<keeper>/root, which only root may walk), drops to `uid`, and
connects by the bare name. The connected socket comes back to the test over
a socket pair; the peer's pid, as the other end sees it, is the child's.
"""

import os
import socket

# An account of every Debian system, and a uid no password database names
# (the container's side runs under such mapped uids).
NOBODY = 65534
UNNAMED = 100123


def connect_as(world, path, uid):
    """(socket, pid): a stream socket connected to the world's `path` by a
    process whose uid, gid and groups are `uid`."""
    folder, name = os.path.split(world.host_path(path))
    here = os.open(folder, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.fchdir(here)
                os.setgroups([])
                os.setresgid(uid, uid, uid)
                os.setresuid(uid, uid, uid)
                peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                peer.connect(name)
                socket.send_fds(theirs, [b"p"], [peer.fileno()])
                code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise AssertionError("uid %d could not connect to %s" % (uid, path))
        _, fds, _, _ = socket.recv_fds(ours, 1, 1)
        return socket.socket(fileno=fds[0]), pid
    finally:
        os.close(here)
        ours.close()
        theirs.close()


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
