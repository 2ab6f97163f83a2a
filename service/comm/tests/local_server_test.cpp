// The local server: reading and answering messages, tray requests by origin, the close
// hook on every close path, restarts, and start-up failures. Its output (streamed
// writers, the high-water mark, the idle limit): local_server_output_test.cpp.
#include "comm/local_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/bufferevent.h>
#include <event2/event.h>

#include "comm/errors.h"
#include "comm/log.h"
#include "platform/net.h"
#include "support/msg_client.h"
#include "support/temp_dir.h"
#include "local_server_fixture.h"

namespace localservertest {
namespace {

// Ignores the address, so even the loopback test clients count as Lan.
Origin AlwaysLan(const sockaddr*, socklen_t) { return Origin::Lan; }

TEST_F(LocalServerTest, BindsAnEphemeralPortAndLogsIt) {
  EXPECT_NE(m_port, 0);
  // Matches the whole line, from the level tag through the port to the period and newline.
  EXPECT_NE(LogText().find("[DEBUG] Bind port " + std::to_string(m_port) + ".\n"),
            std::string::npos)
      << LogText();
}

TEST_F(LocalServerTest, SeveralMessagesInOneSegmentAreAnsweredInOrder) {
  MsgClient c = Connect();
  std::string batch;
  for (uint32_t seq = 1; seq <= 5; ++seq) {
    // Bodies of 10, 20, … 50 bytes, each filled with its own seq value, go out in a single send.
    // Each answer's length shows which request it belongs to.
    batch += MsgClient::Frame(kEcho, seq, std::string(seq * 10, static_cast<char>(seq)));
  }
  ASSERT_TRUE(c.SendRaw(batch));
  for (uint32_t seq = 1; seq <= 5; ++seq) {
    std::optional<Message> m = c.Recv();
    ASSERT_TRUE(m.has_value()) << seq;
    EXPECT_EQ(m->head.seq, seq);
    EXPECT_EQ(ParseEcho(m->body).bodyLen, seq * 10);
  }
}

TEST_F(LocalServerTest, MessagesSplitAnywhereAreAssembled) {
  std::string body = "0123456789abcdefghij";
  std::string two = MsgClient::Frame(kEcho, 1, body) + MsgClient::Frame(kEcho, 2, body);
  // Each frame is MsgHead::kSize + 20 = 28 bytes, 56 for the pair. In {10, 24, 2}, 10 + 24 = 34
  // ends inside the second head, which spans bytes 28 to 35.
  std::vector<std::vector<size_t>> splits = {
      {3},             // head 3 + 5
      {8, 5, 7},       // head whole, body in pieces
      {10, 24, 2},     // a piece ending inside the second head
  };
  // Sends 55 single-byte pieces, so every boundary in the pair is tried.
  std::vector<size_t> oneByOne(two.size() - 1, 1);
  splits.push_back(oneByOne);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(body.data());
  for (const auto& pieces : splits) {
    SCOPED_TRACE(pieces.size());
    MsgClient c = Connect();
    ASSERT_TRUE(c.SendInPieces(two, pieces, pieces.size() > 10 ? 1 : 20));
    for (uint32_t seq = 1; seq <= 2; ++seq) {
      std::optional<Message> m = c.Recv();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->head.seq, seq);
      EchoInfo e = ParseEcho(m->body);
      EXPECT_EQ(e.bodyLen, body.size());
      // The digest shows the body was put together in the right order, not just to the right
      // length.
      EXPECT_EQ(e.digest, Fnv(raw, body.size()));
    }
  }
}

TEST_F(LocalServerTest, HandlerGetsTheLocalFlags) {
  MsgClient c = Connect();
  ASSERT_TRUE(c.Send(kEcho, 1, "x"));
  std::optional<Message> m = c.Recv();
  ASSERT_TRUE(m.has_value());
  EchoInfo e = ParseEcho(m->body);
  // A local connection is handed direct 1 and udt -1.
  EXPECT_EQ(e.direct, 1);
  EXPECT_EQ(e.udt, -1);
}

TEST_F(LocalServerTest, ShortLengthsGiveANullBody) {
  MsgClient c = Connect();
  // Each length is at or below the head's size, so no body bytes follow the head. The seq equals
  // the length, so a failure names the case.
  for (uint16_t len : {8, 4, 0}) {
    SCOPED_TRACE(len);
    std::string raw(MsgHead::kSize, '\0');
    MsgHead{len, kEcho, len}.Encode(reinterpret_cast<uint8_t*>(raw.data()));
    ASSERT_TRUE(c.SendRaw(raw));
    std::optional<Message> m = c.Recv();
    ASSERT_TRUE(m.has_value());
    EchoInfo e = ParseEcho(m->body);
    EXPECT_TRUE(e.nullBody);
    EXPECT_EQ(e.bodyLen, 0u);
  }
}

TEST_F(LocalServerTest, LargestMessageIsReadWhole) {
  // 65527 + MsgHead::kSize (8) = 65535, the largest value the 16-bit length field holds. The
  // pattern i * 7 + 3 makes a misplaced byte change the digest.
  std::string body(65527, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
  MsgClient c = Connect();
  ASSERT_TRUE(c.Send(kEcho, 5, body));
  std::optional<Message> m = c.Recv();
  ASSERT_TRUE(m.has_value());
  EchoInfo e = ParseEcho(m->body);
  EXPECT_EQ(e.bodyLen, 65527u);
  EXPECT_EQ(e.digest, Fnv(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

TEST_F(LocalServerTest, UnregisteredOpcodeClosesBeforeTheBody) {
  MsgClient c = Connect();
  uint64_t id = Identify(c).first;
  // The head announces a body that never comes: the server must not wait for it.
  std::string raw(MsgHead::kSize, '\0');
  // The head claims a length of 200 for opcode 7, which is never registered. Only the head is
  // sent.
  MsgHead{200, kUnknown, 1}.Encode(reinterpret_cast<uint8_t*>(raw.data()));
  ASSERT_TRUE(c.SendRaw(raw));
  EXPECT_TRUE(c.WaitPeerClose());
  EXPECT_TRUE(WaitClosed(id));
}

TEST_F(LocalServerTest, RelayCommandsAreReadWholeAndUnanswered) {
  MsgClient c = Connect();
  // Opcodes 0x1009 and 0x1008 are not registered either, yet the connection stays open. The 300
  // body bytes must be consumed, or the echo's head would be read from the wrong offset.
  std::string batch = MsgClient::Frame(0x1009, 1, std::string(300, 'r')) +
                      MsgClient::Frame(0x1008, 2) + MsgClient::Frame(kEcho, 3, "after");
  ASSERT_TRUE(c.SendRaw(batch));
  std::optional<Message> m = c.Recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->head.seq, 3u);  // nothing came before it
  EXPECT_EQ(ParseEcho(m->body).bodyLen, 5u);
  // The log gives the opcodes in decimal: 0x1009 is 4105 and 0x1008 is 4104.
  EXPECT_NE(LogText().find("Type(4105) not registe."), std::string::npos);
  EXPECT_NE(LogText().find("Type(4104) not registe."), std::string::npos);
}

TEST_F(LocalServerTest, ReplyIsSentOnlyWithAPositiveLength) {
  MsgClient c = Connect();
  // A body byte of 0 makes BadLen set length 0, and a byte of 1 makes it set -5. The first message
  // to arrive must therefore be the echo.
  ASSERT_TRUE(c.Send(kBadLen, 1, std::string(1, '\0')));
  ASSERT_TRUE(c.Send(kBadLen, 2, std::string(1, '\1')));
  ASSERT_TRUE(c.Send(kEcho, 3));
  std::optional<Message> m = c.Recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->head.opcode, kEcho);
  EXPECT_EQ(m->head.seq, 3u);
  EXPECT_EQ(LogText().find("Write return message error."), std::string::npos);
}

TEST_F(LocalServerTest, ReplyStoredBeforeAnErrorIsSent) {
  MsgClient c = Connect();
  // Throw's reply comes back first and Fail's second, in request order. The throw is logged, but
  // it does not close the connection.
  ASSERT_TRUE(c.Send(kThrow, 1));
  ASSERT_TRUE(c.Send(kFail, 2));
  std::optional<Message> m1 = c.Recv();
  std::optional<Message> m2 = c.Recv();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->body, "half");
  EXPECT_EQ(m2->body, "error");
  EXPECT_NE(LogText().find("Do request exception."), std::string::npos);
}

TEST_F(LocalServerTest, TrayRequestFromLoopbackIsServed) {
  MsgClient c = Connect();
  ASSERT_TRUE(c.Send(kTray, 4));
  std::optional<Message> m = c.Recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->head.opcode, kTray);
  // Byte 8 of Info's body is the origin; at() fails rather than reading past a short body.
  EXPECT_EQ(static_cast<Origin>(m->body.at(8)), Origin::Loopback);
}

TEST_F(LocalServerTest, TrayRequestFromTheLanIsClosedUnanswered) {
  OS_SetOriginClassifier(AlwaysLan);
  MsgClient device = Connect();
  // Under AlwaysLan, kInfo is still answered, but the same handler behind kTray is refused and the
  // connection closes.
  auto [id, origin] = Identify(device);  // device requests are served
  EXPECT_EQ(origin, Origin::Lan);
  ASSERT_TRUE(device.Send(kTray, 2));
  EXPECT_TRUE(device.WaitPeerClose());
  EXPECT_TRUE(WaitClosed(id));
}

// Covers five paths: the peer's end of stream, a reset, a refused opcode, the idle time-out and
// the server's stop. Each must fire the hook exactly once.
TEST_F(LocalServerTest, CloseHookRunsOnceOnEveryClosePath) {
  MsgClient eof = Connect();
  MsgClient reset = Connect();
  MsgClient refused = Connect();
  MsgClient atStop = Connect();
  uint64_t eofId = Identify(eof).first;
  uint64_t resetId = Identify(reset).first;
  uint64_t refusedId = Identify(refused).first;
  uint64_t stopId = Identify(atStop).first;
  // Only the connection accepted from here on times out.
  OS_SetLocalIdleTimeout(300);
  MsgClient idle = Connect();
  uint64_t idleId = Identify(idle).first;
  // Five distinct ids rule out one close being counted under several paths.
  EXPECT_EQ(std::set<uint64_t>({eofId, resetId, refusedId, idleId, stopId}).size(), 5u);

  eof.Close();
  reset.Reset();
  ASSERT_TRUE(refused.Send(kUnknown, 1));
  EXPECT_TRUE(WaitClosed(eofId));
  EXPECT_TRUE(WaitClosed(resetId));
  EXPECT_TRUE(WaitClosed(refusedId));
  EXPECT_TRUE(WaitClosed(idleId));  // silent for longer than the idle time-out
  EXPECT_TRUE(idle.WaitPeerClose());

  // The last one keeps talking, so only the stop closes it.
  ASSERT_TRUE(atStop.Send(kEcho, 2));
  // The answer shows the connection is alive, so the count of 0 checked next comes from a
  // connection that is still open.
  ASSERT_TRUE(atStop.Recv().has_value());
  EXPECT_EQ(CloseCount(stopId), 0);
  Stop();
  // The hook has run by the time Stop returns.
  EXPECT_EQ(CloseCount(stopId), 1);
  EXPECT_TRUE(atStop.WaitPeerClose());
  for (uint64_t id : {eofId, resetId, refusedId, idleId}) EXPECT_EQ(CloseCount(id), 1) << id;
}

TEST_F(LocalServerTest, PeerResetDuringALargeReplyLeavesTheServerRunning) {
  for (bool halfClosed : {false, true}) {
    SCOPED_TRACE(halfClosed ? "end of stream, then reset" : "reset");
    MsgClient c = Connect();
    uint64_t id = Identify(c).first;
    ASSERT_TRUE(c.Send(kBig, 1));
    char some[4096];
    // Receiving some bytes shows the 16 MiB write has started before the peer acts.
    ASSERT_GT(::recv(c.fd(), some, sizeof some, 0), 0);  // the write is under way
    if (halfClosed) {
      // While the loop is held up in a handler, the peer ends its side and then
      // resets: the next write meets a half-closed connection and fails with EPIPE,
      // which would raise SIGPIPE.
      ASSERT_TRUE(c.Send(kSlow, 2));
      // Gives kSlow time to reach the server and hold the loop before the shutdown.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ::shutdown(c.fd(), SHUT_WR);
    }
    c.Reset();
    EXPECT_TRUE(WaitClosed(id, 5000));
  }
  // The server must still serve new connections after both cases.
  RoundTrip();
}

TEST_F(LocalServerTest, AnswersQueuedBeforeTheCloseStillReachThePeer) {
  // A peer that ends its sending side right after its requests, or follows them with a
  // request that closes the connection, still gets every answer queued before: 16 MiB
  // that cannot have gone out yet, and the echo after them.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused opcode" : "end of stream");
    MsgClient c = Connect();
    uint64_t id = Identify(c).first;
    std::string batch = MsgClient::Frame(kBig, 1) + MsgClient::Frame(kEcho, 2, "last");
    if (refused) batch += MsgClient::Frame(kUnknown, 3);
    ASSERT_TRUE(c.SendRaw(batch));
    if (!refused) {
      ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    }
    // A 10-second receive limit, so a server that never closes makes recv fail and the loop end.
    timeval limit{10, 0};  // a server that never closes fails the test, not the run
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      // 0 is the server's close after everything was sent, and -1 is the time-out. Both end the
      // loop, and the size check below tells them apart.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // The echo is MsgHead::kSize + 14 = 22 bytes, so 16,777,216 + 22 bytes are expected; the
    // refused frame adds no answer.
    const size_t echoSize = MsgHead::kSize + 14;
    ASSERT_EQ(got.size(), (16u << 20) + echoSize);
    // The echo's head starts straight after the 16 MiB of raw bytes.
    MsgHead echo = MsgHead::Decode(reinterpret_cast<const uint8_t*>(got.data()) + (16u << 20));
    EXPECT_EQ(echo.opcode, kEcho);
    EXPECT_EQ(echo.seq, 2u);
    EXPECT_TRUE(WaitClosed(id));
  }
}

