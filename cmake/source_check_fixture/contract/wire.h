/*
 * Reads two bytes big-endian: {0x12, 0x34} gives 0x1234.
 */
#pragma once
#include <cstdint>
namespace wire {
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
}
