"""Desktop entries and icons of the container's applications, as the desktop
finds them in the user's home.

Each test runs olvex-vexa-manager in a private world against the simulated
container. An application installed through the manager's D-Bus service (or
one the container reports with UpdatePackageStatus) gets its entry in
~/.local/share/applications, read back here the way the desktop reads it
(GLib's key-file parser, the Exec line split into arguments), and its badged
SVG icon in ~/.local/share/icons, made from the container's PNG icon; an
uninstalled one loses both. One table sends names and versions that try to
add lines or arguments to the entry; another gives the container's icon in
forms that must not be read or cannot be converted; hostile package names
reported by the container are refused with an error line and touch nothing,
and so are the user's own entries and icons at a package's name. A full or
read-only disk leaves the entry and the icon as they were, with one error
line, and generateDesktop says false.
"""

import base64
import errno
import os
import re
import shutil
import stat
import struct
import time
import xml.etree.ElementTree as ET
import zlib

import pytest
from gi.repository import GLib

import VexaCore_pb2 as pb
from manager_world import DEBUG, ERR, QUICK, Desk, Manager, fill_disk, plain, read_only, small_disk
from test_backend_worker import probe

NOTES = {"package_name": "com.example.notes", "app_name": "Notes", "version_name": "2.1"}
SVG_NS = "{http://www.w3.org/2000/svg}"
XLINK_HREF = "{http://www.w3.org/1999/xlink}href"
GROUP = "Desktop Entry"
BADGE_ID = "移动数据角标_复制"


class Home:
    """A desk with the manager on the bus; the user's home holds .local/share,
    as a desktop session's does."""

    def __init__(self, world, **container_options):
        self.world = world
        os.makedirs(world.host_path(world.home + "/.local/share"), exist_ok=True)
        self.sim = Desk(world, **container_options).sim
        self.manager = Manager(world).wait_on_bus()

    def call(self, method, signature="", *args):
        return plain(self.manager.call(method, signature, args))

    def home(self, relative=""):
        return self.world.host_path(os.path.join(self.world.home, relative))

    def entry(self, pkg):
        return self.home(".local/share/applications/%s.desktop" % pkg)

    def icon(self, pkg, suffix="svg"):
        return self.home(".local/share/icons/%s.%s" % (pkg, suffix))

    def container_icon(self, pkg):
        return self.world.host_path("%s/data/local/icons/%s.png" % (self.world.container_dir, pkg))

    def icons(self):
        folder = self.home(".local/share/icons")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def report(self, pkg, status):
        self.sim.send_event(pb.EventSequence(update_package_status=pb.UpdatePackageStatus(
            package_name=pkg, status=status)))

    def wait_entry(self, pkg):
        """The entry's text once it is there."""
        return self.world.wait_for(lambda: _read(self.entry(pkg)), timeout=QUICK,
                                   what="the desktop entry of %s" % pkg)

    def wait_done(self, pkg, count=1):
        """Returns once the manager has handled `count` install reports of pkg."""
        entry = re.escape("[updateDekstopAndIcon] pkgName:'%s', appName:'" % pkg) + ".*', version:'.*'"
        self.manager.wait_line("^%s$" % entry, DEBUG, count=count, pattern=True)

    def settle(self):
        """Returns once the main thread, where entries and icons are written,
        has finished what it was doing: it answers this call after that."""
        assert self.call("filesIsEmpty") is True

    def errors(self):
        return [t for _, t in self.manager.lines(ERR)]


@pytest.fixture
def home(make_world):
    return Home(make_world(xvfb=True), installed=[NOTES])


def _read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def key_file(text):
    keys = GLib.KeyFile()
    keys.load_from_data(text, len(text.encode()), GLib.KeyFileFlags.KEEP_TRANSLATIONS)
    return keys


def exec_argv(keys):
    """The command line the desktop runs: the Exec value split into
    arguments, "%%" then read as a literal percent sign; any other field
    code would be expanded by the desktop, so there must be none."""
    argv = GLib.shell_parse_argv(keys.get_string(GROUP, "Exec"))[1]
    for arg in argv:
        assert re.fullmatch(r"([^%]|%%)*", arg), "field code in %r" % arg
    return [arg.replace("%%", "%") for arg in argv]


