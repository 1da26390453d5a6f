#pragma once

#include <QByteArray>

#include <functional>

// The single-instance lock of a bridge daemon: an exclusive flock on
// "<home>/.vexa/<program>.lock", held for the life of the process.
class InstanceLock
{
public:
    // The longest lock path the daemons take: their path buffers hold 1,024
    // bytes with the terminating zero. A longer one is refused, never cut.
    static constexpr int kPathLimit = 1023;

    // Reads an environment variable; nullptr when unset.
    using EnvGetter = std::function<const char *(const char *name)>;

    // The home directory: HOME, or "/home/<user name>" when HOME is unset.
    static QByteArray homeDirectory(const QByteArray &userName, const EnvGetter &env);
    // "<home>/.vexa"
    static QByteArray lockDirectory(const QByteArray &home);
    // "<home>/.vexa/<program>.lock"
    static QByteArray lockPath(const QByteArray &home, const char *program);

    InstanceLock() = default;
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;
    ~InstanceLock();

    // Opens (creating it and its folder as needed) and locks the lock file of
    // `program` for the current user. Up to five tries; another instance
    // holding the lock ends the tries at once. `retryMessage`, when not null,
    // is printed to standard output before each retry after an unexpected
    // error. Returns false when the lock is not ours, the file closed then,
    // or when the lock path is longer than kPathLimit (logged at LOG_ERR,
    // nothing touched on disk).
    bool acquire(const char *program, const char *retryMessage);
    // Same with an explicit lock path, for tests.
    bool acquireAt(const QByteArray &directory, const QByteArray &path, const char *retryMessage);

    // Unlocks and closes the file (also done by the destructor).
    void release();

    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};
