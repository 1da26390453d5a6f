/*
 * Keeps every layer not named "Sprite" and puts them all under the manager's single window, or
 * under a null window when there is no manager.
 */
#include "vexa/graphics/SingleWindowComposerStrategy.h"

#include "vexa/input/SingleWindowManager.h"

namespace vexa::appstream {
namespace graphics {

SingleWindowComposerStrategy::SingleWindowComposerStrategy(SingleWindowManager* windowManager)
    : windowManager_(windowManager)
{
}

std::map<VexaWindow*, std::vector<Layer>> SingleWindowComposerStrategy::create_layers(const std::vector<Layer>& layers)
{
    std::vector<Layer> kept;
    for (const Layer& layer : layers) {
        if (layer.name != "Sprite")
            kept.push_back(layer);
    }
    VexaWindow* window = windowManager_ ? windowManager_->window() : nullptr;
    // One entry is returned even when no layer is kept, and compose skips a group that is empty.
    return {{window, std::move(kept)}};
}

} // namespace graphics
} // namespace vexa::appstream
