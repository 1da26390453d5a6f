"""The container's network settings and the desktop's proxy, from outside.

The manager reads the group "network" of ~/.config/vexa/vexa.ini and the
number of the host's tun device at start-up and hands them to the container
daemon as properties, each as default and then as current value; the
desktop's GSettings proxy settings reach the container through the client
library's update_network_proxy once the container has booted, and after
every change. The tests look at the daemon's journal, the library commands
the container received and the manager's syslog lines.
"""

import os

import pytest

import VexaCore_pb2 as pb
from manager_world import DEBUG, ERR, INFO, NETWORK_PREFIXES, Desk, Manager, host_tun, write_world_file

BOOT_PROP = "sys.vexa.boot_completed"


# -- helpers -------------------------------------------------------------------

def without_tun():
    """A command prefix that runs the manager with an empty /dev/net."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs none /dev/net && exec "$@"', "sh"]


def network_calls(sim):
    """The daemon's property calls for network keys, in order, as
    (method, key, value)."""
    return [(c["method"], c["args"][2], c["args"][3]) for c in sim.journal()
            if c["method"] in ("SetDefaultPropOfContainer", "SetPropOfContainer")
            and c["args"][2].startswith(NETWORK_PREFIXES)]


def pushes(calls):
    """Each default-then-current pair of calls as one (key, value). Lone
    default values, the manager's DNS fallback from /etc/resolv.conf, are
    left out."""
    out, i = [], 0
    while i < len(calls):
        method, key, value = calls[i]
        if (method == "SetDefaultPropOfContainer" and i + 1 < len(calls)
                and calls[i + 1] == ("SetPropOfContainer", key, value)):
            out.append((key, value))
            i += 2
            continue
        assert method == "SetDefaultPropOfContainer", "a current value without its default: %r" % (calls[i],)
        i += 1
    return out


def write_config(world, text):
    write_world_file(world, world.home + "/.config/vexa/vexa.ini", text)


def gsettings(world, schema, key, value):
    world.run(["gsettings", "set", schema, key, value], check=True)


def proxy_commands(sim):
    return [c["args"] for c in sim.commands("update_network_proxy")]


def boot_reads(sim):
    return [c for c in sim.calls("GetPropOfContainer") if c["args"][2] == BOOT_PROP]


def boot(desk, manager):
    desk.sim.send_event(pb.EventSequence(container_env_boot_status=pb.ContainerEnvBootStatus(status=True)))
    manager.wait_line("[VexaManager] Container Env boot successfully", INFO)


@pytest.fixture
def desk(make_world):
    return Desk(make_world(xvfb=True))


# -- network settings from the user's file --------------------------------------

# error: the refusal's text and the values it names before the file's path.
@pytest.mark.parametrize("config, expected, error", [
    pytest.param(None, [], None, id="no-file"),
    pytest.param("[network]\ndns_list=8.8.8.8  256.1.1.1 dns.example 1.1.1.1\n"
                 "http_proxy_host=proxy.lan\nhttp_proxy_port=3128\n[camera]\ndevice=x\n",
                 [("sys.httpproxy.host", "proxy.lan"), ("sys.httpproxy.port", "3128"),
                  ("sys.custom.dns1", "8.8.8.8"), ("sys.custom.dns2", "1.1.1.1")], None, id="dns-and-proxy"),
    pytest.param("[Network]\ndns_list=8.8.8.8\n", [], None, id="group-case-differs"),
    pytest.param("[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=-3128\ndns_list=9.9.9.9\n",
                 [("sys.custom.dns1", "9.9.9.9")], None, id="negative-port"),
    pytest.param("[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=0\n", [], None, id="port-zero"),
    pytest.param("[network]\nhttp_proxy_host=\"proxy.lan\\nnet.dns1=6.6.6.6\"\nhttp_proxy_port=3128\n", [],
                 "[NetworkSettings][updateNetworkSettings] http_proxy_host in %s is no host name or address; "
                 "proxy not set.", id="host-with-newline"),
    pytest.param("[network]\nhttp_proxy_host=proxy.lan\nhttp_proxy_port=70000\n", [],
                 "[NetworkSettings][updateNetworkSettings] http_proxy_port 70000 in %s is out of range; "
                 "proxy not set.", id="port-out-of-range"),
])
def test_network_values_from_the_file_reach_the_container_once(desk, config, expected, error):
    world = desk.world
    path = world.home + "/.config/vexa/vexa.ini"
    if config is not None:
        write_config(world, config)

    manager = Manager(world).wait_on_bus()

    calls = network_calls(desk.sim)
    # Each value once, though the manager reads the file twice at start-up.
    assert pushes(calls) == expected + host_tun()
    if calls:
        journal = desk.sim.journal()
        first = next(i for i, c in enumerate(journal) if c["method"] == "SetDefaultPropOfContainer"
                     and c["args"][2].startswith(NETWORK_PREFIXES))
        assert [c["method"] for c in journal[:first]].count("Prepare") == 1, \
            "the network values reach a prepared container"
    errors = [t for p, t in manager.lines(ERR) if t.startswith("[NetworkSettings]")]
    if error:
        # Read twice at start-up, refused each time.
        assert errors == [error % path] * 2
    else:
        assert errors == []


@pytest.mark.skipif(not os.path.exists("/dev/net"), reason="no /dev/net on this host to hide")
def test_without_a_tun_device_no_tun_numbers_are_set(desk):
    world = desk.world
    write_config(world, "[network]\ndns_list=8.8.8.8\n")
    Manager(world, prefix=without_tun()).wait_on_bus()
    assert pushes(network_calls(desk.sim)) == [("sys.custom.dns1", "8.8.8.8")]


# -- the desktop's proxy ---------------------------------------------------------

PROXY = "org.gnome.system.proxy"

# Steps after the boot event: a change of the desktop's settings, and the
# requests the container receives for it.
PROXY_STEPS = [
    ("https-port", (PROXY + ".https", "port", "8443"), [[True, "https", "secure.lan", 8443]]),
    ("http-host-ignored", (PROXY + ".http", "host", "intranet.lan"), [[False, "http", "intranet.lan", 3128]]),
    # Another key of a protocol changes nothing but sends that protocol again.
    ("http-other-key", (PROXY + ".http", "use-authentication", "true"), [[False, "http", "intranet.lan", 3128]]),
    ("ignore-list-changes", (PROXY, "ignore-hosts", "['localhost']"),
     [[True, "http", "intranet.lan", 3128], [True, "https", "secure.lan", 8443],
      [False, "ftp", "", 0], [False, "socks", "socks.lan", 0]]),
    ("socks-port", (PROXY + ".socks", "port", "1080"), [[True, "socks", "socks.lan", 1080]]),
    ("mode-auto", (PROXY, "mode", "auto"), [[False, "", "", 0]]),
    ("http-port-while-auto", (PROXY + ".http", "port", "8080"), [[False, "", "", 0]]),
    ("mode-manual", (PROXY, "mode", "manual"),
     [[True, "http", "intranet.lan", 8080], [True, "https", "secure.lan", 8443],
      [False, "ftp", "", 0], [True, "socks", "socks.lan", 1080]]),
]


def test_the_desktop_s_proxy_reaches_the_container_at_boot_and_after_each_change(desk):
    world = desk.world
    for schema, key, value in [(PROXY + ".http", "host", "proxy.lan"), (PROXY + ".http", "port", "3128"),
                               (PROXY + ".https", "host", "secure.lan"), (PROXY + ".https", "port", "443"),
                               (PROXY + ".socks", "host", "socks.lan"),
                               (PROXY, "ignore-hosts", "['localhost', 'intranet.lan']"),
                               (PROXY, "mode", "manual")]:
        gsettings(world, schema, key, value)
    manager = Manager(world).wait_on_bus()

    # The container booted before the manager started: the proxy's first
    # update, made while the manager is built, reaches it. A boot event
    # sends the whole state again.
    state = [[True, "http", "proxy.lan", 3128], [True, "https", "secure.lan", 443],
             [False, "ftp", "", 0], [False, "socks", "socks.lan", 0]]
    desk.sim.wait_command("update_network_proxy", len(state))
    assert proxy_commands(desk.sim) == state
    boot(desk, manager)
    sent = state + state
    desk.sim.wait_command("update_network_proxy", len(sent))
    assert proxy_commands(desk.sim) == sent
    manager.wait_line("[NetworkProxy][updateNetworkProxy] Update https proxy: enable = 1, host = 'secure.lan', "
                      "port = '443'", DEBUG)
    manager.wait_line("[NetworkProxy][updateNetworkProxy] Update ftp proxy: enable = 0, host = '', port = '0'", DEBUG)

    for name, (schema, key, value), expected in PROXY_STEPS:
        gsettings(world, schema, key, value)
        desk.sim.wait_command("update_network_proxy", len(sent) + len(expected))
        sent += expected
        assert proxy_commands(desk.sim) == sent, name
    manager.wait_line("[NetworkProxy][updateNetworkProxy] Disable network proxy.", DEBUG)
    assert [c for c in desk.sim.android_journal() if c.get("name") == "update_network_proxy"
            and c.get("failed")] == []
    assert [t for p, t in manager.lines(ERR) if "updateNetworkProxy" in t] == []


def test_no_proxy_request_reaches_a_container_that_has_not_booted(make_world):
    world = make_world(xvfb=True)
    desk = Desk(world, booted=False)
    gsettings(world, PROXY + ".http", "host", "proxy.lan")
    gsettings(world, PROXY + ".http", "port", "3128")
    gsettings(world, PROXY, "mode", "manual")
    manager = Manager(world).wait_on_bus()

    # A boot event while the container says it has not booted, and a change.
    reads = len(boot_reads(desk.sim))
    boot(desk, manager)
    world.wait_for(lambda: len(boot_reads(desk.sim)) > reads, what="the boot reaction to read the boot property")
    # The boot reaction reads the property more than once (battery, proxy),
    # on the main thread, which answers a call only once it is done.
    manager.call("filesIsEmpty")
    reads = len(boot_reads(desk.sim))
    gsettings(world, PROXY + ".http", "port", "3129")
    world.wait_for(lambda: len(boot_reads(desk.sim)) > reads, what="the change to read the boot property")
    manager.call("filesIsEmpty")

    # Once booted, the next change is the first request to arrive.
    desk.sim.preset_props({BOOT_PROP: "1"})
    gsettings(world, PROXY + ".http", "port", "3130")
    desk.sim.wait_command("update_network_proxy")
    assert proxy_commands(desk.sim) == [[True, "http", "proxy.lan", 3130]]


def test_without_manual_mode_the_boot_sends_one_disable(desk):
    world = desk.world
    gsettings(world, PROXY + ".http", "host", "proxy.lan")
    gsettings(world, PROXY + ".http", "port", "3128")
    gsettings(world, PROXY, "mode", "auto")
    manager = Manager(world).wait_on_bus()
    # At start, the container having booted already, and at each boot event:
    # a single disable, and no per-protocol request.
    desk.sim.wait_command("update_network_proxy")
    boot(desk, manager)
    desk.sim.wait_command("update_network_proxy", 2)
    boot(desk, manager)
    desk.sim.wait_command("update_network_proxy", 3)
    assert proxy_commands(desk.sim) == [[False, "", "", 0]] * 3
