// The service listens on 15002 and the tray asks 0x5004; 0xFFFF - 134 is the relay's room.
/* uint16_t GetU16(const uint8_t* p) { return p[0]; }
   constexpr uint16_t kOld = 0x1008; */
#include <cstdint>
const char* kUsage = "--port 15002 (0x5000 to 0x500F), void PutU32(";
const char kQuote = '"';
constexpr uint16_t kNotAnOpcode = 0x1010;
