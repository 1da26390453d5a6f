#include "WindowTable.h"

#include "ManagerLogTexts.h"
#include "SignalManager.h"
#include "SysLog.h"

#include <utility>

namespace vexa::manager {

namespace {

// HUAWEI_KIRIN990, KIRIN9006C and PANGU_M900 run their desktop on Wayland.
bool windowNeedsWayland(int cpu)
{
    return cpu == 4 || cpu == 5 || cpu == 9;
}

} // namespace

WindowTable::WindowTable(Host host, QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
{
}

void WindowTable::onSendLaunchInfo(QString appName, QString pkgName, bool result, int display_id, int width,
                                   int height, int density, bool fullscreen, bool exists, int app_resumed)
{
    Q_UNUSED(density) // the window front end follows the display it shows
    vexa::SysLog::log(LOG_DEBUG, manager::logtext::kStartApp, pkgName.toUtf8().constData(), exists ? 1 : 0,
                      app_resumed);

    if (app_resumed == 0 || app_resumed == -1) {
        if (result && !pkgName.isEmpty()) {
            runApp(appName, pkgName, display_id, width, height, fullscreen, app_resumed);
            if (exists)
                emit appIsAlreadyRunning(display_id, appName, pkgName);
        } else {
            // One arg() call: a "%1" inside a name must stay as it is.
            const QString what = QStringLiteral("appName:%1, pkgName:%2, result:%3, display_id:%4, width:%5, height:%6")
                                     .arg(appName, pkgName, QString::number(result ? 1 : 0),
                                          QString::number(display_id), QString::number(width),
                                          QString::number(height));
            vexa::SysLog::log(LOG_ERR, manager::logtext::kLaunchResultFalse, what.toUtf8().constData());
        }
    } else if (app_resumed == 1) {
        emit sigAppResumed(display_id, pkgName);
        if (!exists)
            return;
        if (m_host.windowRunning(pkgName)) {
            emit appIsAlreadyRunning(display_id, appName, pkgName);
        } else {
            vexa::SysLog::log(LOG_ERR, manager::logtext::kWindowCrashed, pkgName.toUtf8().constData());
            runApp(appName, pkgName, display_id, width, height, fullscreen, 1);
        }
    }
}

void WindowTable::runApp(QString appName, QString pkgName, int display_id, int width, int height, bool fullscreen,
                         int app_resumed)
{
    vexa::SysLog::log(LOG_DEBUG, manager::logtext::kRunApp, pkgName.toUtf8().constData());
    if (pkgName.isEmpty())
        return;

    const int cpu = m_host.cpuType();
    QStringList args{QStringLiteral("-i"), QString::number(display_id),
                     QStringLiteral("-w"), QString::number(width),
                     QStringLiteral("-h"), QString::number(height),
                     QStringLiteral("-n"), appName,
                     QStringLiteral("-p"), pkgName,
                     QStringLiteral("-f"), fullscreen ? QStringLiteral("1") : QStringLiteral("0"),
                     QStringLiteral("-r"), QString::number(app_resumed)};
    if (windowNeedsWayland(cpu))
        args << QStringLiteral("-platform") << QStringLiteral("wayland");

    m_windowMap.insert(display_id, pkgName);
    // Detached and untracked: the front end lives as long as its display,
    // and a dead one is found by name when its application comes back.
    m_host.start(QStringLiteral("olvex-vexa-window"), args);
}

void WindowTable::closeAppById(int id)
{
    const auto entry = m_windowMap.constFind(id);
    if (entry == m_windowMap.constEnd() || entry.value().isEmpty())
        return;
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
    if (result)
        removeAppFromMapByPkgName(pkgName);
}

void WindowTable::removeAppFromMapByPkgName(QString pkgName)
{
    for (auto entry = m_windowMap.begin(); entry != m_windowMap.end(); ++entry) {
        if (entry.value() == pkgName) {
            m_windowMap.erase(entry);
            return;
        }
    }
}

void WindowTable::clear()
{
    m_windowMap.clear();
}

} // namespace vexa::manager
