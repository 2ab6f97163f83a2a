#include <cstdint>
#include <vector>
// Tests build their bytes through the contract too.
void WriteU32(std::vector<uint8_t>& b, uint32_t v) { b.push_back(static_cast<uint8_t>(v >> 24)); }
