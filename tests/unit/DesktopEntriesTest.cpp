// The desktop entry and the badged icon of an Android application: the text
// of the entry, what the container's names and versions can and cannot do
// to it, the conversion of the container's PNG icon, the reading of that
// icon out of the container, and the package names refused before a path is
// built from them.

#include "AppIcon.h"
#include "BackendWorker.h"
#include "DesktopEntry.h"
#include "FileChecks.h"

#include "SyslogCapture.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vexa::manager;

namespace {

// Converts to std::string so that gtest prints a mismatch as readable text.
std::string str(const QString &text)
{
    return text.toStdString();
}

// Gives an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the file opened and every byte was written.
bool writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Encodes a solid-colour ARGB image of the given size in the named Qt image format; the array
// stays empty if Qt cannot write that format.
QByteArray picture(int width, int height, const char *format)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor(10, 200, 30));
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return data;
}

QByteArray png(int width, int height)
{
    return picture(width, height, "PNG");
}

// -- the entry's text -----------------------------------------------------------

const char kHome[] = "/home/ann";

// One set of inputs to DesktopEntry::text and the lines it must yield for them.
struct EntryCase
{
    const char *name;
    const char *pkg;
    const char *app;
    const char *appZh;
    const char *version;
    // Lines 7 to 12; the first six never change.
    std::vector<const char *> lines;
};

// The first six lines of every entry, the same for all cases; IsTheTwelveLines prepends them.
const char kHead[] = "[Desktop Entry]\n"
                     "Terminal=false\n"
                     "Type=Application\n"
                     "StartupNotify=false\n"
                     "Keywords=Android;App;Apk\n"
                     "Categories=Android;App;Apk\n";

// In names, a line feed, carriage return or tab becomes \n, \r or \t and a backslash is doubled,
// so no name can start a key or a group; ESC, DEL and \x01 are dropped, so "A\x1b[31mB\x7f" leaves
// "A[31mB". A version is quoted, then escaped twice: the quote in 1"$(id) becomes \" and then \\",
// and % is doubled, so %f is no field code.
const EntryCase kEntryCases[] = {
    {"plain", "com.example.notes", "Notes", "笔记", "1.2.3",
     {"Name=Notes", "Name[zh_CN]=笔记", "Comment=Notes", "Comment[zh_CN]=笔记",
      "Exec=/usr/bin/droidlaunch com.example.notes 1.2.3", "Icon=/home/ann/.local/share/icons/com.example.notes.svg"}},
    {"empty-version-ends-after-the-package", "com.a", "A", "A", "",
     {"Name=A", "Name[zh_CN]=A", "Comment=A", "Comment[zh_CN]=A", "Exec=/usr/bin/droidlaunch com.a",
      "Icon=/home/ann/.local/share/icons/com.a.svg"}},
    {"names-cannot-start-a-line", "com.a", "Evil\nExec=/bin/sh\r\n[Other]", "坏\t\\n",
     "1",
     {"Name=Evil\\nExec=/bin/sh\\r\\n[Other]", "Name[zh_CN]=坏\\t\\\\n", "Comment=Evil\\nExec=/bin/sh\\r\\n[Other]",
      "Comment[zh_CN]=坏\\t\\\\n", "Exec=/usr/bin/droidlaunch com.a 1", "Icon=/home/ann/.local/share/icons/com.a.svg"}},
    {"control-characters-dropped", "com.a", "A\x1b[31mB\x7f", "C\x01", "1",
     {"Name=A[31mB", "Name[zh_CN]=C", "Comment=A[31mB", "Comment[zh_CN]=C", "Exec=/usr/bin/droidlaunch com.a 1",
      "Icon=/home/ann/.local/share/icons/com.a.svg"}},
    // A version is one argument: quoted when it holds anything but plain
    // characters, with the quoting's escapes and then the string's escapes.
    {"version-with-spaces-is-one-argument", "com.a", "A", "A", "2.0 beta --evil",
     {"Name=A", "Name[zh_CN]=A", "Comment=A", "Comment[zh_CN]=A", "Exec=/usr/bin/droidlaunch com.a \"2.0 beta --evil\"",
      "Icon=/home/ann/.local/share/icons/com.a.svg"}},
    {"version-with-reserved-characters", "com.a", "A", "A", "1\"$(id)`x`\\;",
     {"Name=A", "Name[zh_CN]=A", "Comment=A", "Comment[zh_CN]=A",
      "Exec=/usr/bin/droidlaunch com.a \"1\\\\\"\\\\$(id)\\\\`x\\\\`\\\\\\\\;\"",
      "Icon=/home/ann/.local/share/icons/com.a.svg"}},
    {"version-percent-is-no-field-code", "com.a", "A", "A", "%f%%",
     {"Name=A", "Name[zh_CN]=A", "Comment=A", "Comment[zh_CN]=A", "Exec=/usr/bin/droidlaunch com.a \"%%f%%%%\"",
      "Icon=/home/ann/.local/share/icons/com.a.svg"}},
    {"version-line-feed-stays-in-the-argument", "com.a", "A", "A", "1\nExec=x",
     {"Name=A", "Name[zh_CN]=A", "Comment=A", "Comment[zh_CN]=A", "Exec=/usr/bin/droidlaunch com.a \"1\\nExec=x\"",
      "Icon=/home/ann/.local/share/icons/com.a.svg"}},
};

