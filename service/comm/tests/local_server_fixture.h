// The local server's tests: handlers for test opcodes, a record of the close hook's
// calls, and a fixture that runs the server on an ephemeral port.
#pragma once

#include "comm/local_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm/errors.h"
#include "comm/log.h"
#include "support/local_server_run.h"
#include "support/msg_client.h"
#include "support/temp_dir.h"

namespace localservertest {

using support::Message;
using support::MsgClient;

// Test opcodes.
inline constexpr uint16_t kEcho = 0x0101;      // reports what it received
inline constexpr uint16_t kInfo = 0x0102;      // reports the connection's id and origin
inline constexpr uint16_t kBig = 0x0103;       // answers 16 MiB
inline constexpr uint16_t kBadLen = 0x0104;    // sets a reply with a length of 0 or below
inline constexpr uint16_t kThrow = 0x0105;     // sets a reply, then throws
inline constexpr uint16_t kFail = 0x0106;      // sets a reply, returns an error
inline constexpr uint16_t kSlow = 0x0107;      // holds the server's loop for a moment
inline constexpr uint16_t kTray = 0x5006;      // a tray request
inline constexpr uint16_t kUnknown = 7;

// A 32-bit FNV-1a style digest: each byte is xored into the hash, which is then multiplied, so
// every byte and their order change the result. Echo computes it on the server side and the tests
// compute it on the body they sent, then compare the two.
inline uint32_t Fnv(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Builds head plus body in a buffer from AllocReply and copies the request's opcode and seq, so
// the client can match the answer to its request. For example, the body "half" gives a length of
// MsgHead::kSize + 4.
inline void Reply(const MsgHead* req, const std::string& body, uint8_t** reply, int32_t* replyLen) {
  size_t len = MsgHead::kSize + body.size();
  *reply = AllocReply(len);
  MsgHead{static_cast<uint16_t>(len), req->opcode, req->seq}.Encode(*reply);
  std::memcpy(*reply + MsgHead::kSize, body.data(), body.size());
  *replyLen = static_cast<int32_t>(len);
}

// Echo's answer: body length, whether the body was null, the flags, a digest.
struct EchoInfo {
  uint32_t bodyLen;
  bool nullBody;
  uint8_t direct;
  int32_t udt;
  uint32_t digest;
};

// Reads the 14-byte layout that Echo writes: the length at byte 0, the null flag at 4, direct at
// 5, udt at 6 and the digest at 10. The string must hold at least 14 bytes.
inline EchoInfo ParseEcho(const std::string& b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  return EchoInfo{wire::GetU32(p), p[4] != 0, p[5], static_cast<int32_t>(wire::GetU32(p + 6)),
                  wire::GetU32(p + 10)};
}

// Reports what the server passed in rather than transforming it. A null body gives the flag 1 and
// the digest 0, whatever bodyLen says.
inline int Echo(const uint8_t* body, uint32_t bodyLen, const MsgHead* head, bufferevent*,
                uint8_t** reply, int32_t* replyLen, int32_t* udt, uint8_t* direct) {
  std::string r(14, '\0');
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  wire::PutU32(p, bodyLen);
  p[4] = body == nullptr;
  p[5] = *direct;
  wire::PutU32(p + 6, static_cast<uint32_t>(*udt));
  wire::PutU32(p + 10, body == nullptr ? 0 : Fnv(body, bodyLen));
  Reply(head, r, reply, replyLen);
  return 0;
}

// When the lookup fails, the handler returns -1 with no reply set, so the defaults above are never
// sent.
inline int Info(const uint8_t*, uint32_t, const MsgHead* head, bufferevent* conn, uint8_t** reply,
                int32_t* replyLen, int32_t*, uint8_t*) {
  uint64_t id = 0;
  Origin origin = Origin::Poll;
  std::string r(9, '\0');
  if (!OS_GetConnInfo(conn, &id, &origin)) return -1;
  wire::PutU64(reinterpret_cast<uint8_t*>(r.data()), id);
  r[8] = static_cast<char>(origin);
  Reply(head, r, reply, replyLen);
  return 0;
}

// Sets a reply of 16 << 20 = 16,777,216 bytes with no head encoded, so the peer gets raw bytes
// rather than a message it can parse. The size is far more than one write can carry.
inline int Big(const uint8_t*, uint32_t, const MsgHead*, bufferevent*, uint8_t** reply,
               int32_t* replyLen, int32_t*, uint8_t*) {
  constexpr int32_t kSize = 16 << 20;
  *reply = AllocReply(kSize);
  *replyLen = kSize;
  return 0;
}

// Encodes a whole reply, then overrides its length. The length becomes -5 when the first body byte
// is 1, and 0 otherwise, including for an empty body; the server must send neither.
inline int BadLen(const uint8_t* body, uint32_t bodyLen, const MsgHead* head, bufferevent*,
                  uint8_t** reply, int32_t* replyLen, int32_t*, uint8_t*) {
  Reply(head, "never sent", reply, replyLen);
  *replyLen = bodyLen > 0 && body[0] == 1 ? -5 : 0;
  return 0;
}

// The reply is stored before the throw, so the tests can check that what was set still goes out.
inline int Throw(const uint8_t*, uint32_t, const MsgHead* head, bufferevent*, uint8_t** reply,
                 int32_t* replyLen, int32_t*, uint8_t*) {
  Reply(head, "half", reply, replyLen);
  throw std::runtime_error("handler failed");
}

inline int Fail(const uint8_t*, uint32_t, const MsgHead* head, bufferevent*, uint8_t** reply,
                int32_t* replyLen, int32_t*, uint8_t*) {
  Reply(head, "error", reply, replyLen);
  return ERR_FILE_NOT_EXIST;
}

// Sleeps 150 ms on the thread that runs handlers, which keeps the server's loop busy while the
// peer acts.
inline int Slow(const uint8_t*, uint32_t, const MsgHead*, bufferevent*, uint8_t**, int32_t*,
                int32_t*, uint8_t*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return 0;
}

// Every close hook call: connection id -> number of calls, and whether the
// bufferevent still belonged to the server when the hook ran.
inline std::mutex g_closeMutex;
inline std::condition_variable g_closeCv;
inline std::map<uint64_t, int> g_closes;
// Starts true and is only ever cleared. A single close whose lookup fails, or returns another id,
// marks the whole test.
inline bool g_closeSawLiveConn = true;

// Looks the connection up before taking the lock, and counts it as live only if the server still
// knows it under the id the hook was given. Every waiter is woken after each call.
inline void RecordClose(bufferevent* conn, uint64_t id) {
  uint64_t infoId = 0;
  bool live = OS_GetConnInfo(conn, &infoId, nullptr) && infoId == id;
  std::lock_guard<std::mutex> lock(g_closeMutex);
  ++g_closes[id];
  g_closeSawLiveConn = g_closeSawLiveConn && live;
  g_closeCv.notify_all();
}

// Returns at once if a close for id was already recorded, and returns false if none arrives within
// the timeout.
inline bool WaitClosed(uint64_t id, int timeoutMs = 2000) {
  std::unique_lock<std::mutex> lock(g_closeMutex);
  return g_closeCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [id] { return g_closes.count(id) > 0; });
}

inline int CloseCount(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_closeMutex);
  auto it = g_closes.find(id);
  return it == g_closes.end() ? 0 : it->second;
}

