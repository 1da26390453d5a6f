#pragma once

#include "UserIdentity.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// What the host says about whose a uid is: the password database, the
// subordinate ranges the shadow tools hand out (/etc/subuid; newuidmap lets
// an account run processes under the uids of its ranges, and none of those
// has a password entry) and where the people's uids lie (/etc/login.defs).
// The peer rule asks through this seam, so that its decision is a plain
// function of these facts; host() gives the machine's own, read afresh at
// every question, so that a changed file counts at once.
namespace vexa {

struct AccountFacts
{
    using ByUid = std::function<UserIdentity::PasswdEntry(uid_t uid)>;
    using ByName = std::function<UserIdentity::PasswdEntry(const QByteArray &name)>;
    // 0 with the file's whole text in `*text`; -ENOENT when there is no
    // such file; another minus errno when it could not be read.
    using ReadFile = std::function<int(const char *path, std::string *text)>;

    ByUid byUid;
    ByName byName;
    ReadFile readFile;

    // getpwuid_r and getpwnam_r (UserIdentity::lookupPasswd) and the files
    // as they are now.
    static AccountFacts host();
};

// One line of /etc/subuid, "owner:first:count": the owner as written (a
// name, or a uid in decimal) and the uids first .. first + count - 1.
struct SubordinateRange
{
    std::string owner;
    std::uint64_t first = 0;
    std::uint64_t count = 0;

    bool holds(uid_t uid) const { return uid >= first && uid - first < count; }
};

// The ranges of an /etc/subuid text, in order. A line that is not three
// fields with a non-empty owner and decimal numbers (count above 0) grants
// nothing to newuidmap, and is skipped here too; so are blank lines.
std::vector<SubordinateRange> parseSubordinateRanges(const std::string &text);

// The uid an owner field names when it is one written as a number; false
// for a name.
bool ownerUid(const std::string &owner, uid_t *uid);

// The uids of the people's accounts, UID_MIN .. UID_MAX of an
// /etc/login.defs text (as the shadow tools read it: "KEY value" lines, '#'
// comments, numbers in decimal, octal or hex). A key that is missing or
// whose value is no number takes its default (1000, 60000); a pair whose
// minimum lies above its maximum names no span at all, and both take their
// defaults.
struct PeopleUids
{
    static constexpr uid_t kDefaultMin = 1000;
    static constexpr uid_t kDefaultMax = 60000;

    std::uint64_t min = kDefaultMin;
    std::uint64_t max = kDefaultMax;

    bool holds(uid_t uid) const { return uid >= min && uid <= max; }
};
PeopleUids parsePeopleUids(const std::string &loginDefs);

} // namespace vexa
