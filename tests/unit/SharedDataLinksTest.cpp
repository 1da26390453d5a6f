// The links of the container's media files in a shared data folder made for
// each case: which records are linked, which are refused before any path is
// built, and that nothing is made or linked outside the folder.

#include "SharedDataLinks.h"

#include "QtPrinters.h"
#include "SyslogCapture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vexa::manager;

namespace {

using Outcome = SharedDataLinks::Outcome;

// The start of a rejection's line: its text up to the path.
const std::string kRejected = "[vexamanager] file record rejected: ";
// Compared whole, unlike kRejected, whose line goes on with the path.
const std::string kLinkFailed = "[vexamanager] link file failed!";

// <tmp>/shared is the shared data folder, <tmp>/outside a folder beside it
// holding one file, secret.txt, that must stay out of reach.
class SharedFolder : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(QDir(m_tmp.path()).mkpath(QStringLiteral("shared/DCIM")));
        ASSERT_TRUE(QDir(m_tmp.path()).mkpath(QStringLiteral("outside")));
        write(QStringLiteral("shared/DCIM/a.jpg"));
        write(QStringLiteral("outside/secret.txt"));
    }

    QString path(const QString &relative) const { return m_tmp.path() + QLatin1Char('/') + relative; }
    // Given to SharedDataLinks with a trailing slash, and used as the prefix of shared paths.
    QString shared() const { return path(QStringLiteral("shared")) + QLatin1Char('/'); }

    void write(const QString &relative) const
    {
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("data");
    }

    // Makes the parent folders, then a symbolic link at relative pointing to outside/, so any step
    // through that name would land beside the shared folder.
    void plant(const QString &relative) const
    {
        QDir().mkpath(QFileInfo(path(relative)).path());
        ASSERT_EQ(::symlink(QFile::encodeName(path(QStringLiteral("outside"))).constData(),
                            QFile::encodeName(path(relative)).constData()),
                  0);
    }

    // lstat reports a symbolic link's own inode rather than its target's, and 0 stands for no
    // entry; equal inodes for a link and its source mean a hard link.
    ino_t inode(const QString &relative) const
    {
        struct stat status;
        return ::lstat(QFile::encodeName(path(relative)).constData(), &status) == 0 ? status.st_ino : 0;
    }

    // Lists every entry under outside/, hidden ones and subfolders included, relative to it; a
    // case passes only if secret.txt alone is there afterwards.
    QStringList outsideTree() const
    {
        QStringList names;
        QDirIterator it(path(QStringLiteral("outside")), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            names << QDir(path(QStringLiteral("outside"))).relativeFilePath(it.next());
        return names;
    }

    QTemporaryDir m_tmp;
};

// The four known top-level types map to fixed folder names. Any other type gives its first
// non-empty segment, so //text//plain gives text, and a type made only of slashes gives an empty
// name.
TEST(SharedDataLinksNames, CategoryFolderAndPackageName)
{
    EXPECT_EQ(SharedDataLinks::categoryFolder(QStringLiteral("audio/mpeg")), QString::fromUtf8("音乐"));
    EXPECT_EQ(SharedDataLinks::categoryFolder(QStringLiteral("video/mp4")), QString::fromUtf8("视频"));
    EXPECT_EQ(SharedDataLinks::categoryFolder(QStringLiteral("image/png")), QString::fromUtf8("图片"));
    EXPECT_EQ(SharedDataLinks::categoryFolder(QStringLiteral("application/pdf")), QString::fromUtf8("文档"));
    EXPECT_EQ(SharedDataLinks::categoryFolder(QStringLiteral("//text//plain")), QStringLiteral("text"));
    EXPECT_EQ(SharedDataLinks::categoryFolder(QStringLiteral("///")), QString());

    // Accepted names are dot-separated runs of letters, digits and underscores. The refused ones
    // cover empty or dot-edged segments, slashes, spaces, non-ASCII letters and any line feed or
    // carriage return.
    for (const char *good : {"com.example.notes", "a", "A_1.b2"})
        EXPECT_TRUE(SharedDataLinks::isPackageName(QString::fromUtf8(good))) << good;
    // "$" alone also matches before a final line feed: the whole name is held.
    for (const char *bad : {"", ".", "..", "com..a", ".com", "com.", "com/a", "com.a/../b", "com a", "中文", "com.a\n",
                            "com.a\n\n", "\ncom.a", "com.a\r"})
        EXPECT_FALSE(SharedDataLinks::isPackageName(QString::fromUtf8(bad))) << bad;
}

