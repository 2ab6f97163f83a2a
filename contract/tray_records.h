// The records between the tray program and the service, after their 8-byte MsgHead
// (contract/wire.h); all numbers big-endian, texts zero-filled.
//
//   AccountInfo (64): e-mail[32], password hash[32], each at most 31 bytes.
//   ShowResultReply (12): {12, the request's opcode, its number} + result u32.
//   0x5000's reply (72): head + AccountInfo.
//   DefShareRecord (1300): five folders of 260 bytes (UTF-8, at most 259 bytes each):
//     the default folder, its picture, music, video and document folders.
//   PathListText: "path\r\n" ..., UTF-8, no zero byte; the payload's whole length.
//   TransLogRecord (300): type u16, status u16, size u32, time[30], file[260], 2 zero bytes.
//   TransCountReply (12): head + uploads u16 + downloads u16.
//   DeviceLoginRecord (256): e-mail[32], password hash[32], device name[64],
//     network text[64], 64 forwarded bytes.
//   DeviceLoginAsk (264): {264, 0x500D, number} + DeviceLoginRecord; service to tray.
//   DeviceLoginAnswer (12): {12, 0x500D, the number as received} + verdict u32
//     (0 admit, 1 refuse); tray to service on the same connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "contract/opcodes.h"
#include "contract/reader.h"
#include "contract/wire.h"

// Fields.
inline constexpr size_t kAccountFieldSize = 32;
inline constexpr size_t kFolderFieldSize = 260;
inline constexpr size_t kTransTimeSize = 30;
inline constexpr size_t kDeviceLoginTextSize = 64;

// Records and whole messages.
inline constexpr uint32_t kAccountInfoSize = 2 * kAccountFieldSize;
inline constexpr uint32_t kShowResultReplySize = 12;
inline constexpr uint32_t kAccountInfoReplySize = 8 + kAccountInfoSize;
inline constexpr uint32_t kDefShareRecordSize = 5 * kFolderFieldSize;
inline constexpr uint32_t kTransLogRecordSize = 300;
inline constexpr uint32_t kTransCountReplySize = 12;
inline constexpr uint32_t kDeviceLoginRecordSize = 256;
inline constexpr uint32_t kDeviceLoginAskSize = 8 + kDeviceLoginRecordSize;
inline constexpr uint32_t kDeviceLoginAnswerSize = 12;
// Where a DeviceLoginAsk carries the device's name and its network text.
inline constexpr uint32_t kDeviceLoginAskNameOffset = 8 + kAccountInfoSize;
inline constexpr uint32_t kDeviceLoginAskNetworkOffset = kDeviceLoginAskNameOffset + kDeviceLoginTextSize;

static_assert(kAccountInfoReplySize == 72 && kDefShareRecordSize == 1300 &&
              kDeviceLoginAskSize == 264 && kDeviceLoginAskNameOffset == 72 &&
              kDeviceLoginAskNetworkOffset == 136);

// Readers of the records, each from a whole message as received (head included). Each
// fails on a message of another size than its record's, and every field is read
// through wire::ByteReader, never past the message.
namespace wire {

// 0x5000's reply: the account the service holds.
struct AccountInfoReply {
  std::string email;
  std::string hash;
  static std::optional<AccountInfoReply> Read(std::span<const uint8_t> message) {
    if (message.size() != kAccountInfoReplySize) return std::nullopt;
    ByteReader r(message);
    r.Skip(MsgHead::kSize);
    auto email = r.Text(kAccountFieldSize);
    auto hash = r.Text(kAccountFieldSize);
    if (!email || !hash) return std::nullopt;
    return AccountInfoReply{std::move(*email), std::move(*hash)};
  }
};

// A ShowResultReply's result.
inline std::optional<uint32_t> ReadShowResult(std::span<const uint8_t> message) {
  if (message.size() != kShowResultReplySize) return std::nullopt;
  ByteReader r(message);
  r.Skip(MsgHead::kSize);
  return r.U32();
}

// 0x500A's reply: the uploads and downloads running.
struct TransCountReply {
  uint16_t uploads = 0;
  uint16_t downloads = 0;
  static std::optional<TransCountReply> Read(std::span<const uint8_t> message) {
    if (message.size() != kTransCountReplySize) return std::nullopt;
    ByteReader r(message);
    r.Skip(MsgHead::kSize);
    auto up = r.U16();
    auto down = r.U16();
    if (!up || !down) return std::nullopt;
    return TransCountReply{*up, *down};
  }
};

// 0x5004's reply: the default folder, its picture, music, video and document folders.
inline std::optional<std::array<std::string, 5>> ReadDefShareReply(
    std::span<const uint8_t> message) {
  if (message.size() != MsgHead::kSize + kDefShareRecordSize) return std::nullopt;
  ByteReader r(message);
  r.Skip(MsgHead::kSize);
  std::array<std::string, 5> folders;
  for (std::string& folder : folders) {
    auto text = r.Text(kFolderFieldSize);
    if (!text) return std::nullopt;
    folder = std::move(*text);
  }
  return folders;
}

// One TransLogRecord of 0x5009's reply, read from where r stands.
struct TransLogRow {
  uint16_t type = 0;
  uint16_t status = 0;
  uint32_t size = 0;
  std::string time;
  std::string file;
  static std::optional<TransLogRow> Read(ByteReader& r) {
    auto type = r.U16();
    auto status = r.U16();
    auto size = r.U32();
    auto time = r.Text(kTransTimeSize);
    auto file = r.Text(kFolderFieldSize);
    if (!type || !status || !size || !time || !file || !r.Skip(2)) return std::nullopt;
    return TransLogRow{*type, *status, *size, std::move(*time), std::move(*file)};
  }
};
static_assert(2 + 2 + 4 + kTransTimeSize + kFolderFieldSize + 2 == kTransLogRecordSize);

// The service's device-login question.
struct DeviceLoginAsk {
  MsgHead head;
  std::string email;
  std::string hash;
  std::string deviceName;
  std::string network;
  static std::optional<DeviceLoginAsk> Read(std::span<const uint8_t> message) {
    if (message.size() != kDeviceLoginAskSize) return std::nullopt;
    ByteReader r(message);
    auto head = r.Head();
    auto email = r.Text(kAccountFieldSize);
    auto hash = r.Text(kAccountFieldSize);
    auto name = r.Text(kDeviceLoginTextSize);
    auto network = r.Text(kDeviceLoginTextSize);
    if (!head || !email || !hash || !name || !network || !r.Skip(64)) return std::nullopt;
    return DeviceLoginAsk{*head, std::move(*email), std::move(*hash), std::move(*name),
                          std::move(*network)};
  }
};

// The tray's answer to a DeviceLoginAsk: the question's number as received (its four
// bytes) and the verdict.
inline void EncodeDeviceLoginAnswer(uint8_t out[kDeviceLoginAnswerSize], const uint8_t number[4],
                                    uint32_t verdict) {
  PutU16(out, static_cast<uint16_t>(kDeviceLoginAnswerSize));
  PutU16(out + 2, OP_SHOW_DEVICE_LOGIN);
  std::memcpy(out + 4, number, 4);
  PutU32(out + 8, verdict);
}

}  // namespace wire
