/*
 * Length reads four bytes big-endian through a local lambda: {0,0,1,0} gives 256.
 */
#include <cstdint>
uint32_t Length(const uint8_t* p) {
  auto ReadBe32 = [](const uint8_t* q) { return uint32_t{q[0]} << 24 | q[1] << 16 | q[2] << 8 | q[3]; };
  return ReadBe32(p);
}
