#pragma once

#include <QString>

#include <atomic>

namespace vexa::filewatcher {

// The media service's two calls on the session bus: whether the manager's
// name has an owner, and the record of one new file. Both are made from the
// service's pending thread and give up as soon as `stop` is set, so that a
// manager that does not answer never holds the daemon's end.
class ManagerClient
{
public:
    static constexpr const char *kService = "cn.olvexos.Vexa.Manager";

    enum class Result { Delivered, Failed, Stopped };

    // Asks the bus whether the manager's name has an owner now. Nothing is
    // kept: the manager may come and go at any time.
    bool isManagerRunning(const std::atomic<bool> &stop);
    // Delivered only when the manager answered the call with a reply; an
    // error, a time-out or a vanished manager is Failed. `error` gets the
    // bus's message of a failure.
    Result addOneRecord(const QString &path, const QString &mimeType, const std::atomic<bool> &stop,
                        QString *error = nullptr);
};

} // namespace vexa::filewatcher
