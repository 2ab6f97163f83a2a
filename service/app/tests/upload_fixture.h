// The upload handler's tests: a service with one share, a client that announces and
// sends uploads, and the helpers that build and read their messages.
#pragma once

#include "app/upload.h"
#include "app/upload_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/listing.h"
#include "platform/md5.h"
#include "app/transfer_table.h"
#include "app_fixture.h"
#include "app_test_util.h"
#include "comm/errors.h"
#include "comm/opcodes.h"

namespace uploadtest {

using support::Message;
using support::MsgClient;

// Deterministic for a given seed, so a failing test replays the same bytes. Each char keeps only
// the low 8 bits of a 32-bit draw, and tests pass different seeds to get different contents of the
// same size.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A view of the string's own bytes, not a copy: the pointer is valid only while s lives unchanged.
inline const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// lstat, so a symlink counts as present even when its target is gone.
inline bool PathExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The sampled digest of content, as a device computes it.
inline std::string DigestOf(const std::string& content) {
  // Content up to 51200 bytes is hashed whole; anything longer hashes only its first and last
  // 25600 bytes. A 70000-byte content hashes bytes 0..25599 and 44400..69999, so two contents that
  // differ only in the middle share a digest.
  std::string sampled = content.size() <= 51200
                            ? content
                            : content.substr(0, 25600) + content.substr(content.size() - 25600);
  Md5Context ctx;
  Md5Init(ctx);
  Md5Update(ctx, U8(sampled), sampled.size());
  Md5Final(ctx);
  // The 16 raw digest bytes, not hexadecimal; tests call HexDigest where the text form is needed.
  return std::string(reinterpret_cast<char*>(ctx.digest), 16);
}

// A zero-filled announcement record: size as U32 at offset 0, the digest at bytes 8..23, the path
// from byte 25. Bytes 4..7 and 24 stay zero, and so does the byte after a path that fits, which
// ends it.
inline std::string Record(uint32_t size, const std::string& digest, const std::string& path) {
  std::string rec(kUpLoadRequestSize, '\0');
  wire::PutU32(reinterpret_cast<uint8_t*>(rec.data()), size);
  rec.replace(8, 16, digest);
  rec.replace(25, path.size(), path);
  return rec;
}

// Data goes behind 12 zero bytes, the body layout these tests send with OP_UP_LOAD_FILE.
inline std::string DataBody(const std::string& data) { return std::string(12, '\0') + data; }

// An answer to an announcement: the offset, or the refusal's code.
struct Answer {
  bool allowed = false;
  uint32_t offset = 0;
  // -2 means no refusal was decoded, so it cannot be mistaken for a code the service sends.
  int code = -2;
  bool wellFormed = false;
};

// The offset is read whenever four bytes are present, even from a malformed answer. wellFormed
// reports separately whether the exact layout and sequence number matched.
inline Answer Decode(const MsgHead& head, const std::string& body, uint32_t seq) {
  Answer a;
  const uint8_t* b = U8(body);
  if (head.opcode == OP_UP_LOAD_ALLOW) {
    a.allowed = true;
    // Length 12 is the 8-byte header plus the 4-byte offset.
    a.wellFormed = head.length == 12 && head.seq == seq && body.size() == 4;
    if (body.size() >= 4) a.offset = wire::GetU32(b);
  } else if (head.opcode == OP_UP_LOAD_ERROR && body.size() >= 2) {
    a.code = wire::GetU16(b);
    // 266 is the header plus a 258-byte body: the 2-byte code, the character '0', then 255 zero
    // bytes.
    a.wellFormed = head.length == 266 && head.seq == seq && body.size() == 258 &&
                   body[2] == '0' && body.substr(3) == std::string(255, '\0');
  }
  return a;
}

// A handler called the way a transport calls it, without a local connection: origin
// UDT when udt >= 0, relayed when direct is 0 (body behind a relay prefix), else polled.
struct Call {
  int rc = 0;
  MsgHead head;  // of the reply
  std::string reply;
};

inline Call Invoke(RegFun fn, uint16_t opcode, uint32_t seq, const std::string& body, int32_t udt,
            uint8_t direct, uint32_t headLength = 0) {
  // A nonzero headLength lets a test claim a length other than the real 8 + body size.
  MsgHead head{static_cast<uint16_t>(headLength != 0 ? headLength : 8 + body.size()), opcode, seq};
  uint8_t* reply = nullptr;
  int32_t replyLen = 0;
  Call c;
  c.rc = fn(body.empty() ? nullptr : U8(body), static_cast<uint32_t>(body.size()), &head, nullptr,
            &reply, &replyLen, &udt, &direct);
  // A reply shorter than a header leaves the default head and an empty reply; FreeReply still runs
  // on whatever was returned, null included.
  if (reply != nullptr && replyLen >= 8) {
    c.head = MsgHead::Decode(reply);
    c.reply.assign(reinterpret_cast<char*>(reply) + 8, static_cast<size_t>(replyLen) - 8);
  }
  FreeReply(reply);
  return c;
}

inline std::string RelayPrefix(const std::string& device, uint16_t opcode, uint32_t seq, size_t len) {
  // 72 bytes: the device name zero-padded from byte 0, the 8-byte header at byte 64.
  std::string p(72, '\0');
  p.replace(0, device.size(), device);
  MsgHead{static_cast<uint16_t>(len), opcode, seq}.Encode(reinterpret_cast<uint8_t*>(p.data()) + 64);
  return p;
}

// A global shared by every test, which is why SetUp resets it. 2^40 KB is large enough that free
// space refuses nothing unless a test lowers it.
inline std::atomic<uint64_t> g_freeKB{1ull << 40};
inline int FakeFreeKB(const std::string&, uint64_t* kb) {
  *kb = g_freeKB.load();
  return 0;
}

inline int FailingRename(const std::string&, const std::string&) {
  // errno is set so the handler's error path has a reason to log.
  errno = EIO;
  return -1;
}

inline int FailingOpen(const char*, int, mode_t) {
  errno = EMFILE;
  return -1;
}

class UploadTest : public ::testing::Test {
 protected:
  // The log opens first so every later step can write to it. Handlers are registered before the
  // server starts, so no message arrives at an empty registry. The transfer table is emptied
  // before it is initialised.
  void SetUp() override {
    ASSERT_TRUE(g_Log.Open(m_dir.Sub("Log.txt"), LOG_DEBUG, false));
    apptest::OpenTestDb(m_dir);
    m_dir.MakeDir("share");
    m_dir.MakeDir("outside");
    m_dir.MakeDir("src");
    m_share = m_dir.Sub("share");
    ASSERT_EQ(SetShareInfo({m_share}), 0);
    OS_ClearRegistry();
    // GetShareInfo is registered only so Sync has a request that is answered in order.
    for (auto [fn, op] : std::vector<std::pair<RegFun, uint16_t>>{
             {ReqUpLoadFile, OP_REQ_UP_LOAD_FILE},
             {UpLoadFile, OP_UP_LOAD_FILE},
             {OverUpLoadFile, OP_OVER_UP_LOAD_FILE},
             {GetShareInfo, OP_GET_SHARE_INFO}}) {
      ASSERT_EQ(OS_RegFunction(fn, op), ERR_OK);
    }
    TransTableClear();
    TransTableInit();
    g_freeKB = 1ull << 40;
    SetUpLoadFreeSpaceForTest(FakeFreeKB);
    m_server = std::make_unique<apptest::ServerRunner>();
  }

