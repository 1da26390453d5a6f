#pragma once

#include "AndroidMeta.h"
#include "DelayedReplies.h"
#include "Exit.h"
#include "HostFacts.h"
#include "MediaLibrary.h"
#include "WindowTable.h"

#include <QDBusContext>
#include <QDBusVariant>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

class QDBusAbstractInterface;
class QSessionManager;
class QThread;

namespace vexa::manager {

class BackendThread;
class BackendWorker;
class CameraService;
class InputmethodSender;
class NetworkProxy;
class VexaLoop;
class VexaSocketConnector;
namespace network {
class NetworkSettings;
} // namespace network

// The manager's central object: one for the life of the process, on the main
// thread. Its construction prepares the user's container, opens the event
// socket on which the container reports back and wires the container's
// events to their reactions; its slots are the manager's D-Bus methods.
//
// The D-Bus service is ManagerAdaptor, generated from
// cn.olvexos.Vexa.Manager.xml; it calls the slot of each method's name here
// and relays the signals below whose names are in that file.
class VexaManager : public QObject, protected QDBusContext
{
    Q_OBJECT

public:
    // A start that cannot go on (the container's folder is missing, its
    // event socket cannot be published) stops at that step, releases what
    // it made and says why in startFailure(); main then ends the process.
    VexaManager();
    ~VexaManager() override;

    // Why the construction stopped short; none when the manager serves.
    std::optional<vexa::Ending> startFailure() const { return m_startFailure; }

    VexaManager(const VexaManager &) = delete;
    VexaManager &operator=(const VexaManager &) = delete;

    // One installed application.
    struct AppInfo
    {
        QString pkgName;
        QString appName;
        QString appNameZh;
        QString version;
    };

    // The Chinese name an installer gave a package, remembered for its
    // desktop entry; empty texts record nothing.
    void updateAppInfoList(const QString &pkgName, const QString &appNameZh);
    QString getAppNameZH(const QString &pkgName);

    // Releases what the object holds. Safe to call again: a second call, or
    // any later use, finds nothing left to release.
    void freeResource();

signals:
    void aboutToQuit();
    // Signals of the D-Bus service, relayed by the adaptor.
    void alertMessage(QString key, QString value);
    void virtualScreenClosed(QString pkgName);
    void multiplierSwitch(QString pkgName, int displayId, bool enable);
    void inputmethodNotify(int id, QString pkgName, bool ret, int x, int y);
    void filesMessage(int type, AndroidMetaList metas);
    void appIsAlreadyRunning(int id, QString appName, QString pkgName);
    void currentCameraDevice(QString deviceName);
    void postAppMultipliers(QString apps);
    void sigAppResumed(int id, QString pkgName);
    void postResponseInfo(int id, QString pkgName, QString category, int ret, QString info);

    // These stay inside the process.
    void requestRunningAppList();
    void requestRunningCamreService();
    void requestSendClipboardToAndroid(QString content);
    void requestInstallApp(QString filePath, QString pkgName, QString appName);

public slots:
    // Releases the session inhibition and leaves the event loop; main then
    // returns the loop's code.
    void quit();

    // Methods of the D-Bus service that act here or hand their work to the
    // backend thread.
    void sayHello();
    void setFocusWinId(int id);
    QDBusVariant startApp(QString exec, QStringList args);
    QString getDisplayInformation();
    void sendInputMethodData(int id, QString text);
    void controlApp(int id, QString pkgName, int event_type);
    void setSystemProp(int event_type, QString value_field, QString value);
    QString getSystemProp(int event_type, QString value_field);
    void updateAppWindowSize(QString pkg_name, int display_id, int width, int height);
    void sendDragFileInfo(QString filePath, QString pkgName, int displayId, bool hasDoubleDisplay);
    void sendClipboardData(QString content);
    void rotationChanged(int id, QString pkgName, int width, int height, int rotation);
    bool isAppSupportDDS(QString pkgName);
    void setCameraDevice(QString device);
    QString getCameraDevice();
    QString getAppMultipliers();
    void updateDisplaySize(int displayId, int width, int height);

    void onContainerEnvBooted(bool status, QString errInfo);
    void onStopApplication(QString container);
    void onStartLogout();
    void commitData(QSessionManager &manager);