class EntryText : public testing::TestWithParam<EntryCase>
{
};

// Builds the whole expected text, kHead followed by each case line with its line feed, and
// compares it with the generated entry in one go.
TEST_P(EntryText, IsTheTwelveLines)
{
    const EntryCase &c = GetParam();
    std::string expected = kHead;
    for (const char *line : c.lines)
        expected += std::string(line) + "\n";
    EXPECT_EQ(str(DesktopEntry::text(QString::fromUtf8(kHome), QString::fromUtf8(c.pkg), QString::fromUtf8(c.app),
                                     QString::fromUtf8(c.appZh), QString::fromUtf8(c.version))),
              expected);
}

// gtest accepts only letters, digits and underscores in parameter names, so each dash of a case
// name becomes an underscore.
INSTANTIATE_TEST_SUITE_P(Cases, EntryText, testing::ValuesIn(kEntryCases),
                         [](const testing::TestParamInfo<EntryCase> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

// -- whose entry it is ------------------------------------------------------------

TEST(EntryHolder, OnlyAnEntryWhoseExecIsTheLauncherWithThePackageIsOurs)
{
    // The package against which every case is checked; only the first three texts come from
    // DesktopEntry::text.
    const QString pkg = QStringLiteral("com.example.notes");
    const QByteArray ours =
        DesktopEntry::text(QString::fromUtf8(kHome), pkg, QStringLiteral("N"), QStringLiteral("N"), QStringLiteral("2.1"))
            .toUtf8();
    // An entry is ours only when a key written exactly "Exec=" inside the [Desktop Entry] group
    // runs /usr/bin/droidlaunch with this very package; "com.example.notesx" shows that a matching
    // prefix is not enough.
    const struct
    {
        const char *name;
        QByteArray text;
        bool ours;
    } cases[] = {
        {"ours", ours, true},
        {"ours without a version",
         DesktopEntry::text(QString::fromUtf8(kHome), pkg, QStringLiteral("N"), QStringLiteral("N"), QString()).toUtf8(),
         true},
        {"ours with a quoted version",
         DesktopEntry::text(QString::fromUtf8(kHome), pkg, QStringLiteral("N"), QStringLiteral("N"),
                            QStringLiteral("2 beta"))
             .toUtf8(),
         true},
        {"the user's own", "[Desktop Entry]\nName=Notes\nExec=gnome-notes %U\n", false},
        {"another package", QByteArray(ours).replace("Exec=/usr/bin/droidlaunch com.example.notes",
                                                     "Exec=/usr/bin/droidlaunch com.example.other"),
         false},
        {"a longer package", QByteArray(ours).replace("com.example.notes 2.1", "com.example.notesx 2.1"), false},
        {"the launcher in an action only",
         "[Desktop Entry]\nExec=gnome-notes\n[Desktop Action a]\nExec=/usr/bin/droidlaunch com.example.notes\n", false},
        {"the launcher before the group", "Exec=/usr/bin/droidlaunch com.example.notes\n[Desktop Entry]\nName=N\n",
         false},
        {"blanks around the key", "[Desktop Entry]\nExec = /usr/bin/droidlaunch com.example.notes\n", false},
        {"no Exec", "[Desktop Entry]\nName=N\n", false},
        {"empty", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DesktopEntry::isOurs(c.text, pkg), c.ours) << c.name;
}

// A package name here needs at least one dot, no empty part between dots, and no blank or slash,
// so "firefox", ".a", "a..b" and "a/b.c" fail.
TEST(EntryHolder, APackageWithAnEntryHasADot)
{
    for (const char *name : {"com.a", "org.gnome.Terminal", "a_1.b2"})
        EXPECT_TRUE(DesktopEntry::isPackageName(QString::fromUtf8(name))) << name;
    for (const char *name : {"firefox", "", ".a", "a.", "a..b", "a b.c", "a/b.c"})
        EXPECT_FALSE(DesktopEntry::isPackageName(QString::fromUtf8(name))) << name;
}

// -- the slots over a home of their own ------------------------------------------

// A home with .local/share, as a desktop session has, set as HOME for the
// case.
class Home : public testing::Test
{
protected:
    // HOME points at the temporary folder, so BackendWorker writes its entries and icons under it;
    // TearDown puts the old value back.
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(m_tmp.path()));
        ASSERT_TRUE(QDir(m_tmp.path()).mkpath(QStringLiteral(".local/share")));
    }

    void TearDown() override { qputenv("HOME", m_oldHome); }

    QString path(const QString &relative) const { return m_tmp.path() + QLatin1Char('/') + relative; }

    // The text the worker would write for pkg under this home, which the removal test plants so
    // that the entry is recognised as ours.
    QByteArray ourEntry(const char *pkg) const
    {
        return DesktopEntry::text(m_tmp.path(), QString::fromUtf8(pkg), QStringLiteral("A"), QStringLiteral("A"),
                                  QStringLiteral("1"))
            .toUtf8();
    }

    // Lists every file, hidden ones included, in the two folders the worker writes to, each
    // prefixed by its folder, so a test sees exactly what was left.
    QStringList tree() const
    {
        QStringList names;
        QDir home(m_tmp.path());
        for (const QString &folder : {QStringLiteral(".local/share/applications"), QStringLiteral(".local/share/icons")})
            for (const QString &name : QDir(path(folder)).entryList(QDir::Files | QDir::Hidden | QDir::System))
                names << folder + QLatin1Char('/') + name;
        return names;
    }

    QTemporaryDir m_tmp;
    QByteArray m_oldHome;
    // A container that does not exist: no icon is ever found.
    vexa::LogThrottle::Clock::time_point m_now{};
    // The worker's log throttle reads m_now through this lambda; tests advance m_now by
    // LogThrottle::kInterval to let another error line through.
    BackendWorker m_worker{QStringLiteral("nobody-here"), QStringLiteral("4294967294"), [this] { return m_now; }};
};

TEST_F(Home, AnExistingEntryIsReplacedWhole)
{
    // Writes an older entry of ours padded with 10000 more bytes and made writable by all, to show
    // the new text replaces it entirely and the mode is reset.
    const QString entry = path(QStringLiteral(".local/share/applications/com.a.desktop"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(entry).path()));
    // What an earlier version wrote, and more.
    ASSERT_TRUE(writeAll(entry, DesktopEntry::text(m_tmp.path(), QStringLiteral("com.a"), QStringLiteral("Old"),
                                                   QStringLiteral("旧"), QStringLiteral("1"))
                                        .toUtf8() +
                                    QByteArray(10000, 'x')));
    ::chmod(QFile::encodeName(entry).constData(), 0666);

    EXPECT_TRUE(m_worker.generateDesktop(QStringLiteral("com.a"), QStringLiteral("A"), QStringLiteral("甲"),
                                         QStringLiteral("2")));
    EXPECT_EQ(readAll(entry),
              DesktopEntry::text(m_tmp.path(), QStringLiteral("com.a"), QStringLiteral("A"), QStringLiteral("甲"),
                                 QStringLiteral("2"))
                  .toUtf8());
    // Never writable by others, whatever mode the entry had.
    EXPECT_EQ(modeOf(QFile::encodeName(entry).toStdString()), 0755u);
    // Only the entry exists afterwards: the container named here has no icon to copy.
    EXPECT_EQ(tree(), QStringList{QStringLiteral(".local/share/applications/com.a.desktop")});
}

TEST_F(Home, WithoutLocalShareNoEntryAndNoMessage)
{
    // With .local/share gone, generateDesktop fails without logging and without creating the
    // applications folder.
    ASSERT_TRUE(QDir(path(QStringLiteral(".local/share"))).removeRecursively());
    SyslogCapture errors(LOG_ERR);
    EXPECT_FALSE(m_worker.generateDesktop(QStringLiteral("com.a"), QStringLiteral("A"), QStringLiteral("A"),
                                          QStringLiteral("1")));
    EXPECT_EQ(errors.lines(), std::vector<std::string>{});
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral(".local/share/applications"))));
}

