// The rendezvous server against scripted PCs and devices on loopback, and the program.
#include "rendezvous/rendezvous_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract/p2p.h"
#include "contract/wire.h"
#include "rendezvous/rendezvous_wire.h"
#include "udp_peer.h"

namespace {

using namespace rendezvous_test;

class RendezvousTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_opt.pollMs = 20;
    m_opt.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m_logMutex);
      m_log += line + "\n";
    };
  }
  // The server's thread logs into this fixture: stop it before the log goes.
  void TearDown() override { m_server.reset(); }
  void Start() {
    m_server = std::make_unique<RendezvousServer>(m_opt);
    std::string error;
    ASSERT_TRUE(m_server->Start(&error)) << error;
  }
  void Register(const Udp& pc, const uint8_t station[6] = kStation) {
    const uint64_t before = m_server->Counters().heartBeats;
    pc.SendTo(m_server->port(), HeartBeat(station));
    ASSERT_TRUE(WaitFor([&] { return m_server->Counters().heartBeats > before; }));
  }
  // Waits for a line: the server logs on its own thread, after its state has changed.
  bool Logged(const std::string& text) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; });
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_log;
  }

  RendezvousOptions m_opt;
  std::unique_ptr<RendezvousServer> m_server;
  std::mutex m_logMutex;
  std::string m_log;
};

