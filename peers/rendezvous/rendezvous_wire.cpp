/*
 * Encodes and decodes the server's connect messages at fixed offsets after the 6-byte P2P head.
 * Addresses are copied as raw bytes, so they stay in network order; ports and the result go
 * through the wire helpers.
 */
#include "rendezvous/rendezvous_wire.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "contract/reader.h"

namespace rendezvous {

// Zeroing first leaves the 26 bytes after the station id as zeros, filling the request to 38
// bytes.
void BuildConnectReq(uint8_t out[kConnectReqSize], const uint8_t stationId[6]) {
  std::memset(out, 0, kConnectReqSize);
  P2PMsgHead{static_cast<uint16_t>(kConnectReqSize), kP2PHeadConstant, P2P_CONNECT_REQ}.Encode(out);
  std::memcpy(out + 6, stationId, 6);
}

void BuildConnectInfo(uint8_t out[kConnectInfoSize], const ConnectInfo& info) {
  std::memset(out, 0, kConnectInfoSize);
  P2PMsgHead{static_cast<uint16_t>(kConnectInfoSize), kP2PHeadConstant, P2P_CONNECT_INFO}.Encode(out);
  wire::PutU16(out + 6, info.result);
  std::memcpy(out + 8, &info.pcAddr, 4);
  wire::PutU16(out + 12, info.pcPort);
  std::memcpy(out + 14, &info.deviceAddr, 4);
  wire::PutU16(out + 18, info.devicePort);
}

std::string AddrText(uint32_t addr, uint16_t port) {
  char ip[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  ::inet_ntop(AF_INET, &a, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(port);
}

// The length check comes before any read, so each value the reader returns below is present.
bool ParseConnectInfo(const uint8_t* data, size_t len, ConnectInfo* info) {
  wire::ByteReader r(data, len);
  if (len < kConnectInfoSize || P2POpcode(data, len) != P2P_CONNECT_INFO ||
      !r.Skip(P2PMsgHead::kSize)) {
    return false;
  }
  // Offsets match BuildConnectInfo: result at 6, the PC at 8 and 12, the device at 14 and 18.
  info->result = *r.U16();
  std::memcpy(&info->pcAddr, r.Bytes(4)->data(), 4);
  info->pcPort = *r.U16();
  std::memcpy(&info->deviceAddr, r.Bytes(4)->data(), 4);
  info->devicePort = *r.U16();
  return true;
}

// The opcode sits at offset 4, after the length and the head constant.
uint16_t P2POpcode(const uint8_t* data, size_t len) {
  return IsP2PMessage(data, len) ? wire::GetU16(data + 4) : 0;
}

}  // namespace rendezvous
