// The P2P messages' layouts: punches, their answers and the heartbeat, and the station id.
#include "comm/p2p_client.h"

#include <cstring>
#include <string>

#include "comm/wire.h"

HolePunchMsg HolePunchMsg::Decode(const uint8_t* msg) {
  HolePunchMsg m;
  m.from = wire::GetU16(msg + 6);
  std::memcpy(&m.addr1, msg + 8, 4);
  m.port1 = wire::GetU16(msg + 12);
  std::memcpy(&m.addr2, msg + 14, 4);
  m.port2 = wire::GetU16(msg + 18);
  std::memcpy(m.passOn, msg + 20, sizeof m.passOn);
  return m;
}

// Mirrors Decode at the same offsets; bytes 0 to 5 are left for P2PMsgHead::Encode, so callers
// encode the head before or after.
void HolePunchMsg::EncodeBody(uint8_t* msg) const {
  wire::PutU16(msg + 6, from);
  std::memcpy(msg + 8, &addr1, 4);
  wire::PutU16(msg + 12, port1);
  std::memcpy(msg + 14, &addr2, 4);
  wire::PutU16(msg + 18, port2);
  std::memcpy(msg + 20, passOn, sizeof passOn);
}

// Only the length and the constant at offset 2 are checked; the opcode is not, so a caller must
// still check it.
bool IsP2PMessage(const uint8_t* data, size_t len) {
  return data != nullptr && len >= P2PMsgHead::kSize && wire::GetU16(data + 2) == kP2PHeadConstant;
}

void BuildP2PHeartBeat(uint8_t out[kP2PHeartBeatSize], const std::string& hostName,
                       const uint8_t stationId[6], const std::string& email) {
  std::memset(out, 0, kP2PHeartBeatSize);
  P2PMsgHead{static_cast<uint16_t>(kP2PHeartBeatSize), kP2PHeadConstant, P2P_HEART_BEAT}.Encode(out);
  wire::PutText(out + 22, 32, hostName);
  std::memcpy(out + 54, stationId, 6);
  wire::PutText(out + 86, 32, email);
}

// The two endpoints trade places and from becomes 0, so the receiving device takes it as a
// client's punch. For example, addr1/port1 = A and addr2/port2 = B go out as addr1 = B and addr2 =
// A.
void BuildForwardedPunch(uint8_t out[kHolePunchMsgSize], const HolePunchMsg& in) {
  std::memset(out, 0, kHolePunchMsgSize);
  P2PMsgHead{static_cast<uint16_t>(kHolePunchMsgSize), kP2PHeadConstant, P2P_HOLE_PUNCH}.Encode(out);
  HolePunchMsg fwd = in;
  fwd.from = 0;
  fwd.addr1 = in.addr2;
  fwd.port1 = in.port2;
  fwd.addr2 = in.addr1;
  fwd.port2 = in.port1;
  fwd.EncodeBody(out);
}

// Like the forwarded punch, the endpoints are swapped, but the second port is the one this
// datagram came from, not the one the punch claimed. passOn stays zero from the memset.
void BuildHolePunchReply(uint8_t out[kHolePunchReplySize], const HolePunchMsg& in,
                         uint16_t observedPort) {
  std::memset(out, 0, kHolePunchReplySize);
  P2PMsgHead{static_cast<uint16_t>(kHolePunchReplySize), kP2PHeadConstant, P2P_HOLE_PUNCH}.Encode(out);
  wire::PutU16(out + 6, 0);
  std::memcpy(out + 8, &in.addr2, 4);
  wire::PutU16(out + 12, in.port2);
  std::memcpy(out + 14, &in.addr1, 4);
  wire::PutU16(out + 18, observedPort);
}

void ToLowerAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Pairs are read every three characters, and the separator is never checked. A character that is
// not a hex digit counts as 0.
bool MacTextToBytes(const std::string& text, uint8_t out[6]) {
  std::memset(out, 0, 6);
  std::string t = text.substr(0, 31);
  ToLowerAscii(t);
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return 0;
  };
  size_t pos = 0;
  for (int i = 0; i < 6; ++i, pos += 3) {
    // Six pairs need at least 17 characters: for i = 5, pos is 15. On a short text the bytes
    // already parsed are kept and the rest stay zero.
    if (pos + 1 >= t.size()) return false;
    out[i] = static_cast<uint8_t>((nibble(t[pos]) << 4) | nibble(t[pos + 1]));
  }
  return true;
}
