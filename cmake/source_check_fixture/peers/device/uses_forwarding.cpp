/*
 * Defines a port number and kChunk, which is 0xFFFF minus 154, or 65381.
 */
#include "comm/wire.h"
#include <cstddef>
#include <cstdint>
uint16_t port = 15002;
constexpr size_t kChunk = 0xFFFF - 134 - 20;