struct RecordCase
{
    const char *name;
    // Path, type and package, in the order the unlink call built from meta.path, meta.mime_type
    // and another package uses.
    AndroidMeta meta;
    const char *plantAt; // a symbolic link to outside/, or nullptr
    Outcome outcome;
    const char *logged; // the start of the one line logged, or nullptr
    const char *link; // the link made, or nullptr
};

// Lets gtest print a case as its name instead of dumping the bytes of the struct.
void PrintTo(const RecordCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinkRecord : public SharedFolder, public testing::WithParamInterface<RecordCase>
{
};

const QString kNotes = QStringLiteral("com.example.notes");
// Where links for image records of kNotes go, relative to the shared folder: the link folder, then
// the package, then the image category folder.
const char kPictures[] = ".移动数据/com.example.notes/图片/";

// The root /storage/emulated/0 is matched in any case and stands for the shared folder, so the
// source here is shared/DCIM/a.jpg. An empty package or type is skipped quietly, and a missing
// source fails with the link line. Rejected are a package that is not a package name, a type
// giving .. or an empty folder, a path with .. or reduced to the root, a file name .., and any
// planted link on the link folders or the source folder.
const RecordCase kLinkCases[] = {
    {"linked", {"/storage/emulated/0/DCIM/a.jpg", "image/jpeg", kNotes}, nullptr, Outcome::Done, nullptr,
     "DCIM/a.jpg"},
    {"root-in-any-case", {"/STORAGE/Emulated/0/DCIM/a.jpg", "image/jpeg", kNotes}, nullptr, Outcome::Done,
     nullptr, "DCIM/a.jpg"},
    {"no-package", {"/storage/emulated/0/DCIM/a.jpg", "image/jpeg", ""}, nullptr, Outcome::Skipped, nullptr,
     nullptr},
    {"no-type", {"/storage/emulated/0/DCIM/a.jpg", "", kNotes}, nullptr, Outcome::Skipped, nullptr, nullptr},
    {"missing-file", {"/storage/emulated/0/DCIM/gone.jpg", "image/jpeg", kNotes}, nullptr, Outcome::Failed,
     "[vexamanager] link file failed!", nullptr},
    {"package-climbing", {"/storage/emulated/0/DCIM/a.jpg", "image/jpeg", "../../outside"}, nullptr,
     Outcome::Rejected, kRejected.c_str(), nullptr},
    {"package-with-slash", {"/storage/emulated/0/DCIM/a.jpg", "image/jpeg", "com/example"}, nullptr,
     Outcome::Rejected, kRejected.c_str(), nullptr},
    {"type-climbing", {"/storage/emulated/0/DCIM/a.jpg", "../image", kNotes}, nullptr, Outcome::Rejected,
     kRejected.c_str(), nullptr},
    {"type-of-slashes", {"/storage/emulated/0/DCIM/a.jpg", "///", kNotes}, nullptr, Outcome::Rejected,
     kRejected.c_str(), nullptr},
    {"path-climbing", {"/storage/emulated/0/../outside/secret.txt", "image/jpeg", kNotes}, nullptr,
     Outcome::Rejected, kRejected.c_str(), nullptr},
    // The root taken out of the path must not leave a ".." behind.
    {"path-climbing-after-the-root", {"/storage/emulated/0./storage/emulated/0./outside/secret.txt",
                                      "image/jpeg", kNotes},
     nullptr, Outcome::Rejected, kRejected.c_str(), nullptr},
    {"file-name-dots", {"/storage/emulated/0/DCIM/..", "image/jpeg", kNotes}, nullptr, Outcome::Rejected,
     kRejected.c_str(), nullptr},
    {"only-the-root", {"/storage/emulated/0", "image/jpeg", kNotes}, nullptr, Outcome::Rejected,
     kRejected.c_str(), nullptr},
    {"link-folder-planted", {"/storage/emulated/0/DCIM/a.jpg", "image/jpeg", kNotes}, ".移动数据",
     Outcome::Rejected, kRejected.c_str(), nullptr},
    {"category-folder-planted", {"/storage/emulated/0/DCIM/a.jpg", "image/jpeg", kNotes},
     ".移动数据/com.example.notes/图片", Outcome::Rejected, kRejected.c_str(), nullptr},
    {"source-folder-planted", {"/storage/emulated/0/Secret/secret.txt", "image/jpeg", kNotes}, "Secret",
     Outcome::Rejected, kRejected.c_str(), nullptr},
};

TEST_P(LinkRecord, IsLinkedOnlyInsideTheSharedFolder)
{
    const RecordCase &c = GetParam();
    // The link is planted before link() runs, so the code meets it on its way.
    if (c.plantAt)
        plant(QStringLiteral("shared/") + QString::fromUtf8(c.plantAt));

    // Captures only the LOG_ERR lines written while it lives.
    SyslogCapture errors(LOG_ERR);
    EXPECT_EQ(SharedDataLinks(shared()).link(c.meta), c.outcome);
    const std::vector<std::string> lines = errors.lines();

    if (c.logged) {
        ASSERT_EQ(lines.size(), 1u);
        // rfind from position 0 looks for the text only at the start, so this is a prefix check.
        EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    } else {
        // The message, which calls front(), is built only when the check fails, that is, when
        // lines has at least one entry.
        EXPECT_TRUE(lines.empty()) << lines.front();
    }
    // The last path segment, the name the link would have in the pictures folder.
    const QString fileName = c.meta.path.section(QLatin1Char('/'), -1);
    const QString link = QStringLiteral("shared/") + QString::fromUtf8(kPictures) + fileName;
    if (c.link) {
        EXPECT_EQ(inode(link), inode(QStringLiteral("shared/") + QLatin1String(c.link)));
    } else if (!c.plantAt) {
        EXPECT_EQ(inode(link), 0u);
    }
    // Whatever the outcome, nothing was added to or removed from outside/.
    EXPECT_EQ(outsideTree(), QStringList{QStringLiteral("secret.txt")});
}

INSTANTIATE_TEST_SUITE_P(Records, LinkRecord, testing::ValuesIn(kLinkCases),
                         [](const testing::TestParamInfo<RecordCase> &info) {
                             // Parameter names in gtest may hold only letters, digits and
                             // underscores, so hyphens become underscores.
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

// A second link of the same record finds the link present and fails with exactly one line. unlink
// removes only the link, and the source keeps its inode. A second unlink is skipped, as is one for
// a package with no folder.
TEST_F(SharedFolder, AnExistingLinkFailsAndARemovalDeletesOnlyTheLink)
{
    const AndroidMeta meta{QStringLiteral("/storage/emulated/0/DCIM/a.jpg"), QStringLiteral("image/jpeg"), kNotes};
    const SharedDataLinks links(shared());
    ASSERT_EQ(links.link(meta), Outcome::Done);
    {
        SyslogCapture errors(LOG_ERR);
        EXPECT_EQ(links.link(meta), Outcome::Failed);
        EXPECT_EQ(errors.lines(), std::vector<std::string>{kLinkFailed});
    }

    EXPECT_EQ(links.unlink(meta), Outcome::Done);
    EXPECT_EQ(inode(QStringLiteral("shared/") + QString::fromUtf8(kPictures) + QStringLiteral("a.jpg")), 0u);
    EXPECT_NE(inode(QStringLiteral("shared/DCIM/a.jpg")), 0u);
    // Nothing left to remove, and no folder to look in for another package.
    EXPECT_EQ(links.unlink(meta), Outcome::Skipped);
    EXPECT_EQ(links.unlink({meta.path, meta.mime_type, QStringLiteral("com.example.maps")}), Outcome::Skipped);
}

// A listing of thousands of records the links cannot take (the container
// lists again what is linked already) costs a line a second per kind.
TEST_F(SharedFolder, LinesAboutRecordsAreThinnedOut)
{
    const AndroidMeta linked{QStringLiteral("/storage/emulated/0/DCIM/a.jpg"), QStringLiteral("image/jpeg"), kNotes};
    const AndroidMeta climbing{QStringLiteral("/storage/emulated/0/../outside/secret.txt"), QStringLiteral("image/jpeg"),
                               kNotes};
    // The clock starts at its epoch and moves only when the test moves it, so all 2000 calls in
    // the loop happen at one instant.
    vexa::LogThrottle::Clock::time_point now{};
    // The second argument replaces the clock that spaces out log lines.
    const SharedDataLinks links(shared(), [&now] { return now; });
    ASSERT_EQ(links.link(linked), Outcome::Done);

    SyslogCapture errors(LOG_ERR);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(links.link(linked), Outcome::Failed);
        EXPECT_EQ(links.link(climbing), Outcome::Rejected);
    }
    now += vexa::LogThrottle::kInterval;
    EXPECT_EQ(links.link(linked), Outcome::Failed);
    const std::vector<std::string> lines = errors.lines();
    // Three lines: the first failure, the first rejection, and, after kInterval, the next failure
    // carrying the count of the 999 held back. The held rejections get no summary, since no
    // rejection comes after the interval.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], kLinkFailed);
    EXPECT_EQ(lines[1].rfind(kRejected, 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], kLinkFailed + " (999 similar lines left out)");
}

TEST_F(SharedFolder, ARemovalThroughAPlantedLinkTouchesNothingOutside)
{
    // Where the link would be if the planted link were followed.
    ASSERT_TRUE(QDir(path(QStringLiteral("outside"))).mkpath(QString::fromUtf8("com.example.notes/图片")));
    write(QStringLiteral("outside/com.example.notes/") + QString::fromUtf8("图片") + QStringLiteral("/a.jpg"));
    // The link folder itself is the planted link, so following it would reach the file written
    // above.
    plant(QStringLiteral("shared/") + QString::fromUtf8(".移动数据"));

    SyslogCapture errors(LOG_ERR);
    // unlink refuses with one line instead of removing through the planted link, and the file
    // outside keeps its inode.
    EXPECT_EQ(SharedDataLinks(shared()).unlink({QStringLiteral("/storage/emulated/0/DCIM/a.jpg"),
                                                QStringLiteral("image/jpeg"), kNotes}),
              Outcome::Rejected);
    EXPECT_EQ(errors.lines().size(), 1u);
    EXPECT_NE(inode(QStringLiteral("outside/com.example.notes/") + QString::fromUtf8("图片") +
                    QStringLiteral("/a.jpg")),
              0u);
}

TEST_F(SharedFolder, ALinkedFileThatIsASymbolicLinkIsRefused)
{
    // shared/DCIM/secret.txt becomes a symbolic link to the file outside; linking it is rejected
    // and nothing appears in the pictures folder.
    ASSERT_EQ(::symlink(QFile::encodeName(path(QStringLiteral("outside/secret.txt"))).constData(),
                        QFile::encodeName(path(QStringLiteral("shared/DCIM/secret.txt"))).constData()),
              0);
    SyslogCapture errors(LOG_ERR);
    EXPECT_EQ(SharedDataLinks(shared()).link({QStringLiteral("/storage/emulated/0/DCIM/secret.txt"),
                                              QStringLiteral("image/jpeg"), kNotes}),
              Outcome::Rejected);
    EXPECT_EQ(errors.lines().size(), 1u);
    EXPECT_EQ(inode(QStringLiteral("shared/") + QString::fromUtf8(kPictures) + QStringLiteral("secret.txt")), 0u);
}

TEST_F(SharedFolder, FoldersAreMadeReadableButNotWritableByOthers)
{
    // With umask 0, the modes seen are exactly those the code asks for; the old mask is put back
    // before any ASSERT could end the test.
    const mode_t old = ::umask(0);
    const Outcome outcome = SharedDataLinks(shared()).link(
        {QStringLiteral("/storage/emulated/0/DCIM/a.jpg"), QStringLiteral("image/jpeg"), kNotes});
    ::umask(old);
    ASSERT_EQ(outcome, Outcome::Done);
    // Each of the three folders made on the way gets 0755: read and enter for all, write for the
    // owner alone.
    for (const char *folder : {".移动数据", ".移动数据/com.example.notes", ".移动数据/com.example.notes/图片"}) {
        struct stat status;
        ASSERT_EQ(::stat(QFile::encodeName(shared() + QString::fromUtf8(folder)).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u) << folder;
    }
}

} // namespace