def png_pixels(data):
    """(width, height, first pixel as RGBA) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    # The first pixel of the first row: its filter adds nothing from a row
    # or pixel before it, except "average" and "Paeth", which add 0 there too
    # for the first row.
    assert raw[0] in (0, 1, 2, 3, 4)
    pixel = tuple(raw[1:1 + channels])
    return width, height, pixel + ((255,) if channels == 3 else ())


def sim_colour(pkg):
    """The colour of the simulated container's icon of pkg."""
    digest = zlib.crc32(pkg.encode())
    return ((digest >> 16) & 0xFF, (digest >> 8) & 0xFF, digest & 0xFF, 0xFF)


def entry_text(home, pkg, name, name_zh, exec_line):
    return ("[Desktop Entry]\nTerminal=false\nType=Application\nStartupNotify=false\n"
            "Keywords=Android;App;Apk\nCategories=Android;App;Apk\n"
            "Name=%s\nName[zh_CN]=%s\nComment=%s\nComment[zh_CN]=%s\n%s\n"
            "Icon=%s/.local/share/icons/%s.svg\n"
            % (name, name_zh, name, name_zh, exec_line, home.world.home, pkg))


# -- the main road ------------------------------------------------------------------

def test_install_writes_the_entry_and_the_badged_icon_uninstall_removes_them(home):
    pkg = "com.example.new"
    # What an earlier install left: replaced, not appended to.
    os.makedirs(home.home(".local/share/applications"))
    with open(home.entry(pkg), "w") as f:
        f.write(entry_text(home, pkg, "Old", "旧", "Exec=/usr/bin/droidlaunch %s 0.9" % pkg) * 50)
    os.chmod(home.entry(pkg), 0o666)
    os.makedirs(home.home(".local/share/icons"))
    with open(home.icon(pkg), "w") as f:
        f.write("<svg>old</svg>\n")

    package = os.path.join(home.world.home, "Downloads", "new.apk")
    os.makedirs(home.world.host_path(os.path.dirname(package)))
    with open(home.world.host_path(package), "wb") as f:
        f.write(b"PK\x03\x04 a package")
    assert home.call("installApp", "ssss", package, pkg, "New", "新应用") is True

    home.wait_done(pkg)
    # The old entry is there all along: read once the new one is written.
    home.settle()
    text = home.wait_entry(pkg)
    assert text == entry_text(home, pkg, "New", "新应用", "Exec=/usr/bin/droidlaunch %s 1.0" % pkg)
    assert stat.S_IMODE(os.stat(home.entry(pkg)).st_mode) == 0o755
    assert home.manager.lines(DEBUG).count(
        (DEBUG, "[updateDekstopAndIcon] pkgName:'%s', appName:'New', version:'1.0'" % pkg)) == 1

    # The desktop's view of it.
    keys = key_file(text)
    assert keys.get_locale_string(GROUP, "Name", "zh_CN") == "新应用"
    assert exec_argv(keys) == ["/usr/bin/droidlaunch", pkg, "1.0"]

    # The icon: the container's picture scaled into 83 of 96 units, with the
    # badge over its lower right corner; the transient PNG copy is gone.
    assert home.icons() == [pkg + ".svg"]
    with open(home.icon(pkg), "rb") as f:
        svg_bytes = f.read()
    svg = ET.fromstring(svg_bytes)
    assert svg.get("viewBox") == "0 0 96 96"
    assert svg.find(SVG_NS + "title").text == "SVG"
    assert svg.find(SVG_NS + "desc").text == "Vexa SVG File"
    image = svg.find(".//" + SVG_NS + "image")
    assert (image.get("width"), image.get("height")) == ("83", "83")
    prefix = "data:image/png;base64,"
    assert image.get(XLINK_HREF).startswith(prefix)
    width, height, pixel = png_pixels(base64.b64decode(image.get(XLINK_HREF)[len(prefix):]))
    assert (width, height, pixel) == (96, 96, sim_colour(pkg))
    lines = svg_bytes.decode().splitlines()
    assert lines[-1] == "</svg>"
    assert lines[-2].startswith('<g id="%s">' % BADGE_ID)
    badge = svg[-1]
    assert badge.get("id") == BADGE_ID
    assert [c.tag[len(SVG_NS):] for c in badge] == ["g", "g", "g", "g", "circle", "path", "circle"]
    assert [c.get("r") for c in badge.iter(SVG_NS + "circle")] == ["15", "15.33", "15.67", "16", "15", "1"]

    assert home.call("uninstallApp", "s", pkg) is True
    home.world.wait_for(lambda: not os.path.exists(home.entry(pkg)), timeout=QUICK,
                        what="the entry removed")
    assert home.icons() == []
    assert home.errors() == []


