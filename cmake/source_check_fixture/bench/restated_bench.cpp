// A benchmark is held to the contract as the product is.
#include <cstdint>
constexpr uint16_t kRelayRequest = 0x1008;
