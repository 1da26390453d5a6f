"""The container command backend, slot by slot, as a peer sees it.

backend-worker-probe calls one slot of the real BackendWorker on a backend
thread inside a world, with the client library at its fixed path (the
stand-in, none, a file that is no library, or a library lacking entry
points) and the simulated container answering. Each case of the one table
says what the slot was given and what came of it: the library commands the
container journalled, the log lines and signals in the order they came, and
the slot's result. Every case also checks that the library was loaded while
a signal was emitted and is unloaded once the slot has returned.
"""

import json
import os
import shutil
from dataclasses import dataclass, field
from typing import Optional

import pytest

from container.control import ContainerControl

LIB = "/usr/lib/libvexa.so"
ERR, INFO, DEBUG = 11, 14, 15   # user facility
IDENT = "backend-worker-probe"

INSTALLED = [{"package_name": "com.a", "app_name": "A"}]
LANGUAGE = "简体中文 — Ünïcödé ✓"
SYSTEM_PROPS = {(1, "persist.sys.language"): LANGUAGE}
# Every byte value, NUL and high bytes included: the copy must be exact.
PACKAGE = bytes(range(256)) * 16

# What stands at LIB in the world.
STAND_IN = "stand-in"
MISSING = "missing"
UNLOADABLE = "unloadable"         # a file the loader refuses
LACKING = "lacking"               # the stand-in without some entry points
NULL_SYMBOLS = "null-symbols"     # entry points that resolve to null
_VARIANTS = {LACKING: "libvexa-lacking.so", NULL_SYMBOLS: "libvexa-nullsym.so"}


