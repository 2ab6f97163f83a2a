// The relayed-upload poller against the scripted central server: it polls only while
// uploads are open, backs off between empty answers, and hands on only whole upload
// messages.
#include "app/relay_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_transfer_fixture.h"

namespace relaytest {
namespace {

Bytes Msg(uint16_t opcode, uint32_t seq, const std::string& payload = "") {
  Bytes m(MsgHead::kSize + payload.size());
  MsgHead{static_cast<uint16_t>(m.size()), opcode, seq}.Encode(m.data());
  std::memcpy(m.data() + MsgHead::kSize, payload.data(), payload.size());
  return m;
}

struct Fetched {
  MsgHead head;
  std::string body;
  bool conn = false;
  int32_t udt = 0;
  uint8_t direct = 0;
};
std::mutex g_fetchedMutex;
std::vector<Fetched> g_fetched;

int RecordFetched(const uint8_t* body, uint32_t bodyLen, const MsgHead* head, bufferevent* conn,
                  uint8_t** reply, int32_t* replyLen, int32_t* udtSock, uint8_t* direct) {
  std::lock_guard<std::mutex> lock(g_fetchedMutex);
  g_fetched.push_back(Fetched{*head, std::string(reinterpret_cast<const char*>(body), bodyLen),
                              conn != nullptr, *udtSock, *direct});
  // A reply is dropped unsent.
  *reply = AllocReply(8);
  *replyLen = 8;
  return 0;
}

std::vector<Fetched> FetchedMessages() {
  std::lock_guard<std::mutex> lock(g_fetchedMutex);
  return g_fetched;
}

}  // namespace

class PollerTest : public RelayTransferTest {
 protected:
  void SetUp() override {
    RelayTransferTest::SetUp();
    OS_ClearRegistry();
    {
      std::lock_guard<std::mutex> lock(g_fetchedMutex);
      g_fetched.clear();
    }
    for (uint16_t op : {OP_UP_LOAD_FILE, OP_OVER_UP_LOAD_FILE, OP_ALLOW_DOWN_LOAD_FILE,
                        OP_SHOW_GET_SHARE}) {
      ASSERT_EQ(OS_RegFunction(RecordFetched, op), 0);
    }
  }
};

TEST_F(PollerTest, PollsOnlyWhileUploadsAreOpen) {
  StartPoller();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(m_server.Connections(), 0);

  OpenUpload(1);
  ASSERT_TRUE(apptest::WaitFor([&] { return !m_server.Polls().empty(); }, 5000));
  Bytes poll = m_server.PollFrames().front();
  Bytes expected(70);
  ServerMsgHead{70, 6, SV_INTER_LINE_UP_LOAD, kStation}.Encode(expected.data());
  EXPECT_EQ(poll, expected);

  // With the upload gone, the next empty answer ends the cycle, and no cycle follows.
  // The cycle under way is over once its connection is closed.
  TransTableClear();
  ASSERT_TRUE(apptest::WaitFor([&] { return m_server.Open() == 0; }, 5000));
  int connections = m_server.Connections();
  size_t polls = m_server.Polls().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(m_server.Connections(), connections);
  EXPECT_EQ(m_server.Polls().size(), polls);
  EXPECT_EQ(m_server.Open(), 0);
}

TEST_F(PollerTest, BacksOffThenStartsANewCycle) {
  OpenUpload(1);
  // Two empty answers of result 0: polled again at once on the same connection.
  m_server.AddPollAnswer(FakeCentral::PollAnswer(0));
  m_server.AddPollAnswer(FakeCentral::PollAnswer(0));
  StartPoller();
  // Until the second cycle's first poll has arrived, not just its connection.
  auto secondCycle = [&] {
    for (auto& [conn, at] : m_server.Polls())
      if (conn == 2) return true;
    return false;
  };
  ASSERT_TRUE(apptest::WaitFor(secondCycle, 3000));
  StopPoller();
  auto polls = m_server.Polls();
  std::vector<Clock::time_point> first;
  for (auto& [conn, at] : polls)
    if (conn == 1) first.push_back(at);
  ASSERT_GT(polls.size(), first.size());
  // 2 answered 0, then nothing for back-offs of 2, 4, 8, 16, 32 ms; 64 passes 40.
  ASSERT_EQ(first.size(), 2u + 5u);
  auto gap = [&](size_t i) { return first[i + 1] - first[i]; };
  unsigned backoff = 2;
  for (size_t i = 2; i + 1 < first.size(); ++i, backoff *= 2) {
    EXPECT_GE(gap(i), std::chrono::milliseconds(backoff)) << i;
  }
  // The next cycle starts after its pause, with the back-off from the start again.
  EXPECT_GE(polls[first.size()].second - first.back(), std::chrono::milliseconds(32 + 20));
}

TEST_F(PollerTest, DispatchesOnlyWholeUploadMessages) {
  OpenUpload(1);
  auto whole = [](const Bytes& m) { return FakeCentral::PollAnswer(0, m); };
  m_server.AddPollAnswer(whole(Msg(OP_UP_LOAD_FILE, 1, std::string(12, '\0') + "hello")));
  // Not upload messages: dropped, although handlers exist.
  m_server.AddPollAnswer(whole(Msg(OP_ALLOW_DOWN_LOAD_FILE, 1, "abcd")));
  m_server.AddPollAnswer(whole(Msg(OP_SHOW_GET_SHARE, 1)));
  // Shorter than a head, and heads that do not match their size.
  m_server.AddPollAnswer(whole({0, 1, 2, 3}));
  Bytes longer = Msg(OP_UP_LOAD_FILE, 1, std::string(30, 'x'));
  wire::PutU16(longer.data(), 100);
  m_server.AddPollAnswer(whole(longer));
  Bytes shorter = Msg(OP_UP_LOAD_FILE, 1, std::string(30, 'x'));
  wire::PutU16(shorter.data(), 20);
  m_server.AddPollAnswer(whole(shorter));
  // A refusal with a payload: read over, so the next answer is found.
  m_server.AddPollAnswer(FakeCentral::PollAnswer(0x1002, Bytes(40, 0x55)));
  m_server.AddPollAnswer(whole(Msg(OP_OVER_UP_LOAD_FILE, 1, std::string(1, '\0'))));
  m_server.AddPollAnswer(whole(Msg(OP_UP_LOAD_FILE, 2, std::string(12, '\0'))));
  StartPoller();
  ASSERT_TRUE(apptest::WaitFor([] { return FetchedMessages().size() == 3; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  StopPoller();

  std::vector<Fetched> got = FetchedMessages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].head.opcode, OP_UP_LOAD_FILE);
  EXPECT_EQ(got[0].head.length, 8 + 12 + 5);
  EXPECT_EQ(got[0].body, std::string(12, '\0') + "hello");
  EXPECT_EQ(got[1].head.opcode, OP_OVER_UP_LOAD_FILE);
  EXPECT_EQ(got[1].body, std::string(1, '\0'));
  EXPECT_EQ(got[2].head.seq, 2u);
  for (const Fetched& f : got) {
    EXPECT_FALSE(f.conn);
    EXPECT_EQ(f.udt, -1);
    EXPECT_EQ(f.direct, 1);
  }
  // The stream stayed in step: every prepared answer went on the first connection.
  auto polls = m_server.Polls();
  ASSERT_GE(polls.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(polls[i].first, 1) << i;
  EXPECT_EQ(LogCount("dropped."), 5u);
}

}  // namespace relaytest
