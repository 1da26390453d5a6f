// The one way a file others read is replaced: whole or not at all, never
// through a link at its name, each failure one LOG_ERR line with the path and
// the error. A real full disk is tried in the integration tests.

#include "FileWriter.h"

#include "FileChecks.h"
#include "SyslogCapture.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using vexa::FileWriter;

namespace {

class Writer : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path(const char *name) const { return m_dir.filePath(QString::fromUtf8(name)); }

    QByteArray bytes(const char *name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }

    void put(const char *name, const QByteArray &data) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(data), data.size());
    }

    QStringList entries() const
    {
        // Hidden lists dot-named files and System lists dangling symlinks, so a leftover temporary
        // or link cannot escape the count.
        return QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

    QTemporaryDir m_dir;
};

TEST_F(Writer, ReplacesTheFileWholeWithItsModeAndNeverWritesThroughALink)
{
    put("victim", "the user's own");
    // a.json starts as a symlink to victim, so a writer that followed the link would overwrite
    // victim's contents.
    ASSERT_EQ(::symlink(QFile::encodeName(path("victim")).constData(), QFile::encodeName(path("a.json")).constData()),
              0);
    // With umask 077, a mode taken only from file creation would come out 0600; expecting 0644
    // checks that the writer applies the mode itself.
    const mode_t old = ::umask(077);
    EXPECT_TRUE(FileWriter::write(path("a.json"), "new", 0644));
    ::umask(old);

    EXPECT_EQ(bytes("a.json"), QByteArray("new"));
    // S_IFREG shows the name now holds a regular file, not the link.
    EXPECT_EQ(typeAndModeOf(QFile::encodeName(path("a.json")).toStdString()), mode_t(S_IFREG | 0644));
    EXPECT_EQ(bytes("victim"), QByteArray("the user's own"));
    // Exactly these two names means no temporary was left behind.
    EXPECT_EQ(entries(), (QStringList{"a.json", "victim"}));
}

TEST_F(Writer, AFailureLeavesTheOldFileAndNoTemporaryAndSaysSoOnce)
{
    put("a.json", "old");
    // This O_PATH directory handle is only for the replaceAt case; it stays open across all cases
    // and is closed after the loop.
    const int folder = ::open(QFile::encodeName(m_dir.path()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string shown = path("a.json").toStdString();
    const struct
    {
        const char *name;
        std::function<bool()> write;
        std::string line;
    } cases[] = {
        {"the fill fails half-way",
         [&] {
             return FileWriter::replace(
                 path("a.json"),
                 [](int out) {
                     (void)::write(out, "half", 4);
                     // The filler leaves four bytes in the temporary and then reports failure as a
                     // negative errno, which the logged line renders with its strerror text.
                     return -ENOSPC;
                 },
                 0644);
         },
         "Failed to write " + shown + ": No space left on device."},
        {"through a folder handle",
         [&] {
             return FileWriter::replaceAt(folder, m_dir.path(), QStringLiteral("a.json"), [](int) { return -EIO; },
                                          0644);
         },
         "Failed to write " + shown + ": Input/output error."},
        {"a folder that is not there",
         [&] { return FileWriter::write(path("missing/a.json"), "new", 0644); },
         "Failed to write " + path("missing/a.json").toStdString() + ": No such file or directory."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case lets each case expect exactly its own single LOG_ERR line.
        SyslogCapture errors(LOG_ERR);
        EXPECT_FALSE(c.write());
        EXPECT_EQ(errors.lines(), std::vector<std::string>{c.line});
        // All cases share one a.json, so each must leave "old" and no temporary for the next case
        // to start from.
        EXPECT_EQ(bytes("a.json"), QByteArray("old"));
        EXPECT_EQ(entries(), QStringList{"a.json"});
    }
    ::close(folder);
}

} // namespace
