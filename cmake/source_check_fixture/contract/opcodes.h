/*
 * Declares three 16-bit opcode constants and an array holding OP_SHOW_GET_PATH.
 */
#pragma once
#include <cstdint>
inline constexpr uint16_t SV_INTER_LINE_REQ = 0x1008;
inline constexpr uint16_t OP_SHOW_GET_SHARE = 0x5006;
inline constexpr uint16_t OP_SHOW_GET_PATH = 0x5008;
inline constexpr uint16_t kTrayRequests[] = {OP_SHOW_GET_PATH};
