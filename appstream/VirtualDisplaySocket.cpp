#include "VirtualDisplaySocket.h"

#include "ControlRecords.h"
#include "ControlSocket.h"

#include <syslog.h>
#include <unistd.h>

VirtualDisplaySocket::VirtualDisplaySocket(int fd, const std::string &name, quint32 id)
    : m_fd(fd)
    , m_name(name)
    , m_id(id)
{
}

VirtualDisplaySocket::~VirtualDisplaySocket()
{
    if (m_fd >= 0)
        close(m_fd);
}

int VirtualDisplaySocket::postVirtualDisplay(int g1, int g2, int g3, int g4, int g5, int g6, int status)
{
    uint8_t bytes[VirtualDisplayRecord::kSize];
    encodeVirtualDisplayRecord(makeVirtualDisplayRecord(m_name, m_id, g1, g2, g3, g4, g5, g6, status), bytes);
    const int written = write_fully(m_fd, bytes, sizeof(bytes));
    if (written < 0) {
        syslog(LOG_ERR, "VirtualDisplaySocket: Failed to post virtual display %u.", m_id);
        return written;
    }
    int32_t reply = 0;
    if (read_fully(m_fd, &reply, sizeof(reply)) < 0) {
        syslog(LOG_ERR, "VirtualDisplaySocket: Failed to receive post return value for virtual display %u.", m_id);
        return -1;
    }
    return 0;
}
