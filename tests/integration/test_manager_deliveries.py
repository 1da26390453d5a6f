"""The manager delivers the container's network settings under the faults a
real machine makes.

One table: each row a fault of the container daemon (an error reply, a reply
after the bus's time-out, a daemon away or still starting, a daemon restarted
twice quickly), the step after the manager is up that should bring what was
refused (none, the container's boot event, the daemon taking its name), and
the order in which the manager sends. Whatever the fault, each property of
the user's network settings reaches the daemon once, default value then
current value, in that order, within the row's bound: a call counts as
delivered when the daemon answered it within the bus's time-out, since a
later answer never reaches the manager.
"""

import time

import pytest

import VexaCore_pb2 as pb
from container.control import ContainerControl
from manager_world import INFO, NETWORK_PREFIXES, QUICK, Desk, Manager, host_tun, write_world_file

CONFIG = "[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=3128\ndns_list=10.1.1.1 10.2.2.2\n"
PROXY = [("sys.httpproxy.host", "proxy.lan"), ("sys.httpproxy.port", "3128")]
DNS = [("sys.custom.dns1", "10.1.1.1"), ("sys.custom.dns2", "10.2.2.2")]
SETTERS = ("SetDefaultPropOfContainer", "SetPropOfContainer")
# The bus's default time-out: an answer after it never reaches the caller.
BUS_TIMEOUT = 25.0
# What a loaded machine adds to a bound.
MARGIN = 2.0
BOOTED = "[VexaManager] Container Env boot successfully"


def delivered(journals):
    """The network properties the daemons took, in order, as (key, value),
    with the time each was taken: a default value followed by the current
    value, each answered within the bus's time-out. A lone default is the
    manager's DNS fallback, or a pair whose current value was refused."""
    calls = [(c["method"], c["args"][2], c["args"][3], c["answered"]) for journal in journals for c in journal
             if c["method"] in SETTERS and c["args"][2].startswith(NETWORK_PREFIXES)
             and c.get("answer") == "ok" and c["answered"] - c["time"] < BUS_TIMEOUT]
    out = []
    for i, (method, key, value, _) in enumerate(calls):
        if method == "SetPropOfContainer" and i > 0 and calls[i - 1][:3] == ("SetDefaultPropOfContainer", key, value):
            out.append(((key, value), calls[i][3]))
    return out


class Road:
    """The manager between the desktop and a container daemon that may come
    and go: every daemon it met, with what each journalled."""

    def __init__(self, world):
        self.world = world
        write_world_file(world, world.home + "/.config/vexa/vexa.ini", CONFIG)
        self.desk = Desk(world)
        self.sims = [self.desk.sim]
        self.journals = []
        self.manager = None

    @property
    def sim(self):
        return self.sims[-1]

    def start_manager(self, timeout=QUICK):
        self.manager = Manager(self.world)
        self.world.wait_for(lambda: self.manager.running() and self.world.session_bus().name_has_owner(
            "cn.olvexos.Vexa.Manager"), timeout=timeout, what="the manager on the bus")

    def stop_daemon(self):
        if self.sim.proc.poll() is None:
            self.journals.append(self.sim.journal())
        self.sim.stop()

    def start_daemon(self, **options):
        self.sims.append(ContainerControl.start(self.world, **options))

    def deliveries(self):
        live = [self.sim.journal()] if self.sim.proc.poll() is None else []
        return delivered(self.journals + live)

    def close(self):
        for sim in self.sims:
            sim.stop()


def boot(road):
    road.sim.send_event(pb.EventSequence(container_env_boot_status=pb.ContainerEnvBootStatus(status=True)))


def restart_twice(road):
    # Still starting the first time: it refuses every value, and is gone
    # again before it takes one.
    road.stop_daemon()
    road.start_daemon(failing=["SetDefaultPropOfContainer", "SetPropOfContainer"])
    road.stop_daemon()
    road.start_daemon()


def comes_back(road):
    road.start_daemon()


def refuse_every_value(road):
    road.sim.fail("SetDefaultPropOfContainer")


def accept_again_and_boot(road):
    road.sim.clear("SetDefaultPropOfContainer")
    boot(road)


# Each row: before the manager starts, after it is up, the order in which
# the manager sends (at start-up the tun numbers follow the first update,
# which a refusal ends early; a later push sends them last), the bound in
# seconds from the step after start-up (or from the start) to the last
# delivery, and how long the manager may take to come up.
ROWS = [
    # A refused DNS entry may have been set all the same: it is cleared
    # before the list is sent again.
    pytest.param(lambda r: r.sim.fail_for("SetDefaultPropOfContainer", "sys.custom.dns1"), None,
                 lambda tun: PROXY + tun + [("sys.custom.dns1", "")] + DNS, QUICK, QUICK, id="error-reply-once"),
    pytest.param(lambda r: r.sim.fail_for("SetPropOfContainer", "sys.httpproxy.port"), None,
                 lambda tun: PROXY[:1] + tun + PROXY[1:] + DNS, QUICK, QUICK, id="current-value-refused-once"),
    pytest.param(refuse_every_value, accept_again_and_boot,
                 lambda tun: PROXY + DNS + tun, QUICK, QUICK, id="refused-until-the-container-boots"),
    pytest.param(lambda r: r.stop_daemon(), comes_back,
                 lambda tun: PROXY + DNS + tun, QUICK, QUICK, id="daemon-away-at-start"),
    pytest.param(refuse_every_value, restart_twice,
                 lambda tun: PROXY + DNS + tun, QUICK, QUICK, id="daemon-restarted-twice-quickly"),
    # The first call waits out the bus's time-out; the second update at
    # start-up sends the value again, and the late answer is no delivery.
    pytest.param(lambda r: r.sim.delay_for("SetDefaultPropOfContainer", "sys.httpproxy.host", BUS_TIMEOUT + 2),
                 None, lambda tun: tun + PROXY + DNS, BUS_TIMEOUT + QUICK, BUS_TIMEOUT + 2 * QUICK,
                 id="reply-after-the-time-out"),
]


@pytest.fixture
def road(make_world):
    made = Road(make_world(xvfb=True))
    yield made
    made.close()


@pytest.mark.parametrize("before, after, order, bound, start_bound", ROWS)
def test_each_network_property_reaches_the_daemon_once_in_order(road, before, after, order, bound,
                                                                  start_bound):
    expected = order(host_tun())
    before(road)
    started = time.monotonic()
    road.start_manager(timeout=start_bound)
    if after:
        started = time.monotonic()
        after(road)

    road.world.wait_for(lambda: len(road.deliveries()) >= len(expected), timeout=bound + MARGIN,
                        what="%d deliveries" % len(expected))
    deliveries = road.deliveries()
    assert [item for item, _ in deliveries] == expected
    assert max(at for _, at in deliveries) - started <= bound + MARGIN
    # Nothing more follows: what was taken is not sent again.
    before_boot = len([t for _, t in road.manager.lines(INFO) if t == BOOTED])
    boot(road)
    road.world.wait_for(lambda: len([t for _, t in road.manager.lines(INFO) if t == BOOTED]) > before_boot,
                        timeout=QUICK, what="the boot event taken")
    assert [item for item, _ in road.deliveries()] == expected
    assert road.manager.running()
