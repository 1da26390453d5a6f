// The methods of the manager's D-Bus service: each acts here or hands its
// call on, to a part of the manager or to the backend thread.

#include "VexaManager.h"

#include "BackendThread.h"
#include "BackendWorker.h"
#include "CameraService.h"
#include "DetachedProcess.h"
#include "SignalManager.h"
#include "SysLog.h"
#include "Utils.h"
#include "display/DisplaySizeManager.h"
#include "display/DisplayTypeManager.h"
#include "display/InputmethodSender.h"

#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <utility>

namespace vexa::manager {

void VexaManager::sayHello()
{
}

void VexaManager::setFocusWinId(int id)
{
    m_focusWinId = id;
    // The id is stored first and then forwarded to SignalManager's listeners.
    emit SignalManager::Instance()->requestFocusWindow(id);
}

QDBusVariant VexaManager::startApp(QString exec, QStringList args)
{
    // Reports only whether the process started, wrapped as a variant; no pidfd is asked for.
    return QDBusVariant(QVariant(startProcess(exec, args, nullptr)));
}

// pidfd may be null; when it is given, it is passed on to startDetachedProcess.
bool VexaManager::startProcess(const QString &exec, const QStringList &args, vexa::UniqueFd *pidfd)
{
    vexa::SysLog::log(LOG_DEBUG, "VexaManager::startApp...");
    const bool started = startDetachedProcess(exec, args, pidfd);
    if (!started)
        vexa::SysLog::log(LOG_ERR, "VexaManager::startApp: QProcess startDetached failed.");
    return started;
}

QString VexaManager::getDisplayInformation()
{
    const QSize window = DisplaySizeManager::getWindowDisplaySize();
    const QSize physical = DisplaySizeManager::getPhysicalDisplaySize();
    QStringList types;
    // Only DRM and EMUGL are named, and any other accessible type is left out. The list may
    // therefore be empty, or be joined as, for example, drm,emugl.
    for (DisplayTypeManager::DisplayType type : DisplayTypeManager::getAccessableDisplayType()) {
        if (type == DisplayTypeManager::DRM)
            types << QStringLiteral("drm");
        else if (type == DisplayTypeManager::EMUGL)
            types << QStringLiteral("emugl");
    }
    QJsonObject info;
    // The dotted names are flat keys of one JSON object, not nested objects.
    info.insert(QStringLiteral("window_display.width"), window.width());
    info.insert(QStringLiteral("window_display.height"), window.height());
    info.insert(QStringLiteral("physical_display.width"), physical.width());
    info.insert(QStringLiteral("physical_display.height"), physical.height());
    info.insert(QStringLiteral("window_display.density"), DisplaySizeManager::getWindowDensity());
    info.insert(QStringLiteral("physical_display.density"), DisplaySizeManager::getPhysicalDensity());
    info.insert(QStringLiteral("display_type"),
                DisplayTypeManager::getDisplayTypeName(DisplayTypeManager::getDisplayType()));
    info.insert(QStringLiteral("gpu_vendor"), DisplayTypeManager::getGpuVendorName(DisplayTypeManager::getGpuVendor()));
    info.insert(QStringLiteral("gpu_model"), DisplayTypeManager::getGpuModelName(DisplayTypeManager::getGpuModel()));
    info.insert(QStringLiteral("cpu_type"), DisplayTypeManager::getCpuTypeName(DisplayTypeManager::getCpuType()));
    info.insert(QStringLiteral("display_types"), types.join(QLatin1Char(',')));
    // Returned as indented JSON text, not as a structured D-Bus value.
    return QString::fromUtf8(QJsonDocument(info).toJson(QJsonDocument::Indented));
}

void VexaManager::sendInputMethodData(int id, QString text)
{
    // The id is not used; the sender is created on the first call and reused after that.
    Q_UNUSED(id)
    if (!m_inputmethod)
        m_inputmethod = std::make_unique<InputmethodSender>();
    // Setting up the channel may wait about ten seconds for the container:
    // the caller's reply waits for the outcome, not the main thread.
    const quint64 reply = calledFromDBus() ? m_replies.delay(*this) : 0;
    // The outcome text goes out as a socket alert, and then the D-Bus caller, if any, gets an
    // empty reply; a reply id of 0 marks a local caller, with nothing to answer.
    m_inputmethod->send(text, [this, reply](const QString &outcome) {
        emit alertMessage(QStringLiteral("socket"), outcome);
        if (reply)
            m_replies.answer(reply, QVariant());
    });
}

void VexaManager::controlApp(int id, QString pkgName, int event_type)
{
    // Same as the four-argument form with event value 0.
    emit SignalManager::Instance()->requestControlApp(id, pkgName, event_type, 0);
}

void VexaManager::controlApp(int id, QString pkgName, int event_type, int event_value)
{
    emit SignalManager::Instance()->requestControlApp(id, pkgName, event_type, event_value);
}

void VexaManager::setSystemProp(int event_type, QString value_field, QString value)
{
    emit SignalManager::Instance()->requestSetSystemProp(event_type, value_field, value);
}

QString VexaManager::getSystemProp(int event_type, QString value_field)
{
    // For a D-Bus caller, the empty string returned here is not sent; the worker's value arrives
    // in the delayed reply.
    return callBackendDelayed([event_type, value_field](BackendWorker &worker) {
               return QVariant(worker.getSystemProp(event_type, value_field));
           })
        .toString();
}

void VexaManager::updateAppWindowSize(QString pkg_name, int display_id, int width, int height)
{
    // Takes the delayed path even though nothing is returned, so a D-Bus caller's reply comes only
    // after the worker has resized the window.
    callBackendDelayed([pkg_name, display_id, width, height](BackendWorker &worker) {
        worker.updateAppWindowSize(pkg_name, display_id, width, height);
        return QVariant();
    });
}

void VexaManager::sendDragFileInfo(QString filePath, QString pkgName, int displayId, bool hasDoubleDisplay)
{
    emit SignalManager::Instance()->requestDragFile(filePath, pkgName, displayId, hasDoubleDisplay);
}

void VexaManager::sendClipboardData(QString content)
{
    // Empty clipboard content is dropped.
    if (!content.isEmpty())
        emit requestSendClipboardToAndroid(content);
}

void VexaManager::rotationChanged(int id, QString pkgName, int width, int height, int rotation)
{
    emit SignalManager::Instance()->requestRotationChanged(id, pkgName, width, height, rotation);
}

bool VexaManager::isAppSupportDDS(QString pkgName)
{
    // All three must hold: the host supports it, the package is on the dynamic-size list, and no
    // multiplier is enabled for it.
    return HostFacts::isHostSupportDDS() && Utils::getDyanmicSizeAppList().contains(pkgName)
        && !Utils::isMultiplierEnabled(pkgName);
}

void VexaManager::setCameraDevice(QString device)
{
    // Called here, not queued: the camera thread never returns to its
    // event loop.
    if (m_cameraService)
        m_cameraService->setCameraDevice(device);
}

QString VexaManager::getCameraDevice()
{
    // Without a camera service this falls back to /dev/video0.
    return m_cameraService ? m_cameraService->currentDevice() : QStringLiteral("/dev/video0");
}

QString VexaManager::getAppMultipliers()
{
    // Read once and cached. A missing or empty file is looked for again on the next call, but a
    // later change to a file already read is not seen.
    if (m_appMultipliers.isEmpty()) {
        const QString path = QDir::homePath() + QStringLiteral("/.config/vexa/AppMultiplier.json");
        if (QFile::exists(path))
            m_appMultipliers = Utils::readFileContent(path);
    }
    return m_appMultipliers;
}

void VexaManager::restartApp(QString pkgName, bool fullscreen, int width, int height, int density)
{
    emit SignalManager::Instance()->requestLaunchApp(pkgName, fullscreen, width, height, density);
}

void VexaManager::closeApp(QString appName, QString pkgName, bool forceKill)
{
    // forceKill is ignored; every close request sends the same signal.
    Q_UNUSED(forceKill)
    emit SignalManager::Instance()->requestCloseApp(appName, pkgName);
}

void VexaManager::closeAppById(int id)
{
    // Window bookkeeping for apps is handed to the window part, as in the three methods below.
    m_windows.closeAppById(id);
}

void VexaManager::runApp(QString appName, QString pkgName, int display_id, int width, int height, bool fullscreen,
                         int app_resumed)
{
    m_windows.runApp(appName, pkgName, display_id, width, height, fullscreen, app_resumed);
}

void VexaManager::onReceiveAndroidClosedVirtualScreen(QString appName, QString pkgName)
{
    m_windows.onReceiveAndroidClosedVirtualScreen(appName, pkgName);
}

void VexaManager::removeAppFromMapByPkgName(QString pkgName)
{
    m_windows.removeAppFromMapByPkgName(pkgName);
}

void VexaManager::updateDisplaySize(int displayId, int width, int height)
{
    emit SignalManager::Instance()->requestUpdateDisplaySize(displayId, width, height);
}

// A local call runs the job at once, on the calling thread, and returns its result, or an invalid
// value when there is no worker. A D-Bus call has its reply delayed, the job is queued on the
// backend thread, and the result is sent as that reply; the invalid value returned here is then
// never seen by the caller.
QVariant VexaManager::callBackendDelayed(std::function<QVariant(BackendWorker &)> call)
{
    if (!calledFromDBus()) {
        BackendWorker *worker = backendWorker();
        return worker ? call(*worker) : QVariant();
    }

    const quint64 reply = m_replies.delay(*this);
    // If there is no backend or it refuses the job, the delayed reply becomes a D-Bus error with
    // this message, so the caller is not left waiting.
    if (!m_backend || !m_backend->call(std::move(call),
                                       [this, reply](const QVariant &result) { m_replies.answer(reply, result); }))
        m_replies.fail(reply, QStringLiteral("The manager has stopped its container command backend."));
    return QVariant();
}

} // namespace vexa::manager
