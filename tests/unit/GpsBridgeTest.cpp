// The GPS bridge's sentence record.
#include "GpsdataGet.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <string>

using vexa::gps::GpsdataGet;

namespace {

// One table row: a position string, the exact record GpsdataGet::record must return for it, and a
// name that the instantiation below turns into the test's name.
struct SentenceCase
{
    const char *name;
    QString position;
    QByteArray record;   // all 65 bytes
};

class GpsRecord : public testing::TestWithParam<SentenceCase>
{
};

TEST_P(GpsRecord, IsTheSentenceCutOrZeroPaddedTo65Bytes)
{
    const SentenceCase &c = GetParam();
    // This checks the table row rather than the code under test, so a wrongly sized expectation
    // fails here and not as a confusing byte mismatch.
    ASSERT_EQ(c.record.size(), 65) << "the case itself";
    EXPECT_EQ(GpsdataGet::record(c.position), c.record);
}

// Passing the length keeps the embedded zero bytes and the unterminated 65-byte case; without it
// QByteArray would stop at the first zero.
QByteArray bytes(const char *text, int size)
{
    return QByteArray(text, size);
}

// Worked sizes: 14 characters come before the position and 26 after it, which leaves 25 for the
// position. 24 characters give 64 bytes and one zero, and 7 give 47 bytes and 18 zeros. 30 give
// 70, cut to 65, so the tail loses "00*47". An empty position takes the position of the first row,
// and the non-ASCII character becomes a single '?'.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpsRecord,
    testing::Values(
        SentenceCase{"EmptyPositionGivesTheDefaultAndOneZero", "",
                     bytes("$GPGGA,005548,3954.4405,N,11623.4799,E,1,06,,0.0,M,0.,M,,0000*47\0", 65)},
        SentenceCase{"PositionOf24CharactersLeavesOneZero", "0000.0001,S,00000.0002,W",
                     bytes("$GPGGA,005548,0000.0001,S,00000.0002,W,1,06,,0.0,M,0.,M,,0000*47\0", 65)},
        // The fix fields and the checksum are fixed text whatever the position.
        SentenceCase{"ShortPositionIsFollowedByZeros", "1,N,2,E",
                     bytes("$GPGGA,005548,1,N,2,E,1,06,,0.0,M,0.,M,,0000*47"
                           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                           65)},
        SentenceCase{"PositionOf30CharactersIsCutWithoutZero", "3954.44050,N,11623.479900,E,12",
                     bytes("$GPGGA,005548,3954.44050,N,11623.479900,E,12,1,06,,0.0,M,0.,M,,00", 65)},
        SentenceCase{"OtherCharactersBecomeQuestionMarks", QString::fromUtf8("\xe5\x8c\x97,N,1,E"),
                     bytes("$GPGGA,005548,?,N,1,E,1,06,,0.0,M,0.,M,,0000*47"
                           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                           65)}),
    [](const testing::TestParamInfo<SentenceCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// A position is refused before it reaches a sentence when it could end the
// sentence or begin another, or when its sentence would lose its checksum.
struct PositionCase
{
    const char *name;
    QString position;
    const char *refusal; // nullptr: sent
};

class GpsPosition : public testing::TestWithParam<PositionCase>
{
};

TEST_P(GpsPosition, IsSentOnlyWhenItCannotChangeTheSentence)
{
    const PositionCase &c = GetParam();
    // positionRefusal returns null for an accepted position, else one of the two reason strings
    // below.
    const char *refusal = GpsdataGet::positionRefusal(c.position);
    // STREQ compares text, not pointers, and counts two nulls as equal, so accepted rows pass with
    // a null expectation.
    EXPECT_STREQ(refusal, c.refusal);
    // Whatever is sent ends with the fixed checksum.
    if (!refusal) {
        // The limit in numbers: 14 + 25 + 26 = 65 bytes still ends in "*47". A 26-character
        // position makes 66 bytes and the final '7' is cut, which is why that row is refused.
        EXPECT_TRUE(GpsdataGet::record(c.position).contains("*47")) << GpsdataGet::record(c.position).constData();
    }
}

// The reasons the refusal line gives.
constexpr char kChangesTheSentence[] = "it holds CR, LF, '$' or '*'";
// The reasons are compared by content, so these texts must match the refusal reasons character for
// character.
constexpr char kDoesNotFit[] = "it does not fit the sentence record";

// An empty position is accepted, as the default record above shows. The non-ASCII row is accepted
// even though record turns its character into '?'.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpsPosition,
    testing::Values(PositionCase{"Empty", "", nullptr},
                    PositionCase{"Ordinary", "3954.4405,N,11623.4799,E", nullptr},
                    PositionCase{"TwentyFiveFillTheRecord", "3954.44050,N,11623.4799,E", nullptr},
                    PositionCase{"TwentySixCutTheChecksum", "3954.44050,N,11623.47990,E", kDoesNotFit},
                    PositionCase{"Thirty", "3954.44050,N,11623.479900,E,12", kDoesNotFit},
                    PositionCase{"CarriageReturn", "1,N,2,E\r", kChangesTheSentence},
                    PositionCase{"LineFeed", "1,N\n$GPRMC,2,E", kChangesTheSentence},
                    PositionCase{"LineFeedAlone", "1,N\n2,E", kChangesTheSentence},
                    PositionCase{"Dollar", "1,N,2,E$GPGGA", kChangesTheSentence},
                    PositionCase{"Star", "1,N,2,E*00", kChangesTheSentence},
                    PositionCase{"OtherCharactersPass", QString::fromUtf8("\xe5\x8c\x97,N,1,E"), nullptr}),
    [](const testing::TestParamInfo<PositionCase> &info) { return std::string(info.param.name); });

} // namespace