// An empty package name makes both slots do nothing and say nothing.
TEST_F(Home, AnEmptyPackageNameWritesNothing)
{
    SyslogCapture errors(LOG_ERR);
    EXPECT_FALSE(m_worker.generateDesktop(QString(), QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("1")));
    m_worker.generateIcon(QString());
    EXPECT_EQ(errors.lines(), std::vector<std::string>{});
    EXPECT_EQ(tree(), QStringList{});
}

// Names that would put a file elsewhere, or that are no package name at all:
// each slot refuses them with one error line and touches nothing.
const char *const kHostileNames[] = {
    "../../.bashrc", "com.a/../../x", "com a", "com.a\t", ".hidden", "com..a", "com.a.", "/etc/passwd", "a;b",
};

// Each hostile name goes through every slot once, with an interval between calls, so that each
// refusal is logged; then the throttled burst is checked.
TEST_F(Home, HostilePackageNamesAreRefused)
{
    // What removal must leave alone: a planted entry beside the home.
    const QString bystander = path(QStringLiteral(".local/share/applications/..desktop"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(bystander).path()));
    ASSERT_TRUE(writeAll(bystander, "keep"));
    // A file at the home's root that a name climbing out with .. might reach; it must still read
    // "keep" at the end.
    const QString outside = path(QStringLiteral("x.desktop"));
    ASSERT_TRUE(writeAll(outside, "keep"));

    for (const char *name : kHostileNames) {
        SCOPED_TRACE(name);
        const QString pkg = QString::fromUtf8(name);
        const std::string shown = pkg.toStdString();
        SyslogCapture errors(LOG_ERR);
        // Each refusal a second after the last, so that each is written.
        const auto later = [this] { m_now += vexa::LogThrottle::kInterval; };
        EXPECT_FALSE(m_worker.generateDesktop(pkg, QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("1")));
        later();
        m_worker.generateIcon(pkg);
        later();
        m_worker.removeDekstopAndIcon(pkg);
        later();
        m_worker.generateDesktop(pkg, QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("1"));
        later();
        m_worker.generateIcon(pkg);
        later();
        const auto refused = [&](const char *what) {
            return std::string("[BackendWorker] ") + what + " failed! package name(" + shown + ") isn't valid!";
        };
        // Five lines, one per call in order, each naming its step and the package name as given.
        EXPECT_EQ(errors.lines(), (std::vector<std::string>{
                                      refused("generate desktop"),
                                      refused("generate app icon"),
                                      refused("remove desktop and icon"),
                                      refused("generate desktop"),
                                      refused("generate app icon"),
                                  }));
    }
    // Within a second, one line says it for all; the next counts the rest.
    SyslogCapture errors(LOG_ERR);
    // All nine updates fall within one interval: only the first refusal is written, and
    // updateDekstopAndIcon logs once per name, since the icon step is not reached.
    for (const char *name : kHostileNames)
        m_worker.updateDekstopAndIcon(QString::fromUtf8(name), QStringLiteral("A"), QStringLiteral("A"),
                                      QStringLiteral("1"));
    // After the interval the next refusal is written with a count of what was held back: 9 names
    // sent, 1 written, so "8 similar lines left out".
    m_now += vexa::LogThrottle::kInterval;
    m_worker.removeDekstopAndIcon(QStringLiteral("../x"));
    const std::vector<std::string> lines = errors.lines();
    // Each update is refused once: no icon is made without its entry.
    const int sent = int(std::size(kHostileNames));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("[BackendWorker] generate desktop failed! package name(") + kHostileNames[0] +
                            ") isn't valid!");
    EXPECT_EQ(lines[1], "[BackendWorker] remove desktop and icon failed! package name(../x) isn't valid! (" +
                            std::to_string(sent - 1) + " similar lines left out)");
    // Nothing was created and nothing removed: the planted "..desktop" is the only file left.
    EXPECT_EQ(tree(), QStringList{QStringLiteral(".local/share/applications/..desktop")});
    EXPECT_EQ(readAll(outside), QByteArray("keep"));
}

