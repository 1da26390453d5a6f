// The container's media files as the manager files them: which list each
// record lands in, when a batch is announced, how a full listing in batches
// replaces the lists, and that records are linked into a shared folder.

#include "MediaLibrary.h"

#include "QtPrinters.h"
#include "SyslogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vexa::manager;

namespace {

// "name type [package]" -> a record under /storage/emulated/0.
AndroidMeta record(const std::string &text)
{
    // A missing package part gives an empty string, because value() returns an empty QString for
    // an index past the end.
    const QStringList parts = QString::fromStdString(text).split(QLatin1Char(' '));
    return AndroidMeta{QStringLiteral("/storage/emulated/0/") + parts.value(0), parts.value(1), parts.value(2)};
}

AndroidMetaList records(const std::vector<std::string> &texts)
{
    AndroidMetaList list;
    for (const std::string &text : texts)
        list.append(record(text));
    return list;
}

struct Batch
{
    // An int rather than the enum, so cases can pass unknown kinds such as 3 and -1.
    int type;
    std::vector<std::string> records;
    // Only a Listing batch uses the total; other kinds leave it at 0.
    int totalNum = 0;
};

// The file names of one list, in order, joined by blanks.
std::string listed(const MediaLibrary &library, const char *uri)
{
    QStringList names;
    // Only file names are compared, taken from the full paths the list holds.
    for (const AndroidMeta &meta : library.getAllFiles(QString::fromLatin1(uri)))
        names << QFileInfo(meta.path).fileName();
    return names.join(QLatin1Char(' ')).toStdString();
}

struct Case
{
    const char *name;
    std::vector<Batch> batches;
    // What the four lists hold afterwards, and which batches were announced.
    std::string pictures, videos, audio, documents;
    std::vector<int> announced;
};

// Sorting goes by the first category word the type contains: "application/image-like" counts as a
// picture, "text/video-notes" as a video, pdf and text as documents, and the font lands in no list
// at all.
const Case kCases[] = {
    {"SortedByTheFirstCategoryWordTheTypeContains",
     {{MediaLibrary::Added,
       {"a.jpg image/jpeg", "b.mp4 video/mp4", "c.mp3 audio/mpeg", "d.pdf application/pdf", "e.txt text/plain",
        "f.ttf font/ttf", "g.x application/image-like", "h.x text/video-notes"}}},
     "a.jpg g.x", "b.mp4 h.x", "c.mp3", "d.pdf e.txt", {0}},
    {"AddedTwiceIsListedOnceAndAnnouncedEachTime",
     {{MediaLibrary::Added, {"a.jpg image/jpeg"}}, {MediaLibrary::Added, {"a.jpg image/png", "b.jpg image/jpeg"}}},
     "a.jpg b.jpg", "", "", "", {0, 1}},
    {"RemovedByPathWhateverItsOtherFields",
     {{MediaLibrary::Added, {"a.jpg image/jpeg", "b.jpg image/jpeg"}},
      {MediaLibrary::Removed, {"a.jpg image/gif other.package", "never.jpg image/jpeg"}}},
     "b.jpg", "", "", "", {0, 1}},
    {"ARecordRemovedFromTheMiddleLeavesTheOthersInOrderAndComesBackLast",
     {{MediaLibrary::Added, {"a.jpg image/jpeg", "b.jpg image/jpeg", "c.jpg image/jpeg"}},
      {MediaLibrary::Removed, {"b.jpg image/jpeg"}},
      {MediaLibrary::Added, {"d.jpg image/jpeg", "b.jpg image/jpeg"}},
      {MediaLibrary::Removed, {"a.jpg image/jpeg", "b.jpg image/jpeg", "b.jpg image/jpeg"}},
      {MediaLibrary::Added, {"a.jpg image/jpeg"}}},
     "c.jpg d.jpg a.jpg", "", "", "", {0, 1, 2, 3, 4}},
    {"AnUnknownKindChangesNothing",
     {{MediaLibrary::Added, {"a.jpg image/jpeg"}}, {3, {"b.jpg image/jpeg"}}, {-1, {"a.jpg image/jpeg"}}},
     "a.jpg", "", "", "", {0}},
    {"AnEmptyBatchIsNotAnnounced", {{MediaLibrary::Added, {}}, {MediaLibrary::Removed, {}}}, "", "", "", "", {}},
    {"AListingInBatchesReplacesTheListsAndIsAnnouncedWhenComplete",
     {{MediaLibrary::Added, {"old.jpg image/jpeg"}},
      {MediaLibrary::Listing, {"0.png image/png", "1.png image/png"}, 5},
      {MediaLibrary::Listing, {"2.png image/png"}, 5},
      {MediaLibrary::Listing, {"3.png image/png", "4.mp4 video/mp4"}, 5}},
     "0.png 1.png 2.png 3.png", "4.mp4", "", "", {0, 3}},
    {"TheNextListingStartsAfresh",
     {{MediaLibrary::Listing, {"0.png image/png", "1.png image/png"}, 2},
      {MediaLibrary::Listing, {"9.png image/png"}, 1}},
     "9.png", "", "", "", {0, 1}},
    {"RecordsAddedDuringAListingStayWithIt",
     {{MediaLibrary::Listing, {"0.png image/png"}, 2},
      {MediaLibrary::Added, {"new.png image/png"}},
      {MediaLibrary::Listing, {"1.png image/png"}, 2}},
     "0.png new.png 1.png", "", "", "", {1, 2}},
    // A container that says less than it sends: the listing is complete at
    // its first batch.
    {"AListingLargerThanItsTotalIsAnnouncedAtOnce",
     {{MediaLibrary::Listing, {"0.png image/png", "1.png image/png"}, 1},
      {MediaLibrary::Listing, {"2.png image/png"}, 1}},
     "2.png", "", "", "", {0, 1}},
};

// Each case gets its own shared folder for the links.
class Filing : public testing::TestWithParam<Case>
{
protected:
    QTemporaryDir m_shared;
};

TEST_P(Filing, ListsAndAnnouncements)
{
    ASSERT_TRUE(m_shared.isValid());
    // The shared root is given with a trailing slash.
    MediaLibrary library{SharedDataLinks(m_shared.path() + QLatin1Char('/'))};
    std::vector<int> announced;
    const std::vector<Batch> &batches = GetParam().batches;
    for (size_t i = 0; i < batches.size(); ++i) {
        // onFilesList returns whether the batch is announced; the batch's index is kept when it
        // is.
        if (library.onFilesList(batches[i].type, records(batches[i].records), batches[i].totalNum))
            announced.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(listed(library, "vexa:///picture"), GetParam().pictures);
    EXPECT_EQ(listed(library, "vexa:///video"), GetParam().videos);
    EXPECT_EQ(listed(library, "vexa:///audio"), GetParam().audio);
    EXPECT_EQ(listed(library, "vexa:///document"), GetParam().documents);
    EXPECT_EQ(announced, GetParam().announced);
    // The library counts as empty exactly when all four lists are.
    EXPECT_EQ(library.filesIsEmpty(), GetParam().pictures.empty() && GetParam().videos.empty() &&
                                          GetParam().audio.empty() && GetParam().documents.empty());
}

// Case names become test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(MediaLibrary, Filing, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(MediaLibrary, OnlyTheFourUrisAnswerExactly)
{
    QTemporaryDir shared;
    MediaLibrary library{SharedDataLinks(shared.path() + QLatin1Char('/'))};
    library.onFilesList(MediaLibrary::Added, records({"a.jpg image/jpeg"}), 0);
    EXPECT_EQ(listed(library, "vexa:///picture"), "a.jpg");
    // URIs must match exactly: case, a trailing slash, a plural, an empty string and a missing
    // scheme all give an empty list.
    for (const char *uri : {"vexa:///Picture", "vexa:///picture/", "vexa:///pictures", "", "picture"})
        EXPECT_EQ(listed(library, uri), "") << uri;

    library.clear();
    EXPECT_TRUE(library.filesIsEmpty());
}

TEST(MediaLibrary, AddedRecordsAreLinkedAndRemovedOnesUnlinked)
{
    QTemporaryDir shared;
    // A real file at DCIM/a.jpg under the shared root, matching the record's path after its
    // storage prefix.
    ASSERT_TRUE(QDir(shared.path()).mkpath(QStringLiteral("DCIM")));
    QFile picture(shared.filePath(QStringLiteral("DCIM/a.jpg")));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.close();
    MediaLibrary library{SharedDataLinks(shared.path() + QLatin1Char('/'))};
    const QString link = shared.filePath(QStringLiteral(".移动数据/com.example.notes/图片/a.jpg"));

    library.onFilesList(MediaLibrary::Added, records({"DCIM/a.jpg image/jpeg com.example.notes"}), 0);
    EXPECT_TRUE(QFileInfo::exists(link));
    library.onFilesList(MediaLibrary::Removed, records({"DCIM/a.jpg image/jpeg com.example.notes"}), 0);
    EXPECT_FALSE(QFileInfo::exists(link));
    // Removing the record takes away only the link; the file it pointed at stays.
    EXPECT_TRUE(QFileInfo::exists(picture.fileName()));
}

TEST(MediaFileList, HoldsAtMostItsRecordsAndItsText)
{
    MediaFileList list;
    for (int i = 0; i < MediaFileList::kMaxRecords; ++i)
        ASSERT_EQ(list.append(AndroidMeta{QStringLiteral("/p/%1").arg(i), QStringLiteral("image/png"), QString()}),
                  MediaFileList::Filed::Added);
    const AndroidMeta extra{QStringLiteral("/p/extra"), QStringLiteral("image/png"), QString()};
    EXPECT_EQ(list.append(extra), MediaFileList::Filed::Full);
    // A path already listed gives Listed even when the list is full, so the duplicate check comes
    // before the bound.
    EXPECT_EQ(list.append(AndroidMeta{QStringLiteral("/p/7"), QString(), QString()}), MediaFileList::Filed::Listed);
    // A removal matches by path alone and frees one slot, which the extra record then takes.
    EXPECT_TRUE(list.remove(AndroidMeta{QStringLiteral("/p/7"), QString(), QString()}));
    EXPECT_EQ(list.append(extra), MediaFileList::Filed::Added);
    EXPECT_EQ(list.append(AndroidMeta{QStringLiteral("/p/past"), QStringLiteral("image/png"), QString()}),
              MediaFileList::Filed::Full);

    // Long texts reach the text's bound first; a removal gives back the text
    // of the record listed, whatever the removal's own fields, and a clear
    // all of it.
    MediaFileList texts;
    const QString longPath = QStringLiteral("/p/") + QString(1024 * 1024 - 10, QLatin1Char('x'));
    const auto fill = [&](const QString &prefix) {
        int added = 0;
        while (texts.append(AndroidMeta{longPath + prefix + QString::number(added), QStringLiteral("application/pdf"),
                                        QString()}) == MediaFileList::Filed::Added)
            ++added;
        return added;
    };
    EXPECT_EQ(fill(QStringLiteral("a")), 3); // each record about 2 MiB
    EXPECT_TRUE(texts.remove(AndroidMeta{longPath + QStringLiteral("a0"), QString(), QString()}));
    // Removing one long record frees room for exactly one more of the same size.
    EXPECT_EQ(fill(QStringLiteral("b")), 1);
    texts.clear();
    // A clear gives back all the text room, so three fit again.
    EXPECT_EQ(fill(QStringLiteral("c")), 3);
}

TEST(MediaLibrary, RecordsPastAListsBoundAreDroppedAndCountedInOneLinePerBatch)
{
    QTemporaryDir shared;
    MediaLibrary library{SharedDataLinks(shared.path() + QLatin1Char('/'))};
    AndroidMetaList pictures;
    for (int i = 0; i < MediaFileList::kMaxRecords + 30; ++i)
        pictures.append(AndroidMeta{QStringLiteral("/storage/emulated/0/DCIM/%1.jpg").arg(i),
                                    QStringLiteral("image/jpeg"), QString()});
    SyslogCapture errors(LOG_ERR);
    // Still announced: only what the lists hold is bounded.
    EXPECT_TRUE(library.onFilesList(MediaLibrary::Added, pictures, 0));
    // The first five are already listed and the other 30 are past the bound again, so this batch
    // also drops 30.
    EXPECT_TRUE(library.onFilesList(MediaLibrary::Added, pictures.mid(0, 5) + pictures.mid(MediaFileList::kMaxRecords), 0));
    // The audio list has its own bound, so a full picture list does not stop other types.
    EXPECT_TRUE(library.onFilesList(MediaLibrary::Added, records({"song.mp3 audio/mpeg"}), 0));

    QStringList kept;
    for (const AndroidMeta &meta : pictures.mid(0, MediaFileList::kMaxRecords))
        kept << QFileInfo(meta.path).fileName();
    // What is kept is the first kMaxRecords records in the order they came.
    EXPECT_EQ(listed(library, "vexa:///picture"), kept.join(QLatin1Char(' ')).toStdString());
    EXPECT_EQ(listed(library, "vexa:///audio"), "song.mp3");
    // The throttle lets the second line wait for its second.
    EXPECT_EQ(errors.lines(), std::vector<std::string>{
                                  "[vexamanager] media file lists are full: 30 records of this batch dropped, 30 in all."});
}

} // namespace