def test_what_the_container_reports_of_other_packages(home):
    """Install reports of a benchmark the desktop does not list, and of a
    package with an empty version, write nothing; a report of the next
    package is handled after them, in order."""
    home.sim.preset_installed([
        NOTES,
        {"package_name": "com.antutu.benchmark.full", "app_name": "AnTuTu"},
        {"package_name": "com.example.bare", "app_name": "Bare", "version_name": ""},
    ])
    home.report("com.antutu.benchmark.full", 0)
    home.report("com.example.bare", 0)
    home.report("com.example.notes", 0)
    home.wait_entry("com.example.notes")
    home.settle()
    assert sorted(os.listdir(home.home(".local/share/applications"))) == ["com.example.notes.desktop"]
    assert home.icons() == ["com.example.notes.svg"]

    # A removal report removes the entry the manager wrote, and its icon.
    home.report("com.example.notes", 1)
    home.world.wait_for(lambda: not home.icons(), timeout=QUICK, what="the icon removed")
    home.settle()
    assert not os.path.exists(home.entry("com.example.notes"))
    assert home.errors() == []


# -- names and versions from the container ----------------------------------------

NAMES = [
    pytest.param("Evil\nExec=/bin/sh -c 'rm -rf ~'", "1.0", id="line-feed-in-name"),
    pytest.param("X\r\n[Desktop Action evil]\nExec=/bin/sh", "1.0", id="group-in-name"),
    pytest.param("C:\\temp\\new", "1.0", id="backslashes-in-name"),
    pytest.param("地图 ✓", "1.0", id="unicode-name"),
    pytest.param("Notes", "2.0 beta --evil", id="spaces-in-version"),
    pytest.param("Notes", "1\"$(touch /tmp/pwned)`id`\\;|&<>*?#~", id="shell-characters-in-version"),
    pytest.param("Notes", "%f %u %%", id="field-codes-in-version"),
    pytest.param("Notes", "1\nExec=/bin/sh", id="line-feed-in-version"),
]


@pytest.mark.parametrize("name, version", NAMES)
def test_names_and_versions_stay_in_their_keys(home, name, version):
    pkg = "com.example.odd"
    home.sim.preset_installed([NOTES, {"package_name": pkg, "app_name": name, "version_name": version}])
    home.report(pkg, 0)
    text = home.wait_entry(pkg)

    assert len(text.splitlines()) == 12 and text.endswith("\n")
    keys = key_file(text)
    assert keys.get_groups()[0] == [GROUP]
    assert keys.get_keys(GROUP)[0] == [
        "Terminal", "Type", "StartupNotify", "Keywords", "Categories", "Name", "Name[zh_CN]",
        "Comment", "Comment[zh_CN]", "Exec", "Icon"]
    # Without a Chinese name from an installer, the name stands for it.
    for key in ("Name", "Comment"):
        assert keys.get_string(GROUP, key) == name
        assert keys.get_locale_string(GROUP, key, "zh_CN") == name
    # The desktop expands no field code and runs the launcher with exactly
    # the package and the version.
    assert exec_argv(keys) == ["/usr/bin/droidlaunch", pkg, version]
    assert not os.path.exists(home.world.host_path("/tmp/pwned"))


# -- the container's icon -----------------------------------------------------------

def _missing(home, path):
    os.unlink(path)


