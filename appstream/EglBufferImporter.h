#pragma once

#include "GrabberHelper.h"

namespace vexa::appstream {

// The host's DRM buffers, named by the container: an EGL image from the GEM
// name, or else from a dma-buf of it, each only when the buffer is as large
// as the sizes and stride the container gave. The grab's own importer.
class EglBufferImporter : public BufferImporter {
public:
    bool attach(const GrabberHelper::BufferDescriptor& d, void* display, void* context, void** out) override;
    void detach(const GrabberHelper::BufferDescriptor& d, void* display) override;

private:
    static void refuse(const GrabberHelper::BufferDescriptor& d, int64_t size);
};

} // namespace vexa::appstream
