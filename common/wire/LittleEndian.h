#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

// The reader and writer under every record that crosses a socket to the
// container: integers go little-endian whatever the host's byte order, one
// byte at a time at a given place, so no record depends on the host's
// alignment or padding either.
namespace vexa {
namespace wire {

template <typename T>
inline void putLittleEndian(void *out, T value)
{
    static_assert(std::is_integral<T>::value, "only integers have a byte order");
    using U = std::make_unsigned_t<T>;
    const U bits = static_cast<U>(value);
    auto *bytes = static_cast<unsigned char *>(out);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<unsigned char>((bits >> (8 * i)) & 0xff);
}

template <typename T>
inline T getLittleEndian(const void *in)
{
    static_assert(std::is_integral<T>::value, "only integers have a byte order");
    using U = std::make_unsigned_t<T>;
    const auto *bytes = static_cast<const unsigned char *>(in);
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bits |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
    return static_cast<T>(bits);
}

// Reads a zero-terminated text from a fixed field without passing its end: a
// field filled to the last byte is taken whole.
inline std::string fixedFieldText(const char *field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

} // namespace wire
} // namespace vexa
