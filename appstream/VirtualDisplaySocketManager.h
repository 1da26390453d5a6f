#pragma once

#include "LogThrottle.h"
#include "RecordServer.h"
#include "UniqueFd.h"
#include "VirtualDisplaySocket.h"
#include "vexa/input/EventData.h"

#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace vexa::appstream {

// The virtual displays of the container's applications: the records of the
// window-control clients (served by a RecordServer), the connection back to
// each display's own socket, the geometry posted there, and the requests
// passed on to the renderer library.
class VirtualDisplaySocketManager : public QObject
{
    Q_OBJECT
public:
    // What is posted to a display's socket: its geometry and the status of
    // its application.
    struct DisplayState
    {
        vexa::wire::DisplayGeometry geometry;
        int status = 0;
    };

    struct WindowAttributes
    {
        int64_t value = 0;
        int32_t a = 0;
        int32_t b = 0;
        int32_t c = 0;
        int unused = 0;
    };

    explicit VirtualDisplaySocketManager(const QString &socketDirectory, QObject *parent = nullptr);
    ~VirtualDisplaySocketManager() override;

    // Opens vexa_window_control and starts the window-control thread.
    void run();

    // The display-control library's windows (the name is not used).
    void submitVirtualDisplay(const std::string &name, int id, const vexa::wire::DisplayGeometry &geometry);
    void submitVirtualDisplayAppStatus(int id, int status);

    // One whole record of the client on fd carried out, as the
    // window-control thread hands it on; negative when the client is to be
    // dropped.
    int handleRecord(int fd, const vexa::wire::WindowControlRecord &record);

signals:
    void requestSendMouseEvent(int type, int x, int y, int slot);
    void requestSendKeyboardEvent(int eventType, SkinKeycodeControlBuffer controlData);
    void requestCloseAndroidApp(int id);

public slots:
    void onFocusWindowIdSet(QString title, QString message);
    void onAppResumed(int id, QString pkgName);

private:
    int initServer(const QString &name);
    void onClientLost(int fd, RecordServer::Loss loss);
    void setFocusFromMessage(const QString &title, const QString &message);
    void onClientHangUp(int fd);
    void releaseDisplay(quint32 id);
    void deleteDisplaySocket(quint32 id);
    // Whether a per-display table holding `entries` takes one more for the
    // display `id`; when not, says so (under m_mutex).
    bool mayAdd(size_t entries, quint32 id, const char *table);
    std::unique_ptr<VirtualDisplaySocket> createVirtualDisplaySocket(const std::string &name, quint32 id);
    // Posts g to the display's socket, without waiting for its server; a
    // failure is handled as poster's (under m_mutex).
    void post(VirtualDisplaySocket *display, const DisplayState &state, VirtualDisplaySocket::Poster poster);
    // A post of the display failed: releases it, or keeps it after a
    // start's post (under m_mutex).
    void postFailed(quint32 id, VirtualDisplaySocket::Poster poster);
    // The posting thread: moves each display's posts to its server one at a
    // time, each once the one before is answered, and finds the servers
    // that have gone.
    void pumpDisplays();
    void wakePoster();
    void handleStartApp(int fd, const vexa::wire::WindowControlRecord &record, int *result);
    void handleWindowAttributes(const vexa::wire::WindowControlRecord &record);
    bool closeAppAllowed();

    QMap<quint32, VirtualDisplaySocket *> m_displaySockets;
    QString m_socketDirectory;
    QString m_userName;
    int m_uid = -1;
    std::atomic<int> m_focusedId{0};
    QMap<int, quint32> m_clientMap;
    QRecursiveMutex m_mutex;

    // Guarded by m_mutex too, as releaseDisplay runs on three threads.
    std::map<quint32, DisplayState> m_geometries;
    std::map<int, WindowAttributes> m_attributes;

    // Once the flag file "no_close_android_app" was found absent it is not
    // looked for again.
    bool m_closeFlagGone = false;

    // What window-control peers make us log, one line a second per cause.
    vexa::LogThrottle m_peerLines;
    // Serves vexa_window_control on m_thread; both end before the members
    // above go.
    std::unique_ptr<RecordServer> m_server;
    std::thread m_thread;
    // The posting thread, woken through m_posterWake (an eventfd) when a
    // post leaves something owed or when it is to end.
    vexa::UniqueFd m_posterWake;
    std::atomic<bool> m_posterStop{false};
    std::thread m_poster;
};

} // namespace vexa::appstream
