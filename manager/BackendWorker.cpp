#include "BackendWorker.h"

#include "AppIcon.h"
#include "DesktopEntry.h"
#include "ManagerLogTexts.h"
#include "SharedDataLinks.h"
#include "SysLog.h"
#include "Utils.h"
#include "vexa/DBusClient.h"

#include "NoFollow.h"
#include "UniqueFd.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vexa::manager {

using vexa::UniqueFd;
namespace nofollow = vexa::nofollow;

namespace {

const char kLibraryPath[] = "/usr/lib/libvexa.so";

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
using UninstallApp = bool (*)(const char *pkgName);
using InstallApp = bool (*)(const char *fileName, const char *appName, const char *pkgName);

// How far getting one entry point went.
enum class Lookup {
    Missing,     // no file at the library path
    LoadFailed,  // the loader refused the file
    LoaderError, // the loader reported an error for the name
    NullSymbol,  // the name resolved to a null address
    Found,
};

// Loads the library for one call and unloads it on every way out of the
// caller's scope, after whatever the caller emitted with the library's texts.
class GetFunction
{
public:
    explicit GetFunction(const char *functionName, const char *libraryPath = kLibraryPath)
        : functionName(functionName), libraryPath(libraryPath)
    {
    }

    ~GetFunction() { unload(); }

    GetFunction(const GetFunction &) = delete;
    GetFunction &operator=(const GetFunction &) = delete;

    Lookup load()
    {
        struct stat info;
        if (stat(libraryPath, &info) != 0)
            return Lookup::Missing;
        handle = dlopen(libraryPath, RTLD_LAZY);
        if (!handle) {
            dlerror(); // not left behind for a later lookup on this thread
            return Lookup::LoadFailed;
        }
        // A symbol may legitimately be null, so only the loader's error state
        // tells a failed lookup; clear what an earlier failure left there.
        dlerror();
        symbol = dlsym(handle, functionName);
        if (const char *error = dlerror()) {
            loaderError = error;
            return Lookup::LoaderError;
        }
        return symbol ? Lookup::Found : Lookup::NullSymbol;
    }

    template <typename F> F function() const { return reinterpret_cast<F>(symbol); }
    const char *name() const { return functionName; }
    const char *error() const { return loaderError.c_str(); }

    void unload()
    {
        if (handle) {
            dlclose(handle);
            handle = nullptr;
        }
        symbol = nullptr;
    }

private:
    const char *functionName;
    void *handle = nullptr;
    const char *libraryPath;
    void *symbol = nullptr;
    std::string loaderError;
};

// What a plain slot logs when it cannot get its entry point. The first two
// take the library path and then the slot's subject, the third the subject
// and then the loader's error.
struct PlainMessages
{
    const char *missing;
    const char *loadFailed;
    const char *lookupFailed;
};


template <typename F, typename... Subject>
F resolvePlain(GetFunction &library, const PlainMessages &messages, Subject... subject)
{
    switch (library.load()) {
    case Lookup::Found:
        return library.function<F>();
    case Lookup::Missing:
        vexa::SysLog::log(LOG_ERR, messages.missing, kLibraryPath, subject...);
        break;
    case Lookup::LoadFailed:
        vexa::SysLog::log(LOG_ERR, messages.loadFailed, kLibraryPath, subject...);
        break;
    case Lookup::LoaderError:
        vexa::SysLog::log(LOG_ERR, messages.lookupFailed, subject..., library.error());
        break;
    case Lookup::NullSymbol:
        // Calling through a null address would crash the manager; such a
        // lookup is reported like one the loader refused.
        vexa::SysLog::log(LOG_ERR, messages.lookupFailed, subject..., logtext::kNullSymbol);
        break;
    }
    return nullptr;
}

// The lookup of the slots that check their arguments first.
template <typename F>
F resolveGuarded(GetFunction &library, const char *slot, const char *failure)
{
    const Lookup found = library.load();
    if (found == Lookup::Found)
        return library.function<F>();
    if (found != Lookup::NullSymbol)
        vexa::SysLog::log(LOG_ERR, logtext::kNoEntryPoint, library.name());
    vexa::SysLog::log(LOG_ERR, failure, slot);
    return nullptr;
}

// Only the last path component names the copy handed to the container: the
// container looks for it in its own folder, and a name that walks out of
// that folder must not reach the file system.
bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..");
}

