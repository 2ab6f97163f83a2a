/*
 * Unit tests for the byte-level message formats: the big-endian integer helpers, the fixed-size
 * heads of the tray, central-server and peer-to-peer messages, zero-padded text fields cut on
 * UTF-8 character boundaries, and the bounds-checked ByteReader. Each record test encodes known
 * values, checks the raw bytes at fixed offsets and decodes them back. It then feeds shortened,
 * lengthened or altered buffers to show that only whole, well-formed records are accepted. Guard
 * bytes of 0xEE after a buffer catch any write past a field or record. The last test checks which
 * opcodes are served only from loopback.
 */
#include "comm/wire.h"
#include "contract/discovery.h"
#include "contract/opcodes.h"
#include "contract/p2p.h"
#include "contract/reader.h"
#include "contract/server_records.h"
#include "contract/tray_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the first n bytes so raw buffers compare as vectors and failures print every byte.
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Each Put writes the most significant byte first and the matching Get reads it back; the buffer
// is reused, so each check looks only at the width just written.
TEST(Wire, IntegersAreBigEndian) {
  uint8_t buf[8] = {};
  wire::PutU16(buf, 0x1234);
  EXPECT_EQ(Bytes(buf, 2), (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_EQ(wire::GetU16(buf), 0x1234);

  wire::PutU32(buf, 0x89ABCDEF);
  EXPECT_EQ(Bytes(buf, 4), (std::vector<uint8_t>{0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(wire::GetU32(buf), 0x89ABCDEFu);

  wire::PutU64(buf, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(buf, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(wire::GetU64(buf), 0x0102030405060708ull);

  // High bits survive (no sign extension through int promotion).
  const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(wire::GetU16(ff), 0xFFFF);
  EXPECT_EQ(wire::GetU32(ff), 0xFFFFFFFFu);
  EXPECT_EQ(wire::GetU64(ff), ~0ull);
}

// Every head keeps its fields at fixed offsets, each number written most significant byte first;
// the 8-byte message head holds length, opcode and sequence in that order.
TEST(Wire, HeadsEncodeAtTheirOffsets) {
  uint8_t m[MsgHead::kSize];
  MsgHead{0x0108, 0x5006, 0xA1B2C3D4}.Encode(m);
  EXPECT_EQ(Bytes(m, 8), (std::vector<uint8_t>{0x01, 0x08, 0x50, 0x06, 0xA1, 0xB2, 0xC3, 0xD4}));
  MsgHead back = MsgHead::Decode(m);
  EXPECT_EQ(back.length, 0x0108);
  EXPECT_EQ(back.opcode, 0x5006);
  EXPECT_EQ(back.seq, 0xA1B2C3D4u);

  uint8_t s[ServerMsgHead::kSize];
  // Prefilled with 0xEE so the loop below proves that Encode zeroes every byte after the 17-byte
  // station id, not just one terminator.
  std::memset(s, 0xEE, sizeof s);
  ServerMsgHead sh;
  sh.length = 70;
  sh.command = 0x1003;
  sh.stationId = "00-11-22-33-44-55";
  sh.Encode(s);
  // sh.version is never set here, yet bytes 2 and 3 hold 6 and Decode returns 6, so the version
  // comes from Encode or the struct's default.
  EXPECT_EQ(Bytes(s, 6), (std::vector<uint8_t>{0x00, 70, 0x00, 0x06, 0x10, 0x03}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 6), 17), "00-11-22-33-44-55");
  for (size_t i = 6 + 17; i < sizeof s; ++i) ASSERT_EQ(s[i], 0) << "padding at " << i;
  ServerMsgHead sback = ServerMsgHead::Decode(s);
  EXPECT_EQ(sback.version, 6);
  EXPECT_EQ(sback.command, 0x1003);
  EXPECT_EQ(sback.stationId, "00-11-22-33-44-55");

  uint8_t r[ServerReplyHead::kSize];
  // Four 16-bit fields; the result code is the last one, at offset 6.
  ServerReplyHead{8, 6, 0x1001, 0x0102}.Encode(r);
  EXPECT_EQ(Bytes(r, 8), (std::vector<uint8_t>{0, 8, 0, 6, 0x10, 0x01, 0x01, 0x02}));
  EXPECT_EQ(ServerReplyHead::Decode(r).result, 0x0102);

  uint8_t p[P2PMsgHead::kSize];
  // Three 16-bit fields, the opcode last at offset 4.
  P2PMsgHead{6, 6, 3}.Encode(p);
  EXPECT_EQ(Bytes(p, 6), (std::vector<uint8_t>{0, 6, 0, 6, 0, 3}));
  EXPECT_EQ(P2PMsgHead::Decode(p).opcode, 3);
}

// An 80-byte id does not fit: Encode keeps 63 bytes, so the byte at offset 6 + 63 stays zero and
// Decode returns exactly 63 characters.
TEST(Wire, StationIdKeepsOneZeroByte) {
  uint8_t s[ServerMsgHead::kSize];
  ServerMsgHead sh;
  sh.stationId = std::string(80, 'x');
  sh.Encode(s);
  EXPECT_EQ(s[6 + 63], 0);
  EXPECT_EQ(ServerMsgHead::Decode(s).stationId, std::string(63, 'x'));
}

// "€" is three bytes (E2 82 AC), "𝄞" four (F0 9D 84 9E).
struct CutCase {
  std::string text;
  // Size of the text field in bytes; 0 leaves no room at all.
  size_t field;
  std::string keptWithZero;  // PutText: at most field-1 bytes
  std::string keptFull;      // PutTextFull: at most field bytes
};

// Worked case: "ab€" is 5 bytes going into a 4-byte field. PutText may keep 3 bytes, but the third
// would be the euro sign's first byte, so only "ab" is kept. PutTextFull may keep 4, which still
// splits the sign, so it also keeps "ab".
TEST(Wire, TextFieldsCutOnCharacterBoundaries) {
  const std::vector<CutCase> cases = {
      {"abcdef", 4, "abc", "abcd"},
      {"abc", 4, "abc", "abc"},
      {"ab\xE2\x82\xAC", 4, "ab", "ab"},            // 5 bytes: the euro sign would be split
      {"a\xE2\x82\xAC", 4, "a", "a\xE2\x82\xAC"},   // 4 bytes: fits only without the zero
      {"\xF0\x9D\x84\x9E" "z", 4, "", "\xF0\x9D\x84\x9E"},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9", "\xC3\xA9"},
      {"", 4, "", ""},
      {"abc", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text of " + std::to_string(c.text.size()) + " bytes in " +
                 std::to_string(c.field));
    std::vector<uint8_t> field(c.field + 1, 0xEE);  // one guard byte past the field
    wire::PutText(field.data(), c.field, c.text);
    EXPECT_EQ(wire::GetText(field.data(), c.field), c.keptWithZero);
    // PutText zero-fills everything after the kept bytes, not just the first byte after them.
    for (size_t i = c.keptWithZero.size(); i < c.field; ++i) EXPECT_EQ(field[i], 0);
    EXPECT_EQ(field[c.field], 0xEE);

    // Refilled so the second writer's result cannot lean on zeros the first one left.
    std::fill(field.begin(), field.end(), 0xEE);
    wire::PutTextFull(field.data(), c.field, c.text);
    EXPECT_EQ(wire::GetText(field.data(), c.field), c.keptFull);
    // Even when PutTextFull fills the whole field with no zero, nothing spills into the guard
    // byte, and GetText stops at the field end.
    EXPECT_EQ(field[c.field], 0xEE);
  }
}

// GetText returns the bytes up to the first zero, or the whole field when it holds none.
TEST(Wire, GetTextStopsAtZeroOrFieldEnd) {
  const uint8_t withZero[6] = {'a', 'b', 0, 'c', 'd', 'e'};
  EXPECT_EQ(wire::GetText(withZero, 6), "ab");
  const uint8_t full[3] = {'x', 'y', 'z'};
  EXPECT_EQ(wire::GetText(full, 3), "xyz");
}

}  // namespace

// Every read is checked against what is left: a cut record fails, and a failed read does
// not move the reader.
TEST(Wire, ByteReaderFailsOnShortInputAndStaysPut) {
  // Seven bytes: two 16-bit numbers, then "ab" and a zero.
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 'a', 'b', 0};
  wire::ByteReader r(bytes, sizeof bytes);
  EXPECT_EQ(r.U16(), 0x1234);
  EXPECT_EQ(r.U16(), 0x5678);
  EXPECT_EQ(r.U32(), std::nullopt);  // 3 bytes left
  EXPECT_EQ(r.Text(4), std::nullopt);
  // Three bytes are too few for a head as well.
  EXPECT_EQ(r.Head(), std::nullopt);
  // Still 3: the three failed reads above consumed nothing.
  EXPECT_EQ(r.Left(), 3u);
  // Text(3) takes all three bytes and returns only what precedes the zero, leaving nothing to
  // skip.
  EXPECT_EQ(r.Text(3), "ab");
  EXPECT_FALSE(r.Skip(1));
  EXPECT_EQ(r.Left(), 0u);
  // A fresh reader over all 7 bytes is still too short for a head.
  EXPECT_EQ(wire::ByteReader(bytes, 7).Head(), std::nullopt);
}

// A punch: its fields at their offsets both ways, and anything shorter than 32 bytes
// refused by the checked read instead of being read past its end.
TEST(Wire, HolePunchReadsOnlyWholePunches) {
  HolePunchMsg p;
  p.from = 1;
  p.addr1 = 0x0100007F;
  p.port1 = 40001;
  p.addr2 = 0x0200007F;
  p.port2 = 40002;
  for (size_t i = 0; i < sizeof p.passOn; ++i) p.passOn[i] = static_cast<uint8_t>(0xA0 + i);
  // Four guard bytes past the punch.
  std::vector<uint8_t> punch(kHolePunchMsgSize + 4, 0xEE);
  BuildHolePunch(punch.data(), p);
  EXPECT_EQ(wire::GetU16(punch.data()), kHolePunchMsgSize);
  EXPECT_EQ(wire::GetU16(punch.data() + 2), kP2PHeadConstant);
  EXPECT_EQ(wire::GetU16(punch.data() + 4), P2P_HOLE_PUNCH);
  EXPECT_EQ(wire::GetU16(punch.data() + 6), 1);
  // The addresses are compared as raw memory: they are stored as given, not converted the way the
  // ports are.
  EXPECT_EQ(std::memcmp(punch.data() + 8, &p.addr1, 4), 0);
  EXPECT_EQ(wire::GetU16(punch.data() + 12), 40001);
  EXPECT_EQ(std::memcmp(punch.data() + 14, &p.addr2, 4), 0);
  EXPECT_EQ(wire::GetU16(punch.data() + 18), 40002);
  EXPECT_EQ(std::memcmp(punch.data() + 20, p.passOn, sizeof p.passOn), 0);
  EXPECT_EQ(punch[kHolePunchMsgSize], 0xEE);  // nothing written past the punch

  // Empty, head-only, ack-sized and one-byte-short buffers are all refused.
  for (size_t len : {size_t{0}, size_t{6}, kHoleAckMsgSize, kHolePunchMsgSize - 1}) {
    EXPECT_EQ(HolePunchMsg::Read(punch.data(), len), std::nullopt) << len;
  }
  // Both the exact size and a buffer with 4 trailing bytes decode, so bytes past the punch are
  // ignored.
  for (size_t len : {kHolePunchMsgSize, punch.size()}) {
    std::optional<HolePunchMsg> got = HolePunchMsg::Read(punch.data(), len);
    ASSERT_TRUE(got) << len;
    EXPECT_EQ(got->from, p.from);
    EXPECT_EQ(got->addr1, p.addr1);
    EXPECT_EQ(got->port1, p.port1);
    EXPECT_EQ(got->addr2, p.addr2);
    EXPECT_EQ(got->port2, p.port2);
    EXPECT_EQ(std::memcmp(got->passOn, p.passOn, sizeof p.passOn), 0);
  }
  // A null pointer with length 0 is refused.
  EXPECT_EQ(HolePunchMsg::Read(nullptr, 0), std::nullopt);
}

// The discovery reply's layout: the fields at their offsets, the address set on its own
// (one reply per network), and anything but 206 bytes with "qz" and 6 refused.
TEST(Wire, DiscoveryRecordsAtTheirOffsets) {
  // The 40-byte hash is longer than its field; the address argument is 0 because PutAddress sets
  // it after Encode.
  DiscoveryReply reply{2, "user@example.com", std::string(40, 'h'), 0, 15002, "PC-\xC3\xA9"};
  uint8_t out[DiscoveryReply::kSize];
  reply.Encode(out);
  const uint32_t addr = 0x0100007F;  // 127.0.0.1 in network order on this host
  DiscoveryReply::PutAddress(out, addr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "qz");
  EXPECT_EQ(wire::GetU16(out + 2), 6);
  EXPECT_EQ(wire::GetU16(out + 4), 2);
  EXPECT_EQ(wire::GetText(out + 6, 32), "user@example.com");
  // The hash fills all 32 bytes of its field with no zero, unlike the email.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 38), 32), std::string(32, 'h'));
  EXPECT_EQ(std::memcmp(out + 70, &addr, 4), 0);
  EXPECT_EQ(wire::GetU16(out + 74), 15002);
  // Two zero bytes follow the port, then the 128-byte host name ends the record at offset 206.
  EXPECT_EQ(wire::GetU16(out + 76), 0);
  EXPECT_EQ(wire::GetText(out + 78, 128), "PC-\xC3\xA9");

  std::optional<DiscoveryReply> back = DiscoveryReply::Decode(out, sizeof out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sysType, 2);
  EXPECT_EQ(back->email, "user@example.com");
  EXPECT_EQ(back->hash, std::string(32, 'h'));
  EXPECT_EQ(back->addrNetworkOrder, addr);
  EXPECT_EQ(back->port, 15002);
  EXPECT_EQ(back->hostName, "PC-\xC3\xA9");

  // Decode accepts only exactly kSize bytes: one byte short and one byte long are both refused.
  EXPECT_FALSE(DiscoveryReply::Decode(out, sizeof out - 1));
  std::vector<uint8_t> longer(out, out + sizeof out);
  longer.push_back(0);
  EXPECT_FALSE(DiscoveryReply::Decode(longer.data(), longer.size()));
  // A wrong second magic byte is refused.
  out[1] = 'y';
  EXPECT_FALSE(DiscoveryReply::Decode(out, sizeof out));
  out[1] = 'z';
  // With the magic restored, version 5 instead of 6 is refused.
  wire::PutU16(out + 2, 5);
  EXPECT_FALSE(DiscoveryReply::Decode(out, sizeof out));

  // The 6-byte request: the magic, a zero 16-bit field, then the type.
  uint8_t request[DiscoveryRequest::kSize];
  DiscoveryRequest{5}.Encode(request);
  const uint8_t expected[] = {'q', 'z', 0, 0, 0, 5};
  EXPECT_EQ(std::memcmp(request, expected, sizeof request), 0);
  EXPECT_EQ(DiscoveryRequest::Decode(request, sizeof request)->type, 5);
  // Five bytes, or a null buffer, are refused.
  EXPECT_FALSE(DiscoveryRequest::Decode(request, 5));
  EXPECT_FALSE(DiscoveryRequest::Decode(nullptr, 6));
}

// The tray's records are read only at their exact sizes.
TEST(Wire, TrayRecordsAreReadOnlyWhole) {
  // The account reply: an 8-byte message head, then two 32-byte texts at offsets 8 and 40.
  std::vector<uint8_t> account(kAccountInfoReplySize, 0);
  MsgHead{static_cast<uint16_t>(account.size()), OP_SHOW_GET_LOG_ON_INFO, 1}.Encode(account.data());
  wire::PutText(account.data() + 8, 32, "a@b.c");
  wire::PutText(account.data() + 40, 32, "hash");
  auto info = wire::AccountInfoReply::Read(account);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->email, "a@b.c");
  EXPECT_EQ(info->hash, "hash");
  // A 71-byte prefix of the same bytes is refused.
  EXPECT_FALSE(wire::AccountInfoReply::Read(std::span(account).first(71)));

  uint8_t result[12] = {};
  wire::PutU16(result + 8, 1);
  wire::PutU16(result + 10, 2);
  // The 16-bit numbers at offsets 8 and 10 are joined high part first, so 1 and 2 give 0x00010002;
  // the transfer count takes its downloads from offset 10.
  EXPECT_EQ(wire::ReadShowResult(result), 0x00010002u);
  EXPECT_EQ(wire::TransCountReply::Read(result)->downloads, 2);
  // Each read is refused once the buffer stops before its last field ends.
  EXPECT_FALSE(wire::ReadShowResult(std::span(result).first(11)));
  EXPECT_FALSE(wire::TransCountReply::Read(std::span(result).first(10)));

  std::vector<uint8_t> ask(kDeviceLoginAskSize, 0);
  wire::PutText(ask.data() + kDeviceLoginAskNameOffset, 64, "phone");
  wire::PutText(ask.data() + kDeviceLoginAskNetworkOffset, 64, "wifi");
  auto question = wire::DeviceLoginAsk::Read(ask);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->deviceName, "phone");
  EXPECT_EQ(question->network, "wifi");
  // One byte short is refused.
  ask.pop_back();
  EXPECT_FALSE(wire::DeviceLoginAsk::Read(ask));

  // A reader over one byte less than a log row yields no row.
  std::vector<uint8_t> row(kTransLogRecordSize - 1, 0);
  wire::ByteReader cut(row);
  EXPECT_FALSE(wire::TransLogRow::Read(cut));
}

// Every tray request is served only from loopback, and so is the rest of its block.
// The central server's requests: each read back as written, its system type where the
// server looks for it (little-endian but in the disk records), and any other size refused.
TEST(Wire, CentralServerRecordsReadBackAndOnlyWhole) {
  // Longer than any text field used below, so every field gets cut.
  const std::string longText(80, 'x');
  uint8_t logOn[LogOnRequest::kSize];
  LogOnRequest{longText, "hash", 2, "Linux", "AA-BB"}.Encode(logOn);
  auto l = LogOnRequest::Decode(logOn, sizeof logOn);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->email, std::string(31, 'x'));  // one zero byte stays
  EXPECT_EQ(l->psw, "hash");
  EXPECT_EQ(l->sysType, 2);
  // The system type is stored low byte first at offset 64, unlike the big-endian heads.
  EXPECT_EQ(logOn[64], 2);
  EXPECT_EQ(l->osName, "Linux");
  EXPECT_EQ(l->stationId, "AA-BB");

  uint8_t account[AccountRecord::kSize];
  AccountRecord{"a@b", "h"}.Encode(account);
  auto a = AccountRecord::Decode(account, sizeof account);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->email, "a@b");
  EXPECT_EQ(a->psw, "h");

  SetSVInfoRequest info;
  info.localIp = {10, 1, 2, 3};
  info.externalPort = 0x1234;
  info.localPort = 15002;
  info.sysType = 2;
  info.hostName = "pc";
  uint8_t sv[SetSVInfoRequest::kSize];
  info.Encode(sv);
  auto i = SetSVInfoRequest::Decode(sv, sizeof sv);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->localIp, info.localIp);
  EXPECT_EQ(i->externalPort, 0x1234);
  EXPECT_EQ(i->localPort, 15002);
  EXPECT_EQ(i->sysType, 2);
  // Again low byte first, at offset 18.
  EXPECT_EQ(sv[18], 2);
  EXPECT_EQ(i->hostName, "pc");

  uint8_t power[SetPowerOnInfoRequest::kSize];
  SetPowerOnInfoRequest{2, "a@b", longText, "pc"}.Encode(power);
  auto p = SetPowerOnInfoRequest::Decode(power, sizeof power);
  ASSERT_TRUE(p);
  // The system type leads this record, low byte first.
  EXPECT_EQ(power[0], 2);
  EXPECT_EQ(p->stationId, std::string(31, 'x'));  // 31 bytes in its 64-byte field
  EXPECT_EQ(p->hostName, "pc");

  std::vector<uint8_t> disks(3 * DiskInfoRecord::kSize);
  for (uint32_t k = 0; k < 3; ++k)
    DiskInfoRecord{2, 100 + k, "AA-BB", "/v" + std::to_string(k)}.Encode(
        disks.data() + k * DiskInfoRecord::kSize);
  EXPECT_EQ(disks[1], 2);  // big-endian here
  // The last argument caps the count: three records are given, two are decoded, in order.
  auto d = DiskInfoRecord::DecodeList(disks.data(), disks.size(), 2);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[1].drive, "/v1");
  EXPECT_EQ((*d)[1].freeMiB, 101u);
  EXPECT_EQ((*d)[1].sysType, 2);
  EXPECT_EQ((*d)[1].stationId, "AA-BB");

  const std::vector<uint8_t> big(400, 'y');
  // Each of the four decoders refuses every one of these sizes, including 0 and 1.
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{65}, size_t{131}, size_t{133},
                   size_t{161}, size_t{163}, size_t{211}, size_t{213}}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(LogOnRequest::Decode(big.data(), n));
    EXPECT_FALSE(AccountRecord::Decode(big.data(), n));
    EXPECT_FALSE(SetSVInfoRequest::Decode(big.data(), n));
    EXPECT_FALSE(SetPowerOnInfoRequest::Decode(big.data(), n));
  }
  // A size that is not a whole number of records is refused, even under the cap.
  EXPECT_FALSE(DiskInfoRecord::DecodeList(big.data(), DiskInfoRecord::kSize + 1, 10));
  // Zero bytes give an empty list rather than a failure, even with a null pointer.
  EXPECT_TRUE(DiskInfoRecord::DecodeList(nullptr, 0, 10).value().empty());
  // A text that fills its field is cut at the field.
  auto full = AccountRecord::Decode(big.data(), AccountRecord::kSize);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->email, std::string(32, 'y'));
}

// Every listed tray request and every opcode in the tray block must be loopback-only; the other
// sampled opcodes must not be.
TEST(Wire, TrayRequestsAreLoopbackOnly) {
  for (uint16_t op : kTrayRequests) EXPECT_TRUE(IsLoopbackOnlyRequest(op)) << op;
  // A 32-bit counter, so the loop ends even if the block's last opcode is 0xFFFF.
  for (uint32_t op = kTrayBlockFirst; op <= kTrayBlockLast; ++op) {
    EXPECT_TRUE(IsLoopbackOnlyRequest(static_cast<uint16_t>(op))) << op;
  }
  for (uint16_t op : {OP_REQ_DOWN_LOAD_FILE, OP_GET_SHARE_INFO, OP_REQ_DEVICE_HEART_BEAT,
                      SV_INTER_LINE_REQ, uint16_t{0x4FFF}, uint16_t{0x5010}}) {
    EXPECT_FALSE(IsLoopbackOnlyRequest(op)) << op;
  }
}