def _link(home, path):
    secret = os.path.join(home.world.home, "secret.png")
    with open(home.world.host_path(secret), "wb") as f:
        f.write(b"\x89PNG the user's own")
    os.unlink(path)
    os.symlink(secret, path)


def _icons_folder_link(home, path):
    # The container's icon folder made a link to a folder of the user's that
    # holds a picture of the very name the manager reads.
    pictures = os.path.join(home.world.home, "Pictures")
    os.makedirs(home.world.host_path(pictures))
    shutil.copyfile(path, home.world.host_path(os.path.join(pictures, os.path.basename(path))))
    folder = os.path.dirname(path)
    shutil.rmtree(folder)
    os.symlink(pictures, folder)


def _pipe(home, path):
    os.unlink(path)
    os.mkfifo(path)


def _folder(home, path):
    os.unlink(path)
    os.mkdir(path)


def _text(home, path):
    with open(path, "wb") as f:
        f.write(b"this is no picture")


def _huge(home, path):
    with open(path, "wb") as f:
        f.truncate(64 * 1024 * 1024)


def _svg(path, href):
    with open(path, "w") as f:
        f.write('<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
                'width="96" height="96"><image width="96" height="96" xlink:href="%s"/></svg>\n' % href)


def _svg_of_a_private_picture(home, path):
    # The user's own picture, readable by the user alone, named by an SVG
    # the container wrote under the icon's name.
    private = os.path.join(home.world.home, "Pictures", "private.png")
    os.makedirs(home.world.host_path(os.path.dirname(private)))
    shutil.copyfile(path, home.world.host_path(private))
    os.chmod(home.world.host_path(private), 0o600)
    _svg(path, private)


def _svg_of_a_pipe(home, path):
    # A pipe in the container's own folder that no one ever writes.
    pipe = os.path.join(os.path.dirname(path), "pipe")
    os.mkfifo(pipe)
    _svg(path, home.world.container_dir + "/data/local/icons/pipe")


# What the manager says of a container's icon it cannot use.
ICON_MISSING = "[BackendWorker] generate app icon failed! icon file(%s) isn't exist!"
ICON_NOT_A_FILE = "[BackendWorker] generate app icon failed! icon file(%s) isn't a regular file!"
ICON_TOO_LARGE = "[BackendWorker] generate app icon failed! icon file(%s) is too large!"
ICON_UNUSABLE = "[BackendWorker] generate app icon failed! icon file(%s) isn't a usable picture!"

ICONS = [
    # The only failure the old icon survives: the container has none to give.
    pytest.param(_missing, ICON_MISSING, True, id="missing"),
    pytest.param(_link, ICON_NOT_A_FILE, False, id="symbolic-link"),
    pytest.param(_icons_folder_link, ICON_NOT_A_FILE, False, id="icons-folder-a-link"),
    pytest.param(_pipe, ICON_NOT_A_FILE, False, id="pipe"),
    pytest.param(_folder, ICON_NOT_A_FILE, False, id="folder"),
    pytest.param(_huge, ICON_TOO_LARGE, False, id="huge"),
    pytest.param(_text, ICON_UNUSABLE, False, id="not-a-picture"),
    pytest.param(_svg_of_a_private_picture, ICON_UNUSABLE, False, id="svg-naming-a-private-picture"),
    pytest.param(_svg_of_a_pipe, ICON_UNUSABLE, False, id="svg-naming-a-pipe"),
]


@pytest.mark.parametrize("spoil, failure, old_stays", ICONS)
def test_an_icon_that_cannot_be_used(home, spoil, failure, old_stays):
    pkg = NOTES["package_name"]
    os.makedirs(home.home(".local/share/icons"))
    with open(home.icon(pkg), "w") as f:
        f.write("<svg>old</svg>\n")
    spoil(home, home.container_icon(pkg))

    home.report(pkg, 0)
    home.manager.wait_line(failure % ("%s/data/local/icons/%s.png" % (home.world.container_dir, pkg)), ERR)
    # Nothing held the manager up.
    home.settle()
    # The entry is written all the same; no transient copy is left.
    assert home.wait_entry(pkg).startswith("[Desktop Entry]\n")
    assert home.icons() == ([pkg + ".svg"] if old_stays else [])
    if old_stays:
        assert _read(home.icon(pkg)) == "<svg>old</svg>\n"


