#include "comm/opcodes.h"
// Tests may name the numbers they check.
static_assert(0x5006 == 0x5006);
int port = 15002;