TEST_F(Home, RemovalTakesEntryAndBothIcons)
{
    const QStringList files{QStringLiteral(".local/share/applications/com.a.desktop"),
                            QStringLiteral(".local/share/icons/com.a.png"), QStringLiteral(".local/share/icons/com.a.svg")};
    // com.ab.svg shares the prefix com.a but is another package's icon and must survive.
    const QString other = QStringLiteral(".local/share/icons/com.ab.svg");
    for (const QString &file : files + QStringList{other}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path(file)).path()));
        ASSERT_TRUE(writeAll(path(file), "x"));
    }
    // The entry must be ours for removal to go ahead; the two icon files stay plain bytes.
    ASSERT_TRUE(writeAll(path(files[0]), ourEntry("com.a")));
    SyslogCapture errors(LOG_ERR);
    m_worker.removeDekstopAndIcon(QStringLiteral("com.a"));
    // The entry and both icons, .png and .svg, are gone; only the other package's icon stays.
    EXPECT_EQ(tree(), QStringList{other});
    // Nothing there: nothing to say.
    m_worker.removeDekstopAndIcon(QStringLiteral("com.a"));
    EXPECT_EQ(tree(), QStringList{other});
    EXPECT_EQ(errors.lines(), std::vector<std::string>{});
}

TEST_F(Home, TheUsersOwnEntryAndIconsAtAPackagesNameStay)
{
    const QString entry = path(QStringLiteral(".local/share/applications/org.gnome.Terminal.desktop"));
    const QStringList icons{path(QStringLiteral(".local/share/icons/org.gnome.Terminal.svg")),
                            path(QStringLiteral(".local/share/icons/org.gnome.Terminal.png"))};
    // An entry of the user's whose Exec is not the launcher, so isOurs refuses it.
    const QByteArray users = "[Desktop Entry]\nName=Terminal\nExec=gnome-terminal\n";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(entry).path()));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(icons[0]).path()));
    ASSERT_TRUE(writeAll(entry, users));
    for (const QString &icon : icons)
        ASSERT_TRUE(writeAll(icon, "the user's"));
    const std::string line = "[BackendWorker] generate desktop failed! desktop file(" + entry.toStdString() +
                             ") isn't ours, left alone!";

    // generate and update each log the same not-ours line, an interval apart, and remove logs its
    // own; none of them writes or deletes a file.
    SyslogCapture errors(LOG_ERR);
    EXPECT_FALSE(m_worker.generateDesktop(QStringLiteral("org.gnome.Terminal"), QStringLiteral("T"),
                                          QStringLiteral("T"), QStringLiteral("1")));
    m_now += vexa::LogThrottle::kInterval;
    m_worker.updateDekstopAndIcon(QStringLiteral("org.gnome.Terminal"), QStringLiteral("T"), QStringLiteral("T"),
                                  QStringLiteral("1"));
    m_now += vexa::LogThrottle::kInterval;
    m_worker.removeDekstopAndIcon(QStringLiteral("org.gnome.Terminal"));
    EXPECT_EQ(errors.lines(), (std::vector<std::string>{
                                  line, line,
                                  "[BackendWorker] remove desktop and icon failed! desktop file(" +
                                      entry.toStdString() + ") isn't ours, left alone!"}));
    EXPECT_EQ(readAll(entry), users);
    for (const QString &icon : icons)
        EXPECT_EQ(readAll(icon), QByteArray("the user's"));
}

