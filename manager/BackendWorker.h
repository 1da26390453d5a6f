#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "LogThrottle.h"

namespace vexa::manager {

// The one caller of the container's client library, "/usr/lib/libvexa.so".
// Every command the manager sends into the container goes through a slot
// here. The library is loaded for exactly one call and unloaded right after;
// a missing or broken library never stops the manager: each slot logs and
// returns.
//
// The worker lives on the backend thread and takes queued calls from the
// signal hub and the manager; a few operations that return results are also
// called directly from other threads. Nothing here depends on the calling
// thread: the only state is the two fields set at construction, and the
// dynamic loader counts references and keeps its error state per thread.
class BackendWorker : public QObject
{
    Q_OBJECT

public:
    // now: the clock of the lines about the container's bad input.
    BackendWorker(QString userName, QString uid, vexa::LogThrottle::Now now = {});
    ~BackendWorker() override;

    BackendWorker(const BackendWorker &) = delete;
    BackendWorker &operator=(const BackendWorker &) = delete;

signals:
    void sendRunningAppList(QByteArray array);
    void launchFinished(QString pkgName, bool result);
    void closeFinished(QString pkgName, bool result);
    void responseClipboard(bool result);

public slots:
    bool hasEnvBootcompleted();
    void getInstalledAppList();
    void getRunningAppList();
    void launchApp(QString pkgName, bool fullscreen, int width, int height, int density);
    void closeApp(QString appName, QString pkgName);
    void focusWindow(int display_id);
    void pasueAllApps();
    void setClipboardToAndroid(QString content);
    void controlApp(int id, QString pkgName, int event_type, int event_value = 0);
    void insertOneRecordToAndroidDB(QString path, QString mime_type);
    void removeOneRecordFromAndroidDB(QString path, QString mime_type);
    void requestAllFilesFromAndroidDB(int type);
    void onDragFile(QString filePath, QString pkgName, int displayId, bool hasDoubleDisplay);
    void rotationChanged(int id, QString pkgName, int width, int height, int rotation);
    // The application's desktop entry and icon in the user's home; called
    // directly on the main thread.
    void updateDekstopAndIcon(QString pkgName, QString appName, QString appNameZh, QString version);
    void removeDekstopAndIcon(QString appName);
    bool generateDesktop(QString pkgName, QString application, QString applicationZh, QString version);
    void generateIcon(QString pkgName);
    QByteArray getInstalledAppListJsonStr();
    bool installApp(QString filePath, QString pkgName, QString appName);
    bool uninstallApp(QString pkgName);
    void setSystemProp(int type, QString propName, QString propValue);
    QString getSystemProp(int type, QString propName);
    void updateAppWindowSize(QString pkgName, int displayId, int width, int height);
    void updateNetworkProxy(bool enable, QString protocal = QString(""), QString host = QString(""), int port = 0);
    void updateDisplaySize(int displayId, int width, int height);

private:
    bool isUsablePackageName(const QString &pkgName, const char *what);
    // Whether the desktop entry of pkgName, in the folder open at `folder`,
    // is one the manager wrote (or, with missingIsOurs, missing); what
    // stands there otherwise is the user's, named in one LOG_ERR line.
    bool isOurEntry(int folder, const QString &pkgName, const char *what, bool missingIsOurs);

    const QString userName;
    const QString uid;
    // A flood of events naming bad packages or icons costs a line a second
    // per kind of line.
    vexa::LogThrottle badInput;
};

} // namespace vexa::manager
