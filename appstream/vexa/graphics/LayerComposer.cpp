#include "vexa/graphics/LayerComposer.h"

#include "ControlSocket.h"
#include "SocketManager.h"
#include "FdIo.h"
#include "SysLog.h"
#include "VirtualDisplaySocketManager.h"

#include "wire/BoBufferRecord.h"


#include <algorithm>
#include <chrono>
#include <utility>

namespace vexa::appstream {
namespace graphics {

namespace {

// A frame-buffer server that stops answering holds up the display-control
// library's thread no longer than this, for the record and its reply.
constexpr std::chrono::milliseconds kExchangeTimeout{3000};

} // namespace

LayerComposer::LayerComposer(std::shared_ptr<Strategy> strategy, SocketManager* socketManager,
                             VirtualDisplaySocketManager* virtualDisplays)
    : strategy_(std::move(strategy))
    , socketManager_(socketManager)
    , virtualDisplays_(virtualDisplays)
{
}

int LayerComposer::compose(const std::vector<Layer>& layers)
{
    if (!strategy_)
        return 0;
    const auto groups = strategy_->create_layers(layers);
    for (const auto& group : groups) {
        if (group.second.empty())
            continue;
        // The frame-buffer server shows one buffer per frame: the first layer
        // of the first window is the frame, the rest are not forwarded.
        const Layer& layer = group.second.front();
        const int reply = post_bo_buffer(layer.buffer, layer.rwidth, layer.rheight, layer.stride, layer.bpp);
        return reply < 1 ? -1 : 0;
    }
    return 0;
}

int LayerComposer::post_bo_buffer(uint32_t buffer, int rwidth, int rheight, int stride, int bpp)
{
    if (!socketManager_)
        return 0;

    wire::BoBufferRecord record;
    record.buffer = buffer;
    record.rwidth = rwidth;
    record.rheight = rheight;
    record.stride = stride;
    record.bpp = bpp;
    const auto bytes = wire::encodeBoBufferRecord(record);

    // The exchange holds the connection: a lost front-control client lets go
    // of it without waiting, and it is closed (its number free for reuse)
    // only once the post is over.
    return socketManager_->withFrameBuffer([&bytes](int fd, bool* drop) -> int {
        if (fd < 0) {
            vexa::SysLog::log(LOG_WARNING,
                              "LayerComposer post_bo_buffer: Failed to post display data, because there is no valid socket fd.");
            return 0;
        }
        // Record and reply share one bound: the library's thread waits here.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + kExchangeTimeout;
        const auto left = [&deadline] {
            return static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        };
        // After a record that went out in part, or a reply that did not come
        // whole, the next reply read could be this one's: the connection is
        // closed, and posts fail as without one until the server is named
        // again.
        const auto closeAfter = [drop](const char* failure) {
            vexa::SysLog::log(LOG_ERR, "%s", failure);
            vexa::SysLog::log(LOG_ERR, "LayerComposer post_bo_buffer: Frame-buffer connection closed.");
            *drop = true;
            return 0;
        };
        if (vexa::writeAll(fd, bytes.data(), bytes.size(), left()) != 0)
            return closeAfter("LayerComposer post_bo_buffer: Failed to send display data with socket write.");
        uint8_t in[wire::BoBufferRecord::kReplySize] = {};
        // A reply cut short is no reply: taking the bytes that did arrive
        // could turn a dropped connection into a reported success.
        if (vexa::readExactly(fd, in, sizeof in, left()) != static_cast<ssize_t>(sizeof in))
            return closeAfter("LayerComposer post_bo_buffer: Failed to read the reply to the display data.");
        return wire::decodeBoBufferReply(in, sizeof in).value_or(0);
    });
}

int LayerComposer::submit_windows(const std::vector<WindowRecord>& windows)
{
    if (!virtualDisplays_)
        return 0;
    for (const WindowRecord& window : windows)
        virtualDisplays_->submitVirtualDisplay(window.name, window.id, window.geometry);
    return 0;
}

} // namespace graphics
} // namespace vexa::appstream
