/*
 * Fill writes 2 as a little-endian 16-bit value, so p[0] is 2 and p[1] is 0.
 */
#include <cstdint>
namespace {
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace
void Fill(uint8_t* p) { PutLe16(p, 2); }
