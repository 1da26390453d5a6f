#pragma once

#include "LogThrottle.h"
#include "UniqueFd.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

namespace vexa::manager {

// The window front ends of the container's displays: what a launch result
// means on the desktop (a window started for a new display, an application
// resumed, a dead window restarted), and the map from each display id to
// the package shown on it, which closing by id and the close results use.
// Everything here runs on the main thread.
//
// The display ids and names come from the container, which may not keep to
// the rules: a display gets one window at a time, at most kMaxWindows run
// at once, and a window gets only a package name and an application name
// that it cannot take for an option. Each refusal is logged.
class WindowTable : public QObject
{
    Q_OBJECT

public:
    // What the table asks of the desktop; a test hands in its own.
    struct Host
    {
        // Starts the window front end detached; true when it started, and
        // then its process descriptor in pidfd, when the kernel gave one.
        std::function<bool(const QString &exec, const QStringList &args, vexa::UniqueFd *pidfd)> start;
        // Whether the window front end of that package runs.
        std::function<bool(const QString &pkgName)> windowRunning;
        // The processor family, as DisplayTypeManager numbers it.
        std::function<int()> cpuType;
    };

    // Some windows a user has open at once, several times over; each is a
    // process of its own, and a container must not start more.
    static constexpr int kMaxWindows = 32;
    // Displays in the map: a display stays there after its window ended,
    // until the container says it is closed. Past this many, those whose
    // window ended are forgotten.
    static constexpr int kMaxDisplays = 256;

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
    // Drops the windows that ended.
    void forgetEnded();
    // Makes room in the map for one more display.
    void makeRoom();

    const Host m_host;
    QMap<int, QString> m_windowMap;
    // The window that runs for each display, by its process descriptor.
    std::map<int, vexa::UniqueFd> m_windows;
    vexa::LogThrottle m_throttle;
};

} // namespace vexa::manager
