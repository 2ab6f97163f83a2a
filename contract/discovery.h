// LAN discovery on UDP (BROADPORT, ports.h): a device broadcasts a request and every PC
// answers with its address, the port of its local server, its host name and its account.
//
//   DiscoveryRequest (6 bytes or more): "qz", 2 bytes, the requester's type u16 (a PC
//     answers types 4 and 5).
//   DiscoveryReply (206): "qz", the constant 6 u16, the system type u16, e-mail[32],
//     password hash[32], the PC's IPv4 address on the requester's network (4 bytes in
//     network order, at 70), the local server's port u16 (74), 2 zero bytes, the host
//     name[128] (78; it may fill its field without a zero byte).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "contract/reader.h"
#include "contract/wire.h"

struct DiscoveryRequest {
  uint16_t type = 4;

  static constexpr size_t kSize = 6;
  void Encode(uint8_t out[kSize]) const {
    out[0] = 'q';
    out[1] = 'z';
    wire::PutU16(out + 2, 0);
    wire::PutU16(out + 4, type);
  }
  // Any datagram of at least 6 bytes that starts with "qz".
  static std::optional<DiscoveryRequest> Decode(const uint8_t* data, size_t len) {
    if (data == nullptr) return std::nullopt;
    wire::ByteReader r(data, len);
    auto magic = r.Bytes(2);
    if (!r.Skip(2)) return std::nullopt;
    auto type = r.U16();
    if (!magic || !type || (*magic)[0] != 'q' || (*magic)[1] != 'z') return std::nullopt;
    return DiscoveryRequest{*type};
  }
};

struct DiscoveryReply {
  uint16_t sysType = 0;
  std::string email;  // sent as its first 32 bytes
  std::string hash;   // likewise
  uint32_t addrNetworkOrder = 0;
  uint16_t port = 0;
  std::string hostName;

  static constexpr size_t kSize = 206;
  static constexpr uint16_t kVersion = 6;
  static constexpr size_t kAccountFieldSize = 32;
  static constexpr size_t kHostNameSize = 128;
  static constexpr size_t kAddressOffset = 70;

  void Encode(uint8_t out[kSize]) const {
    std::memset(out, 0, kSize);
    out[0] = 'q';
    out[1] = 'z';
    wire::PutU16(out + 2, kVersion);
    wire::PutU16(out + 4, sysType);
    std::memcpy(out + 6, email.data(), std::min(kAccountFieldSize, email.size()));
    std::memcpy(out + 6 + kAccountFieldSize, hash.data(),
                std::min(kAccountFieldSize, hash.size()));
    PutAddress(out, addrNetworkOrder);
    wire::PutU16(out + kAddressOffset + 4, port);
    wire::PutU16(out + kAddressOffset + 6, 0);
    wire::PutTextFull(out + kAddressOffset + 8, kHostNameSize, hostName);
  }
  // Sets the address of an encoded reply (one reply goes out on each matching network).
  static void PutAddress(uint8_t out[kSize], uint32_t addrNetworkOrder) {
    std::memcpy(out + kAddressOffset, &addrNetworkOrder, 4);
  }
  // Exactly 206 bytes with "qz" and 6; nothing for anything else.
  static std::optional<DiscoveryReply> Decode(const uint8_t* data, size_t len) {
    if (data == nullptr || len != kSize) return std::nullopt;
    wire::ByteReader r(data, len);
    auto magic = r.Bytes(2);
    auto version = r.U16();
    if (!magic || !version || (*magic)[0] != 'q' || (*magic)[1] != 'z' || *version != kVersion) {
      return std::nullopt;
    }
    DiscoveryReply out;
    auto sysType = r.U16();
    auto email = r.Text(kAccountFieldSize);
    auto hash = r.Text(kAccountFieldSize);
    auto addr = r.Bytes(4);
    auto port = r.U16();
    auto zero = r.U16();
    auto host = r.Text(kHostNameSize);
    if (!sysType || !email || !hash || !addr || !port || !zero || !host) return std::nullopt;
    out.sysType = *sysType;
    out.email = std::move(*email);
    out.hash = std::move(*hash);
    std::memcpy(&out.addrNetworkOrder, addr->data(), 4);
    out.port = *port;
    out.hostName = std::move(*host);
    return out;
  }
};
static_assert(DiscoveryReply::kAddressOffset == 6 + 2 * DiscoveryReply::kAccountFieldSize &&
              DiscoveryReply::kAddressOffset + 8 + DiscoveryReply::kHostNameSize ==
                  DiscoveryReply::kSize);