# -- package names from the container -----------------------------------------------

HOSTILE = ["../../../victim", "com.a/../../../../victim", "..", "com.a b", "com.a\tb", "com.a\n"]


def test_hostile_package_names_are_refused(home):
    victims = [home.home(p) for p in ("victim.desktop", "victim.png", "victim.svg")]
    for victim in victims:
        with open(victim, "w") as f:
            f.write("keep")
    start = time.monotonic()
    for pkg in HOSTILE:
        home.report(pkg, 1)
    home.settle()
    first = "[BackendWorker] remove desktop and icon failed! package name(%s) isn't valid!" % HOSTILE[0]
    home.manager.wait_line(first, ERR)
    assert [_read(v) for v in victims] == ["keep"] * 3
    assert home.manager.running()

    # A second on, the next refusal says how many were left out: every name
    # is counted, in one line a second.
    time.sleep(1.1)
    home.report(HOSTILE[0], 1)
    prefix = "[BackendWorker] "

    def refusals():
        lines = [t for t in home.errors() if t.startswith(prefix)]
        counts = [re.search(r" \((\d+) similar lines left out\)$", t) for t in lines]
        return lines, sum(1 + int(m.group(1)) if m else 1 for m in counts)
    home.world.wait_for(lambda: refusals()[1] == len(HOSTILE) + 1, timeout=QUICK,
                        what="every refusal counted")
    assert len(refusals()[0]) <= 2 + int(time.monotonic() - start)


# -- the user's own entries and icons ------------------------------------------------

NOT_OURS = "[BackendWorker] %s failed! desktop file(%s) isn't ours, left alone!"
NOT_A_PACKAGE = "[BackendWorker] %s failed! package name(%s) isn't valid!"
THROTTLED = re.compile(r" \(\d+ similar lines left out\)$")


