#pragma once

#include <QString>

#include <atomic>

namespace vexa::manager {

// The manager's client of the container daemon: one object for the
// process, made on first use, through which the main and backend threads
// call vexa::ContainerDaemonClient. Every method blocks until the daemon
// answers or the bus's default time-out passes; a missing or failing daemon
// gives -1, an empty string or false, never an error.
class DBusClient
{
public:
    static DBusClient *getInstance();

    DBusClient(const DBusClient &) = delete;
    DBusClient &operator=(const DBusClient &) = delete;

    int Prepare(const QString &user, int uid);
    int StopContainer(const QString &user, int uid);
    // True when the daemon answered the call; callers that keep track of
    // what the container holds need to know.
    bool SetPropOfContainer(const QString &user, int uid, const QString &prop, const QString &value);
    bool SetDefaultPropOfContainer(const QString &user, int uid, const QString &prop, const QString &value);
    QString GetPropOfContainer(const QString &user, int uid, const QString &prop);

private:
    DBusClient() = default;
    // Never destroyed: it is reached from threads that may still run while
    // the process exits.
    ~DBusClient() = default;

    static std::atomic<DBusClient *> mInstance;
};

} // namespace vexa::manager