// -- the icon -----------------------------------------------------------------

class Icons : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    QString path(const QString &relative) const { return m_tmp.path() + QLatin1Char('/') + relative; }
    QTemporaryDir m_tmp;
};

// The longer side is scaled to 96, keeping the ratio: 200 by 100 gives 96 by 48, and 48 by 48 is
// scaled up to 96.
TEST_F(Icons, ThePictureIsScaledIntoTheIcon)
{
    const struct
    {
        int width, height;
        const char *svgSize;
    } cases[] = {
        {48, 48, "width=\"96\" height=\"96\""},
        {200, 100, "width=\"96\" height=\"48\""},
        {512, 512, "width=\"96\" height=\"96\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const QByteArray svg = AppIcon::svgOf(png(c.width, c.height));
        EXPECT_TRUE(svg.contains("<title>SVG</title>")) << svg.constData();
        EXPECT_TRUE(svg.contains("<desc>Vexa SVG File</desc>"));
        EXPECT_TRUE(svg.contains(c.svgSize)) << svg.constData();
        EXPECT_TRUE(svg.contains("<image ")) << svg.constData();
    }
}

TEST_F(Icons, WhatIsNoPngIsNoIcon)
{
    // Pictures of other formats under the icon's name: an SVG may name any
    // file of the user's as its picture, so none is read but a PNG.
    ASSERT_TRUE(writeAll(path(QStringLiteral("picture.png")), png(48, 48)));
    // Each of these, from an empty array to a valid JPEG, must give an empty SVG, since only PNG
    // data is turned into an icon.
    const std::pair<const char *, QByteArray> cases[] = {
        {"empty", ""},
        {"text", "not a picture at all"},
        {"cut", png(48, 48).left(40)},
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                "width=\"48\" height=\"48\"><image width=\"48\" height=\"48\" xlink:href=\"" +
                    QFile::encodeName(path(QStringLiteral("picture.png"))) + "\"/></svg>\n"},
        {"jpeg", picture(48, 48, "JPG")},
        {"bmp", picture(48, 48, "BMP")},
        {"xpm", picture(48, 48, "XPM")},
    };
    for (const auto &[name, data] : cases)
        EXPECT_TRUE(AppIcon::svgOf(data).isEmpty()) << name;
}