class JsonText:
    """A text result that must hold this JSON value, however it is spaced."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return isinstance(other, str) and json.loads(other) == self.value

    def __repr__(self):
        return "JsonText(%r)" % (self.value,)


@dataclass
class Case:
    slot: str
    args: list
    commands: list = field(default_factory=list)   # (entry point, args) journalled
    seen: list = field(default_factory=list)       # log lines and signals, in order
    result: object = None
    lib: str = STAND_IN
    fail: tuple = ()               # entry points the container fails
    booted: bool = True
    props: Optional[dict] = None   # container properties preset
    files: Optional[dict] = None   # files written under HOME first
    tmp: Optional[dict] = None     # the container's data/local/tmp afterwards
    plant: Optional[object] = None  # plant(world) makes what files cannot


# The refusals of a package source, as logged.
NOT_A_REGULAR_FILE = "[BackendWorker][%s] file(%s) isn't a regular file!"
OVER_THE_CAP = "[BackendWorker][%s] file(%s) is larger than %d bytes!"
# The backend's lines that many cases see.
INSTALL_SUCCEEDED = "BackendWorker::installApp success"
INSTALL_FAILED = "BackendWorker::installApp failed"
UNINSTALL_FAILED = "BackendWorker::uninstallApp failed"
CLOSING = "BackendWorker: close app..."
INVALID_PARAMETER = "[%s] invalid parameter!"
SET_PROP_FAILED = "BackendWorker: setSystemProp '%s' failed!"
GET_PROP_FAILED = "BackendWorker: getSystemProp '%s' failed!"
PACKAGE_CAP = 4 << 30


def _home(world, relative):
    return world.host_path(os.path.join(world.home, relative))


def _package_behind_a_link(world):
    with open(_home(world, "real.apk"), "wb") as f:
        f.write(PACKAGE)
    os.symlink(world.home + "/real.apk", _home(world, "a.apk"))


def _package_over_the_cap(world):
    # Sparse: it costs the world nothing.
    with open(_home(world, "a.apk"), "wb") as f:
        f.truncate(PACKAGE_CAP + 1)


def case(id, slot, args, **kw):
    return pytest.param(Case(slot, args, **kw), id=id)


def err(text):
    return (ERR, text)


def debug(text):
    return (DEBUG, text)


def sig(name, *args):
    return ("signal", name) + args


# A guarded slot's line when its entry point fails, by slot.
GUARDED_FAILURE = {"onDragFile": "[onDragFile] request_drag_file failed!",
                   "updateAppWindowSize": "[updateAppWindowSize] update_app_window_size failed!",
                   "updateNetworkProxy": "[updateNetworkProxy] update_network_proxy failed!",
                   "updateDisplaySize": "[updateDisplaySize] update_display_size failed!"}


def failed(slot):
    return err(GUARDED_FAILURE[slot])


def no_lib_lines(entry, slot):
    return [err("Get function '%s' failed from library!" % entry), failed(slot)]


LAUNCH = ["com.a", True, 1280, 720, 240]
RECORD = ["/storage/emulated/0/DCIM/Camera/图片 1.jpg", "image/jpeg"]

CASES = [
    # -- each slot with the stand-in and a booted container ------------------
    case("boot-completed", "hasEnvBootcompleted", [], result=True),
    case("boot-property-unset", "hasEnvBootcompleted", [], booted=False, result=False),
    case("boot-property-zero", "hasEnvBootcompleted", [], props={"sys.vexa.boot_completed": "0"},
         result=False),
    case("installed-list-asked", "getInstalledAppList", [],
         commands=[("get_installed_applist", [])]),
    case("running-list-emitted", "getRunningAppList", [],
         commands=[("get_running_applist", [])], seen=[sig("sendRunningAppList", "[]")]),
    case("launch", "launchApp", LAUNCH, commands=[("launch_app", LAUNCH)],
         seen=[sig("launchFinished", "com.a", True)]),
    case("launch-without-package-does-nothing", "launchApp", ["", True, 1280, 720, 240]),
    case("close", "closeApp", ["A", "com.a"], commands=[("close_app", ["A", "com.a"])],
         seen=[debug(CLOSING), sig("closeFinished", "com.a", True)]),
    case("focus", "focusWindow", [3], commands=[("focus_win_id", [3])]),
    case("pause-all", "pasueAllApps", [], commands=[("pause_all_apps", [])]),
    case("clipboard", "setClipboardToAndroid", ["剪贴板\ttext\n✓"],
         commands=[("send_clipboard", ["剪贴板\ttext\n✓"])], seen=[sig("responseClipboard", True)]),
    case("control", "controlApp", [2, "com.a", 4, 1], commands=[("control_app", [2, "com.a", 4, 1])]),
    case("control-event-value-defaults-to-0", "controlApp", [2, "com.a", 4],
         commands=[("control_app", [2, "com.a", 4, 0])]),
    case("insert-record", "insertOneRecordToAndroidDB", RECORD, commands=[("insert_file", RECORD)]),
    case("remove-record", "removeOneRecordFromAndroidDB", RECORD, commands=[("remove_file", RECORD)]),
    case("all-files", "requestAllFilesFromAndroidDB", [2], commands=[("request_media_files", [2])]),
    case("drag-file", "onDragFile", ["{home}/文档/a b.txt", "com.a", 0, True],
         commands=[("request_drag_file", ["{home}/文档/a b.txt", "com.a", 0, True])]),
    case("rotation", "rotationChanged", [1, "com.a", 720, 1280, 1],
         commands=[("rotation_changed", [1, "com.a", 720, 1280, 1])]),
    case("set-system-prop", "setSystemProp", [1, "persist.sys.timezone", "Asia/Shanghai"],
         commands=[("set_system_prop", [1, "persist.sys.timezone", "Asia/Shanghai"])]),
    # The container's values are UTF-8; read as Latin-1 they came back garbled.
    case("get-system-prop-utf8", "getSystemProp", [1, "persist.sys.language"],
         commands=[("get_system_prop", [1, "persist.sys.language"])], result=LANGUAGE),
    case("get-system-prop-unset-is-empty", "getSystemProp", [1, "persist.sys.unset"],
         commands=[("get_system_prop", [1, "persist.sys.unset"])], result=""),
    case("app-window-size", "updateAppWindowSize", ["com.a", 1, 800, 600],
         commands=[("update_app_window_size", ["com.a", 1, 800, 600])]),
    case("proxy-on", "updateNetworkProxy", [True, "http", "127.0.0.1", 3128],
         commands=[("update_network_proxy", [True, "http", "127.0.0.1", 3128])]),
    case("proxy-off-takes-the-defaults", "updateNetworkProxy", [False],
         commands=[("update_network_proxy", [False, "", "", 0])]),
    case("display-size-of-any-display", "updateDisplaySize", [-1, 1920, 1080],
         commands=[("update_display_size", [-1, 1920, 1080])],
         seen=[debug("[updateDisplaySize] Update display size to 1920 x 1080")]),
    case("installed-list-json", "getInstalledAppListJsonStr", [],
         commands=[("get_installed_applist", [])],
         result=JsonText([{"package_name": "com.a", "app_name": "A", "version_name": "1.0",
                           "version_code": 1}])),
    case("uninstall", "uninstallApp", ["com.a"], commands=[("uninstall_app", ["com.a"])],
         seen=[debug("BackendWorker::uninstallApp success")], result=True),
    case("uninstall-unknown-package", "uninstallApp", ["com.zz"], commands=[("uninstall_app", ["com.zz"])],
         seen=[debug(UNINSTALL_FAILED)], result=False),
    case("uninstall-without-package", "uninstallApp", [""],
         seen=[debug(UNINSTALL_FAILED)], result=False),
    case("uninstall-before-boot", "uninstallApp", ["com.a"], booted=False,
         seen=[debug(UNINSTALL_FAILED)], result=False),

    # -- install: a copy in the container's data/local/tmp, the bare name ----
    case("install", "installApp", ["{home}/a.apk", "com.b", "B"], files={"a.apk": PACKAGE},
         commands=[("install_app", ["a.apk", "B", "com.b"])],
         seen=[debug(INSTALL_SUCCEEDED)], result=True, tmp={"a.apk": PACKAGE}),
    case("install-keeps-only-the-file-name", "installApp", ["{home}/下载/新 游戏.apk", "com.b", "B"],
         files={"下载/新 游戏.apk": PACKAGE}, commands=[("install_app", ["新 游戏.apk", "B", "com.b"])],
         seen=[debug(INSTALL_SUCCEEDED)], result=True, tmp={"新 游戏.apk": PACKAGE}),
    case("install-before-boot", "installApp", ["{home}/a.apk", "com.b", "B"], files={"a.apk": PACKAGE},
         props={"sys.vexa.boot_completed": "0"},
         seen=[debug(INSTALL_FAILED)], result=False, tmp={}),
    case("install-without-path", "installApp", ["", "com.b", "B"],
         seen=[debug(INSTALL_FAILED)], result=False, tmp={}),
    case("install-missing-file", "installApp", ["{home}/gone.apk", "com.b", "B"],
         seen=[err("[BackendWorker][installApp] file({home}/gone.apk) isn't exist!"),
               debug(INSTALL_FAILED)], result=False, tmp={}),
    # Paths whose last component names no file in the container's folder.
    *[case("install-refuses-" + name, "installApp", [path, "com.b", "B"],
           seen=[err("[BackendWorker][installApp] file(%s) has no usable file name!" % path),
                 debug(INSTALL_FAILED)], result=False, tmp={})
      for name, path in [("empty-name", "{home}/"), ("dot", "{home}/."), ("dot-dot", "{home}/..")]],
    # Sources that are no package: each is refused at once, nothing copied.
    *[case("install-refuses-" + name, "installApp", [path, "com.b", "B"], plant=plant,
           seen=[err(line % ("installApp", path)), debug(INSTALL_FAILED)], result=False, tmp={})
      for name, path, plant, line in [
          # A pipe no one writes held the backend thread for good.
          ("a-pipe", "{home}/a.apk", lambda w: os.mkfifo(_home(w, "a.apk")), NOT_A_REGULAR_FILE),
          # Endless: it would fill the container's disk.
          ("a-device", "/dev/zero", None, NOT_A_REGULAR_FILE),
          ("a-folder", "{home}/a.apk", lambda w: os.mkdir(_home(w, "a.apk")), NOT_A_REGULAR_FILE),
          ("a-link", "{home}/a.apk", _package_behind_a_link, NOT_A_REGULAR_FILE),
          ("a-package-over-the-cap", "{home}/a.apk", _package_over_the_cap,
           OVER_THE_CAP.replace("%d", str(PACKAGE_CAP))),
      ]],
    case("install-refused-by-the-container", "installApp", ["{home}/a.apk", "com.b", "B"],
         files={"a.apk": PACKAGE}, fail=("install_app",), commands=[("install_app", ["a.apk", "B", "com.b"])],
         seen=[debug(INSTALL_FAILED)], result=False, tmp={"a.apk": PACKAGE}),

    # -- arguments checked before the library is touched ---------------------
    *[case("drag-file-invalid-" + name, "onDragFile", args, seen=[err(INVALID_PARAMETER % "onDragFile")])
      for name, args in [("path", ["", "com.a", 0, False]), ("package", ["{home}/a", "", 0, False]),
                         ("display", ["{home}/a", "com.a", -1, False])]],
    *[case("app-window-size-invalid-" + name, "updateAppWindowSize", args,
           seen=[err(INVALID_PARAMETER % "updateAppWindowSize")])
      for name, args in [("package", ["", 1, 800, 600]), ("display", ["com.a", -1, 800, 600]),
                         ("width", ["com.a", 1, 0, 600]), ("height", ["com.a", 1, 800, -1])]],
    *[case("proxy-invalid-" + name, "updateNetworkProxy", args,
           seen=[err(INVALID_PARAMETER % "updateNetworkProxy")])
      for name, args in [("protocol", [True, "", "127.0.0.1", 3128]), ("host", [True, "http", "", 3128]),
                         ("port", [True, "http", "127.0.0.1", 0])]],
    *[case("display-size-invalid-" + name, "updateDisplaySize", args,
           seen=[err(INVALID_PARAMETER % "updateDisplaySize")])
      for name, args in [("width", [0, 0, 1080]), ("height", [0, 1920, -1])]],
    case("get-system-prop-without-name", "getSystemProp", [1, ""],
         seen=[err(GET_PROP_FAILED % "")], result=""),
    case("set-system-prop-without-value", "setSystemProp", [1, "persist.sys.timezone", ""],
         seen=[err(SET_PROP_FAILED % "persist.sys.timezone")]),
    case("set-system-prop-without-name", "setSystemProp", [1, "", "x"],
         seen=[err(SET_PROP_FAILED % "")]),

    # -- the container answers with the library's failure value --------------
    case("launch-failed-emits-then-logs", "launchApp", LAUNCH, fail=("launch_app",),
         commands=[("launch_app", LAUNCH)],
         seen=[sig("launchFinished", "com.a", False), err("BackendWorker: launch_app com.a failed.")]),
    case("close-failed-emits-then-logs", "closeApp", ["A", "com.a"], fail=("close_app",),
         commands=[("close_app", ["A", "com.a"])],
         seen=[debug(CLOSING), sig("closeFinished", "com.a", False),
               err("BackendWorker: close_app com.a failed.")]),
    case("clipboard-failed-logs-then-emits", "setClipboardToAndroid", ["x"], fail=("send_clipboard",),
         commands=[("send_clipboard", ["x"])],
         seen=[err("BackendWorker: send_clipboard failed."), sig("responseClipboard", False)]),
    case("running-list-failed-emits-nothing", "getRunningAppList", [], fail=("get_running_applist",),
         commands=[("get_running_applist", [])]),
    case("installed-list-failed", "getInstalledAppList", [], fail=("get_installed_applist",),
         commands=[("get_installed_applist", [])]),
    case("focus-failed", "focusWindow", [3], fail=("focus_win_id",), commands=[("focus_win_id", [3])],
         seen=[err("BackendWorker: focus_win_id 3 failed.")]),
    case("pause-all-failed", "pasueAllApps", [], fail=("pause_all_apps",), commands=[("pause_all_apps", [])],
         seen=[err("BackendWorker: pause_all_apps failed.")]),
    case("control-failed", "controlApp", [2, "com.a", 4, 1], fail=("control_app",),
         commands=[("control_app", [2, "com.a", 4, 1])], seen=[err("BackendWorker: control_app 2 failed.")]),
    case("insert-record-failed", "insertOneRecordToAndroidDB", RECORD, fail=("insert_file",),
         commands=[("insert_file", RECORD)], seen=[err("BackendWorker: insert_file failed.")]),
    case("remove-record-failed", "removeOneRecordFromAndroidDB", RECORD, fail=("remove_file",),
         commands=[("remove_file", RECORD)], seen=[err("BackendWorker: remove_file failed.")]),
    case("all-files-failed", "requestAllFilesFromAndroidDB", [2], fail=("request_media_files",),
         commands=[("request_media_files", [2])], seen=[err("BackendWorker: request_media_files failed.")]),
    case("rotation-failed", "rotationChanged", [1, "com.a", 720, 1280, 1], fail=("rotation_changed",),
         commands=[("rotation_changed", [1, "com.a", 720, 1280, 1])],
         seen=[err("BackendWorker: rotation_changed 1 failed.")]),
    case("drag-file-failed", "onDragFile", ["{home}/a", "com.a", 0, False], fail=("request_drag_file",),
         commands=[("request_drag_file", ["{home}/a", "com.a", 0, False])],
         seen=[failed("onDragFile")]),
    case("app-window-size-failed", "updateAppWindowSize", ["com.a", 1, 800, 600],
         fail=("update_app_window_size",), commands=[("update_app_window_size", ["com.a", 1, 800, 600])],
         seen=[failed("updateAppWindowSize")]),
    case("proxy-failed", "updateNetworkProxy", [False], fail=("update_network_proxy",),
         commands=[("update_network_proxy", [False, "", "", 0])],
         seen=[failed("updateNetworkProxy")]),
    case("display-size-failed", "updateDisplaySize", [0, 1920, 1080], fail=("update_display_size",),
         commands=[("update_display_size", [0, 1920, 1080])],
         seen=[debug("[updateDisplaySize] Update display size to 1920 x 1080"),
               failed("updateDisplaySize")]),
    case("set-system-prop-failed", "setSystemProp", [1, "persist.sys.timezone", "UTC"],
         fail=("set_system_prop",), commands=[("set_system_prop", [1, "persist.sys.timezone", "UTC"])],
         seen=[err(SET_PROP_FAILED % "persist.sys.timezone")]),
    case("get-system-prop-failed", "getSystemProp", [1, "persist.sys.language"], fail=("get_system_prop",),
         commands=[("get_system_prop", [1, "persist.sys.language"])],
         seen=[err(GET_PROP_FAILED % "persist.sys.language")], result=""),
    case("installed-list-json-failed", "getInstalledAppListJsonStr", [], fail=("get_installed_applist",),
         commands=[("get_installed_applist", [])], result="[]"),
    case("uninstall-failed", "uninstallApp", ["com.a"], fail=("uninstall_app",),
         commands=[("uninstall_app", ["com.a"])], seen=[debug(UNINSTALL_FAILED)],
         result=False),

    # -- no library at LIB: every slot logs and returns, nothing is emitted --
    case("missing-lib-guarded-drag-file", "onDragFile", ["{home}/a", "com.a", 0, False], lib=MISSING,
         seen=no_lib_lines("request_drag_file", "onDragFile")),
    case("missing-lib-guarded-app-window-size", "updateAppWindowSize", ["com.a", 1, 800, 600], lib=MISSING,
         seen=no_lib_lines("update_app_window_size", "updateAppWindowSize")),
    case("missing-lib-guarded-proxy", "updateNetworkProxy", [False], lib=MISSING,
         seen=no_lib_lines("update_network_proxy", "updateNetworkProxy")),
    case("missing-lib-guarded-display-size", "updateDisplaySize", [0, 1920, 1080], lib=MISSING,
         seen=no_lib_lines("update_display_size", "updateDisplaySize")),
    case("missing-lib-get-system-prop", "getSystemProp", [1, "persist.sys.language"], lib=MISSING,
         seen=[err(GET_PROP_FAILED % "persist.sys.language")], result=""),
    case("missing-lib-set-system-prop", "setSystemProp", [1, "persist.sys.timezone", "UTC"], lib=MISSING,
         seen=[err(SET_PROP_FAILED % "persist.sys.timezone")]),
    case("missing-lib-installed-list-json", "getInstalledAppListJsonStr", [], lib=MISSING, result="[]"),
    case("missing-lib-uninstall", "uninstallApp", ["com.a"], lib=MISSING,
         seen=[debug(UNINSTALL_FAILED)], result=False),
    # The copy made for the library is taken back when there is none.
    case("missing-lib-install", "installApp", ["{home}/a.apk", "com.b", "B"], lib=MISSING,
         files={"a.apk": PACKAGE}, seen=[debug(INSTALL_FAILED)], result=False, tmp={}),
    case("unloadable-lib-guarded-proxy", "updateNetworkProxy", [True, "http", "127.0.0.1", 3128],
         lib=UNLOADABLE, seen=no_lib_lines("update_network_proxy", "updateNetworkProxy")),
    case("unloadable-lib-install", "installApp", ["{home}/a.apk", "com.b", "B"], lib=UNLOADABLE,
         files={"a.apk": PACKAGE}, seen=[debug(INSTALL_FAILED)], result=False, tmp={}),

    # -- a library that lacks an entry point ---------------------------------
    case("lacking-launch", "launchApp", LAUNCH, lib=LACKING,
         seen=[err("BackendWorker: dlsym launch com.a failed (%s: undefined symbol: launch_app)." % LIB)]),
    case("lacking-guarded-display-size", "updateDisplaySize", [0, 1920, 1080], lib=LACKING,
         seen=no_lib_lines("update_display_size", "updateDisplaySize")),
    case("lacking-get-system-prop", "getSystemProp", [1, "persist.sys.language"], lib=LACKING,
         seen=[err(GET_PROP_FAILED % "persist.sys.language")], result=""),
    case("lacking-installed-list-json", "getInstalledAppListJsonStr", [], lib=LACKING, result="[]"),
    case("lacking-install", "installApp", ["{home}/a.apk", "com.b", "B"], lib=LACKING,
         files={"a.apk": PACKAGE}, seen=[debug(INSTALL_FAILED)], result=False, tmp={}),
    # The entry points it has still work.
    case("lacking-others-still-answer", "focusWindow", [3], lib=LACKING, commands=[("focus_win_id", [3])]),

    # -- entry points that resolve to null are never called ------------------
    case("null-symbol-plain", "focusWindow", [3], lib=NULL_SYMBOLS,
         seen=[err("BackendWorker: dlsym focus_win_id 3 failed (symbol is null).")]),
    case("null-symbol-guarded", "updateDisplaySize", [0, 1920, 1080], lib=NULL_SYMBOLS,
         seen=[failed("updateDisplaySize")]),
]

# The plain slots' own lines when there is no library, or none the loader
# takes: slot, arguments, the two lines.
NO_LIBRARY = [
    ("getInstalledAppList", [], "BackendWorker: %s is not exists when getInstalledAppList.",
     "BackendWorker: dlopen %s failed when getInstalledAppList."),
    # A missing library is said as one the loader refused.
    ("getRunningAppList", [], "BackendWorker: dlopen %s failed when getRunningAppList.",
     "BackendWorker: dlopen %s failed when getRunningAppList."),
    ("pasueAllApps", [], "BackendWorker: %s is not exists when pasueAllApps.",
     "BackendWorker: dlopen %s failed when pasueAllApps."),
    ("requestAllFilesFromAndroidDB", [2], "BackendWorker: %s is not exists when requestAllFilesFromAndroidDB.",
     "BackendWorker: dlopen %s failed when requestAllFilesFromAndroidDB."),
    ("focusWindow", [3], "BackendWorker: %s is not exists when focus window 3.",
     "BackendWorker: dlopen %s failed when focus window 3."),
    ("setClipboardToAndroid", ["x"], "BackendWorker: %s is not exists when setClipboardToAndroid.",
     "BackendWorker: dlopen %s failed when setClipboardToAndroid."),
    ("controlApp", [2, "com.a", 4, 1], "BackendWorker: %s is not exists when back 2.",
     "BackendWorker: dlopen %s failed when back 2."),
    ("rotationChanged", [1, "com.a", 720, 1280, 1], "BackendWorker: %s is not exists when rotationChanged 1.",
     "BackendWorker: dlopen %s failed when rotationChanged 1."),
    ("removeOneRecordFromAndroidDB", RECORD, "BackendWorker: %s is not exists when removeOneRecordFromAndroidDB.",
     "BackendWorker: dlopen %s failed when removeOneRecordFromAndroidDB."),
    ("insertOneRecordToAndroidDB", RECORD, "BackendWorker: %s is not exists when insertOneRecordToAndroidDB.",
     "BackendWorker: dlopen %s failed when insertOneRecordToAndroidDB."),
    ("closeApp", ["A", "com.a"], "BackendWorker: %s is not exists when close com.a.",
     "BackendWorker: dlopen %s failed when close com.a."),
    ("launchApp", LAUNCH, "BackendWorker: %s is not exists when launch com.a.",
     "BackendWorker: dlopen %s failed when launch com.a."),
]
for _slot, _args, _missing, _unloadable in NO_LIBRARY:
    CASES.append(case("missing-lib-" + _slot, _slot, _args, lib=MISSING, seen=[err(_missing % LIB)]))
    CASES.append(case("unloadable-lib-" + _slot, _slot, _args, lib=UNLOADABLE, seen=[err(_unloadable % LIB)]))


# -- running a case -----------------------------------------------------------

def _fill(value, world):
    return value.replace("{home}", world.home) if isinstance(value, str) else value


def _filled(values, world):
    return [_fill(v, world) for v in values]


def _argv_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def place_library(world, lib):
    target = world.host_path(LIB)
    if lib == UNLOADABLE:
        with open(target, "wb") as f:
            f.write(b"this is no shared object\n")
    elif lib in _VARIANTS:
        source = os.path.join(world.build_dir or "", "tests", "lib", _VARIANTS[lib])
        assert os.path.isfile(source), "not built: " + source
        shutil.copyfile(source, target)
    assert os.path.exists(target) == (lib != MISSING)


def probe(world, slot, args):
    """Runs the slot in the world: (signal lines, result line)."""
    binary = os.path.join(world.build_dir or "", "bin", "backend-worker-probe")
    assert os.path.isfile(binary), "backend-worker-probe is not built: " + binary
    argv = [binary, slot] + [_argv_text(a) for a in args]
    done = world.run(argv, capture_output=True, timeout=60)
    assert done.returncode == 0, (argv, done.returncode, done.stderr.decode(errors="replace"))
    lines = [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]
    return lines[:-1], lines[-1]


def seen_in_log(world):
    """The probe's log lines, its signals in their place, up to its last line."""
    world.log.wait_for(r"^probe: done$", priority=INFO)
    seen = []
    for record in world.log.records():
        if record.ident != IDENT:
            continue
        if record.text == "probe: done":
            break
        if record.text.startswith("probe: signal "):
            seen.append(("signal",) + tuple(json.loads(record.text[len("probe: signal "):])))
        else:
            seen.append((record.priority, record.text))
    return seen


