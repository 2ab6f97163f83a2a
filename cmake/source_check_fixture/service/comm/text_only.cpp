// The service listens on 15002 and the tray asks 0x5004; 0xFFFF - 134 is the relay's room.
/* uint16_t GetU16(const uint8_t* p) { return p[0]; }
   constexpr uint16_t kOld = 0x1008; */
#include <cstdint>
const char* kUsage = "--port 15002 (0x5000 to 0x500F), void PutU32(";
const char kQuote = '"';
constexpr uint16_t kNotAnOpcode = 0x1010;
// Calls of the contract's helpers are no definitions.
#include "contract/wire.h"
uint16_t Field(const uint8_t* p, bool le) {
  if (le) return wire::GetU16Le(p);
  uint16_t v = wire::GetU16(p + 2);
  return v > 1 ? v :
      GetU16(p);
}
