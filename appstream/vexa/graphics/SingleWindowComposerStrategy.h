#pragma once

#include "vexa/graphics/LayerComposer.h"

namespace vexa::appstream {

class SingleWindowManager;

namespace graphics {

// The desktop shows the container's whole display in one window, so every
// layer belongs to it; the pointer sprite is drawn by the desktop, not posted.
class SingleWindowComposerStrategy : public LayerComposer::Strategy
{
public:
    explicit SingleWindowComposerStrategy(SingleWindowManager* windowManager);

    std::map<VexaWindow*, std::vector<Layer>> create_layers(const std::vector<Layer>& layers) override;

private:
    SingleWindowManager* windowManager_;
};

} // namespace graphics
} // namespace vexa::appstream