def container_tmp(world):
    """The files in the container's data/local/tmp but the container's own list."""
    folder = world.host_path(world.container_dir + "/data/local/tmp")
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, folder)
            if relative != "installed.json":
                with open(path, "rb") as f:
                    found[relative] = f.read()
    return found


@pytest.mark.parametrize("case", CASES)
def test_slot(make_world, case):
    world = make_world(libvexa=case.lib == STAND_IN)
    place_library(world, case.lib)
    sim = ContainerControl.start(world, booted=case.booted, props=case.props, installed=INSTALLED,
                                 system_props=SYSTEM_PROPS)
    try:
        for entry in case.fail:
            sim.fail(entry)
        if case.plant:
            case.plant(world)
        for name, data in (case.files or {}).items():
            path = world.host_path(os.path.join(world.home, name))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

        signals, last = probe(world, case.slot, _filled(case.args, world))

        assert [(c["name"], c["args"]) for c in sim.commands()] == \
            [(name, _filled(args, world)) for name, args in case.commands]
        expected_seen = [tuple(_filled(item, world)) for item in case.seen]
        assert seen_in_log(world) == expected_seen
        assert last["result"] == case.result
        # Emitted while the library's texts were still mapped, and the
        # library is gone once the slot has returned.
        assert [s["loaded"] for s in signals] == [True] * len(signals)
        assert last["loaded"] is False
        if case.tmp is not None:
            assert container_tmp(world) == case.tmp
    finally:
        sim.stop()


