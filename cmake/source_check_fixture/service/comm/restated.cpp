/*
 * Defines kRelayData as 0x1008, the same value as SV_INTER_LINE_REQ in opcodes.h.
 */
#include <cstdint>
constexpr uint16_t kRelayData = 0x1008;
