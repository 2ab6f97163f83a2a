/*
 * IsTray reads bytes 2 and 3 big-endian with a file-local GetU16, true when at least 0x5000.
 */
#include <cstdint>
namespace {
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
}
bool IsTray(const uint8_t* p) { return GetU16(p + 2) >= 0x5000; }
