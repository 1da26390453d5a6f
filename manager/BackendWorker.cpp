/*
 * Carries commands into the container, most of them through one exported entry point of the client
 * library each: the slot builds a GetFunction for that entry point, resolves it, calls it and logs
 * a failure through SysLog. Slots resolved with resolvePlain give it three format strings and, in
 * some slots, one extra argument those formats share. Slots resolved with resolveGuarded check
 * their arguments first and, when they refuse them, log through refuseArguments without loading
 * the library. Results come back either as signals (running list, launch, close, clipboard) or as
 * return values, and the getters that call load() directly fall back to a fixed value.
 */
#include "BackendWorker.h"

#include "GetFunction.h"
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

// What a slot that checks its arguments says of those it refuses, before it
// loads the library.
void refuseArguments(const char *slot)
{
    // One LOG_ERR line naming the slot; every caller returns right after it, so refused arguments
    // never load the library.
    vexa::SysLog::log(LOG_ERR, "[%s] invalid parameter!", slot);
}

} // namespace

// The parameters are taken by value and moved into the fields; badInput keeps the clock it is
// given.
BackendWorker::BackendWorker(QString userName, QString uid, vexa::LogThrottle::Now now)
    : userName(std::move(userName))
    , uid(std::move(uid))
    , badInput(std::move(now))
{
}

BackendWorker::~BackendWorker() = default;

bool BackendWorker::hasEnvBootcompleted()
{
    // Asks over D-Bus rather than through the client library, with Utils::getUserName() and the
    // process's real uid instead of the fields stored at construction.
    const QString booted = vexa::manager::DBusClient::getInstance()->GetPropOfContainer(
        Utils::getUserName(), int(getuid()), QStringLiteral("sys.vexa.boot_completed"));
    // Only the exact text "1" counts as booted; any other answer, an empty one included, reads as
    // not booted.
    return booted == QLatin1String("1");
}

void BackendWorker::getInstalledAppList()
{
    // The three lines cover, in order, a library that is absent, one the loader refuses and an
    // entry point that cannot be found; resolvePlain fills in their arguments.
    static const PlainMessages messages = {
        "BackendWorker: %s is not exists when getInstalledAppList.",
        "BackendWorker: dlopen %s failed when getInstalledAppList.",
        "BackendWorker: dlsym get_installed_applist failed (%s).",
    };
    // Declared before the entry point is resolved and kept until the slot returns, so the library
    // object outlives the call made through it.
    GetFunction library("get_installed_applist");
    // The list returned here is discarded; getInstalledAppListJsonStr is the call that hands it
    // back.
    if (const auto getList = resolvePlain<GetInstalledApplist>(library, messages))
        getList();
}

void BackendWorker::getRunningAppList()
{
    // A missing library is reported as one the loader refused.
    static constexpr char kLoadFailed[] = "BackendWorker: dlopen %s failed when getRunningAppList.";
    static const PlainMessages messages = {
        kLoadFailed,
        kLoadFailed,
        "BackendWorker: dlsym get_running_applist failed (%s).",
    };
    GetFunction library("get_running_applist");
    const auto getList = resolvePlain<GetRunningApplist>(library, messages);
    if (!getList)
        return;
    // A null pointer from the library emits nothing; otherwise the text up to its first NUL is
    // copied into the QByteArray, so the signal carries its own bytes, not the library's.
    if (const char *list = getList()) {
        const QByteArray array(list);
        emit sendRunningAppList(array);
    }
}

