// The local server's output: streamed writers after a handler's reply, requests held while
// answers queue above the high-water mark, and the idle limit with writers.
#include "comm/local_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <event2/bufferevent.h>

#include "comm/errors.h"
#include "support/msg_client.h"
#include "local_server_fixture.h"

namespace localservertest {
namespace {

// Streamed output: a writer that sends `count` messages of 1,000 body bytes after the
// handler's own reply, numbered 1 to count.
constexpr uint16_t kStream = 0x0108;
std::atomic<int> g_writerCancels{0};
std::atomic<int> g_writersAlive{0};
std::atomic<size_t> g_largestRoom{0};

class CountingWriter : public ConnWriter {
 public:
  explicit CountingWriter(uint32_t count) : m_count(count) { ++g_writersAlive; }
  ~CountingWriter() override { --g_writersAlive; }
  Status Refill(bufferevent* conn, size_t room) override {
    if (room > g_largestRoom) g_largestRoom = room;
    std::string body(1000, 's');
    for (size_t sent = 0; sent < room && m_next <= m_count; sent += body.size() + 8) {
      std::string frame = MsgClient::Frame(kStream, m_next++, body);
      bufferevent_write(conn, frame.data(), frame.size());
    }
    return m_next > m_count ? Status::Done : Status::More;
  }
  void Cancel() override { ++g_writerCancels; }

 private:
  uint32_t m_count;
  uint32_t m_next = 1;
};

int Stream(const uint8_t* body, uint32_t bodyLen, const MsgHead* head, bufferevent* conn,
           uint8_t** reply, int32_t* replyLen, int32_t*, uint8_t*) {
  uint32_t count = bodyLen >= 4 ? wire::GetU32(body) : 0;
  Reply(head, "before", reply, replyLen);
  return OS_AttachConnWriter(conn, std::make_unique<CountingWriter>(count)) ? 0 : -1;
}

std::string Count(uint32_t n) {
  std::string b(4, '\0');
  wire::PutU32(reinterpret_cast<uint8_t*>(b.data()), n);
  return b;
}

TEST_F(LocalServerTest, StreamedOutputFollowsTheReplyAndHoldsLaterRequests) {
  ASSERT_EQ(OS_RegFunction(Stream, kStream), ERR_OK);
  g_largestRoom = 0;
  MsgClient c = Connect();
  ASSERT_TRUE(c.SendRaw(MsgClient::Frame(kStream, 0, Count(3000)) + MsgClient::Frame(kEcho, 9)));
  std::optional<Message> first = c.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "before");
  // Meanwhile another connection is served.
  RoundTrip();
  for (uint32_t seq = 1; seq <= 3000; ++seq) {
    std::optional<Message> m = c.Recv();
    ASSERT_TRUE(m.has_value()) << seq;
    ASSERT_EQ(m->head.opcode, kStream);
    ASSERT_EQ(m->head.seq, seq);
  }
  std::optional<Message> echo = c.Recv();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->head.opcode, kEcho);
  EXPECT_EQ(echo->head.seq, 9u);
  EXPECT_LE(g_largestRoom.load(), kConnWriterQueueBytes);
  EXPECT_EQ(g_writersAlive.load(), 0);
}

TEST_F(LocalServerTest, WriterIsCancelledWhenItsConnectionCloses) {
  ASSERT_EQ(OS_RegFunction(Stream, kStream), ERR_OK);
  g_writerCancels = 0;
  MsgClient c = Connect();
  uint64_t id = Identify(c).first;
  ASSERT_TRUE(c.Send(kStream, 0, Count(1000000)));
  ASSERT_TRUE(c.Recv().has_value());
  ASSERT_TRUE(c.Recv().has_value());  // streaming
  c.Reset();
  EXPECT_TRUE(WaitClosed(id, 5000));
  EXPECT_EQ(g_writerCancels.load(), 1);
  EXPECT_EQ(g_writersAlive.load(), 0);
  // A writer still streaming at the server's stop is cancelled too.
  MsgClient d = Connect();
  ASSERT_TRUE(d.Send(kStream, 0, Count(1000000)));
  ASSERT_TRUE(d.Recv().has_value());
  Stop();
  EXPECT_EQ(g_writerCancels.load(), 2);
  EXPECT_EQ(g_writersAlive.load(), 0);
  EXPECT_FALSE(OS_AttachConnWriter(nullptr, std::make_unique<CountingWriter>(1)));
}

