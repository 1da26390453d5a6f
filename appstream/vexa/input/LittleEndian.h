#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vexa {
namespace input {

// Records cross the socket little-endian whatever the host's byte order; these
// write and read one integer byte by byte at a given place.
template <typename T>
inline void putLittleEndian(char *out, T value)
{
    using U = std::make_unsigned_t<T>;
    U bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
}

template <typename T>
inline T getLittleEndian(const char *in)
{
    using U = std::make_unsigned_t<T>;
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bits |= static_cast<U>(static_cast<unsigned char>(in[i])) << (8 * i);
    return static_cast<T>(bits);
}

} // namespace input
} // namespace vexa