void BackendWorker::launchApp(QString pkgName, bool fullscreen, int width, int height, int density)
{
    // An empty package name returns with no log line and no launchFinished.
    if (pkgName.isEmpty())
        return;
    // One UTF-8 copy serves the messages, the call and the failure line alike.
    const QByteArray pkg = pkgName.toUtf8();
    static const PlainMessages messages = {
        "BackendWorker: %s is not exists when launch %s.",
        "BackendWorker: dlopen %s failed when launch %s.",
        "BackendWorker: dlsym launch %s failed (%s).",
    };
    GetFunction library("launch_app");
    const auto launch = resolvePlain<LaunchApp>(library, messages, pkg.constData());
    if (!launch)
        return;
    const bool result = launch(pkg.constData(), fullscreen, width, height, density);
    // Emitted on success and on failure, but never when the entry point could not be resolved, so
    // a listener may get no answer at all.
    emit launchFinished(pkgName, result);
    if (!result)
        vexa::SysLog::log(LOG_ERR, "BackendWorker: launch_app %s failed.", pkg.constData());
}

void BackendWorker::closeApp(QString appName, QString pkgName)
{
    // Unlike launchApp, an empty package name is not refused here; it reaches the library as an
    // empty string.
    const QByteArray pkg = pkgName.toUtf8();
    static const PlainMessages messages = {
        "BackendWorker: %s is not exists when close %s.",
        "BackendWorker: dlopen %s failed when close %s.",
        "BackendWorker: dlsym close %s failed (%s).",
    };
    GetFunction library("close_app");
    const auto close = resolvePlain<CloseApp>(library, messages, pkg.constData());
    if (!close)
        return;
    vexa::SysLog::log(LOG_DEBUG, "BackendWorker: close app...");
    // The temporary UTF-8 copy of appName lives until the end of the full expression, so its
    // pointer stays valid through the call.
    const bool result = close(appName.toUtf8().constData(), pkg.constData());
    emit closeFinished(pkgName, result);
    if (!result)
        vexa::SysLog::log(LOG_ERR, "BackendWorker: close_app %s failed.", pkg.constData());
}

void BackendWorker::focusWindow(int display_id)
{
    static const PlainMessages messages = {
        "BackendWorker: %s is not exists when focus window %d.",
        "BackendWorker: dlopen %s failed when focus window %d.",
        "BackendWorker: dlsym focus_win_id %d failed (%s).",
    };
    GetFunction library("focus_win_id");
    // display_id is the extra argument that the three formats print with %d.
    const auto focus = resolvePlain<FocusWinId>(library, messages, display_id);
    if (focus && !focus(display_id))
        vexa::SysLog::log(LOG_ERR, "BackendWorker: focus_win_id %d failed.", display_id);
}

void BackendWorker::pasueAllApps()
{
    static const PlainMessages messages = {
        "BackendWorker: %s is not exists when pasueAllApps.",
        "BackendWorker: dlopen %s failed when pasueAllApps.",
        "BackendWorker: dlsym pause_all_apps failed (%s).",
    };
    GetFunction library("pause_all_apps");
    const auto pause = resolvePlain<PauseAllApps>(library, messages);
    if (pause && !pause())
        vexa::SysLog::log(LOG_ERR, "BackendWorker: pause_all_apps failed.");
}

void BackendWorker::setClipboardToAndroid(QString content)
{
    static const PlainMessages messages = {
        "BackendWorker: %s is not exists when setClipboardToAndroid.",
        "BackendWorker: dlopen %s failed when setClipboardToAndroid.",
        "BackendWorker: dlsym send_clipboard failed (%s).",
    };
    GetFunction library("send_clipboard");
    const auto send = resolvePlain<SendClipboard>(library, messages);
    if (!send)
        return;
    const bool result = send(content.toUtf8().constData());
    if (!result)
        vexa::SysLog::log(LOG_ERR, "BackendWorker: send_clipboard failed.");
    // Sent after any failure line with the library's own result; an unresolved entry point sends
    // nothing.
    emit responseClipboard(result);
}

