// olvex-vexa-window stand-in: shows nothing, but lives like the real front end
// (one process per display, started with its options, ended by a signal) and
// records how it was started, so a test can check the exact command line.
//
// The manager finds running front ends with `ps ... -o pid,comm,cmd` and the
// position of the `-p` value, so this must stay a real executable whose argv
// is exactly what it was given: no interpreter, no wrapper, no re-exec.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string journalPath()
{
    const char* dir = std::getenv("VEXA_TESTBED_JOURNAL");
    std::string path = (dir && *dir) ? dir : "/tmp/vexa-testbed";
    // A second window may race us to create it; EEXIST is the normal case.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        std::fprintf(stderr, "olvex-vexa-window: mkdir %s: %s\n", path.c_str(), std::strerror(errno));
    return path + "/window.journal";
}

// Bytes above 0x7f pass through: the manager hands us UTF-8 names.
std::string jsonString(const char* s)
{
    std::string out = "\"";
    for (; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One write per line on an O_APPEND descriptor, so lines of windows that
// start at the same moment never interleave.
bool journal(const std::string& line)
{
    const std::string path = journalPath();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "olvex-vexa-window: open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const ssize_t n = write(fd, line.data(), line.size());
    const int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "olvex-vexa-window: write %s: %s\n", path.c_str(),
                     n < 0 ? std::strerror(err) : "short write");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Blocked before the start line is written: a test that sends SIGTERM as
    // soon as it sees that line must still get an exit line.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::string pid = std::to_string(getpid());
    std::string line = "window " + pid + " [";
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            line += ", ";
        line += jsonString(argv[i]);
    }
    line += "]\n";
    if (!journal(line))
        return 1;

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    journal("exit " + pid + (sig == SIGTERM ? " SIGTERM\n" : " SIGINT\n"));
    return 0;
}