TEST_F(Icons, AHugePictureIsNotDecoded)
{
    // A small file that claims a picture of 20000 by 20000 pixels.
    EXPECT_TRUE(AppIcon::svgOf(png(AppIcon::kMaxSide + 1, 1)).isEmpty());
    EXPECT_FALSE(AppIcon::svgOf(png(AppIcon::kMaxSide, 1)).isEmpty());
}

TEST_F(Icons, TheBadgeLine)
{
    // The badge is one line whose elements are joined by runs of 32 spaces; the comparison is
    // exact, byte for byte.
    const std::string gap(32, ' ');
    EXPECT_EQ(AppIcon::badge().toStdString(),
              "<g id=\"移动数据角标_复制\">" + gap + "<g opacity=\"0.05\"><circle cx=\"80\" cy=\"80\" r=\"15\"/></g>" +
                  gap + "<g opacity=\"0.08\"><circle cx=\"80\" cy=\"80\" r=\"15.33\"/></g>" + gap +
                  "<g opacity=\"0.08\"><circle cx=\"80\" cy=\"80\" r=\"15.67\"/></g>" + gap +
                  "<g opacity=\"0.08\"><circle cx=\"80\" cy=\"80\" r=\"16\"/></g>" + gap +
                  "<circle cx=\"80\" cy=\"80\" r=\"15\" fill=\"#fff\"/>" + gap +
                  "<path d=\"M83.94,72A1.05,1.05,0,0,1,85,73.06V86.94A1.05,1.05,0,0,1,83.94,88H76.06A1.05,1.05,0,0,1,"
                  "75,86.94V73.06A1.05,1.05,0,0,1,76.06,72h7.88m0-1H76.06A2.06,2.06,0,0,0,74,73.06V86.94A2.06,2.06,0,"
                  "0,0,76.06,89h7.88A2.06,2.06,0,0,0,86,86.94V73.06A2.06,2.06,0,0,0,83.94,71Z\" fill=\"#575757\"/>" +
                  gap + "<circle cx=\"80\" cy=\"85\" r=\"1\" fill=\"#575757\"/></g>");
}