void BackendWorker::controlApp(int id, QString pkgName, int event_type, int event_value)
{
    static const PlainMessages messages = {
        "BackendWorker: %s is not exists when back %d.",
        "BackendWorker: dlopen %s failed when back %d.",
        "BackendWorker: dlsym control_app %d failed (%s).",
    };
    GetFunction library("control_app");
    // Only the id reaches the messages; pkgName and the event values appear in no log line.
    const auto control = resolvePlain<ControlApp>(library, messages, id);
    if (control && !control(id, pkgName.toUtf8().constData(), event_type, event_value))
        vexa::SysLog::log(LOG_ERR, "BackendWorker: control_app %d failed.", id);
}

void BackendWorker::insertOneRecordToAndroidDB(QString path, QString mime_type)
{
    static const PlainMessages messages = {
        "BackendWorker: %s is not exists when insertOneRecordToAndroidDB.",
        "BackendWorker: dlopen %s failed when insertOneRecordToAndroidDB.",
        "BackendWorker: dlsym insert_file failed (%s).",
    };
    GetFunction library("insert_file");
    const auto insert = resolvePlain<InsertFile>(library, messages);
    if (insert && !insert(path.toUtf8().constData(), mime_type.toUtf8().constData()))
        vexa::SysLog::log(LOG_ERR, "BackendWorker: insert_file failed.");
}

void BackendWorker::removeOneRecordFromAndroidDB(QString path, QString mime_type)
{
    static const PlainMessages messages = {
        "BackendWorker: %s is not exists when removeOneRecordFromAndroidDB.",
        "BackendWorker: dlopen %s failed when removeOneRecordFromAndroidDB.",
        "BackendWorker: dlsym remove_file failed (%s).",
    };
    GetFunction library("remove_file");
    const auto remove = resolvePlain<RemoveFile>(library, messages);
    if (remove && !remove(path.toUtf8().constData(), mime_type.toUtf8().constData()))
        vexa::SysLog::log(LOG_ERR, "BackendWorker: remove_file failed.");
}

// type is passed to the library unchecked.
void BackendWorker::requestAllFilesFromAndroidDB(int type)
{
    static const PlainMessages messages = {
        "BackendWorker: %s is not exists when requestAllFilesFromAndroidDB.",
        "BackendWorker: dlopen %s failed when requestAllFilesFromAndroidDB.",
        "BackendWorker: dlsym request_media_files failed (%s).",
    };
    GetFunction library("request_media_files");
    const auto request = resolvePlain<RequestMediaFiles>(library, messages);
    if (request && !request(type))
        vexa::SysLog::log(LOG_ERR, "BackendWorker: request_media_files failed.");
}

void BackendWorker::onDragFile(QString filePath, QString pkgName, int displayId, bool hasDoubleDisplay)
{
    static const char slot[] = "onDragFile";
    const char *const failure = "[%s] request_drag_file failed!";
    // An empty path or package or a negative display is refused before loading; hasDoubleDisplay
    // is not checked.
    if (filePath.isEmpty() || pkgName.isEmpty() || displayId < 0) {
        return refuseArguments(slot);
    }
    GetFunction library("request_drag_file");
    // The guarded resolve gets the slot name and the same failure format that a false return is
    // logged with below.
    const auto drag = resolveGuarded<RequestDragFile>(library, slot, failure);
    if (drag && !drag(filePath.toUtf8().constData(), pkgName.toUtf8().constData(), displayId, hasDoubleDisplay))
        vexa::SysLog::log(LOG_ERR, failure, slot);
}

void BackendWorker::rotationChanged(int id, QString pkgName, int width, int height, int rotation)
{
    static const PlainMessages messages = {
        "BackendWorker: %s is not exists when rotationChanged %d.",
        "BackendWorker: dlopen %s failed when rotationChanged %d.",
        "BackendWorker: dlsym rotation_changed %d failed (%s).",
    };
    GetFunction library("rotation_changed");
    const auto rotate = resolvePlain<RotationChanged>(library, messages, id);
    if (rotate && !rotate(id, pkgName.toUtf8().constData(), width, height, rotation))
        vexa::SysLog::log(LOG_ERR, "BackendWorker: rotation_changed %d failed.", id);
}