# -- the install copy and links the container planted ---------------------------
#
# The container writes its own data/local/tmp. Whatever link it plants there,
# on the way there or at the package's name, the user's files it points at
# keep their bytes and mode: the copy replaces a link at the name, and a link
# on the way fails the install with the copy's log line.

VICTIM = b"# the user's own .bashrc\n"


def _tmp(world, relative=""):
    return world.host_path(world.container_dir + "/data/local/tmp" + relative)


def _replace_with_link(path, target):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)
    os.symlink(target, path)


def _link_at_the_name(world):
    _replace_with_link(_tmp(world, "/a.apk"), world.home + "/.bashrc")


def _link_at_tmp(world):
    # A folder of the user's holding a file of the package's name.
    _replace_with_link(_tmp(world), world.home + "/victims")


def _link_at_local(world):
    _replace_with_link(world.host_path(world.container_dir + "/data/local"), world.home + "/victims/local")


def _link_at_data(world):
    _replace_with_link(world.host_path(world.container_dir + "/data"), world.home + "/victims/data")


def _dangling_link_at_the_name(world):
    _replace_with_link(_tmp(world, "/a.apk"), world.home + "/created-by-the-install")


COPY_FAILED = [err("[BackendWorker][installApp] copy file({home}/a.apk) failed!"),
               debug(INSTALL_FAILED)]
