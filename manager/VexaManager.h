#pragma once

#include "AndroidMeta.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

class QDBusAbstractInterface;
class QSessionManager;
class QThread;

namespace vexa {
class VexaLoop;
class VexaSocketConnector;
} // namespace vexa

// The manager's central object: one for the life of the process, on the main
// thread. Its construction prepares the user's container, opens the event
// socket on which the container reports back and wires the container's
// events to their reactions; its slots are the manager's D-Bus methods.
class VexaManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "cn.olvexos.Vexa.Manager")

public:
    VexaManager();
    ~VexaManager() override;

    VexaManager(const VexaManager &) = delete;
    VexaManager &operator=(const VexaManager &) = delete;

    // Releases what the object holds. Safe to call again: a second call, or
    // any later use, finds nothing left to release.
    void freeResource();

signals:
    void aboutToQuit();

public slots:
    // Releases the session inhibition and leaves the event loop; main then
    // returns the loop's code.
    Q_SCRIPTABLE void quit();

    void onContainerEnvBooted(bool status, QString errInfo);
    void onStopApplication(QString container);
    void onStartLogout();
    void commitData(QSessionManager &manager);

private:
    void initRuntimeSocket();
    void initBackendThread();
    void initCameraServiceThread();
    void initConnections();

    // Each of these steps comes with its subsystem.
    void initAndroidConfigFile() {} // host settings: configuration files copied into the container
    void initNetworkProxy() {} // network proxy
    void initDisplayInformation() {} // display sizes
    void initNetworkSettings() {} // container network settings
    void setAppropriateQemuDensity() {} // density, and following the primary screen's geometry
    void initPowerManager() {} // host settings: power
    void initLanguageAndTheme() {} // host settings: language and theme
    void initHostPlatformProp() {} // host settings: platform properties
    void initAndroidDataPath() {} // host settings: links to the user's folders
    void onUpdateBatteryState() {} // battery state, with the container event reactions

    void onCloseAllAppsRequested();
    // Asks the session manager to lift the inhibition, when it still can be
    // reached through us.
    void uninhibit();
    // Ends the process from inside a handler: flushes and closes the log,
    // then leaves without running static destructors, because the worker
    // threads still run and static objects they use would be torn down under
    // them.
    [[noreturn]] static void endProcess(int code);

    std::shared_ptr<vexa::VexaSocketConnector> m_connector;
    std::shared_ptr<vexa::VexaLoop> m_loop;
    QThread *m_backendThread = nullptr;
    QThread *m_cameraThread = nullptr;
    AndroidMetaList pictureList;
    AndroidMetaList videoList;
    AndroidMetaList audioList;
    AndroidMetaList documentList;
    int filesTotalNum = 0;
    int filesReceivedNum = 0;
    QMap<int, QString> m_windowMap;
    QString m_appMultipliers;
    quint32 m_inhibitCookie = 0;
    QDBusAbstractInterface *m_sessionManager = nullptr;
};

// Whether the preferences program runs, by its process name.
bool isVexaPrefRunning();
