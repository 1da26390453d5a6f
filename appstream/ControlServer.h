#pragma once

#include "ControlSocket.h"
#include "GuardedCall.h"
#include "SysLog.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

#include <QString>

#include <atomic>
#include <thread>

#include <sys/socket.h>

namespace vexa::appstream {

// What the control servers share: a listening socket in the container's
// socket folder, the one client served at a time, and the stop that wakes a
// blocked accept or read.
class ControlServer
{
public:
    explicit ControlServer(const QString &socketDirectory);
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Listening socket "<socket directory>/<name>", or -1.
    int initServer(const QString &name);

    int listenFd() const { return m_listenFd.get(); }
    void setClientFd(int fd) { m_clientFd = fd; }
    // Closes the client connection, if any.
    void closeClient();

    // Ends the server's thread: wakes a blocked accept or read.
    void stop();
    bool stopped() const { return m_stopped; }

protected:
    std::atomic<int> m_clientFd{-1};
    const QString m_socketDirectory;

private:
    vexa::UniqueFd m_listenFd;
    std::atomic<bool> m_stopped{false};
};

// What a control server's thread logs; each server keeps its own lines.
struct ControlServerTexts
{
    const char *initFailed;   // the listening socket could not be made
    const char *acceptFailed; // an accept failed
    const char *client;       // prefix of a client that threw
    const char *thread;       // prefix of the thread itself throwing
};

// A control server's thread: listens on socketName and serves one client at
// a time, reading with serveOne until it answers negative, until the server
// is stopped. Server is a ControlServer; its own closeClient, if it has one,
// is the one called.
template <typename Server>
void serveControlClients(Server *server, const char *socketName, int (Server::*serveOne)(),
                         const ControlServerTexts &texts)
{
    guardedCall(texts.thread, [&] {
        const int listenFd = server->initServer(QString::fromUtf8(socketName));
        if (listenFd < 0) {
            vexa::SysLog::log(LOG_ERR, "%s", texts.initFailed);
            return;
        }
        while (!server->stopped()) {
            const int client = server_accept(listenFd);
            if (client < 0) {
                if (server->stopped())
                    break;
                vexa::SysLog::log(LOG_ERR, "%s", texts.acceptFailed);
                // A lasting error must not spin.
                std::this_thread::sleep_for(vexa::unixsocket::kAcceptBackoff);
                continue;
            }
            server->setClientFd(client);
            if (server->stopped())
                shutdown(client, SHUT_RDWR);
            // A client whose record cannot be carried out is dropped; the
            // next one is served.
            if (!guardedCall(texts.client, [&] {
                    while ((server->*serveOne)() >= 0) {
                    }
                }))
                guardedCall(texts.client, [&] { server->closeClient(); });
        }
    });
}

} // namespace vexa::appstream