// Each test gets an empty registry, a cleared close record, a log in its own temporary directory
// and a running server on an ephemeral port.
class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OS_ClearRegistry();
    // Info serves both kInfo and kTray, so tray replies carry the connection's id and origin. A
    // failing ASSERT ends only SetUp.
    for (auto [fn, op] : std::vector<std::pair<RegFun, uint16_t>>{
             {Echo, kEcho}, {Info, kInfo}, {Big, kBig}, {BadLen, kBadLen}, {Throw, kThrow},
             {Fail, kFail}, {Slow, kSlow}, {Info, kTray}}) {
      ASSERT_EQ(OS_RegFunction(fn, op), ERR_OK);
    }
    {
      // Cleared before the hook is installed, so records left from the previous test cannot be
      // counted.
      std::lock_guard<std::mutex> lock(g_closeMutex);
      g_closes.clear();
      g_closeSawLiveConn = true;
    }
    OS_SetConnCloseHook(RecordClose);
    // Opened before Start, so the bind line lands in this test's log.
    ASSERT_TRUE(g_Log.Open(m_dir.Sub("Log.txt"), LOG_DEBUG, false));
    Start();
  }

  void TearDown() override {
    // Stops first, so closes caused by the stop are recorded while the hook is still set. The
    // limits, idle time-out and classifier then go back to their defaults, and every recorded
    // connection must have closed exactly once.
    Stop();
    OS_SetConnCloseHook(nullptr);
    OS_SetOriginClassifier(nullptr);
    OS_SetLocalServerLimits(LocalServerLimits{});
    OS_SetLocalIdleTimeout(0);
    g_Log.Close();
    OS_ClearRegistry();
    std::lock_guard<std::mutex> lock(g_closeMutex);
    EXPECT_TRUE(g_closeSawLiveConn) << "a close hook ran on a freed or foreign connection";
    for (const auto& [id, n] : g_closes) EXPECT_EQ(n, 1) << "connection " << id;
  }

  void Start() {
    m_port = support::StartLocalServer(&m_server);
    ASSERT_EQ(OS_LocalServerState(), LocalServerState::Running);
  }

  void Stop() { support::StopLocalServer(&m_server); }

  MsgClient Connect() {
    MsgClient c;
    EXPECT_TRUE(c.Connect(m_port));
    return c;
  }

  // The server's id and origin of the client's connection.
  std::pair<uint64_t, Origin> Identify(MsgClient& c) {
    // Info's body is an 8-byte id followed by one origin byte, 9 bytes in all. Any other answer
    // gives {0, Origin::Poll} and a test failure.
    EXPECT_TRUE(c.Send(kInfo, 1));
    std::optional<Message> m = c.Recv();
    if (!m || m->body.size() != 9) {
      ADD_FAILURE() << "no connection info";
      return {0, Origin::Poll};
    }
    return {wire::GetU64(reinterpret_cast<const uint8_t*>(m->body.data())),
            static_cast<Origin>(m->body[8])};
  }

  // One request on a fresh connection, so that everything before it has been handled.
  void RoundTrip() {
    MsgClient c = Connect();
    ASSERT_TRUE(c.Send(kEcho, 99));
    ASSERT_TRUE(c.Recv().has_value());
  }

  std::string LogText() const { return m_dir.Read("Log.txt"); }

  support::TempDir m_dir;
  std::thread m_server;
  uint16_t m_port = 0;
};

}  // namespace localservertest
