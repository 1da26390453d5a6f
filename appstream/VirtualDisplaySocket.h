#pragma once

#include <QObject>

#include "UniqueFd.h"

#include <string>

namespace vexa::appstream {

// The bridge's connection to one display's own socket
// "vexa_front_virtualDisplay_<id>", on which its geometry is posted.
class VirtualDisplaySocket : public QObject
{
    Q_OBJECT
public:
    VirtualDisplaySocket(int fd, const std::string &name, quint32 id);
    ~VirtualDisplaySocket() override;

    // Sends the display's record and waits for the peer's answer: 0, or
    // negative when either failed.
    int postVirtualDisplay(int g1, int g2, int g3, int g4, int g5, int g6, int status);

    int fd() const { return m_fd.get(); }
    quint32 id() const { return m_id; }

private:
    vexa::UniqueFd m_fd;
    std::string m_name;
    quint32 m_id;
};

} // namespace vexa::appstream