INSTALLED_OK = [debug(INSTALL_SUCCEEDED)]

INSTALL_TRAPS = [
    pytest.param(_link_at_the_name, INSTALLED_OK, True, id="link-at-the-package-name"),
    pytest.param(_dangling_link_at_the_name, INSTALLED_OK, True, id="dangling-link-at-the-package-name"),
    pytest.param(_link_at_tmp, COPY_FAILED, False, id="link-at-data-local-tmp"),
    pytest.param(_link_at_local, COPY_FAILED, False, id="link-at-data-local"),
    pytest.param(_link_at_data, COPY_FAILED, False, id="link-at-data"),
]


def _victims(world):
    """The user's files a trap points at: path -> (bytes, mode)."""
    found = {}
    for relative in (".bashrc", "victims/a.apk", "victims/local/tmp/a.apk", "victims/data/local/tmp/a.apk"):
        path = world.host_path(os.path.join(world.home, relative))
        with open(path, "rb") as f:
            found[relative] = (f.read(), os.stat(path).st_mode & 0o7777)
    return found


@pytest.mark.parametrize("plant, seen, installed", INSTALL_TRAPS)
def test_install_never_writes_through_a_planted_link(make_world, plant, seen, installed):
    world = make_world()
    sim = ContainerControl.start(world, installed=INSTALLED)
    try:
        for relative in (".bashrc", "victims/a.apk", "victims/local/tmp/a.apk", "victims/data/local/tmp/a.apk"):
            path = world.host_path(os.path.join(world.home, relative))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(VICTIM)
            os.chmod(path, 0o600)
        with open(world.host_path(world.home + "/a.apk"), "wb") as f:
            f.write(PACKAGE)
        before = _victims(world)
        plant(world)

        signals, last = probe(world, "installApp", [world.home + "/a.apk", "com.b", "B"])

        assert seen_in_log(world) == [tuple(_filled(item, world)) for item in seen]
        assert last["result"] is installed
        assert _victims(world) == before
        assert not os.path.lexists(world.host_path(world.home + "/created-by-the-install"))
        if installed:
            # The link itself was replaced by the copy, and the container
            # was handed the bare name.
            copy = _tmp(world, "/a.apk")
            assert not os.path.islink(copy)
            with open(copy, "rb") as f:
                assert f.read() == PACKAGE
            assert [(c["name"], c["args"]) for c in sim.commands()] == [("install_app", ["a.apk", "B", "com.b"])]
        else:
            assert sim.commands() == []
    finally:
        sim.stop()
