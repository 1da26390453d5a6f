#pragma once

#include <QString>

class QDBusInterface;

namespace vexa::appstream {

// The display bridge's blocking calls to the container daemon (system bus,
// through vexa::ContainerDaemonClient) and to the manager (session bus).
// Unlike the manager's client it is a plain value: the hub keeps one for its
// main thread, other threads build their own for one call, so no lock is
// needed. A missing peer or a D-Bus error gives the default result (nothing,
// -1, an empty text) and is not logged here; the callers decide what it
// means.
class DBusClient
{
public:
    DBusClient();
    ~DBusClient();
    DBusClient(const DBusClient &) = delete;
    DBusClient &operator=(const DBusClient &) = delete;

    void SetFocusOnContainer(const QString &user, int uid, int value);
    int Prepare(const QString &user, int uid);
    int StopContainer(const QString &user, int uid);

    void closeAppById(int id);
    // The screen grabber's notice to the manager: display id 0, package
    // name one blank.
    void controlApp(int displayId, const QString &packageName, int code);
    QString getDisplayInformation();

private:
    QDBusInterface *m_manager;
};

} // namespace vexa::appstream