TEST_F(RendezvousTest, HeartBeatRegistersThePc) {
  Start();
  Udp pc;
  Register(pc);
  Register(pc);
  auto stations = m_server->Stations();
  ASSERT_EQ(stations.size(), 1u);
  EXPECT_EQ(stations[0].stationId, "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(stations[0].hostName, "study-pc");
  EXPECT_EQ(stations[0].email, "owner@example.com");
  EXPECT_EQ(stations[0].addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(stations[0].port, pc.port());
  EXPECT_EQ(stations[0].heartBeats, 2u);
  EXPECT_TRUE(Logged("station 00-1A-2B-3C-4D-5E (study-pc) at 127.0.0.1:"));
}

TEST_F(RendezvousTest, ConnectRequestTellsTheDeviceAndPunchesThePcThreeTimes) {
  Start();
  Udp pc;
  Udp device;
  Register(pc);
  device.SendTo(m_server->port(), ConnectReq(kStation));
  auto answer = device.Recv(2000);
  ASSERT_TRUE(answer.has_value());
  ConnectInfo info;
  ASSERT_TRUE(ParseConnectInfo(answer->data(), answer->size(), &info));
  EXPECT_EQ(info.result, kInfoFound);
  EXPECT_EQ(info.pcAddr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(info.pcPort, pc.port());
  EXPECT_EQ(info.deviceAddr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(info.devicePort, device.port());

  std::vector<Bytes> punches;
  while (auto m = pc.Recv(200)) punches.push_back(*m);
  ASSERT_EQ(punches.size(), 3u);
  for (const Bytes& p : punches) {
    ASSERT_EQ(p.size(), kHolePunchMsgSize);
    EXPECT_EQ(wire::GetU16(p.data()), 32);
    EXPECT_EQ(wire::GetU16(p.data() + 2), 6);
    EXPECT_EQ(wire::GetU16(p.data() + 4), P2P_HOLE_PUNCH);
    HolePunchMsg h = HolePunchMsg::Decode(p.data());
    EXPECT_NE(h.from, 0);
    EXPECT_EQ(h.addr1, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(h.port1, device.port());
    EXPECT_EQ(h.addr2, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(h.port2, pc.port());
    EXPECT_EQ(wire::GetU32(h.passOn), 1u);  // the session
  }
  // The PC passes the punch on, back to the server too: its confirmation.
  uint8_t fwd[kHolePunchMsgSize];
  BuildForwardedPunch(fwd, HolePunchMsg::Decode(punches[0].data()));
  pc.SendTo(m_server->port(), fwd, sizeof fwd);
  ASSERT_TRUE(WaitFor([&] { return m_server->Counters().confirmations == 1; }));
  EXPECT_EQ(m_server->Stations()[0].confirmations, 1u);
  EXPECT_TRUE(Logged("station 00-1A-2B-3C-4D-5E confirms session 1"));
}

TEST_F(RendezvousTest, UnknownStationIsAnsweredWithoutPunching) {
  Start();
  Udp pc;
  Udp device;
  Register(pc);
  device.SendTo(m_server->port(), ConnectReq(kOther));
  auto answer = device.Recv(2000);
  ASSERT_TRUE(answer.has_value());
  ConnectInfo info;
  ASSERT_TRUE(ParseConnectInfo(answer->data(), answer->size(), &info));
  EXPECT_EQ(info.result, kInfoUnknownStation);
  EXPECT_EQ(info.pcAddr, 0u);
  EXPECT_FALSE(pc.Recv(200).has_value());
  EXPECT_EQ(m_server->Counters().unknownStations, 1u);
}

TEST_F(RendezvousTest, MalformedDatagramsAreIgnored) {
  Start();
  Udp pc;
  Udp device;
  Register(pc);
  const uint8_t noStation[6] = {};
  Bytes shortBeat = HeartBeat(kOther);
  shortBeat.resize(149);
  Bytes shortReq = ConnectReq(kStation);
  shortReq.resize(37);
  Bytes notP2P = ConnectReq(kStation);
  notP2P[3] = 0;  // no constant 6
  Bytes strangerPunch(kHolePunchMsgSize, 0);
  P2PMsgHead{32, kP2PHeadConstant, P2P_HOLE_PUNCH}.Encode(strangerPunch.data());
  const Bytes cases[] = {HeartBeat(noStation), shortBeat, shortReq, notP2P, strangerPunch, Bytes{1}};
  for (const Bytes& c : cases) device.SendTo(m_server->port(), c);
  ASSERT_TRUE(WaitFor([&] { return m_server->Counters().ignored == std::size(cases); }));
  EXPECT_FALSE(device.Recv(100).has_value());
  EXPECT_FALSE(pc.Recv(0).has_value());
  EXPECT_EQ(m_server->Stations().size(), 1u);
  EXPECT_EQ(m_server->Counters().confirmations, 0u);
}

TEST_F(RendezvousTest, QuietPcsAreForgottenAndTheirNumberBounded) {
  // Long enough that the first PC is surely still known when the second one's heartbeat,
  // sent right behind its own, is handled.
  m_opt.stationTtlMs = 1000;
  m_opt.maxStations = 1;
  Start();
  Udp pc;
  Udp other;
  const uint64_t before = m_server->Counters().heartBeats;
  pc.SendTo(m_server->port(), HeartBeat(kStation));
  other.SendTo(m_server->port(), HeartBeat(kOther));
  ASSERT_TRUE(WaitFor([&] { return m_server->Counters().heartBeats == before + 2; }));
  ASSERT_EQ(m_server->Stations().size(), 1u);  // the second did not fit
  EXPECT_EQ(m_server->Stations()[0].stationId, "00-1A-2B-3C-4D-5E");
  EXPECT_TRUE(Logged("station 02-00-00-00-00-09 dropped"));
  ASSERT_TRUE(WaitFor([&] { return m_server->Stations().empty(); }));
  EXPECT_TRUE(Logged("station 00-1A-2B-3C-4D-5E gone quiet"));
  Udp device;
  device.SendTo(m_server->port(), ConnectReq(kStation));
  auto answer = device.Recv(2000);
  ConnectInfo info;
  ASSERT_TRUE(answer && ParseConnectInfo(answer->data(), answer->size(), &info));
  EXPECT_EQ(info.result, kInfoUnknownStation);
  Register(other, kOther);  // room again
  EXPECT_EQ(m_server->Stations().size(), 1u);
}

// Nothing in a heartbeat proves who sent it: a sender elsewhere that names a PC's station
// id must not take the PC's place while the PC is heard from. A PC that restarts on a new
// port moves once its old port has been silent for two heartbeat intervals.
TEST_F(RendezvousTest, AKnownPcMovesOnlyAfterItsAddressWasSilentForTwoIntervals) {
  m_opt.heartBeatIntervalMs = 500;
  Start();
  Udp pc;
  Udp spoofer("127.0.0.9");
  Udp device;
  Register(pc);
  for (int i = 0; i < 5; ++i) spoofer.SendTo(m_server->port(), HeartBeat(kStation, "attacker"));
  ASSERT_TRUE(WaitFor([&] { return m_server->Counters().movesRefused == 5; }));
  EXPECT_TRUE(Logged("station 00-1A-2B-3C-4D-5E: heartbeat from 127.0.0.9:" +
                     std::to_string(spoofer.port()) + " ignored, its address 127.0.0.1:" +
                     std::to_string(pc.port()) + " was heard"));
  ASSERT_EQ(m_server->Stations().size(), 1u);
  EXPECT_EQ(m_server->Stations()[0].port, pc.port());
  EXPECT_EQ(m_server->Stations()[0].hostName, "study-pc");
  device.SendTo(m_server->port(), ConnectReq(kStation));
  auto answer = device.Recv(2000);
  ConnectInfo info;
  ASSERT_TRUE(answer && ParseConnectInfo(answer->data(), answer->size(), &info));
  EXPECT_EQ(info.pcAddr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(info.pcPort, pc.port());
  EXPECT_TRUE(pc.Recv(2000).has_value());         // the punches go to the PC
  EXPECT_FALSE(spoofer.Recv(200).has_value());    // and nothing to the spoofer

  // The PC restarts: same address, a new port. Its first heartbeats are refused while the
  // old port was heard lately; it moves once the old port has been silent for 1000 ms.
  // The server notes the old port's last heartbeat when it reads it, which is after this
  // time and before Register returns.
  const auto lastOld = Clock::now();
  Register(pc);
  Udp restarted;
  ASSERT_TRUE(WaitFor([&] {
    restarted.SendTo(m_server->port(), HeartBeat(kStation));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return m_server->Stations()[0].port == restarted.port();
  }));
  EXPECT_GE(Clock::now() - lastOld, std::chrono::milliseconds(1000));
  EXPECT_GE(m_server->Counters().movesRefused, 6u);
  EXPECT_TRUE(Logged("station 00-1A-2B-3C-4D-5E (study-pc) at 127.0.0.1:" +
                     std::to_string(restarted.port())));
  // Now the old port is the stranger: its punch confirms nothing.
  Bytes punch(kHolePunchMsgSize, 0);
  P2PMsgHead{32, kP2PHeadConstant, P2P_HOLE_PUNCH}.Encode(punch.data());
  const uint64_t ignored = m_server->Counters().ignored;
  pc.SendTo(m_server->port(), punch);
  ASSERT_TRUE(WaitFor([&] { return m_server->Counters().ignored == ignored + 1; }));
  restarted.SendTo(m_server->port(), punch);
  ASSERT_TRUE(WaitFor([&] { return m_server->Counters().confirmations == 1; }));
}

// One sender announcing many station ids fills only its own share of the table, and its
// refusals are logged a few times, not once per datagram.
TEST_F(RendezvousTest, OneAddressHoldsABoundedNumberOfStations) {
  m_opt.maxStations = 50;
  m_opt.maxStationsPerAddress = 10;
  m_opt.stationTtlMs = 1500;
  Start();
  Udp flooder("127.0.0.10");
  constexpr int kFakes = 300;
  const uint64_t before = m_server->Counters().heartBeats;
  for (int i = 0; i < kFakes; ++i) {
    const uint8_t fake[6] = {0x02, 0xee, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    flooder.SendTo(m_server->port(), HeartBeat(fake, "fake"));
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WaitFor([&] { return m_server->Counters().heartBeats >= before + kFakes - 5; }))
      << m_server->Counters().heartBeats;  // loopback may lose one or two
  EXPECT_EQ(m_server->Stations().size(), 10u);
  EXPECT_GE(m_server->Counters().addressFull, kFakes - 10u - 5u);
  EXPECT_TRUE(Logged("station 02-EE-00-00-00-0A dropped: 10 stations known at 127.0.0.10"));
  size_t lines = 0;
  const std::string log = Log();
  for (size_t at = 0; (at = log.find("stations known at", at)) != std::string::npos; ++at) ++lines;
  EXPECT_LE(lines, 5u) << log;

  // A PC from another address is still taken and found.
  Udp pc;
  Register(pc);
  EXPECT_EQ(m_server->Stations().size(), 11u);
  Udp device;
  device.SendTo(m_server->port(), ConnectReq(kStation));
  auto answer = device.Recv(2000);
  ConnectInfo info;
  ASSERT_TRUE(answer && ParseConnectInfo(answer->data(), answer->size(), &info));
  EXPECT_EQ(info.result, kInfoFound);
  EXPECT_EQ(info.pcPort, pc.port());

  // Once they are forgotten, the address has room again.
  ASSERT_TRUE(WaitFor([&] { return m_server->Stations().empty(); }));
  Register(flooder, kOther);
  EXPECT_EQ(m_server->Stations().size(), 1u);
}

TEST(RendezvousProgram, ListensAnswersAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(TIRVAN_RENDEZVOUS_BIN, TIRVAN_RENDEZVOUS_BIN, "--listen", "127.0.0.1:0", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line, "listening on 127.0.0.1:%u", &port), 1) << line;
  Udp pc;
  Udp device;
  pc.SendTo(static_cast<uint16_t>(port), HeartBeat(kStation));
  std::optional<Bytes> answer;
  ConnectInfo info;
  for (int i = 0; i < 50; ++i) {
    device.SendTo(static_cast<uint16_t>(port), ConnectReq(kStation));
    answer = device.Recv(100);
    if (answer && ParseConnectInfo(answer->data(), answer->size(), &info) &&
        info.result == kInfoFound) {
      break;
    }
  }
  EXPECT_EQ(info.result, kInfoFound);
  EXPECT_EQ(info.pcPort, pc.port());
  EXPECT_TRUE(pc.Recv(1000).has_value());
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(f);
}

}  // namespace
