#pragma once

#include <cstdint>

namespace vexa::appstream {

// A screen capturer. Every getter answers 0 or null while no image exists.
class Grabber {
public:
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int pixelFormat() const = 0;
    virtual int imageSize() const = 0;
    virtual const uint8_t* imageData() const = 0;
    virtual ~Grabber() = default;
};

} // namespace vexa::appstream
