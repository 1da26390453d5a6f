"""The host settings the manager hands to the container while it starts.

The desktop's language and theme, the host's platform and dynamic-display
support and the DNS servers of /etc/resolv.conf reach the container daemon as
default property values; the theme is followed while the manager runs; the
configuration files of /usr/share/vexa/config/ are copied into the container
and the shared data folder gets its folder of links. The tests look at the
daemon's journal, the library commands, the files in the world and the
manager's syslog lines.
"""

import json
import os

import pytest

import VexaCore_pb2 as pb
from manager_world import DEBUG, ERR, Desk, Manager, char_devices, write_world_file

HOST_KEYS = ("persist.vexa.language", "persist.vexa.theme", "ro.vexa.host.platform",
             "ro.vexa.host.support_dds", "sys.custom.dns1", "sys.custom.dns2")
CONFIG_SOURCE = "/usr/share/vexa/config/"
CONFIG_FILES = ("WechatConfig.conf", "dynamic_size_app_list.xml")
LINKS = {"下载": "/Download", "图片": "/Pictures", "视频": "/Movies", "音乐": "/Music",
         "文档": "/Documents", "内部存储": ""}
FALLBACK_DNS = "114.114.114.114"


def host_calls(sim):
    """The daemon's property calls for the keys set here, as (method, key, value)."""
    return [(c["method"], c["args"][2], c["args"][3]) for c in sim.journal()
            if c["method"] in ("SetDefaultPropOfContainer", "SetPropOfContainer")
            and c["args"][2] in HOST_KEYS]


def with_resolv_conf(world, text):
    """A command prefix that runs the manager with `text` as /etc/resolv.conf."""
    write_world_file(world, "/tmp/resolv.conf", text)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind /tmp/resolv.conf /etc/resolv.conf && exec "$@"', "sh"]


def set_style(world, style):
    world.run(["gsettings", "set", "org.wiva.style", "style-name", style], check=True)


def data_dir(world):
    return "/var/lib/vexa/data/%s/" % world.container_name


@pytest.fixture
def desk(make_world):
    return Desk(make_world(xvfb=True))


# -- properties at start-up ------------------------------------------------------

@pytest.mark.parametrize("lang, style, resolv, language, theme, dns", [
    pytest.param("C.UTF-8", None, "search lan\nnameserver 10.127.7.1\nnameserver\t 8.8.4.4\n",
                 ("1", "English"), ("0", "Light"), ("10.127.7.1", "8.8.4.4"), id="english-light-two-servers"),
    pytest.param("zh_CN.UTF-8", "wiva-black", "nameserver 127.0.0.53\noptions edns0\n",
                 ("0", "中文"), ("1", "Dark"), None, id="chinese-black-loopback-only"),
    pytest.param("zh_TW.UTF-8", "wiva-dark", "# nameserver 4.4.4.4\nnameserver 127.0.1.1\nnameserver 9.9.9.9\n",
                 ("1", "English"), ("1", "Dark"), ("9.9.9.9", FALLBACK_DNS), id="taiwan-dark-one-server"),
    pytest.param("C.UTF-8", "wiva-blue", "nameserver 1.1.1.1\nnameserver 8.8.8.8\nnameserver 9.9.9.9\n",
                 ("1", "English"), ("0", "Light"), None, id="other-style-three-servers"),
])
def test_start_up_sets_the_host_properties_as_defaults_in_order(desk, lang, style, resolv, language, theme, dns):
    world = desk.world
    if style:
        set_style(world, style)
    manager = Manager(world, env={"LANG": lang, "LC_ALL": None, "LC_NUMERIC": None},
                      prefix=with_resolv_conf(world, resolv)).wait_on_bus()

    calls = host_calls(desk.sim)
    keys = [key for _, key, _ in calls]
    assert all(method == "SetDefaultPropOfContainer" for method, _, _ in calls), calls
    platform = [value for _, key, value in calls if key == "ro.vexa.host.platform"]
    expected = [("persist.vexa.language", language[0]), ("persist.vexa.theme", theme[0])]
    expected += [("ro.vexa.host.platform", v) for v in platform if v]
    # No GPU in these worlds: the host offers no dynamic display sizes.
    expected += [("ro.vexa.host.support_dds", "false")]
    if dns:
        expected += [("sys.custom.dns1", dns[0]), ("sys.custom.dns2", dns[1])]
    assert [(key, value) for _, key, value in calls] == expected, keys

    manager.wait_line("[VexaManager] initLanguageAndTheme, locale: %s, language: %s"
                      % (lang.split(".")[0], language[1]), DEBUG)
    if style:
        manager.wait_line("[VexaManager] initLanguageAndTheme, styleName: %s, theme: %s" % (style, theme[1]), DEBUG)


def test_the_theme_is_followed_while_the_manager_runs(desk):
    world = desk.world
    manager = Manager(world).wait_on_bus()
    defaults_before = host_calls(desk.sim)

    def theme_commands(count):
        return world.wait_for(
            lambda: (lambda got: got if len(got) >= count else None)(
                [c["args"] for c in desk.sim.commands("control_app")]),
            timeout=10, what="%d control_app command(s)" % count)

    set_style(world, "wiva-black")
    assert theme_commands(1) == [[0, "android", 19, 1]]
    manager.wait_line("[VexaManager] Settings changed, key: styleName", DEBUG)
    manager.wait_line("[VexaManager] System theme changed, set theme: Dark", DEBUG)

    set_style(world, "wiva-default")
    assert theme_commands(2) == [[0, "android", 19, 1], [0, "android", 19, 0]]
    manager.wait_line("[VexaManager] System theme changed, set theme: Light", DEBUG)
    # The property keeps the value of the start; the event carries the change.
    assert host_calls(desk.sim) == defaults_before


