// The payloads of the PC's requests to the central server, after their 70-byte
// ServerMsgHead (wire.h). Numbers are big-endian but for the system type fields marked
// little-endian; texts are zero-filled and keep at least one zero byte.
//
//   LogOnRequest (132, SV_LOG_ON): e-mail[32], password hash[32], system type u16
//     little-endian, 2 zero bytes, system name[32], station id[32].
//   AccountRecord (64, SV_LOG_OUT): e-mail[32], password hash[32].
//   SetSVInfoRequest (212, SV_SET_SV_INFO): 8 zero bytes, the local IPv4 address (4 bytes
//     in network order), the external port u16, 2 zero bytes, the local port u16, system
//     type u16 little-endian, 64 zero bytes, host name[64], 64 zero bytes.
//   SetPowerOnInfoRequest (162, SV_SET_POWER_ON_INFO): system type u16 little-endian,
//     e-mail[32], station id[64] (at most 31 bytes), host name[64].
//   DiskInfoRecord (296 each, SV_SET_DISK_INFO back to back): system type u16 big-endian,
//     2 zero bytes, free MiB u32, station id[32], volume[256].
//
// The e-mail and the password hash go out byte for byte as stored (cut, never
// re-encoded); the other texts are cut on a UTF-8 character boundary. The readers take
// a payload as received and fail on any other size than the record's; the fields that
// are zero on the way out are not looked at on the way in.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/reader.h"
#include "contract/wire.h"

namespace wire {

inline constexpr size_t kServerAccountFieldSize = 32;

// An account text: its bytes unchanged, cut so that one zero byte stays.
inline void PutAccountText(uint8_t* field, size_t n, const std::string& text) {
  std::memset(field, 0, n);
  std::memcpy(field, text.data(), std::min(text.size(), n - 1));
}

}  // namespace wire

struct LogOnRequest {
  std::string email;
  std::string psw;  // the password hash
  uint16_t sysType = 0;
  std::string osName;
  std::string stationId;

  static constexpr size_t kSize = 132;
  static constexpr size_t kOsNameSize = 32;
  static constexpr size_t kStationIdSize = 32;

  void Encode(uint8_t out[kSize]) const {
    std::memset(out, 0, kSize);
    wire::PutAccountText(out, wire::kServerAccountFieldSize, email);
    wire::PutAccountText(out + 32, wire::kServerAccountFieldSize, psw);
    wire::PutU16Le(out + 64, sysType);
    wire::PutText(out + 68, kOsNameSize, osName);
    wire::PutText(out + 100, kStationIdSize, stationId);
  }
  static std::optional<LogOnRequest> Decode(const uint8_t* data, size_t len) {
    if (data == nullptr || len != kSize) return std::nullopt;
    wire::ByteReader r(data, len);
    auto email = r.Text(wire::kServerAccountFieldSize);
    auto psw = r.Text(wire::kServerAccountFieldSize);
    auto sysType = r.U16Le();
    bool gap = r.Skip(2);
    auto osName = r.Text(kOsNameSize);
    auto station = r.Text(kStationIdSize);
    if (!email || !psw || !sysType || !gap || !osName || !station) return std::nullopt;
    return LogOnRequest{std::move(*email), std::move(*psw), *sysType, std::move(*osName),
                        std::move(*station)};
  }
};

struct AccountRecord {
  std::string email;
  std::string psw;

  static constexpr size_t kSize = 2 * wire::kServerAccountFieldSize;

  void Encode(uint8_t out[kSize]) const {
    wire::PutAccountText(out, wire::kServerAccountFieldSize, email);
    wire::PutAccountText(out + 32, wire::kServerAccountFieldSize, psw);
  }
  static std::optional<AccountRecord> Decode(const uint8_t* data, size_t len) {
    if (data == nullptr || len != kSize) return std::nullopt;
    wire::ByteReader r(data, len);
    auto email = r.Text(wire::kServerAccountFieldSize);
    auto psw = r.Text(wire::kServerAccountFieldSize);
    if (!email || !psw) return std::nullopt;
    return AccountRecord{std::move(*email), std::move(*psw)};
  }
};

struct SetSVInfoRequest {
  std::array<uint8_t, 4> localIp{};  // network order, as inet_addr gives it
  uint16_t externalPort = 0;         // 0 when no port is mapped
  uint16_t localPort = 0;
  uint16_t sysType = 0;
  std::string hostName;

  static constexpr size_t kSize = 212;
  static constexpr size_t kHostNameSize = 64;

