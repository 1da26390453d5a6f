// Installed applications, and the media-file methods of the D-Bus service.

#include "VexaManager.h"

#include "BackendThread.h"
#include "BackendWorker.h"
#include "SignalManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vexa::manager {

// The Chinese name is recorded before the install runs and is kept whatever its outcome. Through
// callBackendDelayed, a D-Bus caller gets the worker's result in a delayed reply and never sees
// the false returned here; a local caller gets the worker's result directly.
bool VexaManager::installApp(const QString &file_path, const QString &pkg_name, const QString &app_name,
                             const QString &app_name_ZH)
{
    updateAppInfoList(pkg_name, app_name_ZH);
    return callBackendDelayed([file_path, pkg_name, app_name](BackendWorker &worker) {
               return QVariant(worker.installApp(file_path, pkg_name, app_name));
           })
        .toBool();
}

// As with installApp, the returned bool is the worker's result only for a call that does not come
// over D-Bus; a D-Bus caller gets it in the delayed reply.
bool VexaManager::uninstallApp(QString pkg_name)
{
    return callBackendDelayed([pkg_name](BackendWorker &worker) { return QVariant(worker.uninstallApp(pkg_name)); })
        .toBool();
}

// Keeps one entry per package name. A known package has its Chinese name replaced, and a new one
// is appended with only its package and Chinese names filled. An empty package or name changes
// nothing. The search is linear in the list size.
void VexaManager::updateAppInfoList(const QString &pkgName, const QString &appNameZh)
{
    if (pkgName.isEmpty() || appNameZh.isEmpty())
        return;
    for (AppInfo &info : appInfoList) {
        if (info.pkgName == pkgName) {
            info.appNameZh = appNameZh;
            return;
        }
    }
    appInfoList.append(AppInfo{pkgName, QString(), appNameZh, QString()});
}

QString VexaManager::getAppNameZH(const QString &pkgName)
{
    // An empty or unknown package gives an empty name; installedAppList then falls back to the
    // plain application name.
    if (pkgName.isEmpty())
        return QString();
    for (const AppInfo &info : appInfoList) {
        if (info.pkgName == pkgName)
            return info.appNameZh;
    }
    return QString();
}

QVector<VexaManager::AppInfo> VexaManager::installedAppList(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Malformed JSON, a top-level JSON object and an empty array all give an empty list.
    if (error.error != QJsonParseError::NoError || document.isNull() || document.isEmpty() || !document.isArray())
        return {};

    QVector<AppInfo> apps;
    const QJsonArray items = document.array();
    for (const QJsonValue &item : items) {
        // An element that is not an object gives an empty object, so its entry is still appended,
        // with every field empty.
        const QJsonObject object = item.toObject();
        AppInfo info;
        info.pkgName = object.value(QLatin1String("package_name")).toString();
        info.appName = object.value(QLatin1String("app_name")).toString();
        info.appNameZh = getAppNameZH(info.pkgName);
        if (info.appNameZh.isEmpty())
            info.appNameZh = info.appName;
        info.version = object.value(QLatin1String("version_name")).toString();
        apps.append(info);
    }
    return apps;
}

void VexaManager::onUpdateAppDesktopAndIcon(const QString &pkgName, int status, int type)
{
    Q_UNUSED(type)
    // The installed list is read on the backend thread, where a container
    // that hangs holds up no D-Bus client. A removal waits behind it there
    // too, so that an install and an uninstall reported in a row still
    // touch the desktop entry in the order they were reported.
    if (status == 0) {
        // Install case: the worker reads the installed list as JSON, and the callback picks out of
        // it the one package that was reported.
        m_backend->call([](BackendWorker &worker) { return QVariant(worker.getInstalledAppListJsonStr()); },
                        [this, pkgName](const QVariant &json) {
                            AppInfo info;
                            const QVector<AppInfo> apps = installedAppList(json.toByteArray());
                            for (const AppInfo &app : apps) {
                                if (app.pkgName == pkgName) {
                                    info = app;
                                    break;
                                }
                            }
                            // Skips a package that is missing from the list or lacks any field.
                            // Because the Chinese name falls back to the plain name, it is empty
                            // only when the plain name is.
                            if (info.pkgName.isEmpty() || info.appName.isEmpty() || info.appNameZh.isEmpty() ||
                                info.version.isEmpty())
                                return;
                            // These two packages never get a desktop entry or icon.
                            if (info.pkgName == QLatin1String("com.antutu.benchmark.full") ||
                                info.pkgName == QLatin1String("com.antutu.benchmark.full.lite"))
                                return;
                            // The worker is looked up again when the result arrives; if none is
                            // returned, nothing is updated.
                            if (BackendWorker *worker = backendWorker())
                                worker->updateDekstopAndIcon(info.pkgName, info.appName, info.appNameZh,
                                                             info.version);
                        });
    } else if (status == 1) {
        // The job itself does nothing; the desktop entry is removed in its result callback.
        m_backend->call([](BackendWorker &) { return QVariant(); },
                        [this, pkgName](const QVariant &) {
                            if (BackendWorker *worker = backendWorker())
                                worker->removeDekstopAndIcon(pkgName);
                        });
    }
}

void VexaManager::addOneRecord(QString path, QString mime_type)
{
    // Returns at once; the record is handled by whatever is connected to this SignalManager
    // signal.
    emit SignalManager::Instance()->requestAddFileRecord(path, mime_type);
}

void VexaManager::removeOneRecord(QString path, QString mime_type)
{
    emit SignalManager::Instance()->requestRemoveFileRecord(path, mime_type);
}

void VexaManager::commandToGetAllFiles(int type)
{
    emit SignalManager::Instance()->requestAllFiles(type);
}

bool VexaManager::filesIsEmpty()
{
    return m_media.filesIsEmpty();
}

AndroidMetaList VexaManager::getAllFiles(const QString &uri, bool reverse)
{
    Q_UNUSED(reverse) // the files come in the order they were filed
    return m_media.getAllFiles(uri);
}

void VexaManager::onFilesList(int type, AndroidMetaList metas, int totalNum)
{
    // Clients get filesMessage only when the media part's onFilesList returns true; otherwise the
    // list is taken in without a signal.
    if (m_media.onFilesList(type, metas, totalNum))
        emit filesMessage(type, metas);
}

} // namespace vexa::manager
