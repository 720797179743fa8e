// CRC-32 (the reflected 0xEDB88320 polynomial, initial value and final
// complement all ones), used for the checksums of the program image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmok {

// Continues a checksum over more bytes: crc32_update(crc32_update(0, a), b)
// equals the checksum of a followed by b. Start from 0.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size);

inline uint32_t crc32(const uint8_t* data, size_t size) { return crc32_update(0, data, size); }

}  // namespace velmok