  void Encode(uint8_t out[kSize]) const {
    std::memset(out, 0, kSize);
    std::memcpy(out + 8, localIp.data(), localIp.size());
    wire::PutU16(out + 12, externalPort);
    wire::PutU16(out + 16, localPort);
    wire::PutU16Le(out + 18, sysType);
    wire::PutText(out + 84, kHostNameSize, hostName);
  }
  static std::optional<SetSVInfoRequest> Decode(const uint8_t* data, size_t len) {
    if (data == nullptr || len != kSize) return std::nullopt;
    wire::ByteReader r(data, len);
    bool zeros = r.Skip(8);
    auto ip = r.Bytes(4);
    auto external = r.U16();
    bool gap = r.Skip(2);
    auto local = r.U16();
    auto sysType = r.U16Le();
    bool zeros2 = r.Skip(64);
    auto host = r.Text(kHostNameSize);
    if (!zeros || !ip || !external || !gap || !local || !sysType || !zeros2 || !host)
      return std::nullopt;
    SetSVInfoRequest out;
    std::copy(ip->begin(), ip->end(), out.localIp.begin());
    out.externalPort = *external;
    out.localPort = *local;
    out.sysType = *sysType;
    out.hostName = std::move(*host);
    return out;
  }
};

struct SetPowerOnInfoRequest {
  uint16_t sysType = 0;
  std::string email;
  std::string stationId;  // at most 31 bytes go out
  std::string hostName;

  static constexpr size_t kSize = 162;
  static constexpr size_t kStationIdFieldSize = 64;
  static constexpr size_t kStationIdSize = 32;  // what the PC writes of that field
  static constexpr size_t kHostNameSize = 64;

  void Encode(uint8_t out[kSize]) const {
    std::memset(out, 0, kSize);
    wire::PutU16Le(out, sysType);
    wire::PutAccountText(out + 2, wire::kServerAccountFieldSize, email);
    wire::PutText(out + 34, kStationIdSize, stationId);
    wire::PutText(out + 98, kHostNameSize, hostName);
  }
  static std::optional<SetPowerOnInfoRequest> Decode(const uint8_t* data, size_t len) {
    if (data == nullptr || len != kSize) return std::nullopt;
    wire::ByteReader r(data, len);
    auto sysType = r.U16Le();
    auto email = r.Text(wire::kServerAccountFieldSize);
    auto station = r.Text(kStationIdFieldSize);
    auto host = r.Text(kHostNameSize);
    if (!sysType || !email || !station || !host) return std::nullopt;
    return SetPowerOnInfoRequest{*sysType, std::move(*email), std::move(*station),
                                 std::move(*host)};
  }
};

struct DiskInfoRecord {
  uint16_t sysType = 0;  // big-endian here, unlike the other requests
  uint32_t freeMiB = 0;
  std::string stationId;
  std::string drive;  // the volume

  static constexpr size_t kSize = 296;
  static constexpr size_t kStationIdSize = 32;
  static constexpr size_t kDriveSize = 256;

  void Encode(uint8_t out[kSize]) const {
    std::memset(out, 0, kSize);
    wire::PutU16(out, sysType);
    wire::PutU32(out + 4, freeMiB);
    wire::PutText(out + 8, kStationIdSize, stationId);
    wire::PutText(out + 40, kDriveSize, drive);
  }
  // One record from where r stands.
  static std::optional<DiskInfoRecord> Read(wire::ByteReader& r) {
    auto sysType = r.U16();
    bool gap = r.Skip(2);
    auto freeMiB = r.U32();
    auto station = r.Text(kStationIdSize);
    auto drive = r.Text(kDriveSize);
    if (!sysType || !gap || !freeMiB || !station || !drive) return std::nullopt;
    return DiskInfoRecord{*sysType, *freeMiB, std::move(*station), std::move(*drive)};
  }
  // A whole report: records back to back, the first `most` of them read. Nothing when
  // the payload is not a whole number of records.
  static std::optional<std::vector<DiskInfoRecord>> DecodeList(const uint8_t* data, size_t len,
                                                               size_t most) {
    if ((data == nullptr && len != 0) || len % kSize != 0) return std::nullopt;
    wire::ByteReader r(data, len);
    std::vector<DiskInfoRecord> out;
    const size_t count = std::min(len / kSize, most);
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      auto one = Read(r);
      if (!one) return std::nullopt;
      out.push_back(std::move(*one));
    }
    return out;
  }
};

static_assert(SetPowerOnInfoRequest::kSize == 2 + wire::kServerAccountFieldSize +
                                                  SetPowerOnInfoRequest::kStationIdFieldSize +
                                                  SetPowerOnInfoRequest::kHostNameSize);
static_assert(SetSVInfoRequest::kSize == 84 + 2 * SetSVInfoRequest::kHostNameSize);
static_assert(DiskInfoRecord::kSize == 8 + DiskInfoRecord::kStationIdSize + DiskInfoRecord::kDriveSize);
