#pragma once

#include "LogThrottle.h"
#include "RecordServer.h"

#include <QString>

#include <cstdint>

namespace vexa::appstream {

// What a control server logs; each server keeps its own lines.
struct ControlServerTexts
{
    const char *socketName;   // its name in the socket folder
    const char *initFailed;   // the listening socket could not be made
    const char *acceptFailed; // an accept failed
    const char *thread;       // prefix of the thread itself throwing
};

// What the two control servers share: their socket in the container's
// socket folder, whose clients each send records of one size, served by a
// RecordServer on the thread the hub starts for the server.
class ControlServer
{
public:
    // Clients served at once. The container's side keeps one connection to
    // each control socket; a few more cover a restart that overlaps the old
    // connection.
    static constexpr int kMaxClients = 8;

    ControlServer(const QString &socketDirectory, const ControlServerTexts &texts, size_t recordSize);
    virtual ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Listening socket "<socket directory>/<name>", published through the
    // folder's handle, or -1.
    int initServer(const QString &name);

    // Serves the clients until stop(): the body of the server's thread.
    void serve();
    // Ends serve(), from any thread.
    void stop();

protected:
    // A whole record of the client `fd`; false drops the client.
    virtual bool takeRecord(int fd, const uint8_t *record) = 0;
    // The client `fd` is gone, its descriptor closed.
    virtual void clientLost(int fd, RecordServer::Loss loss) = 0;
    size_t clientCount() const { return m_server.clientCount(); }
    // After a queued signal of `taker` went out for a record: see
    // RecordServer::handedOn.
    void handedOn(QObject *taker) { m_server.handedOn(taker); }

    const QString m_socketDirectory;
    const ControlServerTexts m_texts;
    // What peers make the server log, one line a second per cause.
    vexa::LogThrottle m_peerLines;

private:
    RecordServer m_server;
};

} // namespace vexa::appstream