TEST_F(Icons, TheBadgeGoesBeforeTheLastLineAndTheSizesShrink)
{
    const std::string badge = AppIcon::badge().toStdString();
    // addBadge puts the badge line before the last line, sets the viewBox to 0 0 96 96, and turns
    // attribute values equal to the old side into 83; x="1289" stays, so only whole values count,
    // and a one-line input gets the badge before that line.
    const struct
    {
        const char *name;
        const char *in;
        std::string out;
    } cases[] = {
        {"96", "<svg width=\"96\" viewBox=\"0 0 96 96\">\n<image width=\"96\" height=\"96\"/>\n</svg>\n",
         "<svg width=\"83\" viewBox=\"0 0 96 96\">\n<image width=\"83\" height=\"83\"/>\n" + badge + "\n</svg>\n"},
        {"128", "<svg viewBox=\"0 0 128 128\">\n<image width=\"128\" x=\"1289\"/>\n</svg>\n",
         "<svg viewBox=\"0 0 96 96\">\n<image width=\"83\" x=\"1289\"/>\n" + badge + "\n</svg>\n"},
        {"256-without-final-feed", "<svg viewBox=\"0 0 256 256\" h=\"256\">\n</svg>",
         "<svg viewBox=\"0 0 96 96\" h=\"83\">\n" + badge + "\n</svg>"},
        {"one-line", "<svg/>\n", badge + "\n<svg/>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppIcon::addBadge(QByteArray(c.in)).toStdString(), c.out);
    }
}

// -- the container's icon -----------------------------------------------------------

TEST_F(Icons, OnlyARegularFileIsReadOutOfTheContainer)
{
    const QByteArray picture = png(48, 48);
    ASSERT_TRUE(writeAll(path(QStringLiteral("icon.png")), picture));
    ASSERT_TRUE(writeAll(path(QStringLiteral("secret")), "the user's own"));
    ASSERT_EQ(::symlink(QFile::encodeName(path(QStringLiteral("secret"))).constData(),
                        QFile::encodeName(path(QStringLiteral("link.png"))).constData()),
              0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("pipe.png"))).constData(), 0600), 0);
    // A folder with an icon's name is not a file to read either.
    ASSERT_TRUE(QDir(m_tmp.path()).mkdir(QStringLiteral("folder.png")));
    {
        QFile large(path(QStringLiteral("large.png")));
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        // One byte over kMaxBytes, made by resizing, so no data needs writing.
        ASSERT_TRUE(large.resize(AppIcon::kMaxBytes + 1));
    }
    // A folder on the way that is a link to one of the user's, holding a
    // picture of the very name asked for.
    ASSERT_TRUE(QDir(m_tmp.path()).mkdir(QStringLiteral("users")));
    ASSERT_TRUE(writeAll(path(QStringLiteral("users/icon.png")), picture));
    ASSERT_EQ(::symlink(QFile::encodeName(path(QStringLiteral("users"))).constData(),
                        QFile::encodeName(path(QStringLiteral("icons"))).constData()),
              0);

    using Copy = AppIcon::Copy;
    // Each path is read below the container handle: a link, a pipe, a folder or a linked folder on
    // the way gives NotAFile, a size over the limit TooLarge, an absent file Missing, a climb with
    // .. Failed, and only the regular icon.png gives Done.
    const struct
    {
        const char *from;
        Copy result;
    } cases[] = {
        {"link.png", Copy::NotAFile},   {"pipe.png", Copy::NotAFile},     {"folder.png", Copy::NotAFile},
        {"large.png", Copy::TooLarge},  {"missing.png", Copy::Missing},   {"icons/icon.png", Copy::NotAFile},
        {"../icon.png", Copy::Failed},  {"icon.png", Copy::Done},
    };
    // An O_PATH handle to the temporary folder stands for the container's root; readContainerIcon
    // resolves each path below it.
    const int container = ::open(QFile::encodeName(m_tmp.path()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(container, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        QByteArray data;
        // A pipe must not hold the read up: run it where a hang shows.
        auto read = std::async(std::launch::async, [&] {
            return AppIcon::readContainerIcon(container, QString::fromUtf8(c.from), &data);
        });
        // If opening the pipe blocked, the five-second wait ends without a result and the case
        // fails instead of hanging the suite.
        ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(int(read.get()), int(c.result));
        if (c.result == Copy::Done) {
            // Done must also hand back the file's exact bytes.
            EXPECT_EQ(data, picture);
        }
    }
    ::close(container);
}

} // namespace
