// Launch results, the window front ends they start, and the display map.

#include "WindowTable.h"

#include "SharedDataLinks.h"
#include "SignalManager.h"
#include "SysLog.h"

#include <poll.h>
#include <utility>

namespace vexa::manager {

namespace {

// HUAWEI_KIRIN990, KIRIN9006C and PANGU_M900 run their desktop on Wayland.
bool windowNeedsWayland(int cpu)
{
    return cpu == 4 || cpu == 5 || cpu == 9;
}

// A refused name is logged this far: it comes from the container.
constexpr int kShownName = 64;

// Whether the process of that descriptor has ended.
bool hasEnded(const vexa::UniqueFd &pidfd)
{
    // A zero timeout makes the poll only look and never wait: a pidfd becomes readable once its
    // process has exited. A poll error (-1) is also nonzero, so it counts as ended too.
    pollfd ended{pidfd.get(), POLLIN, 0};
    return ::poll(&ended, 1, 0) != 0;
}

} // namespace

// The host's three functions are kept for the table's whole life. Every start, running check and
// processor query goes through them, which lets a test replace the desktop.
WindowTable::WindowTable(Host host, QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
{
}

void WindowTable::onSendLaunchInfo(QString appName, QString pkgName, bool result, int display_id, int width,
                                   int height, int density, bool fullscreen, bool exists, int app_resumed)
{
    Q_UNUSED(density) // the window front end follows the display it shows
    vexa::SysLog::log(LOG_DEBUG, "[VexaManager] Go to start app: '%s', exists = %d, app_resumed = %d",
                      pkgName.toUtf8().constData(), exists ? 1 : 0, app_resumed);

    // The values 0 and -1 mean a fresh launch and 1 means a resume of an application already
    // shown. Any other value is only logged above and otherwise ignored.
    if (app_resumed == 0 || app_resumed == -1) {
        if (result && !pkgName.isEmpty()) {
            runApp(appName, pkgName, display_id, width, height, fullscreen, app_resumed);
            // exists is checked after runApp returns, so appIsAlreadyRunning is emitted even when
            // runApp refused or failed the start.
            if (exists)
                emit appIsAlreadyRunning(display_id, appName, pkgName);
        } else {
            // One arg() call: a "%1" inside a name must stay as it is.
            const QString what = QStringLiteral("appName:%1, pkgName:%2, result:%3, display_id:%4, width:%5, height:%6")
                                     .arg(appName, pkgName, QString::number(result ? 1 : 0),
                                          QString::number(display_id), QString::number(width),
                                          QString::number(height));
            vexa::SysLog::log(LOG_ERR, "VexaManager: slot of handle_launch_result_event result is false, %s.",
                              what.toUtf8().constData());
        }
    } else if (app_resumed == 1) {
        // The resume is announced before anything else. When the container says the application
        // does not exist, nothing more is done.
        emit sigAppResumed(display_id, pkgName);
        if (!exists)
            return;
        // A resumed application whose front end no longer runs is started again with resume flag
        // 1, which reaches the window program as "-r 1".
        if (m_host.windowRunning(pkgName)) {
            emit appIsAlreadyRunning(display_id, appName, pkgName);
        } else {
            vexa::SysLog::log(LOG_ERR, "[VexaManager] window(%s) crashed unexpected! restart it now.",
                              pkgName.toUtf8().constData());
            runApp(appName, pkgName, display_id, width, height, fullscreen, 1);
        }
    }
}

void WindowTable::runApp(QString appName, QString pkgName, int display_id, int width, int height, bool fullscreen,
                         int app_resumed)
{
    vexa::SysLog::log(LOG_DEBUG, "VexaManager::runApp: '%s'", pkgName.toUtf8().constData());
    if (pkgName.isEmpty())
        return;
    // At most kShownName characters of the name go into any refusal log, so a long name from the
    // container cannot flood the log.
    const QByteArray shown = pkgName.left(kShownName).toUtf8();
    if (!SharedDataLinks::isPackageName(pkgName)) {
        m_throttle.log(LOG_ERR, "not a package name", "VexaManager::runApp: refused '%s': not a package name.",
                       shown.constData());
        return;
    }
    // The window program would take it for an option.
    if (appName.startsWith(QLatin1Char('-'))) {
        m_throttle.log(LOG_ERR, "application name as an option",
                       "VexaManager::runApp: refused '%s': its application name begins with '-'.", shown.constData());
        return;
    }
    // Ended windows are dropped first, so both bounds below count only live front ends. A display
    // whose window died can then take a new one.
    forgetEnded();
    if (m_windows.count(display_id) != 0) {
        m_throttle.log(LOG_ERR, "display with a window", "VexaManager::runApp: refused '%s': display %d has a window already.",
                       shown.constData(), display_id);
        return;
    }
    // m_windows holds only windows started with a valid descriptor. A start that gave none is not
    // counted against kMaxWindows.
    if (m_windows.size() >= kMaxWindows) {
        m_throttle.log(LOG_ERR, "windows at the bound", "VexaManager::runApp: refused '%s': %d windows run already.",
                       shown.constData(), kMaxWindows);
        return;
    }

    const int cpu = m_host.cpuType();
    // For example, display 2 at 720x1280 fullscreen gives "-i 2 -w 720 -h 1280 -n <app> -p <pkg>
    // -f 1 -r <resume>". "-platform wayland" is appended on processor families 4, 5 and 9.
    QStringList args{QStringLiteral("-i"), QString::number(display_id),
                     QStringLiteral("-w"), QString::number(width),
                     QStringLiteral("-h"), QString::number(height),
                     QStringLiteral("-n"), appName,
                     QStringLiteral("-p"), pkgName,
                     QStringLiteral("-f"), fullscreen ? QStringLiteral("1") : QStringLiteral("0"),
                     QStringLiteral("-r"), QString::number(app_resumed)};
    if (windowNeedsWayland(cpu))
        args << QStringLiteral("-platform") << QStringLiteral("wayland");

    // makeRoom runs only for a display new to the map. A display already listed is overwritten in
    // place, so the map does not grow.
    if (!m_windowMap.contains(display_id))
        makeRoom();
    // The display is recorded before the start, so the map holds the package even when the start
    // then fails.
    m_windowMap.insert(display_id, pkgName);
    // Detached: the front end lives as long as its display. Only its end is
    // followed, for the bounds above; a dead one is found by name when its
    // application comes back.
    vexa::UniqueFd process;
    // Only a start that yields a valid descriptor is tracked. The UniqueFd moves into the table
    // and stays there until forgetEnded sees its process ended.
    if (m_host.start(QStringLiteral("olvex-vexa-window"), args, &process) && process.valid())
        m_windows[display_id] = std::move(process);
}

void WindowTable::forgetEnded()
{
    // erase returns the following element, so the iterator is advanced only when nothing was
    // erased.
    for (auto window = m_windows.begin(); window != m_windows.end();) {
        if (hasEnded(window->second))
            window = m_windows.erase(window);
        else
            ++window;
    }
}

void WindowTable::makeRoom()
{
    // Below kMaxDisplays nothing is dropped. At the bound, each display without a tracked window
    // leaves the map and displays with one stay. The log is written even when none could go.
    if (m_windowMap.size() < kMaxDisplays)
        return;
    int forgotten = 0;
    for (auto entry = m_windowMap.begin(); entry != m_windowMap.end();) {
        if (m_windows.count(entry.key()) == 0) {
            entry = m_windowMap.erase(entry);
            ++forgotten;
        } else {
            ++entry;
        }
    }
    m_throttle.log(LOG_ERR, "displays forgotten",
                   "VexaManager::runApp: forgot %d displays whose window ended and that were never closed.", forgotten);
}

void WindowTable::closeAppById(int id)
{
    const auto entry = m_windowMap.constFind(id);
    // An unknown id or an empty package asks the container for nothing.
    if (entry == m_windowMap.constEnd() || entry.value().isEmpty())
        return;
    // The package name is passed as both arguments of the close request. The entry itself goes
    // later, in onCloseFinished or onReceiveAndroidClosedVirtualScreen.
    emit SignalManager::Instance()->requestCloseApp(entry.value(), entry.value());
}

void WindowTable::onReceiveAndroidClosedVirtualScreen(QString appName, QString pkgName)
{
    Q_UNUSED(appName)
    removeAppFromMapByPkgName(pkgName);
    emit virtualScreenClosed(pkgName);
}

void WindowTable::onCloseFinished(QString pkgName, bool result)
{
    // A failed close leaves the display in the map, so closeAppById can ask again.
    if (result)
        removeAppFromMapByPkgName(pkgName);
}

void WindowTable::removeAppFromMapByPkgName(QString pkgName)
{
    // QMap iterates in ascending display id, so when one package shows on several displays only
    // the lowest id is removed. Returning right after erase means the iterator is never advanced
    // once it has been used.
    for (auto entry = m_windowMap.begin(); entry != m_windowMap.end(); ++entry) {
        if (entry.value() == pkgName) {
            m_windowMap.erase(entry);
            return;
        }
    }
}

void WindowTable::clear()
{
    // Only the display map is emptied. Descriptors in m_windows stay, and they still count against
    // kMaxWindows and still block their displays.
    m_windowMap.clear();
}

} // namespace vexa::manager
