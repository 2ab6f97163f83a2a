// The P2P messages on UDP between the service, the rendezvous server and the devices:
// punches, their answers and the heartbeat, each after a P2PMsgHead (wire.h), and the
// station id as the heartbeat carries it. UDT's own packets share the socket; the
// constant second field of the head tells the two apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "contract/reader.h"
#include "contract/wire.h"

// ---- P2PMsgHead opcodes and message sizes.
inline constexpr uint16_t P2P_HOLE_PUNCH = 3;
inline constexpr uint16_t P2P_HOLE_ACK = 4;
inline constexpr uint16_t P2P_HEART_BEAT = 5;
// The constant second field of every P2PMsgHead. UDT's own packets never carry it
// there, which is how the two kinds of datagram on the shared socket are told apart.
inline constexpr uint16_t kP2PHeadConstant = 6;

inline constexpr size_t kP2PHeartBeatSize = 150;
inline constexpr size_t kHolePunchMsgSize = 32;    // the least a punch has
inline constexpr size_t kHoleAckMsgSize = 20;      // the least an acknowledgement has
inline constexpr size_t kHolePunchReplySize = 20;
inline constexpr size_t kP2PDatagramMax = 2048;    // the most a receiver reads of a datagram
inline constexpr size_t kUdtMsgMax = 2048;         // the most one UDT message carries
inline constexpr int kPunchRepeat = 3;             // each punch message goes out this often

// The 26 bytes after the head of a hole punch. Addresses stay in network order, the
// 16-bit fields are in host order; bytes 20 to 31 are passed on as received.
struct HolePunchMsg {
  uint16_t from = 0;  // non-zero: sent by the rendezvous server; 0: sent by a device
  uint32_t addr1 = 0;
  uint16_t port1 = 0;
  uint32_t addr2 = 0;
  uint16_t port2 = 0;
  uint8_t passOn[12] = {};

  // The punch in data, or nothing when len is less than kHolePunchMsgSize.
  static std::optional<HolePunchMsg> Read(const uint8_t* data, size_t len) {
    wire::ByteReader r(data, len);
    if (len < kHolePunchMsgSize || !r.Skip(P2PMsgHead::kSize)) return std::nullopt;
    HolePunchMsg m;
    m.from = *r.U16();
    std::memcpy(&m.addr1, r.Bytes(4)->data(), 4);
    m.port1 = *r.U16();
    std::memcpy(&m.addr2, r.Bytes(4)->data(), 4);
    m.port2 = *r.U16();
    std::memcpy(m.passOn, r.Bytes(sizeof m.passOn)->data(), sizeof m.passOn);
    return m;
  }
  // msg is the whole message, at least kHolePunchMsgSize bytes.
  static HolePunchMsg Decode(const uint8_t* msg) { return *Read(msg, kHolePunchMsgSize); }
  // Writes bytes 6 to 31 of a message.
  void EncodeBody(uint8_t* msg) const {
    wire::PutU16(msg + 6, from);
    std::memcpy(msg + 8, &addr1, 4);
    wire::PutU16(msg + 12, port1);
    std::memcpy(msg + 14, &addr2, 4);
    wire::PutU16(msg + 18, port2);
    std::memcpy(msg + 20, passOn, sizeof passOn);
  }
};

// True when the datagram starts with a P2PMsgHead: at least 6 bytes with the constant 6.
inline bool IsP2PMessage(const uint8_t* data, size_t len) {
  return data != nullptr && len >= P2PMsgHead::kSize && wire::GetU16(data + 2) == kP2PHeadConstant;
}

// The 150-byte heartbeat: head {150, 6, 5}, 16 zeros, the host name (at most 31 bytes,
// cut on a character boundary), the 6 station id bytes and 26 zeros, the e-mail (at most
// 31 bytes), 32 zeros.
inline void BuildP2PHeartBeat(uint8_t out[kP2PHeartBeatSize], const std::string& hostName,
                              const uint8_t stationId[6], const std::string& email) {
  std::memset(out, 0, kP2PHeartBeatSize);
  P2PMsgHead{static_cast<uint16_t>(kP2PHeartBeatSize), kP2PHeadConstant, P2P_HEART_BEAT}.Encode(out);
  wire::PutText(out + 22, 32, hostName);
  std::memcpy(out + 54, stationId, 6);
  wire::PutText(out + 86, 32, email);
}

// A 32-byte punch {32, 6, 3} with the body of p.
inline void BuildHolePunch(uint8_t out[kHolePunchMsgSize], const HolePunchMsg& p) {
  std::memset(out, 0, kHolePunchMsgSize);
  P2PMsgHead{static_cast<uint16_t>(kHolePunchMsgSize), kP2PHeadConstant, P2P_HOLE_PUNCH}.Encode(out);
  p.EncodeBody(out);
}

// The 32-byte punch the service passes on when the rendezvous server's punch came:
// {32, 6, 3}, from 0, address 2 and port 2, address 1 and port 1, bytes 20 to 31 of in.
inline void BuildForwardedPunch(uint8_t out[kHolePunchMsgSize], const HolePunchMsg& in) {
  HolePunchMsg fwd = in;
  fwd.from = 0;
  fwd.addr1 = in.addr2;
  fwd.port1 = in.port2;
  fwd.addr2 = in.addr1;
  fwd.port2 = in.port1;
  BuildHolePunch(out, fwd);
}

// The 20-byte answer to a device's punch: {20, 6, 3}, from 0, address 2 and port 2 of the
// punch, its address 1, and the punch's UDP source port as the service saw it.
inline void BuildHolePunchReply(uint8_t out[kHolePunchReplySize], const HolePunchMsg& in,
                                uint16_t observedPort) {
  std::memset(out, 0, kHolePunchReplySize);
  P2PMsgHead{static_cast<uint16_t>(kHolePunchReplySize), kP2PHeadConstant, P2P_HOLE_PUNCH}.Encode(out);
  wire::PutU16(out + 6, 0);
  std::memcpy(out + 8, &in.addr2, 4);
  wire::PutU16(out + 12, in.port2);
  std::memcpy(out + 14, &in.addr1, 4);
  wire::PutU16(out + 18, observedPort);
}

// Turns A to Z into a to z in place.
inline void ToLowerAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The station id text ("00-1A-2B-3C-4D-5E", any separator, either case, at most 31
// characters read) as the 6 bytes of the heartbeat: each pair of hexadecimal digits is
// one byte, one character is skipped after each pair. Stops at the end of the text;
// bytes not reached stay 0, and a character that is not a hexadecimal digit counts as 0.
// False when the text held fewer than 12 characters' worth of pairs.
inline bool MacTextToBytes(const std::string& text, uint8_t out[6]) {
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
    if (pos + 1 >= t.size()) return false;
    out[i] = static_cast<uint8_t>((nibble(t[pos]) << 4) | nibble(t[pos + 1]));
  }
  return true;
}
