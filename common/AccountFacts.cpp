/*
 * Reads and parses what the host says about accounts: whole files through a descriptor,
 * /etc/subuid lines into ranges, and /etc/login.defs into the people's uid span. Parsing splits on
 * newlines and trims spaces, tabs and carriage returns. A line that does not fit is skipped rather
 * than failing the whole text.
 */
#include "AccountFacts.h"

#include "FdIo.h"
#include "UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace vexa {

namespace {

int readWholeFile(const char *path, std::string *text)
{
    // Gives -errno from open, or readToEnd's error; `*text` is left untouched unless the whole
    // read succeeded.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return -errno;
    std::string read;
    if (const int error = readToEnd(fd.get(), &read))
        return error;
    *text = std::move(read);
    return 0;
}

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    // A final newline adds no empty line: "a\nb\n" gives "a" and "b", then start reaches 4, the
    // size, and stops. "a\n\nb" keeps an empty middle line.
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

constexpr char kBlanks[] = " \t\r";

std::string trimmed(const std::string &text)
{
    const std::string::size_type first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return {};
    // For " ab ", first is 1 and the last non-blank is 2, so substr(1, 2) gives "ab".
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Digits only, as decimal, without overflow.
bool decimal(const std::string &text, std::uint64_t *value)
{
    // Nineteen digits at most is below 2^64 (19 nines is about 1e19, against 1.8e19), so strtoull
    // cannot overflow here and needs no errno check.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// A login.defs number: decimal, octal with a leading 0, or hex with 0x,
// nothing after it.
bool loginDefsNumber(const std::string &text, std::uint64_t *value)
{
    // strtoull would accept a sign and negate a minus into a huge value, so signed text is refused
    // first. Base 0 picks decimal, octal or hex from the prefix.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    // errno catches an out-of-range value; end at the start means there were no digits, and a
    // non-null *end means text follows the number.
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    *value = parsed;
    return true;
}

} // namespace

AccountFacts AccountFacts::host()
{
    AccountFacts facts;
    // Each lookup goes to the password database at call time, so nothing is cached between
    // questions.
    facts.byUid = [](uid_t uid) { return UserIdentity::lookupPasswd(uid); };
    facts.byName = [](const QByteArray &name) { return UserIdentity::lookupPasswd(name); };
    facts.readFile = readWholeFile;
    return facts;
}

std::vector<SubordinateRange> parseSubordinateRanges(const std::string &text)
{
    std::vector<SubordinateRange> ranges;
    for (const std::string &raw : splitLines(text)) {
        const std::string line = trimmed(raw);
        const std::string::size_type first = line.find(':');
        const std::string::size_type second =
            first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        // There must be exactly two colons: "alice:100000:65536" gives owner alice, first 100000
        // and count 65536. A third colon, or a blank line with none, skips the line.
        if (second == std::string::npos || line.find(':', second + 1) != std::string::npos)
            continue;
        SubordinateRange range;
        range.owner = line.substr(0, first);
        if (range.owner.empty() || !decimal(line.substr(first + 1, second - first - 1), &range.first)
            || !decimal(line.substr(second + 1), &range.count) || range.count == 0)
            continue;
        ranges.push_back(range);
    }
    return ranges;
}

bool ownerUid(const std::string &owner, uid_t *uid)
{
    std::uint64_t value = 0;
    // (uid_t)-1 is no uid: it means "unchanged" to the calls that take one.
    if (!decimal(owner, &value) || value >= static_cast<uid_t>(-1))
        return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

PeopleUids parsePeopleUids(const std::string &loginDefs)
{
    PeopleUids span;
    for (const std::string &raw : splitLines(loginDefs)) {
        const std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#')
            continue;
        const std::string::size_type gap = line.find_first_of(" \t");
        if (gap == std::string::npos)
            continue;
        const std::string key = line.substr(0, gap);
        std::string value = trimmed(line.substr(gap));
        // A quoted value such as "1000" loses its quotes before it is parsed.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        std::uint64_t number = 0;
        // A later line for the same key overrides an earlier one. "1000", "01750" (octal) and
        // "0x3E8" all give 1000.
        if (key == "UID_MIN" && loginDefsNumber(value, &number))
            span.min = number;
        else if (key == "UID_MAX" && loginDefsNumber(value, &number))
            span.max = number;
    }
    if (span.min > span.max)
        return PeopleUids();
    return span;
}

} // namespace vexa