def _users_entry(home, pkg):
    with open(home.entry(pkg), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Terminal\nExec=gnome-terminal\nIcon=%s\n" % pkg)


def _link_to_a_launcher_entry(home, pkg):
    # Elsewhere, a file that looks like one of ours: a link is no file the
    # manager wrote, whatever it leads to.
    other = home.home("Templates/%s.desktop" % pkg)
    os.makedirs(os.path.dirname(other))
    with open(other, "w") as f:
        f.write(entry_text(home, pkg, "Linked", "Linked", "Exec=/usr/bin/droidlaunch %s 1.0" % pkg))
    os.symlink(os.path.join(home.world.home, "Templates/%s.desktop" % pkg), home.entry(pkg))


def _pipe_at_the_entry(home, pkg):
    os.mkfifo(home.entry(pkg))


USERS_OWN = [
    # name, what stands at its entry, the line that names it
    ("org.gnome.Terminal", _users_entry, NOT_OURS),
    ("org.example.linked", _link_to_a_launcher_entry, NOT_OURS),
    ("org.example.pipe", _pipe_at_the_entry, NOT_OURS),
    # One segment: no Android package; the desktop's own entries have such names.
    ("firefox", _users_entry, NOT_A_PACKAGE),
]


def _snapshot(paths):
    """What stands at each path: a link's target, or a file's kind and bytes."""
    seen = {}
    for path in paths:
        if os.path.islink(path):
            seen[path] = ("link", os.readlink(path))
        elif os.path.exists(path) and stat.S_ISFIFO(os.lstat(path).st_mode):
            seen[path] = ("fifo",)
        else:
            with open(path, "rb") as f:
                seen[path] = ("file", f.read())
    return seen


def test_the_user_s_own_entries_and_icons_stay_as_they_are(home):
    os.makedirs(home.home(".local/share/applications"))
    os.makedirs(home.home(".local/share/icons"))
    for pkg, plant, _ in USERS_OWN:
        plant(home, pkg)
        for suffix in ("svg", "png"):
            with open(home.icon(pkg, suffix), "w") as f:
                f.write("the user's own %s icon of %s\n" % (suffix, pkg))
    files = [home.entry(pkg) for pkg, _, _ in USERS_OWN]
    files += [home.icon(pkg, suffix) for pkg, _, _ in USERS_OWN for suffix in ("svg", "png")]
    before = _snapshot(files)
    home.sim.preset_installed([NOTES] + [{"package_name": pkg, "app_name": "Theirs", "version_name": "1.0"}
                                         for pkg, _, _ in USERS_OWN])

    for pkg, _, _ in USERS_OWN:
        home.report(pkg, 0)
        home.report(pkg, 1)
    # An entry the manager wrote is still written, updated in place and
    # removed, after them.
    pkg = NOTES["package_name"]
    home.report(pkg, 0)
    assert "Exec=/usr/bin/droidlaunch %s 2.1\n" % pkg in home.wait_entry(pkg)
    home.sim.preset_installed([dict(NOTES, version_name="2.2")])
    home.report(pkg, 0)
    home.wait_done(pkg, count=2)
    home.settle()
    assert "Exec=/usr/bin/droidlaunch %s 2.2\n" % pkg in _read(home.entry(pkg))
    assert os.path.exists(home.icon(pkg))
    home.report(pkg, 1)
    home.world.wait_for(lambda: not os.path.exists(home.entry(pkg)), timeout=QUICK, what="the entry removed")
    home.settle()
    assert not os.path.exists(home.icon(pkg))

    assert _snapshot(files) == before
    # The first report of each name is said once; what follows within the
    # second is counted in the next line of its kind.
    first = [line % ("generate desktop", home.world.home + "/.local/share/applications/%s.desktop" % pkg
                     if line == NOT_OURS else pkg) for pkg, _, line in USERS_OWN]
    errors = [THROTTLED.sub("", t) for t in home.errors()]
    assert first[0] in errors and first[-1] in errors
    allowed = {line % (what, home.world.home + "/.local/share/applications/%s.desktop" % pkg
                       if line == NOT_OURS else pkg)
               for pkg, _, line in USERS_OWN for what in ("generate desktop", "remove desktop and icon")}
    assert set(errors) <= allowed
    assert home.manager.running()


# -- a disk that takes nothing -------------------------------------------------------

def _full(home):
    fill_disk(home.world, home.world.home + "/.local/share")


def _read_only(home):
    read_only(home.world, home.world.home + "/.local/share")


@pytest.mark.parametrize("spoil, error", [
    pytest.param(_full, errno.ENOSPC, id="full"),
    pytest.param(_read_only, errno.EROFS, id="read-only"),
])
def test_a_disk_that_takes_nothing_leaves_the_entry_and_the_icon_whole(home, spoil, error):
    pkg = NOTES["package_name"]
    # A disk of its own, small enough to fill.
    small_disk(home.world, home.world.home + "/.local/share")
    home.report(pkg, 0)
    old_entry = home.wait_entry(pkg)
    home.world.wait_for(lambda: home.icons() == [pkg + ".svg"], timeout=QUICK, what="the icon")
    home.settle()
    with open(home.icon(pkg), "rb") as f:
        old_icon = f.read()
    spoil(home)

    # An update of the application: its new entry cannot be written.
    home.sim.preset_installed([dict(NOTES, version_name="3.0")])
    home.report(pkg, 0)
    home.wait_done(pkg, count=2)
    home.settle()
    assert _read(home.entry(pkg)) == old_entry
    with open(home.icon(pkg), "rb") as f:
        assert f.read() == old_icon
    # No temporary file is left beside them.
    assert sorted(os.listdir(home.home(".local/share/applications"))) == [pkg + ".desktop"]
    assert home.icons() == [pkg + ".svg"]
    failed = "Failed to write %s/.local/share/applications/%s.desktop: %s." % (home.world.home, pkg,
                                                                               os.strerror(error))
    assert home.errors() == [failed]

    # The slot itself says so.
    _, last = probe(home.world, "generateDesktop", [pkg, "Notes", "笔记", "3.0"])
    assert last["result"] is False
    assert _read(home.entry(pkg)) == old_entry