TEST_F(LocalServerTest, ServerRestartsInTheSameProcess) {
  uint16_t first = m_port;
  MsgClient open = Connect();
  Identify(open);
  Stop();
  // After a stop the state returns to Pending, not Failed, and the old port refuses connections.
  EXPECT_EQ(OS_LocalServerState(), LocalServerState::Pending);
  EXPECT_NE(LogText().find("[INFO] exit local server.\n"), std::string::npos);
  MsgClient refused;
  EXPECT_FALSE(refused.Connect(first, 500));

  // Start binds a new ephemeral port into m_port, which RoundTrip then uses.
  Start();
  RoundTrip();
}

TEST_F(LocalServerTest, ConnInfoRefusesForeignBufferevents) {
  int fds[2];
  // The socketpair and event base give a real bufferevent that the server never created.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  event_base* base = event_base_new();
  bufferevent* bev = bufferevent_socket_new(base, fds[0], BEV_OPT_CLOSE_ON_FREE);
  uint64_t id = 42;
  Origin origin = Origin::Udt;
  EXPECT_FALSE(OS_GetConnInfo(bev, &id, &origin));
  EXPECT_FALSE(OS_GetConnInfo(nullptr, &id, &origin));
  // Failed lookups leave both outputs as the sentinels set above.
  EXPECT_EQ(id, 42u);
  EXPECT_EQ(origin, Origin::Udt);
  bufferevent_free(bev);
  event_base_free(base);
  ::close(fds[1]);
}