std::atomic<int> g_echoes{0};

int CountedEcho(const uint8_t* body, uint32_t bodyLen, const MsgHead* head, bufferevent* conn,
                uint8_t** reply, int32_t* replyLen, int32_t* udt, uint8_t* direct) {
  ++g_echoes;
  return Echo(body, bodyLen, head, conn, reply, replyLen, udt, direct);
}

// While a connection's answers pile up unread, its further requests are not read; they
// are served, in order, once the peer has read enough.
TEST_F(LocalServerTest, RequestsWaitWhileAnswersQueueAboveTheHighWaterMark) {
  constexpr uint16_t kCounted = 0x0109;
  ASSERT_EQ(OS_RegFunction(CountedEcho, kCounted), ERR_OK);
  LocalServerLimits limits = OS_GetLocalServerLimits();
  limits.outputHighBytes = 1u << 20;
  OS_SetLocalServerLimits(limits);
  g_echoes = 0;
  MsgClient c = Connect();
  ASSERT_TRUE(c.SendRaw(MsgClient::Frame(kBig, 1) + MsgClient::Frame(kCounted, 2) +
                        MsgClient::Frame(kCounted, 3)));
  // Other connections are served meanwhile; this one's echoes wait.
  RoundTrip();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(g_echoes.load(), 0);
  // The big answer is 16 MiB of zeros, no message: read it as bytes.
  std::vector<char> sink(1 << 16);
  for (size_t left = 16u << 20; left > 0;) {
    ssize_t n = ::recv(c.fd(), sink.data(), std::min(left, sink.size()), 0);
    ASSERT_GT(n, 0);
    left -= static_cast<size_t>(n);
  }
  for (uint32_t seq : {2u, 3u}) {
    std::optional<Message> m = c.Recv();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->head.seq, seq);
  }
  EXPECT_EQ(g_echoes.load(), 2);
  OS_SetLocalServerLimits(LocalServerLimits{});
}

// A writer that waits for another thread's answer with nothing queued holds its
// connection past the idle limit; a peer that leaves a streamed answer unread does not.
class ParkedWriter : public ConnWriter {
 public:
  Status Refill(bufferevent*, size_t) override { return Status::Wait; }
  void Cancel() override {}
};

int Park(const uint8_t*, uint32_t, const MsgHead*, bufferevent* conn, uint8_t**, int32_t*,
         int32_t*, uint8_t*) {
  return OS_AttachConnWriter(conn, std::make_unique<ParkedWriter>()) ? 0 : -1;
}

TEST_F(LocalServerTest, IdleLimitSparesAWaitingWriterButNotAnUnreadStream) {
  constexpr uint16_t kPark = 0x010A;
  ASSERT_EQ(OS_RegFunction(Park, kPark), ERR_OK);
  ASSERT_EQ(OS_RegFunction(Stream, kStream), ERR_OK);
  LocalServerLimits limits = OS_GetLocalServerLimits();
  limits.idleMs = 300;
  limits.partialMs = 300;
  OS_SetLocalServerLimits(limits);
  MsgClient parked = Connect();
  uint64_t parkedId = Identify(parked).first;
  ASSERT_TRUE(parked.Send(kPark, 1));
  MsgClient unread = Connect();
  uint64_t unreadId = Identify(unread).first;
  int rcv = 4096;
  ::setsockopt(unread.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  ASSERT_TRUE(unread.Send(kStream, 0, Count(1000000)));
  EXPECT_TRUE(WaitClosed(unreadId, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(CloseCount(parkedId), 0);
  EXPECT_NE(LogText().find("nothing arrived and nothing went out for 300 ms"), std::string::npos);
  OS_SetLocalServerLimits(LocalServerLimits{});
}

}  // namespace
}  // namespace localservertest
