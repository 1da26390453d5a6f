#include "VirtualDisplaySocket.h"

#include "ControlSocket.h"
#include "FdIo.h"
#include "SysLog.h"

#include "wire/ControlRecords.h"

#include <algorithm>
#include <chrono>

#include <unistd.h>

namespace vexa::appstream {

using vexa::wire::VirtualDisplayRecord;
using vexa::wire::encodeVirtualDisplayRecord;
using vexa::wire::makeVirtualDisplayRecord;

VirtualDisplaySocket::VirtualDisplaySocket(int fd, const std::string &name, quint32 id)
    : m_fd(fd)
    , m_name(name)
    , m_id(id)
{
}

VirtualDisplaySocket::~VirtualDisplaySocket() = default;

namespace {

// One post, record and reply, may take this long: the display's server is
// posted to with the window-control mutex held, from the window-control
// thread, the display-control library's threads and the main thread.
constexpr int kPostTimeoutMs = 3000;

} // namespace

int VirtualDisplaySocket::postVirtualDisplay(int g1, int g2, int g3, int g4, int g5, int g6, int status)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPostTimeoutMs);
    const auto left = [&deadline] {
        return static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                                       .count()));
    };
    uint8_t bytes[VirtualDisplayRecord::kSize];
    encodeVirtualDisplayRecord(makeVirtualDisplayRecord(m_name, m_id, g1, g2, g3, g4, g5, g6, status), bytes);
    const int written = vexa::writeAll(m_fd.get(), bytes, sizeof(bytes), left());
    if (written < 0) {
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocket: Failed to post virtual display %u.", m_id);
        return written;
    }
    int32_t reply = 0;
    if (vexa::readExactly(m_fd.get(), &reply, sizeof(reply), left()) != static_cast<ssize_t>(sizeof(reply))) {
        vexa::SysLog::log(LOG_ERR, "VirtualDisplaySocket: Failed to receive post return value for virtual display %u.", m_id);
        return -1;
    }
    return 0;
}

} // namespace vexa::appstream