// Without the fixture: these servers never reach their loop.
class LocalServerStartTest : public ::testing::Test {
 protected:
  // State is reset before and after each test, so neither these tests nor the fixture's see a
  // left-over Failed or Running state.
  void SetUp() override {
    OS_ResetLocalServerState();
    ASSERT_TRUE(g_Log.Open(m_dir.Sub("Log.txt"), LOG_DEBUG, false));
  }
  void TearDown() override {
    g_Log.Close();
    OS_ResetLocalServerState();
  }
  support::TempDir m_dir;
};

TEST_F(LocalServerStartTest, PortInUseFails) {
  // Holds a listening socket on a loopback port chosen by the kernel, so the server's bind to that
  // port must fail.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof sin;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&sin), &len);
  uint16_t port = ntohs(sin.sin_port);

  g_LocalPort = port;
  OS_RunEvent(nullptr);  // returns at once
  EXPECT_EQ(OS_LocalServerState(), LocalServerState::Failed);
  // The failed start leaves the requested port in g_LocalPort, and no bind line is logged.
  EXPECT_EQ(g_LocalPort.load(), port);
  std::string log = m_dir.Read("Log.txt");
  EXPECT_NE(log.find("[ERROR] Couldn't create listener.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Bind port"), std::string::npos);
  ::close(blocker);
}

