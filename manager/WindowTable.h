#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace vexa::manager {

// The window front ends of the container's displays: what a launch result
// means on the desktop (a window started for a new display, an application
// resumed, a dead window restarted), and the map from each display id to
// the package shown on it, which closing by id and the close results use.
// Everything here runs on the main thread.
class WindowTable : public QObject
{
    Q_OBJECT

public:
    // What the table asks of the desktop; a test hands in its own.
    struct Host
    {
        // Starts the window front end detached; true when it started.
        std::function<bool(const QString &exec, const QStringList &args)> start;
        // Whether the window front end of that package runs.
        std::function<bool(const QString &pkgName)> windowRunning;
        // The processor family, as DisplayTypeManager numbers it.
        std::function<int()> cpuType;
    };

    explicit WindowTable(Host host, QObject *parent = nullptr);

    // The container's launch result.
    void onSendLaunchInfo(QString appName, QString pkgName, bool result, int display_id, int width, int height,
                          int density, bool fullscreen, bool exists, int app_resumed);
    // Starts the window front end of a display.
    void runApp(QString appName, QString pkgName, int display_id, int width, int height, bool fullscreen,
                int app_resumed);
    // Asks the container to close the application of a display; the entry
    // stays until the container says it is closed.
    void closeAppById(int id);
    // The container closed a display of that package.
    void onReceiveAndroidClosedVirtualScreen(QString appName, QString pkgName);
    // The close command returned.
    void onCloseFinished(QString pkgName, bool result);
    // Forgets the first display, in ascending id, that shows the package.
    void removeAppFromMapByPkgName(QString pkgName);
    void clear();

signals:
    void sigAppResumed(int id, QString pkgName);
    void appIsAlreadyRunning(int id, QString appName, QString pkgName);
    void virtualScreenClosed(QString pkgName);

private:
    const Host m_host;
    QMap<int, QString> m_windowMap;
};

} // namespace vexa::manager
