// The P2P client against scripted UDP peers: the message layouts, the heartbeat, the
// punches from the rendezvous server and from devices, and the client's own running.
// Its UDT peers: p2p_peers_test.cpp.
#include "comm/p2p_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comm/core.h"
#include "comm/host_identity.h"
#include "comm/server_exchange.h"
#include "comm/wire.h"
#include "p2p_client_fixture.h"

namespace p2ptest {
namespace {

// ---- Message layouts.

TEST(P2PMessages, HeartBeatLayout) {
  const uint8_t station[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  uint8_t m[kP2PHeartBeatSize];
  BuildP2PHeartBeat(m, "study-pc", station, "owner@example.com");
  EXPECT_EQ(wire::GetU16(m), 150);
  EXPECT_EQ(wire::GetU16(m + 2), 6);
  EXPECT_EQ(wire::GetU16(m + 4), P2P_HEART_BEAT);
  EXPECT_EQ(Bytes(m + 6, m + 22), Bytes(16, 0));
  EXPECT_EQ(wire::GetText(m + 22, 32), "study-pc");
  EXPECT_EQ(Bytes(m + 54, m + 60), Bytes(station, station + 6));
  EXPECT_EQ(Bytes(m + 60, m + 86), Bytes(26, 0));
  EXPECT_EQ(wire::GetText(m + 86, 32), "owner@example.com");
  EXPECT_EQ(Bytes(m + 118, m + 150), Bytes(32, 0));
}

TEST(P2PMessages, HeartBeatTextsKeepAZeroAndWholeCharacters) {
  const uint8_t station[6] = {};
  const std::string e2 = "\xC3\xA9";  // a two-byte character
  std::string fits = "a";
  std::string over = "aa";
  for (int i = 0; i < 15; ++i) {
    fits += e2;
    over += e2;
  }
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {std::string(40, 'n'), std::string(31, 'n')},
      {fits, fits},                               // 31 bytes: fits with its zero
      {over, over.substr(0, 30)},                 // 32 bytes: the last character goes whole
  };
  for (const Case& c : cases) {
    uint8_t m[kP2PHeartBeatSize];
    BuildP2PHeartBeat(m, c.name, station, std::string(40, 'e'));
    EXPECT_EQ(wire::GetText(m + 22, 32), c.expected);
    EXPECT_EQ(m[22 + 31], 0);
    EXPECT_EQ(wire::GetText(m + 86, 32), std::string(31, 'e'));
  }
}

TEST(P2PMessages, ForwardedPunchSwapsThePairsAndEchoesTheRest) {
  Bytes in = Punch(1, Ip("10.0.0.7"), 4000, Ip("192.0.2.9"), 5000);
  HolePunchMsg p = HolePunchMsg::Decode(in.data());
  EXPECT_EQ(p.from, 1);
  EXPECT_EQ(p.port1, 4000);
  uint8_t out[kHolePunchMsgSize];
  BuildForwardedPunch(out, p);
  EXPECT_EQ(wire::GetU16(out), 32);
  EXPECT_EQ(wire::GetU16(out + 2), 6);
  EXPECT_EQ(wire::GetU16(out + 4), P2P_HOLE_PUNCH);
  EXPECT_EQ(wire::GetU16(out + 6), 0);
  EXPECT_EQ(Bytes(out + 8, out + 14), Bytes(in.begin() + 14, in.begin() + 20));
  EXPECT_EQ(Bytes(out + 14, out + 20), Bytes(in.begin() + 8, in.begin() + 14));
  EXPECT_EQ(Bytes(out + 20, out + 32), Bytes(in.begin() + 20, in.end()));

  uint8_t reply[kHolePunchReplySize];
  BuildHolePunchReply(reply, p, 61000);
  EXPECT_EQ(wire::GetU16(reply), 20);
  EXPECT_EQ(wire::GetU16(reply + 4), P2P_HOLE_PUNCH);  // opcode 3, not 4
  EXPECT_EQ(wire::GetU16(reply + 6), 0);
  EXPECT_EQ(Bytes(reply + 8, reply + 14), Bytes(in.begin() + 14, in.begin() + 20));
  EXPECT_EQ(Bytes(reply + 14, reply + 18), Bytes(in.begin() + 8, in.begin() + 12));
  EXPECT_EQ(wire::GetU16(reply + 18), 61000);
}

TEST(P2PMessages, MacTextToBytes) {
  struct Case {
    std::string text;
    bool ok;
    Bytes bytes;
  } cases[] = {
      {"00-1A-2B-3C-4D-5E", true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
      {"0a:bb:cc:dd:ee:ff", true, {0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"00-1A-2B", false, {0x00, 0x1a, 0x2b, 0, 0, 0}},  // stops at the end of the text
      {"", false, {0, 0, 0, 0, 0, 0}},
      {"zz-1A-2B-3C-4D-5E", true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
  };
  for (const Case& c : cases) {
    uint8_t out[6];
    EXPECT_EQ(MacTextToBytes(c.text, out), c.ok) << c.text;
    EXPECT_EQ(Bytes(out, out + 6), c.bytes) << c.text;
  }
}

TEST(P2PMessages, OnlyTheConstantSixMarksAP2PMessage) {
  // A UDT control packet: the control bit, a type, then zeros where a P2PMsgHead has 6.
  const uint8_t udtAck[16] = {0x80, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
  const uint8_t punch[6] = {0x00, 0x20, 0x00, 0x06, 0x00, 0x03};
  EXPECT_FALSE(IsP2PMessage(udtAck, sizeof udtAck));
  EXPECT_TRUE(IsP2PMessage(punch, sizeof punch));
  EXPECT_FALSE(IsP2PMessage(punch, 5));
}

// ---- The client on loopback.

TEST_F(P2PClientTest, HeartBeatGoesToTheServerEveryInterval) {
  // Before the client exists: the n-th heartbeat cannot arrive before n intervals after.
  const auto t0 = Clock::now();
  Start();
  sockaddr_in from{};
  auto first = m_server.Recv(2000, &from);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), kP2PHeartBeatSize);
  EXPECT_EQ(ntohs(from.sin_port), m_pcPort);  // from the P2P socket itself
  const uint8_t station[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  uint8_t expected[kP2PHeartBeatSize];
  BuildP2PHeartBeat(expected, "study-pc", station, "owner@example.com");
  EXPECT_EQ(*first, Bytes(expected, expected + sizeof expected));
  ASSERT_TRUE(m_server.Recv(2000).has_value());
  ASSERT_TRUE(m_server.Recv(2000).has_value());
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(2 * 100 - 20));
  EXPECT_TRUE(WaitLog("p2p client started."));
  EXPECT_TRUE(WaitLog("p2p heart beat started."));
}

TEST_F(P2PClientTest, UnresolvableServerIsRetried) {
  m_opt.serverInfo = [](std::string& host, uint16_t& port) {
    host = "no-such-host.invalid";
    port = 7;
  };
  m_opt.resolveRetryMs = 20;
  Start();
  ASSERT_TRUE(WaitLog("gethostbyname error host no-such-host.invalid"));
  const size_t first = LogCount("gethostbyname error host");
  // Each retry is a fresh lookup, which may take a while on a loaded machine.
  EXPECT_TRUE(WaitFor([&] { return LogCount("gethostbyname error host") > first; }, 10000));
}

TEST_F(P2PClientTest, ServerPunchIsForwardedThreeTimesToThePeerAndTheServer) {
  Start();
  AwaitHeartBeat();
  UdpPeer device;
  const Bytes punch = Punch(1, Loopback(), device.port(), Ip("198.51.100.4"), 4444);
  std::optional<Bytes> got;
  for (int i = 0; i < 50 && !got; ++i) {
    m_server.SendTo(m_pcPort, punch);
    got = device.Recv(50);
  }
  ASSERT_TRUE(got.has_value());
  std::vector<Bytes> atDevice = device.Drain(300);
  atDevice.push_back(*got);
  std::vector<Bytes> atServer;
  for (const Bytes& m : m_server.CollectFor(100)) {
    if (m.size() != kP2PHeartBeatSize) atServer.push_back(m);
  }
  HolePunchMsg p = HolePunchMsg::Decode(punch.data());
  uint8_t expected[kHolePunchMsgSize];
  BuildForwardedPunch(expected, p);
  EXPECT_EQ(atDevice.size() % kPunchRepeat, 0u);
  EXPECT_EQ(atServer.size(), atDevice.size());
  for (const Bytes& m : atDevice) EXPECT_EQ(m, Bytes(expected, expected + sizeof expected));
  for (const Bytes& m : atServer) EXPECT_EQ(m, Bytes(expected, expected + sizeof expected));
  EXPECT_GE(LogCount("recv p2p hole punch msg from p2p server."), 1u);
}

TEST_F(P2PClientTest, EveryP2PMessageReachesTheLoopAlthoughUdtRunsOnThePort) {
  Start();
  AwaitHeartBeat();
  if (LogCount("p2p socket shared with udt") != 0) {
    GTEST_SKIP() << "this system cannot steer datagrams between two sockets of one port";
  }
  UdpPeer device;
  const Bytes punch = Punch(1, Loopback(), device.port(), Ip("198.51.100.4"), 4444);
  for (int i = 0; i < 100; ++i) {
    m_server.SendTo(m_pcPort, punch);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(WaitFor([this] { return LogCount("msg from p2p server.") == 100; }));
}

TEST_F(P2PClientTest, ServerPunchFromAnotherAddressIsIgnored) {
  Start();
  AwaitHeartBeat();
  UdpPeer stranger;
  UdpPeer victim;
  const Bytes punch = Punch(1, Loopback(), victim.port(), Loopback(), stranger.port());
  ASSERT_TRUE(SendUntilLogged(stranger, punch, "is not the p2p server's, ignored."));
  EXPECT_FALSE(victim.Recv(200).has_value());
  EXPECT_FALSE(stranger.Recv(0).has_value());
}

TEST_F(P2PClientTest, ShortPunchesAndAcksAreLoggedWithTheirSize) {
  Start();
  UdpPeer device;
  Bytes shortPunch = Punch(0, Loopback(), 1, Loopback(), 2, 31);
  Bytes shortAck(19, 0);
  P2PMsgHead{19, kP2PHeadConstant, P2P_HOLE_ACK}.Encode(shortAck.data());
  EXPECT_TRUE(SendUntilLogged(device, shortPunch, "hole punch msg lens error: 31"));
  EXPECT_TRUE(SendUntilLogged(device, shortAck, "ack msg lens error: 19"));
  EXPECT_FALSE(device.Recv(100).has_value());
  EXPECT_EQ(LogCount("recv hole punch msg."), 0u);
}

TEST_F(P2PClientTest, UdtLookAlikesAreNeverTakenForPunches) {
  Start();
  UdpPeer device;
  // A punch from a device in every byte but the constant field, as UDT's control
  // packets have it: 0 where a P2PMsgHead has 6.
  Bytes lookAlike = Punch(0, Loopback(), device.port(), Loopback(), m_pcPort);
  lookAlike[0] = 0x80;
  lookAlike[3] = 0x00;
  // A UDT data packet whose sequence number ends in 6: the constant's place holds 6, the
  // opcode's the in-order flag and message number.
  Bytes dataLookAlike = Punch(0, Loopback(), device.port(), Loopback(), m_pcPort);
  dataLookAlike[4] = 0xE0;
  for (int i = 0; i < 30; ++i) {
    device.SendTo(m_pcPort, lookAlike);
    device.SendTo(m_pcPort, dataLookAlike);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(device.Recv(300).has_value());
  EXPECT_EQ(LogCount("recv hole punch msg."), 0u);
  // The same bytes with the constant in place are answered.
  Bytes genuine = Punch(0, Loopback(), device.port(), Loopback(), m_pcPort);
  EXPECT_TRUE(SendUntilLogged(device, genuine, "recv p2p hole punch msg from client."));
}

TEST_F(P2PClientTest, DevicePunchIsAnsweredThriceAndASilentDeviceGivenUp) {
  m_opt.udtConnectTimeoutMs = 400;
  Start();
  UdpPeer device;
  const Bytes punch = Punch(0, Loopback(), device.port(), Ip("203.0.113.5"), 777);
  // The connect starts after the first punch has gone, whenever this thread reads the answer.
  const auto punched = Clock::now();
  std::optional<Bytes> first;
  for (int i = 0; i < 50 && !first; ++i) {
    device.SendTo(m_pcPort, punch);
    first = device.Recv(50);
  }
  ASSERT_TRUE(first.has_value());
  const auto answered = Clock::now();
  ASSERT_EQ(first->size(), kHolePunchReplySize);
  uint8_t expected[kHolePunchReplySize];
  BuildHolePunchReply(expected, HolePunchMsg::Decode(punch.data()), device.port());
  EXPECT_EQ(*first, Bytes(expected, expected + sizeof expected));
  // The other two answers come before the connect starts; what follows are UDT's
  // handshakes, which never carry the constant.
  size_t answers = 1;
  while (auto m = device.Recv(100)) {
    if (IsP2PMessage(m->data(), m->size())) {
      EXPECT_EQ(*m, Bytes(expected, expected + sizeof expected));
      ++answers;
    }
  }
  EXPECT_GE(answers, 3u);
  EXPECT_EQ(answers % 3, 0u);
  ASSERT_TRUE(WaitLog("recv p2p hole punch msg from client, init udt error."));
  EXPECT_GE(Clock::now() - punched, std::chrono::milliseconds(400 - 20));
  EXPECT_LT(Clock::now() - answered, std::chrono::milliseconds(3000));
  EXPECT_EQ(P2PPeerCount(), 0u);
}

// Silent strangers on several addresses each get an answer at once, their connects
// running side by side, and the stop closes the connects still in flight.
TEST_F(P2PClientTest, SilentStrangersAreAnsweredSideBySideAndTheStopEndsTheirConnects) {
  m_opt.udtConnectTimeoutMs = 20000;
  Start();
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = Ip(("127.0.7." + std::to_string(i + 1)).c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    fds.push_back(fd);
  }
  const auto t0 = Clock::now();
  size_t answered = 0;
  for (int fd : fds) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    const Bytes punch = Punch(0, me.sin_addr.s_addr, ntohs(me.sin_port), Loopback(), m_pcPort);
    sockaddr_in pc{};
    pc.sin_family = AF_INET;
    pc.sin_addr.s_addr = Loopback();
    pc.sin_port = htons(m_pcPort);
    // UDT shares nothing with punches here, but a loaded machine may lose one: punch
    // until answered, as a device does.
    for (int i = 0; i < 50; ++i) {
      ::sendto(fd, punch.data(), punch.size(), 0, reinterpret_cast<sockaddr*>(&pc), sizeof pc);
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      Bytes buf(64);
      if (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) == kHolePunchReplySize) {
        ++answered;
        break;
      }
    }
  }
  EXPECT_EQ(answered, fds.size());
  // One after another they would take the connect time-out each.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  const auto stopping = Clock::now();
  Stop();
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(3));
  EXPECT_EQ(LogCount("recv p2p hole punch msg from client, init udt ok."), 0u);
  for (int fd : fds) ::close(fd);
}

TEST_F(P2PClientTest, NothingIsActedOnWhileLoggedOffButHeartBeatsGoOn) {
  g_LogOnRtn = 4122;  // the central server was not reached
  Start();
  UdpPeer device;
  const Bytes punch = Punch(0, Loopback(), device.port(), Loopback(), m_pcPort);
  for (int i = 0; i < 20; ++i) {
    device.SendTo(m_pcPort, punch);
    m_server.SendTo(m_pcPort, Punch(1, Loopback(), device.port(), Loopback(), m_pcPort));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(device.Recv(200).has_value());
  EXPECT_EQ(LogCount("recv hole punch msg."), 0u);
  size_t beats = 0;
  for (const Bytes& m : m_server.CollectFor(250)) beats += m.size() == kP2PHeartBeatSize ? 1 : 0;
  EXPECT_GE(beats, 1u);
}

TEST_F(P2PClientTest, ReceiveLoopSleepsWhileNothingArrives) {
  m_opt.pollTimeoutMs = 1000;
  m_opt.heartBeatIntervalMs = 10000;
  Start();
  pthread_t loop = m_client.native_handle();
  clockid_t cid;
  ASSERT_EQ(pthread_getcpuclockid(loop, &cid), 0);
  timespec a{};
  timespec b{};
  // Past the loop's start-up work, which a loaded machine may run late.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  clock_gettime(cid, &a);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  clock_gettime(cid, &b);
  const double used = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  EXPECT_LT(used, 0.05);  // a spinning loop would use the whole half second
}

TEST_F(P2PClientTest, SecondClientDoesNotStart) {
  Start();
  StartP2PClient(nullptr);
  EXPECT_TRUE(WaitLog("p2p client already running."));
  EXPECT_EQ(P2PClientPort(), m_pcPort);
}

}  // namespace
}  // namespace p2ptest
