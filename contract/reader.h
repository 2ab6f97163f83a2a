// Reading a record off a wire: a cursor over the received bytes that checks every read
// against what is left, so a short or cut message fails instead of being read past its
// end. Fields are big-endian, as on the wires (wire.h), unless read as little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "contract/wire.h"

namespace wire {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
  ByteReader(const uint8_t* data, size_t len) : m_bytes(data, len) {}

  // Bytes not read yet.
  size_t Left() const { return m_bytes.size() - m_at; }
  // The next n bytes as they are; nothing (and no move) when fewer are left.
  std::optional<std::span<const uint8_t>> Bytes(size_t n) {
    if (n > Left()) return std::nullopt;
    std::span<const uint8_t> out = m_bytes.subspan(m_at, n);
    m_at += n;
    return out;
  }
  bool Skip(size_t n) { return Bytes(n).has_value(); }
  std::optional<uint16_t> U16() {
    auto b = Bytes(2);
    if (!b) return std::nullopt;
    return GetU16(b->data());
  }
  // A little-endian field (the few that are).
  std::optional<uint16_t> U16Le() {
    auto b = Bytes(2);
    if (!b) return std::nullopt;
    return GetU16Le(b->data());
  }
  std::optional<uint32_t> U32() {
    auto b = Bytes(4);
    if (!b) return std::nullopt;
    return GetU32(b->data());
  }
  // A text field of n bytes: up to its first zero byte, never past the field.
  std::optional<std::string> Text(size_t n) {
    auto b = Bytes(n);
    if (!b) return std::nullopt;
    return GetText(b->data(), n);
  }
  // The 8-byte MsgHead.
  std::optional<MsgHead> Head() {
    auto b = Bytes(MsgHead::kSize);
    if (!b) return std::nullopt;
    return MsgHead::Decode(b->data());
  }
  // The 6-byte P2PMsgHead.
  std::optional<P2PMsgHead> P2PHead() {
    auto b = Bytes(P2PMsgHead::kSize);
    if (!b) return std::nullopt;
    return P2PMsgHead::Decode(b->data());
  }
  // The start of a ServerMsgHead or ServerReplyHead.
  std::optional<ServerHeadStart> ServerStart() {
    auto b = Bytes(ServerHeadStart::kSize);
    if (!b) return std::nullopt;
    return ServerHeadStart::Decode(b->data());
  }

 private:
  std::span<const uint8_t> m_bytes;
  size_t m_at = 0;
};

}  // namespace wire
