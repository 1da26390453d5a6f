#include "BackendWorker.h"

#include "GetFunction.h"
#include "ManagerLogTexts.h"
#include "SysLog.h"
#include "Utils.h"
#include "vexa/DBusClient.h"

#include <unistd.h>
#include <utility>

// The commands carried into the container, one entry point of the client
// library each.

namespace vexa::manager {

namespace {

// The library's entry points, as it exports them.
using GetInstalledApplist = const char *(*)();
using GetRunningApplist = const char *(*)();
using RequestDragFile = bool (*)(const char *filePath, const char *pkgName, int displayId, bool hasDoubleDisplay);
using UpdateDisplaySize = int (*)(int displayId, int width, int height);
using UpdateNetworkProxy = int (*)(bool enable, const char *protocal, const char *host, int port);
using PauseAllApps = bool (*)();
using RequestMediaFiles = bool (*)(int type);
using FocusWinId = bool (*)(int display_id);
using SendClipboard = bool (*)(const char *content);
using ControlApp = bool (*)(int id, const char *pkgName, int event_type, int event_value);
using RotationChanged = bool (*)(int display_id, const char *pkgName, int width, int height, int rotation);
using RemoveFile = bool (*)(const char *path, const char *mime_type);
using InsertFile = bool (*)(const char *path, const char *mime_type);
using UpdateAppWindowSize = int (*)(const char *pkgName, int display_id, int width, int height);
using CloseApp = bool (*)(const char *appName, const char *pkgName);
using GetSystemProp = const char *(*)(int type, const char *propName);
using LaunchApp = bool (*)(const char *pkgName, bool fullscreen, int width, int height, int density);
using SetSystemProp = bool (*)(int type, const char *propName, const char *propValue);

} // namespace

BackendWorker::BackendWorker(QString userName, QString uid, vexa::LogThrottle::Now now)
    : userName(std::move(userName))
    , uid(std::move(uid))
    , badInput(std::move(now))
{
}

BackendWorker::~BackendWorker() = default;

bool BackendWorker::hasEnvBootcompleted()
{
    const QString booted = vexa::manager::DBusClient::getInstance()->GetPropOfContainer(
        Utils::getUserName(), int(getuid()), QStringLiteral("sys.vexa.boot_completed"));
    return booted == QLatin1String("1");
}

void BackendWorker::getInstalledAppList()
{
    static const PlainMessages messages = {
        logtext::kGetInstalledAppListMissing,
        logtext::kGetInstalledAppListLoadFailed,
        logtext::kGetInstalledAppListLookupFailed,
    };
    GetFunction library("get_installed_applist");
    if (const auto getList = resolvePlain<GetInstalledApplist>(library, messages))
        getList();
}

void BackendWorker::getRunningAppList()
{
    static const PlainMessages messages = {
        logtext::kGetRunningAppListMissing,
        logtext::kGetRunningAppListLoadFailed,
        logtext::kGetRunningAppListLookupFailed,
    };
    GetFunction library("get_running_applist");
    const auto getList = resolvePlain<GetRunningApplist>(library, messages);
    if (!getList)
        return;
    if (const char *list = getList()) {
        const QByteArray array(list);
        emit sendRunningAppList(array);
    }
}

void BackendWorker::launchApp(QString pkgName, bool fullscreen, int width, int height, int density)
{
    if (pkgName.isEmpty())
        return;
    const QByteArray pkg = pkgName.toUtf8();
    static const PlainMessages messages = {
        logtext::kLaunchAppMissing,
        logtext::kLaunchAppLoadFailed,
        logtext::kLaunchAppLookupFailed,
    };
    GetFunction library("launch_app");
    const auto launch = resolvePlain<LaunchApp>(library, messages, pkg.constData());
    if (!launch)
        return;
    const bool result = launch(pkg.constData(), fullscreen, width, height, density);
    emit launchFinished(pkgName, result);
    if (!result)
        vexa::SysLog::log(LOG_ERR, logtext::kLaunchAppFailed, pkg.constData());
}

void BackendWorker::closeApp(QString appName, QString pkgName)
{
    const QByteArray pkg = pkgName.toUtf8();
    static const PlainMessages messages = {
        logtext::kCloseAppMissing,
        logtext::kCloseAppLoadFailed,
        logtext::kCloseAppLookupFailed,
    };
    GetFunction library("close_app");
    const auto close = resolvePlain<CloseApp>(library, messages, pkg.constData());
    if (!close)
        return;
    vexa::SysLog::log(LOG_DEBUG, "%s", logtext::kClosingApp);
    const bool result = close(appName.toUtf8().constData(), pkg.constData());
    emit closeFinished(pkgName, result);
    if (!result)
        vexa::SysLog::log(LOG_ERR, logtext::kCloseAppFailed, pkg.constData());
}

void BackendWorker::focusWindow(int display_id)
{
    static const PlainMessages messages = {
        logtext::kFocusWindowMissing,
        logtext::kFocusWindowLoadFailed,
        logtext::kFocusWindowLookupFailed,
    };
    GetFunction library("focus_win_id");
    const auto focus = resolvePlain<FocusWinId>(library, messages, display_id);
    if (focus && !focus(display_id))
        vexa::SysLog::log(LOG_ERR, logtext::kFocusWindowFailed, display_id);
}

void BackendWorker::pasueAllApps()
{
    static const PlainMessages messages = {
        logtext::kPasueAllAppsMissing,
        logtext::kPasueAllAppsLoadFailed,
        logtext::kPasueAllAppsLookupFailed,
    };
    GetFunction library("pause_all_apps");
    const auto pause = resolvePlain<PauseAllApps>(library, messages);
    if (pause && !pause())
        vexa::SysLog::log(LOG_ERR, "%s", logtext::kPauseAllAppsFailed);
}

void BackendWorker::setClipboardToAndroid(QString content)
{
    static const PlainMessages messages = {
        logtext::kSetClipboardToAndroidMissing,
        logtext::kSetClipboardToAndroidLoadFailed,
        logtext::kSetClipboardToAndroidLookupFailed,
    };
    GetFunction library("send_clipboard");
    const auto send = resolvePlain<SendClipboard>(library, messages);
    if (!send)
        return;
    const bool result = send(content.toUtf8().constData());
    if (!result)
        vexa::SysLog::log(LOG_ERR, "%s", logtext::kSendClipboardFailed);
    emit responseClipboard(result);
}

void BackendWorker::controlApp(int id, QString pkgName, int event_type, int event_value)
{
    static const PlainMessages messages = {
        logtext::kControlAppMissing,
        logtext::kControlAppLoadFailed,
        logtext::kControlAppLookupFailed,
    };
    GetFunction library("control_app");
    const auto control = resolvePlain<ControlApp>(library, messages, id);
    if (control && !control(id, pkgName.toUtf8().constData(), event_type, event_value))
        vexa::SysLog::log(LOG_ERR, logtext::kControlAppFailed, id);
}

void BackendWorker::insertOneRecordToAndroidDB(QString path, QString mime_type)
{
    static const PlainMessages messages = {
        logtext::kInsertOneRecordToAndroidDBMissing,
        logtext::kInsertOneRecordToAndroidDBLoadFailed,
        logtext::kInsertOneRecordToAndroidDBLookupFailed,
    };
    GetFunction library("insert_file");
    const auto insert = resolvePlain<InsertFile>(library, messages);
    if (insert && !insert(path.toUtf8().constData(), mime_type.toUtf8().constData()))
        vexa::SysLog::log(LOG_ERR, "%s", logtext::kInsertFileFailed);
}

void BackendWorker::removeOneRecordFromAndroidDB(QString path, QString mime_type)
{
    static const PlainMessages messages = {
        logtext::kRemoveOneRecordFromAndroidDBMissing,
        logtext::kRemoveOneRecordFromAndroidDBLoadFailed,
        logtext::kRemoveOneRecordFromAndroidDBLookupFailed,
    };
    GetFunction library("remove_file");
    const auto remove = resolvePlain<RemoveFile>(library, messages);
    if (remove && !remove(path.toUtf8().constData(), mime_type.toUtf8().constData()))
        vexa::SysLog::log(LOG_ERR, "%s", logtext::kRemoveFileFailed);
}

void BackendWorker::requestAllFilesFromAndroidDB(int type)
{
    static const PlainMessages messages = {
        logtext::kRequestAllFilesFromAndroidDBMissing,
        logtext::kRequestAllFilesFromAndroidDBLoadFailed,
        logtext::kRequestAllFilesFromAndroidDBLookupFailed,
    };
    GetFunction library("request_media_files");
    const auto request = resolvePlain<RequestMediaFiles>(library, messages);
    if (request && !request(type))
        vexa::SysLog::log(LOG_ERR, "%s", logtext::kRequestMediaFilesFailed);
}

void BackendWorker::onDragFile(QString filePath, QString pkgName, int displayId, bool hasDoubleDisplay)
{
    static const char slot[] = "onDragFile";
    const char *const failure = logtext::kDragFileFailed;
    if (filePath.isEmpty() || pkgName.isEmpty() || displayId < 0) {
        vexa::SysLog::log(LOG_ERR, logtext::kInvalidParameter, slot);
        return;
    }
    GetFunction library("request_drag_file");
    const auto drag = resolveGuarded<RequestDragFile>(library, slot, failure);
    if (drag && !drag(filePath.toUtf8().constData(), pkgName.toUtf8().constData(), displayId, hasDoubleDisplay))
        vexa::SysLog::log(LOG_ERR, failure, slot);
}

void BackendWorker::rotationChanged(int id, QString pkgName, int width, int height, int rotation)
{
    static const PlainMessages messages = {
        logtext::kRotationChangedMissing,
        logtext::kRotationChangedLoadFailed,
        logtext::kRotationChangedLookupFailed,
    };
    GetFunction library("rotation_changed");
    const auto rotate = resolvePlain<RotationChanged>(library, messages, id);
    if (rotate && !rotate(id, pkgName.toUtf8().constData(), width, height, rotation))
        vexa::SysLog::log(LOG_ERR, logtext::kRotationChangedFailed, id);
}

QByteArray BackendWorker::getInstalledAppListJsonStr()
{
    GetFunction library("get_installed_applist");
    if (library.load() == Lookup::Found) {
        if (const char *list = library.function<GetInstalledApplist>()())
            return QByteArray(list);
    }
    return QByteArrayLiteral("[]");
}

void BackendWorker::setSystemProp(int type, QString propName, QString propValue)
{
    bool result = false;
    if (!propName.isEmpty() && !propValue.isEmpty()) {
        GetFunction library("set_system_prop");
        if (library.load() == Lookup::Found)
            result = library.function<SetSystemProp>()(type, propName.toUtf8().constData(),
                                                      propValue.toUtf8().constData());
    }
    if (!result)
        vexa::SysLog::log(LOG_ERR, logtext::kSetSystemPropFailed, propName.toUtf8().constData());
}

QString BackendWorker::getSystemProp(int type, QString propName)
{
    if (!propName.isEmpty()) {
        GetFunction library("get_system_prop");
        if (library.load() == Lookup::Found) {
            // The container's values are UTF-8 like every other text it
            // sends; read byte by byte, a non-ASCII value would come back
            // garbled.
            if (const char *value = library.function<GetSystemProp>()(type, propName.toUtf8().constData()))
                return QString::fromUtf8(value);
        }
    }
    vexa::SysLog::log(LOG_ERR, logtext::kGetSystemPropFailed, propName.toUtf8().constData());
    return QString();
}

void BackendWorker::updateAppWindowSize(QString pkgName, int displayId, int width, int height)
{
    static const char slot[] = "updateAppWindowSize";
    const char *const failure = logtext::kAppWindowSizeFailed;
    if (pkgName.isEmpty() || displayId < 0 || width <= 0 || height <= 0) {
        vexa::SysLog::log(LOG_ERR, logtext::kInvalidParameter, slot);
        return;
    }
    GetFunction library("update_app_window_size");
    const auto update = resolveGuarded<UpdateAppWindowSize>(library, slot, failure);
    if (update && update(pkgName.toUtf8().constData(), displayId, width, height) != 0)
        vexa::SysLog::log(LOG_ERR, failure, slot);
}

void BackendWorker::updateNetworkProxy(bool enable, QString protocal, QString host, int port)
{
    static const char slot[] = "updateNetworkProxy";
    const char *const failure = logtext::kNetworkProxyFailed;
    if (enable && (protocal.isEmpty() || host.isEmpty() || port <= 0)) {
        vexa::SysLog::log(LOG_ERR, logtext::kInvalidParameter, slot);
        return;
    }
    GetFunction library("update_network_proxy");
    const auto update = resolveGuarded<UpdateNetworkProxy>(library, slot, failure);
    if (update && update(enable, protocal.toUtf8().constData(), host.toUtf8().constData(), port) != 0)
        vexa::SysLog::log(LOG_ERR, failure, slot);
}

void BackendWorker::updateDisplaySize(int displayId, int width, int height)
{
    static const char slot[] = "updateDisplaySize";
    const char *const failure = logtext::kDisplaySizeFailed;
    if (width <= 0 || height <= 0) {
        vexa::SysLog::log(LOG_ERR, logtext::kInvalidParameter, slot);
        return;
    }
    GetFunction library("update_display_size");
    const auto update = resolveGuarded<UpdateDisplaySize>(library, slot, failure);
    if (!update)
        return;
    vexa::SysLog::log(LOG_DEBUG, logtext::kUpdateDisplaySize, slot, width, height);
    if (update(displayId, width, height) != 0)
        vexa::SysLog::log(LOG_ERR, failure, slot);
}

} // namespace vexa::manager