TEST_F(LocalServerStartTest, StopBeforeTheLoopStartsEndsIt) {
  g_LocalPort = 0;
  OS_StopLocalServer();
  OS_RunEvent(nullptr);  // would run forever if the stop were lost
  // The stop made before the loop must be kept and end the loop at once, leaving Pending and the
  // exit line.
  EXPECT_EQ(OS_LocalServerState(), LocalServerState::Pending);
  EXPECT_NE(m_dir.Read("Log.txt").find("exit local server."), std::string::npos);
}

TEST(LocalServerOrigin, ClassifiesPeerAddresses) {
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return OS_ClassifyPeer(reinterpret_cast<sockaddr*>(&a), sizeof a);
  };
  auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return OS_ClassifyPeer(reinterpret_cast<sockaddr*>(&a), sizeof a);
  };
  EXPECT_EQ(v4("127.0.0.1"), Origin::Loopback);
  EXPECT_EQ(v4("127.255.1.2"), Origin::Loopback);
  EXPECT_EQ(v4("192.168.1.20"), Origin::Lan);
  EXPECT_EQ(v4("10.0.0.1"), Origin::Lan);
  EXPECT_EQ(v4("128.0.0.1"), Origin::Lan);
  EXPECT_EQ(v4("0.0.0.0"), Origin::Lan);
  EXPECT_EQ(v6("::1"), Origin::Loopback);
  // IPv4-mapped IPv6 addresses are classified by their IPv4 part. The link-local fe80::1 is Lan.
  EXPECT_EQ(v6("::ffff:127.0.0.1"), Origin::Loopback);
  EXPECT_EQ(v6("::ffff:192.168.1.20"), Origin::Lan);
  EXPECT_EQ(v6("fe80::1"), Origin::Lan);
  // A null address, or a length of 4 that is shorter than sockaddr_in, falls back to Lan.
  EXPECT_EQ(OS_ClassifyPeer(nullptr, 0), Origin::Lan);
  sockaddr_in shortAddr{};
  shortAddr.sin_family = AF_INET;
  EXPECT_EQ(OS_ClassifyPeer(reinterpret_cast<sockaddr*>(&shortAddr), 4), Origin::Lan);
}

}  // namespace
}  // namespace localservertest
