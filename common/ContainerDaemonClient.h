#pragma once

#include <QString>

namespace vexa {

// The container daemon on the system bus, which prepares, stops and
// configures each user's container: its names, and every call the programs
// make on it, written once. The manager's and the display bridge's clients
// are thin uses of this one.
//
// Each call is one message on the process's system bus connection, which Qt
// lets any thread use at once, and waits for the daemon's answer or the
// bus's default time-out. Only a reply message counts, and only its first
// value is read: a missing or failing daemon gives -1, an empty (null) text
// or false, never an error. Nothing is logged here; the callers decide what
// a failure means. The user travels as a string, the uid and every other
// number as a signed 32-bit int.
class ContainerDaemonClient
{
public:
    ContainerDaemonClient() = delete;

    static constexpr char kService[] = "cn.olvexos.Vexa";
    static constexpr char kPath[] = "/cn/olvexos/Vexa";
    static constexpr char kInterface[] = "cn.olvexos.Vexa";

    // The daemon's answer as an int, -1 when none came.
    static int Prepare(const QString &user, int uid);
    static int StopContainer(const QString &user, int uid);
    // Whether the daemon answered: callers that keep track of what the
    // container holds send again what it did not take.
    static bool SetPropOfContainer(const QString &user, int uid, const QString &prop, const QString &value);
    static bool SetDefaultPropOfContainer(const QString &user, int uid, const QString &prop, const QString &value);
    // The property's current value; empty when it is not set or no answer
    // came.
    static QString GetPropOfContainer(const QString &user, int uid, const QString &prop);
    static void SetFocusOnContainer(const QString &user, int uid, int value);
};

} // namespace vexa