// Copies the package at source to `name` in the container's folder `folder`.
// The copy keeps the source's permissions but for writing by others: the
// container reads it under its own user ids, and nobody else may swap it.
bool copyPackage(const QString &source, int folder, const std::string &name)
{
    UniqueFd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!in.valid() || ::fstat(in.get(), &status) != 0)
        return false;
    return nofollow::copyFile(in.get(), folder, name, status.st_mode & 0755) == 0;
}

// Package names reach the desktop's folders as file names: only a name
// of dot-separated letters, digits and '_' does.
bool isUsablePackageName(const QString &pkgName, const char *what)
{
    if (SharedDataLinks::isPackageName(pkgName))
        return true;
    vexa::SysLog::log(LOG_ERR, logtext::kInvalidPackageName, what, pkgName.toUtf8().constData());
    return false;
}

} // namespace

BackendWorker::BackendWorker(QString userName, QString uid) : userName(std::move(userName)), uid(std::move(uid))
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

void BackendWorker::updateDekstopAndIcon(QString pkgName, QString appName, QString appNameZh, QString version)
{
    vexa::SysLog::log(LOG_DEBUG, logtext::kUpdateEntry, "updateDekstopAndIcon",
                      pkgName.toUtf8().constData(), appName.toUtf8().constData(), version.toUtf8().constData());
    generateDesktop(pkgName, appName, appNameZh, version);
    generateIcon(pkgName);
}

void BackendWorker::removeDekstopAndIcon(QString appName)
{
    // The argument is the package name the container reported.
    const QString &pkgName = appName;
    if (!isUsablePackageName(pkgName, logtext::kRemovingDesktopAndIcon))
        return;
    const QString home = QDir::homePath();
    const QString icons = AppIcon::folder(home);
    // The SVG icon goes too: nothing else would ever remove it.
    for (const QString &icon : {QStringLiteral("%1/%2.png").arg(icons, pkgName),
                                QStringLiteral("%1/%2.svg").arg(icons, pkgName)}) {
        if (QFile::exists(icon) && !QFile::remove(icon))
            qCritical().noquote() << "Failed to remove icon file:" << icon;
    }
    const QString desktop = DesktopEntry::path(home, pkgName);
    if (QFile::exists(desktop) && !QFile::remove(desktop))
        qCritical().noquote() << "Failed to remove desktop file:" << desktop;
}

