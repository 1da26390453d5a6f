#pragma once

#include "AndroidMeta.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace vexa::manager {

// The manager's process-wide signal hub. The event-channel parser hands each
// container event to the manager core through the send... signals (and the
// three container reports requestResponseInfo, requestUpdatePackageStatus and
// containerEnvBooted); the D-Bus slots hand work to the backend thread
// through the request... signals.
//
// The hub has no state, so any thread may emit. It lives on the main thread:
// the first Instance() call, made before any other thread exists, creates it
// there, and it is never destroyed. Receivers on other threads get queued
// calls with copied arguments.
//
// The declaration order below is the signal index order; the manager
// connects requestLaunchApp by its signature text, the others by member
// pointer.
class SignalManager : public QObject
{
    Q_OBJECT

public:
    static SignalManager *Instance();

signals:
    void sendNotification(QString appName, QString pkgName, QString text, int winId, bool hide);
    void sendEventInfo(const int &eventId, QString pkgName);
    void sendLaunchInfo(QString appName, QString pkgName, bool result, int display_id, int width, int height,
                        int density, bool fullscreen, bool exists, int app_resumed);
    void sendCloseInfo(QString pkgName);
    void sendMultiplierSwitchInfo(QString pkgName, int displayId, bool enable);
    void requestLaunchApp(QString pkgName, bool fullscreen, int width, int height, int density);
    void requestCloseApp(QString appName, QString pkgName);
    void requestFocusWindow(int winId);
    void sendClipboardInfo(QString content);
    void requestPauseAllAndroidApps();
    void requestCloseAllApps();
    void sendFocusWinId(int winId);
    void sendInputMethodRequest(int winId, QString pkgName, bool ret, int x, int y);
    void requestControlApp(int id, QString pkgName, int event_type, int event_value);
    void sendFilesList(int type, AndroidMetaList metas, int totalNum);
    void requestAddFileRecord(QString path, QString mime_type);
    void requestRemoveFileRecord(QString path, QString mime_type);
    void requestAllFiles(int type);
    void requestDragFile(QString filePath, QString pkgName, int displayId, bool hasDoubleDisplay);
    void requestRotationChanged(int id, QString pkgName, int width, int height, int rotation);
    void sendMediaPlayStatus(bool b);
    void sendAppMultipliersList(QString appMultipliersInfo, bool updateUI);
    void requestResponseInfo(int id, QString pkgName, QString category, int ret, QString info);
    void requestSetSystemProp(int type, QString propName, QString propValue);
    void requestUpdatePackageStatus(QString pkgName, int status, int type);
    void sendUpdateDDSSupportList(QStringList appList);
    void containerEnvBooted(bool status, QString errInfo);
    void requestUpdateNetworkProxy(bool enable, QString protocal = QString(""), QString host = QString(""),
                                   int port = 0);
    void requestUpdateDisplaySize(int displayId, int width, int height);

private:
    SignalManager() = default;

    static SignalManager *m_signalManager;
};

} // namespace vexa::manager
