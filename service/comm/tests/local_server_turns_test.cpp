// The local server serves connections with requests waiting in turn, one request each.
#include "comm/local_server.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/errors.h"
#include "comm/log.h"
#include "support/msg_client.h"
#include "support/temp_dir.h"

namespace {

using support::MsgClient;

constexpr uint16_t kGate = 0x0111;    // holds the server's loop until the test opens it
constexpr uint16_t kRecord = 0x0112;  // notes its connection, answers an empty message

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_gateEntered = false;
bool g_gateOpen = false;
std::vector<uint64_t> g_order;  // the connection of each kRecord served, in order

void Answer(const MsgHead* head, uint8_t** reply, int32_t* replyLen) {
  *reply = AllocReply(MsgHead::kSize);
  MsgHead{MsgHead::kSize, head->opcode, head->seq}.Encode(*reply);
  *replyLen = MsgHead::kSize;
}

int Gate(const uint8_t*, uint32_t, const MsgHead* head, bufferevent*, uint8_t** reply,
         int32_t* replyLen, int32_t*, uint8_t*) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_gateEntered = true;
  g_cv.notify_all();
  g_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_gateOpen; });
  Answer(head, reply, replyLen);
  return 0;
}

int Record(const uint8_t*, uint32_t, const MsgHead* head, bufferevent* conn, uint8_t** reply,
           int32_t* replyLen, int32_t*, uint8_t*) {
  uint64_t id = 0;
  if (!OS_GetConnInfo(conn, &id, nullptr)) return -1;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_order.push_back(id);
  }
  Answer(head, reply, replyLen);
  return 0;
}

long Unacked(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class LocalServerTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OS_ClearRegistry();
    ASSERT_EQ(OS_RegFunction(Gate, kGate), ERR_OK);
    ASSERT_EQ(OS_RegFunction(Record, kRecord), ERR_OK);
    ASSERT_TRUE(g_Log.Open(m_dir.Sub("Log.txt"), LOG_DEBUG, false));
    g_LocalPort = 0;
    OS_ResetLocalServerState();
    m_server = std::thread(OS_RunEvent, nullptr);
    ASSERT_TRUE(WaitFor([] { return OS_LocalServerState() != LocalServerState::Pending; }, 5000));
    ASSERT_EQ(OS_LocalServerState(), LocalServerState::Running);
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_gateOpen = true;
    }
    g_cv.notify_all();
    OS_StopLocalServer();
    m_server.join();
    g_Log.Close();
    OS_ClearRegistry();
  }

  support::TempDir m_dir;
  std::thread m_server;
};

// Three connections have 30 requests each waiting when the loop goes on: they are served
// in turn, never more than two of one connection in a row (its first read may be served
// at once, its next turn follows), and each connection's answers keep its order.
TEST_F(LocalServerTurnsTest, WaitingConnectionsAreServedOneRequestEachInTurn) {
  constexpr int kEach = 30;
  const uint16_t port = g_LocalPort.load();
  std::vector<MsgClient> clients(3);
  for (MsgClient& c : clients) ASSERT_TRUE(c.Connect(port));
  MsgClient gate;
  ASSERT_TRUE(gate.Connect(port));
  // Every connection is accepted and known to the loop before the gate closes.
  for (MsgClient& c : clients) {
    ASSERT_TRUE(c.Send(kRecord, 0));
    ASSERT_TRUE(c.Recv().has_value());
  }
  ASSERT_TRUE(gate.Send(kGate, 1));
  ASSERT_TRUE(WaitFor(
      [] {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_gateEntered;
      },
      10000));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_order.clear();
  }
  for (MsgClient& c : clients) {
    std::string batch;
    for (uint32_t seq = 1; seq <= kEach; ++seq) batch += MsgClient::Frame(kRecord, seq);
    ASSERT_TRUE(c.SendRaw(batch));
    ASSERT_TRUE(WaitFor([&] { return Unacked(c.fd()) == 0; }, 10000));
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_gateOpen = true;
  }
  g_cv.notify_all();
  ASSERT_TRUE(gate.Recv().has_value());
  for (MsgClient& c : clients) {
    for (uint32_t seq = 1; seq <= kEach; ++seq) {
      auto m = c.Recv();
      ASSERT_TRUE(m.has_value());
      ASSERT_EQ(m->head.seq, seq);
    }
  }

  std::lock_guard<std::mutex> lock(g_mutex);
  ASSERT_EQ(g_order.size(), 3u * kEach);
  std::map<uint64_t, int> left;
  for (uint64_t id : g_order) ++left[id];
  ASSERT_EQ(left.size(), 3u);
  size_t run = 0, longest = 0;
  for (size_t i = 0; i < g_order.size(); ++i) {
    // Once one connection alone has requests left, its run is no unfairness.
    size_t waiting = 0;
    for (const auto& [id, n] : left) waiting += n > 0;
    if (waiting < 2) break;
    run = i > 0 && g_order[i] == g_order[i - 1] ? run + 1 : 1;
    longest = std::max(longest, run);
    --left[g_order[i]];
  }
  EXPECT_LE(longest, 2u);
}

}  // namespace