  void TearDown() override {
    // The server stops first, so no handler runs while the hooks are reset and the database is
    // closed.
    m_server.reset();
    TransTableClear();
    OS_SetConnCloseHook(nullptr);
    OS_ClearRegistry();
    SetUpLoadFreeSpaceForTest(nullptr);
    SetUpLoadRenameForTest(nullptr);
    SetUpLoadOpenForTest(nullptr);
    g_DB.CloseFile();
    g_Log.Close();
  }

  MsgClient Connect() { return m_server->Connect(); }

  Answer Announce(MsgClient& c, uint32_t seq, const std::string& path, const std::string& content) {
    return AnnounceAs(c, seq, path, static_cast<uint32_t>(content.size()), DigestOf(content));
  }
  Answer AnnounceAs(MsgClient& c, uint32_t seq, const std::string& path, uint32_t size,
                    const std::string& digest) {
    EXPECT_TRUE(c.Send(OP_REQ_UP_LOAD_FILE, seq, Record(size, digest, path)));
    std::optional<Message> m = c.Recv();
    // No reply gives the default Answer: not allowed, code -2, not well formed.
    if (!m) return Answer{};
    Answer a = Decode(m->head, m->body, seq);
    EXPECT_TRUE(a.wellFormed);
    return a;
  }
  // Sends data in messages of at most chunk bytes.
  void SendData(MsgClient& c, uint32_t seq, const std::string& data, size_t chunk = 65515) {
    // Empty data sends no message at all; the last message carries whatever remains.
    for (size_t at = 0; at < data.size(); at += chunk) {
      ASSERT_TRUE(c.Send(OP_UP_LOAD_FILE, seq, DataBody(data.substr(at, chunk))));
    }
  }
  // Ends the upload and waits until the service has handled everything sent before.
  void End(MsgClient& c, uint32_t seq, uint8_t status) {
    ASSERT_TRUE(c.Send(OP_OVER_UP_LOAD_FILE, seq, std::string(1, static_cast<char>(status))));
    Sync(c);
  }
  // A request answered in order on the same connection: what was sent before is done.
  void Sync(MsgClient& c) {
    // Relies on replies coming back in the order requests were sent on one connection.
    ASSERT_TRUE(c.Send(OP_GET_SHARE_INFO, 1));
    std::optional<Message> m = c.Recv();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->head.opcode, OP_GET_SHARE_INFO);
  }
  // A whole upload on c: announce, data from the offset, end.
  Answer Upload(MsgClient& c, uint32_t seq, const std::string& path, const std::string& content) {
    Answer a = Announce(c, seq, path, content);
    if (!a.allowed) return a;
    // The offset is clamped, so an offset past the content sends nothing instead of making substr
    // throw.
    SendData(c, seq, content.substr(std::min<size_t>(a.offset, content.size())));
    End(c, seq, 0);
    return a;
  }

  struct Row {
    int type;
    std::string file;
    long long size;
  };
  static std::vector<Row> TransRows() {
    std::vector<Row> rows;
    // The database lock is held for the whole query and the walk over its rows.
    auto lock = g_DB.Lock();
    CppSQLite3Query q = g_DB.RunSelect("select type, file, size from qz_trans order by id");
    for (; !q.AtEnd(); q.Advance()) {
      rows.push_back({q.IntOf("type"), q.TextOf("file"), q.IntOf("size")});
    }
    return rows;
  }

  std::string S(const std::string& rel) const { return m_share + "/" + rel; }
  std::string Read(const std::string& path) const {
    // The path must lie under m_dir; its prefix and the separator are cut to get the relative
    // name.
    return m_dir.Read(path.substr(m_dir.path().size() + 1));
  }
  std::string LogText() const { return m_dir.Read("Log.txt"); }
  // The names in a folder, hidden ones included.
  std::set<std::string> Names(const std::string& folder) const {
    std::set<std::string> names;
    // directory_iterator leaves out "." and "..", so an empty folder gives an empty set.
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  support::TempDir m_dir;
  std::string m_share;
  std::unique_ptr<apptest::ServerRunner> m_server;
};

}  // namespace uploadtest