bool BackendWorker::generateDesktop(QString pkgName, QString application, QString applicationZh, QString version)
{
    if (pkgName.isEmpty() || !isUsablePackageName(pkgName, logtext::kGeneratingDesktop))
        return false;
    const QString home = QDir::homePath();
    const QString folder = DesktopEntry::folder(home);
    if (!QFileInfo::exists(folder))
        QDir().mkdir(folder);

    // Written beside and renamed into place: the desktop's menu watches the
    // folder and must never read half an entry.
    QSaveFile file(DesktopEntry::path(home, pkgName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    // The format is UTF-8 whatever the locale.
    const QByteArray text = DesktopEntry::text(home, pkgName, application, applicationZh, version).toUtf8();
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    // Executable, as launchers like their entries, but writable by the user
    // alone: whoever can write an entry chooses what the user runs.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                        QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                        QFileDevice::ExeOther);
    return file.commit();
}

void BackendWorker::generateIcon(QString pkgName)
{
    if (pkgName.isEmpty() || !isUsablePackageName(pkgName, logtext::kGeneratingIcon))
        return;
    const QString icons = AppIcon::folder(QDir::homePath());
    if (!QFileInfo::exists(icons))
        QDir().mkdir(icons);
    const QString png = QStringLiteral("%1/%2.png").arg(icons, pkgName);
    const QString svg = QStringLiteral("%1/%2.svg").arg(icons, pkgName);
    const QString containerDir = QStringLiteral("/var/lib/vexa/vexa-%1-%2").arg(uid, userName);
    const QString relative = QStringLiteral("data/local/icons/%1.png").arg(pkgName);
    const QByteArray containerPath = (containerDir + QLatin1Char('/') + relative).toUtf8();
    const auto missing = [&containerPath]() {
        vexa::SysLog::log(LOG_ERR, logtext::kIconMissing,
                          containerPath.constData());
    };
    // The container's folder is made for us; the container writes below it.
    UniqueFd container(nofollow::openTrustedFolder(QFile::encodeName(containerDir).toStdString()));
    if (!container.valid())
        return missing();

    // The old icon stays in place until the new one is whole; an icon that
    // cannot be made leaves none rather than the last version's.
    const auto fail = [&png, &svg]() {
        Utils::removeFile(png);
        Utils::removeFile(svg);
    };
    switch (AppIcon::copyContainerIcon(container.get(), relative, png)) {
    case AppIcon::Copy::Done:
        break;
    case AppIcon::Copy::Missing:
        return missing();
    case AppIcon::Copy::NotAFile:
        vexa::SysLog::log(LOG_ERR, logtext::kIconNotAFile,
                          containerPath.constData());
        return fail();
    case AppIcon::Copy::TooLarge:
        vexa::SysLog::log(LOG_ERR, logtext::kIconTooLarge,
                          containerPath.constData());
        return fail();
    case AppIcon::Copy::Failed:
        return fail();
    }
    if (!convertPngToSvg(png, svg)) {
        vexa::SysLog::log(LOG_ERR, logtext::kIconUnusable,
                          containerPath.constData());
        return fail();
    }
    // The badge is added in-process, and the file replaced whole.
    AppIcon::addBadgeToFile(svg);
    Utils::removeFile(png);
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

bool BackendWorker::installApp(QString filePath, QString pkgName, QString appName)
{
    const auto finish = [](bool result) {
        vexa::SysLog::log(LOG_DEBUG, "%s", result ? logtext::kInstalled : logtext::kInstallFailed);
        return result;
    };
    if (filePath.isEmpty() || !hasEnvBootcompleted())
        return finish(false);
    const QByteArray path = filePath.toUtf8();
    if (!QFile::exists(filePath)) {
        vexa::SysLog::log(LOG_ERR, logtext::kPackageMissing, "installApp", path.constData());
        return finish(false);
    }
    const QString fileName = filePath.mid(filePath.lastIndexOf(QLatin1Char('/')) + 1);
    if (!isPlainFileName(fileName)) {
        vexa::SysLog::log(LOG_ERR, logtext::kPackageNameUnusable, "installApp", path.constData());
        return finish(false);
    }
    // The container writes its data/local/tmp itself: the copy goes in by
    // the walk that never follows a link, and replaces whatever stands at
    // the name instead of writing through it.
    const QString containerDir = QStringLiteral("/var/lib/vexa/vexa-%1-%2").arg(Utils::getUid(), Utils::getUserName());
    const std::string name = QFile::encodeName(fileName).toStdString();
    UniqueFd container(nofollow::openTrustedFolder(QFile::encodeName(containerDir).toStdString()));
    UniqueFd folder(container.valid() ? nofollow::openFolder(container.get(), "data/local/tmp") : container.get());
    if (!folder.valid() || !copyPackage(filePath, folder.get(), name)) {
        vexa::SysLog::log(LOG_ERR, logtext::kPackageCopyFailed, "installApp", path.constData());
        return finish(false);
    }

    GetFunction library("install_app");
    if (library.load() != Lookup::Found) {
        library.unload();
        nofollow::removeFile(folder.get(), name);
        return finish(false);
    }
    // The bare name: the container finds the copy in its own /data/local/tmp.
    const bool result = library.function<InstallApp>()(fileName.toUtf8().constData(), appName.toUtf8().constData(),
                                                       pkgName.toUtf8().constData());
    library.unload();
    return finish(result);
}

bool BackendWorker::uninstallApp(QString pkgName)
{
    bool result = false;
    if (!pkgName.isEmpty() && hasEnvBootcompleted()) {
        GetFunction library("uninstall_app");
        if (library.load() == Lookup::Found)
            result = library.function<UninstallApp>()(pkgName.toUtf8().constData());
    }
    vexa::SysLog::log(LOG_DEBUG, "%s", result ? logtext::kUninstalled : logtext::kUninstallFailed);
    return result;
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
