#pragma once

#include "vexa/graphics/Layer.h"
#include "vexa/graphics/WindowRecord.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vexa::appstream {

class SocketManager;
class VirtualDisplaySocketManager;
class VexaWindow;

namespace graphics {

// Turns the layers the display-control library reports into one frame-buffer
// post, and its windows into virtual-display geometry.
class LayerComposer
{
public:
    class Strategy
    {
    public:
        virtual ~Strategy() = default;
        virtual std::map<VexaWindow*, std::vector<Layer>> create_layers(const std::vector<Layer>& layers) = 0;
    };

    LayerComposer(std::shared_ptr<Strategy> strategy, SocketManager* socketManager,
                  VirtualDisplaySocketManager* virtualDisplays);

    // 0 when a layer was posted and the frame-buffer server took it, or when
    // there was nothing to post; -1 when the post failed or was refused.
    int compose(const std::vector<Layer>& layers);
    // The server's reply; 0 when nothing could be exchanged.
    int post_bo_buffer(uint32_t buffer, int rwidth, int rheight, int stride, int bpp);
    int submit_windows(const std::vector<WindowRecord>& windows);

private:
    std::shared_ptr<Strategy> strategy_;
    SocketManager* socketManager_;
    VirtualDisplaySocketManager* virtualDisplays_;
};

} // namespace graphics
} // namespace vexa::appstream