QByteArray BackendWorker::getInstalledAppListJsonStr()
{
    GetFunction library("get_installed_applist");
    // Only a Found lookup calls the entry point; any other outcome, or a null list, gives the text
    // "[]", so callers always get a JSON array to parse.
    if (library.load() == Lookup::Found) {
        if (const char *list = library.function<GetInstalledApplist>()())
            return QByteArray(list);
    }
    return QByteArrayLiteral("[]");
}

void BackendWorker::setSystemProp(int type, QString propName, QString propValue)
{
    bool result = false;
    // An empty name or value skips the library and leaves result false, so it gets the same
    // failure line as a lookup that is not Found or a false return.
    if (!propName.isEmpty() && !propValue.isEmpty()) {
        GetFunction library("set_system_prop");
        if (library.load() == Lookup::Found)
            result = library.function<SetSystemProp>()(type, propName.toUtf8().constData(),
                                                      propValue.toUtf8().constData());
    }
    if (!result)
        vexa::SysLog::log(LOG_ERR, "BackendWorker: setSystemProp '%s' failed!", propName.toUtf8().constData());
}

QString BackendWorker::getSystemProp(int type, QString propName)
{
    // An empty name, a lookup that is not Found or a null value each log one line and return a
    // null QString.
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
    vexa::SysLog::log(LOG_ERR, "BackendWorker: getSystemProp '%s' failed!", propName.toUtf8().constData());
    return QString();
}

void BackendWorker::updateAppWindowSize(QString pkgName, int displayId, int width, int height)
{
    static const char slot[] = "updateAppWindowSize";
    const char *const failure = "[%s] update_app_window_size failed!";
    // The package must be named, the display non-negative and both sides positive; for example
    // width 0 is refused before loading.
    if (pkgName.isEmpty() || displayId < 0 || width <= 0 || height <= 0) {
        return refuseArguments(slot);
    }
    GetFunction library("update_app_window_size");
    const auto update = resolveGuarded<UpdateAppWindowSize>(library, slot, failure);
    // This entry point returns an int: any non-zero value counts as failure.
    if (update && update(pkgName.toUtf8().constData(), displayId, width, height) != 0)
        vexa::SysLog::log(LOG_ERR, failure, slot);
}

void BackendWorker::updateNetworkProxy(bool enable, QString protocal, QString host, int port)
{
    static const char slot[] = "updateNetworkProxy";
    const char *const failure = "[%s] update_network_proxy failed!";
    // Only enabling needs a protocol, a host and a positive port; disabling, for example with the
    // default empty strings and port 0, goes to the library as is.
    if (enable && (protocal.isEmpty() || host.isEmpty() || port <= 0)) {
        return refuseArguments(slot);
    }
    GetFunction library("update_network_proxy");
    const auto update = resolveGuarded<UpdateNetworkProxy>(library, slot, failure);
    if (update && update(enable, protocal.toUtf8().constData(), host.toUtf8().constData(), port) != 0)
        vexa::SysLog::log(LOG_ERR, failure, slot);
}

void BackendWorker::updateDisplaySize(int displayId, int width, int height)
{
    static const char slot[] = "updateDisplaySize";
    const char *const failure = "[%s] update_display_size failed!";
    // Only the size is checked: any displayId, negative included, is passed on.
    if (width <= 0 || height <= 0) {
        return refuseArguments(slot);
    }
    GetFunction library("update_display_size");
    const auto update = resolveGuarded<UpdateDisplaySize>(library, slot, failure);
    if (!update)
        return;
    // Written only once the entry point has been resolved, just before the call is made.
    vexa::SysLog::log(LOG_DEBUG, "[%s] Update display size to %d x %d", slot, width, height);
    if (update(displayId, width, height) != 0)
        vexa::SysLog::log(LOG_ERR, failure, slot);
}

} // namespace vexa::manager