@pytest.mark.parametrize("lang, style, flags, words", [
    pytest.param("zh_CN.UTF-8", "wiva-dark", (0, 1), ("中文", "Dark"), id="chinese-dark"),
    pytest.param("zh_CN.UTF-8", None, (0, 0), ("中文", "Light"), id="chinese-light"),
    pytest.param("en_US.UTF-8", "wiva-black", (1, 1), ("English", "Dark"), id="english-black"),
])
def test_the_container_s_first_event_gets_the_desktop_s_language_and_theme(desk, lang, style, flags, words):
    world = desk.world
    if style:
        set_style(world, style)
    manager = Manager(world, env={"LANG": lang, "LC_ALL": None, "LC_NUMERIC": None}).wait_on_bus()

    desk.sim.send_event(pb.EventSequence(event_info=pb.EventInfo(event_id=0, package_name="com.example.notes")))
    desk.sim.wait_command("control_app", 2)
    assert [c["args"] for c in desk.sim.commands("control_app")] == \
        [[0, "android", 18, flags[0]], [0, "android", 19, flags[1]]]
    manager.wait_line("[VexaManager] onProcessEventInfo, set language: %s" % words[0], DEBUG)
    manager.wait_line("[VexaManager] onProcessEventInfo, set theme: %s" % words[1], DEBUG)


def test_an_nvidia_host_offers_dynamic_sizes_to_the_listed_packages(make_world):
    world = make_world(xvfb=True)
    # The NVIDIA driver's control node is what tells this vendor here.
    char_devices(world, "/dev/nvidiactl")
    desk = Desk(world, props={"persist.vexa.multiwindow": "true"})
    write_world_file(world, CONFIG_SOURCE + "dynamic_size_app_list.xml",
                     '<?xml version="1.0" encoding="UTF-8"?>\n'
                     "<packages><item>com.a</item><item>com.b</item></packages>\n")
    # The multiplier is on for com.b only.
    write_world_file(world, world.home + "/.config/vexa/AppMultiplier.json",
                     json.dumps({"AppMultiplier": [{"packageName": "com.a", "multiplier": 2},
                                                   {"packageName": "com.b", "multiplier": 1}]}),
                     uid=world.uid)
    manager = Manager(world).wait_on_bus()

    assert ("SetDefaultPropOfContainer", "ro.vexa.host.support_dds", "true") in host_calls(desk.sim)
    for pkg, supported in [("com.a", True), ("com.b", False), ("com.c", False), ("com.A", False)]:
        assert manager.call("isAppSupportDDS", "s", [pkg]) == supported, pkg
    info = json.loads(str(manager.call("getDisplayInformation")))
    assert (info["gpu_vendor"], info["gpu_model"], info["display_types"]) == ("NVIDIA", "", "emugl")


# -- files and links -------------------------------------------------------------

def test_configuration_files_are_copied_into_the_container(desk):
    world = desk.world
    config = world.container_dir + "/data/local/config/"
    write_world_file(world, CONFIG_SOURCE + "WechatConfig.conf", "wechat=1\n")
    os.remove(world.host_path(CONFIG_SOURCE + "dynamic_size_app_list.xml"))
    write_world_file(world, config + "WechatConfig.conf", "old settings, longer than the new\n")
    manager = Manager(world).wait_on_bus()

    with open(world.host_path(config + "WechatConfig.conf")) as f:
        assert f.read() == "wechat=1\n"
    assert not os.path.exists(world.host_path(config + "dynamic_size_app_list.xml"))
    assert [t for p, t in manager.lines(ERR) if "initAndroidConfigFile" in t] == [
        "[VexaManager][initAndroidConfigFile] file '%sdynamic_size_app_list.xml' isn't exists!" % CONFIG_SOURCE]


def test_a_config_folder_the_container_made_a_link_gets_no_files(desk):
    # Prepare makes the folder again when it is missing; a link the
    # container left in its place must not lead our copies elsewhere.
    world = desk.world
    for name in CONFIG_FILES:
        write_world_file(world, CONFIG_SOURCE + name, "x\n")
    os.makedirs(world.host_path("/tmp/elsewhere"))
    config = world.host_path(world.container_dir + "/data/local/config")
    os.rmdir(config)
    os.symlink("/tmp/elsewhere", config)
    manager = Manager(world).wait_on_bus()
    assert [t for p, t in manager.lines(ERR) if "initAndroidConfigFile" in t] == [
        "[VexaManager][initAndroidConfigFile] target path:'%s/data/local/config/' isn't exists!" % world.container_dir]
    assert os.listdir(world.host_path("/tmp/elsewhere")) == []


def test_the_link_folder_is_made_once(desk):
    world = desk.world
    data = data_dir(world)
    links = world.host_path(data + ".移动数据")
    for start in range(2):
        manager = Manager(world).wait_on_bus()
        assert sorted(os.listdir(links)) == sorted(LINKS)
        for name, folder in LINKS.items():
            assert os.readlink(os.path.join(links, name)) == data + folder, name
        assert [t for p, t in manager.lines(ERR) if "link" in t] == [], "start %d" % start
        manager.call("quit")
        assert manager.ended() == 0
