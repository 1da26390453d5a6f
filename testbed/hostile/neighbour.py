"""Another person on the machine, with subordinate uids of her own.

On a Debian machine useradd gives every new account a range of subordinate
uids in /etc/subuid, and newuidmap lets that account run processes under
them; none of those uids has a password entry. etc() describes such a
machine for a world (World(etc=etc())): the host's accounts, and beside them
the person NAME (uid UID, within UID_MIN..UID_MAX) who owns FIRST ..
FIRST + COUNT - 1, and root, who owns the range the container's side is
mapped to (100000 on). SUBORDINATE_UID is one of NAME's subordinate uids: a
process that runs under it is hers, whatever the password database says.

The password database is looked up in the files alone, as on a machine
without libnss-systemd: that module answers "not found" for a uid whose
files could not be opened, so a failed lookup would not show as one.
"""

import pwd

NAME = "ada"
FIRST = 300000
COUNT = 65536
SUBORDINATE_UID = 301000


def _free_uid():
    # A person's uid the host's own accounts leave free.
    taken = {entry.pw_uid for entry in pwd.getpwall()}
    return next(uid for uid in range(1001, 60000) if uid not in taken)


UID = _free_uid()


def etc():
    """The files of such a machine under /etc, {name: text}."""
    with open("/etc/passwd") as f:
        passwd = f.read()
    if passwd and not passwd.endswith("\n"):
        passwd += "\n"
    passwd += "%s:x:%d:%d:Ada:/home/%s:/bin/bash\n" % (NAME, UID, UID, NAME)
    return {
        "passwd": passwd,
        "subuid": "root:100000:65536\n%s:%d:%d\n" % (NAME, FIRST, COUNT),
        "login.defs": "UID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n",
        "nsswitch.conf": "passwd: files\ngroup: files\nshadow: files\nhosts: files\n",
    }
