/*
 * SystemType reads the 16-bit value at byte 64 little-endian through a file-local helper.
 */
#include <cstdint>
static inline uint16_t GetU16Le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint16_t SystemType(const uint8_t* p) { return GetU16Le(p + 64); }
