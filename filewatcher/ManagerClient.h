#pragma once

#include <QString>

namespace vexa {

// The media service's two calls on the session bus: whether the manager's
// name has an owner, and the record of one new file. Both block the calling
// thread (the service's pending thread) for at most the bus's time-out.
class ManagerClient
{
public:
    bool isManagerRunning();
    void addOneRecord(const QString &path, const QString &mimeType);

private:
    // Once the manager was seen, it is taken to stay.
    bool managerKnownRunning = false;
};

} // namespace vexa