    // Applications: launch, close, and the window front end of each display.
    void restartApp(QString pkgName, bool fullscreen, int width, int height, int density);
    void closeApp(QString appName, QString pkgName, bool forceKill);
    void closeAppById(int id);
    void runApp(QString appName, QString pkgName, int display_id, int width, int height, bool fullscreen,
                int app_resumed);
    void onReceiveAndroidClosedVirtualScreen(QString appName, QString pkgName);
    void removeAppFromMapByPkgName(QString pkgName);

    // Installed applications and the container's media files.
    bool installApp(const QString &file_path, const QString &pkg_name, const QString &app_name,
                    const QString &app_name_ZH);
    bool uninstallApp(QString pkg_name);
    void addOneRecord(QString path, QString mime_type);
    void removeOneRecord(QString path, QString mime_type);
    void commandToGetAllFiles(int type);
    bool filesIsEmpty();
    AndroidMetaList getAllFiles(const QString &uri, bool reverse);
    void onUpdateAppDesktopAndIcon(const QString &pkgName, int status, int type);

    // Reactions to the container's events.
    void onProcessEventInfo(const int &eventId, QString pkgName);
    void getClipboardFromAndroid(QString content);
    void onFocusWinIdReceived(int winId);

private:
    // False when the start cannot go on (abandonStart was called).
    bool initRuntimeSocket();
    void abandonStart(vexa::Ending why);
    void initBackendThread();
    void initCameraServiceThread();
    // Ends the camera worker and its thread, waiting a bounded time.
    void stopCameraService();
    void initConnections();

    // Each of these steps comes with its subsystem.
    void initNetworkProxy();
    void initDisplayInformation();
    void initNetworkSettings();

    // startApp's start, which the window table's starts go through too; it
    // hands the program's process descriptor to pidfd when one is given.
    bool startProcess(const QString &exec, const QStringList &args, vexa::UniqueFd *pidfd);
    void onCloseAllAppsRequested();
    // The desktop-side controls of an application, with a value; the D-Bus
    // method of the same name always sends 0.
    void controlApp(int id, QString pkgName, int event_type, int event_value);
    void onNotification(QString appName, QString pkgName, QString text, int winId, bool hide);
    void onMediaPlayStatus(bool playing);
    void onFilesList(int type, AndroidMetaList metas, int totalNum);
    QVector<AppInfo> installedAppList(const QByteArray &json);
    // Asks the session manager to lift the inhibition, when it still can be
    // reached through us.
    void uninhibit();
    // A client-library call for a D-Bus method. The library may wait on a
    // container that hangs, and the main thread serves every D-Bus client:
    // so over D-Bus the reply is delayed, the call runs on the backend
    // thread, and the reply carrying its result (none for an invalid
    // QVariant) is sent when it returns; the slot's own return value is then
    // unused, and this returns an invalid QVariant. Called from inside the
    // process, the call runs here and its result is returned.
    QVariant callBackendDelayed(std::function<QVariant(BackendWorker &)> call);
    // The backend's worker; null before it exists and after freeResource.
    BackendWorker *backendWorker() const;

    std::shared_ptr<vexa::manager::VexaSocketConnector> m_connector;
    std::shared_ptr<vexa::manager::VexaLoop> m_loop;
    int m_focusWinId = -1;
    std::unique_ptr<BackendThread> m_backend;
    CameraService *m_cameraService = nullptr;
    QThread *m_cameraThread = nullptr;
    MediaLibrary m_media;
    QVector<AppInfo> appInfoList;
    // Made by initNetworkSettings, once the container is prepared.
    std::unique_ptr<vexa::manager::network::NetworkSettings> m_networkSettings;
    WindowTable m_windows;
    QString m_appMultipliers;
    quint32 m_inhibitCookie = 0;
    QDBusAbstractInterface *m_sessionManager = nullptr;
    // Whether the cookie stands for an inhibition not yet lifted.
    bool m_inhibitHeld = false;
    HostFacts m_hostFacts;
    // The D-Bus calls answered later; those still waiting when the manager
    // releases its resources get an error then.
    DelayedReplies m_replies;
    // The input-method channel into the container, set up on the first text.
    std::unique_ptr<InputmethodSender> m_inputmethod;
    NetworkProxy *m_networkProxy = nullptr;
    std::optional<vexa::Ending> m_startFailure;
};

// Whether the preferences program runs, by its process name.
bool isVexaPrefRunning();

} // namespace vexa::manager
