/*
 * Appends one newline-ended line to pref.journal in the journal directory, creating that directory
 * when needed and reporting any failure on stderr.
 */
#include "Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool appendJournalLine(const QByteArray& line)
{
    const char* env = std::getenv("VEXA_TESTBED_JOURNAL");
    const QByteArray dir = (env && *env) ? QByteArray(env) : QByteArray("/tmp/vexa-testbed");
    // An existing directory is the normal case; any other mkdir failure is only reported, and the
    // open below decides the result.
    if (mkdir(dir.constData(), 0755) != 0 && errno != EEXIST)
        std::fprintf(stderr, "olvex-vexa-pref: mkdir %s: %s\n", dir.constData(), std::strerror(errno));

    const QByteArray path = dir + "/pref.journal";
    const QByteArray text = line + '\n';
    // One write on an O_APPEND descriptor keeps each line whole.
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "olvex-vexa-pref: open %s: %s\n", path.constData(), std::strerror(errno));
        return false;
    }
    const ssize_t n = write(fd, text.constData(), static_cast<size_t>(text.size()));
    // Saved before close, which may change errno, so the message names the write's own error.
    const int err = errno;
    close(fd);
    // An error (-1) or fewer bytes than the line both return false.
    if (n != text.size()) {
        std::fprintf(stderr, "olvex-vexa-pref: write %s: %s\n", path.constData(),
                     n < 0 ? std::strerror(err) : "short write");
        return false;
    }
    return true;
}
