/*
 * Runs one control socket in the container's socket folder. The constructor wires a RecordServer's
 * hooks to the subclass's takeRecord and clientLost, and to a throttled line for failed accepts.
 * serve() publishes the listening socket through the folder's handle, hands it to the
 * RecordServer, and runs that server's loop until stop(). Once adopted, the listener's descriptor
 * belongs to the RecordServer.
 */
#include "ControlServer.h"

#include "GuardedCall.h"
#include "NoFollow.h"
#include "SysLog.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

#include <cstring>

#include <fcntl.h>

namespace vexa::appstream {

ControlServer::ControlServer(const QString &socketDirectory, const ControlServerTexts &texts, size_t recordSize)
    : m_socketDirectory(socketDirectory)
    , m_texts(texts)
    , m_server(texts.socketName, recordSize, kMaxClients,
               [this] {
                   // The hooks are built in an immediately invoked lambda so they exist when
                   // m_server is constructed. They capture this and reach the subclass's overrides
                   // through it.
                   RecordServer::Hooks hooks;
                   hooks.record = [this](int fd, const uint8_t *record) { return takeRecord(fd, record); };
                   hooks.lost = [this](int fd, RecordServer::Loss loss) { clientLost(fd, loss); };
                   hooks.acceptFailed = [this](int, unsigned leftOut) {
                       // m_texts is declared before m_server, so it is already set whenever this
                       // hook runs.
                       vexa::LogThrottle::write(LOG_ERR, leftOut, "%s", m_texts.acceptFailed);
                   };
                   return hooks;
               }())
{
}

ControlServer::~ControlServer() = default;

int ControlServer::initServer(const QString &name)
{
    // Published through the socket folder's handle: a folder swapped for a
    // link, or a link planted at the name, is never followed, and only a
    // socket left there is removed.
    const std::string folderPath = m_socketDirectory.toStdString();
    const vexa::UniqueFd folder(vexa::nofollow::openSocketFolder(folderPath));
    // A folder that could not be opened passes its error on, so the single check below covers both
    // failures.
    vexa::UniqueFd listener = folder.valid()
        ? vexa::nofollow::listenSocket(folder.get(), name.toStdString(), vexa::unixsocket::Stale::RemoveSocket,
                                       0777, 10)
        : vexa::UniqueFd(folder.error());
    // Errors are held as negative errno values, hence the negation for strerror.
    if (!listener.valid()) {
        vexa::SysLog::log(LOG_ERR, "ControlServer: Cannot publish %s in %s: %s.", name.toUtf8().constData(),
                          folderPath.c_str(), strerror(-listener.error()));
        return -1;
    }
    fcntl(listener.get(), F_SETFL, fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
    // The number is taken before adopt() moves ownership out of listener.
    const int fd = listener.get();
    m_server.adopt(std::move(listener));
    return fd;
}

void ControlServer::serve()
{
    guardedCall(m_texts.thread, [this] {
        // If the socket cannot be made, the thread ends after one log line and never serves.
        if (initServer(QString::fromUtf8(m_texts.socketName)) < 0) {
            vexa::SysLog::log(LOG_ERR, "%s", m_texts.initFailed);
            return;
        }
        m_server.serve();
    });
}

void ControlServer::stop()
{
    m_server.stop();
}

} // namespace vexa::appstream
