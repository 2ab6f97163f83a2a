// Peer to peer through the installed service: TirvanClient under the built-in service
// manager, in a root laid out by tirvan-setup with --server and --p2p, logged on to
// tirvan-central and announced to tirvan-rendezvous; the tirvan-device program reaches it
// with --p2p and --station only, over UDT. Every party is a separate built program. Also
// strangers' punches at the PC's P2P port, a trickle and a flood, beside a real device.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_manager.h"
#include "system_harness.h"

namespace {

constexpr int kRunMs = 60000;  // one device program run, generous for sanitizer builds

using Clock = std::chrono::steady_clock;

// A UDP socket on a loopback address at a port the system picks, -1 when it cannot bind.
int BoundSocket(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// A device's 32-byte punch as a stranger sends it: head {32, 6, 3}, from 0, the sender as
// address 1, the PC as address 2.
std::vector<uint8_t> StrangerPunch(int fd, uint16_t pcPort) {
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  std::vector<uint8_t> m(32, 0);
  auto put16 = [&](size_t at, uint16_t v) {
    m[at] = static_cast<uint8_t>(v >> 8);
    m[at + 1] = static_cast<uint8_t>(v);
  };
  put16(0, 32);
  put16(2, 6);
  put16(4, 3);
  std::memcpy(&m[8], &me.sin_addr.s_addr, 4);
  put16(12, ntohs(me.sin_port));
  const uint32_t pc = htonl(INADDR_LOOPBACK);
  std::memcpy(&m[14], &pc, 4);
  put16(18, pcPort);
  return m;
}

bool SendTo(int fd, const std::vector<uint8_t>& data, uint16_t pcPort) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(pcPort);
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(data.size());
}

class P2PSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tmp.MakeDir("share");
    m_tmp.MakeDir("local");
    m_share = std::filesystem::canonical(m_tmp.Sub("share")).string();
    // Several MB, not a whole number of the service's 1,000-byte packages.
    m_large = systest::RandomBytes(6 * 1024 * 1024 + 777, 11);
    systest::WriteFile(m_share + "/large.bin", m_large);

    m_rendezvous = std::make_unique<systest::Rendezvous>(m_tmp);
    ASSERT_TRUE(m_rendezvous->Start(m_rendezvousArgs)) << m_rendezvous->Output();
    m_central = std::make_unique<systest::Central>(m_tmp, "peer@tirvan.test", "peer");
    ASSERT_TRUE(m_central->Start()) << m_central->Output();
    systest::ServiceOptions o;
    o.shares = {m_share};
    o.central = m_central.get();
    o.rendezvous = m_rendezvous.get();
    o.env = m_serviceEnv;
    m_service = std::make_unique<systest::Service>(m_tmp, o);
    ASSERT_TRUE(m_service->Start()) << m_service->Output();
    // The P2P side answers punches only once logged on, and the rendezvous server pairs a
    // device only with a PC whose heartbeat it has had.
    ASSERT_TRUE(systest::WaitUntil([&] { return !m_central->LoggedOnStation().empty(); }, 20000))
        << m_central->Output() << m_service->Log();
    m_station = m_central->LoggedOnStation();
    ASSERT_TRUE(systest::WaitUntil([&] { return m_rendezvous->Knows(m_station); }, 20000))
        << m_rendezvous->Output() << m_service->Log();
  }

  void TearDown() override {
    if (!m_service) return;
    EXPECT_TRUE(m_service->WaitIdle(10000));
    m_service->Stop();
    EXPECT_EQ(m_service->Reports(), "");
    m_rendezvous->Stop();
    EXPECT_EQ(systest::CrashReports(m_rendezvous->Output()), "");
  }

  platform::CommandResult Device(const std::string& station, std::vector<std::string> command) {
    std::vector<std::string> argv{systest::DeviceProgram(), "--p2p", m_rendezvous->Address(),
                                  "--station", station, "--quiet"};
    argv.insert(argv.end(), command.begin(), command.end());
    return platform::RunCommand(argv, kRunMs);
  }

  // The PC's P2P port, as anyone may learn it from the rendezvous server.
  uint16_t PcPort() const {
    std::string id = m_station;
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::smatch m;
    const std::string out = m_rendezvous->Output();
    const std::regex line("station " + id + " \\([^)]*\\) at 127\\.0\\.0\\.1:(\\d+)");
    if (!std::regex_search(out, m, line)) return 0;
    return static_cast<uint16_t>(std::stoi(m[1].str()));
  }

  // The service's lines about dropped punches, and the punches they count.
  std::vector<long> DropLines() const {
    std::vector<long> counts;
    const std::string log = m_service->Log();
    const std::regex line("p2p: (\\d+) punches dropped within");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
      counts.push_back(std::stol((*it)[1].str()));
    }
    return counts;
  }

  // Set by a derived fixture's constructor.
  std::vector<std::string> m_rendezvousArgs;
  std::vector<std::pair<std::string, std::string>> m_serviceEnv;

  support::TempDir m_tmp;
  std::string m_share;
  std::string m_large;
  std::string m_station;
  std::unique_ptr<systest::Rendezvous> m_rendezvous;
  std::unique_ptr<systest::Central> m_central;
  std::unique_ptr<systest::Service> m_service;
};

TEST_F(P2PSystemTest, DeviceProgramListsDownloadsAndUploadsThroughTheInstalledService) {
  platform::CommandResult shares = Device(m_station, {"shares"});
  ASSERT_EQ(shares.exitCode, 0) << shares.err << m_service->Log();
  EXPECT_EQ(shares.out,
            m_share + "\n" + std::filesystem::canonical(m_service->DefaultFolder()).string() +
                "\n");

  const std::string got = m_tmp.Sub("local/large.bin");
  platform::CommandResult get = Device(m_station, {"get", m_share + "/large.bin", got});
  ASSERT_EQ(get.exitCode, 0) << get.err << m_service->Log();
  EXPECT_TRUE(systest::ReadFile(got) == m_large) << "downloaded " << systest::FileSize(got)
                                                 << " of " << m_large.size() << " bytes";

  // Many 2,028-byte UDT messages and a short last one.
  const std::string upload = systest::RandomBytes(150 * 2028 + 613, 12);
  systest::WriteFile(m_tmp.Sub("local/up.bin"), upload);
  platform::CommandResult put = Device(m_station, {"put", m_tmp.Sub("local/up.bin"), m_share});
  ASSERT_EQ(put.exitCode, 0) << put.err << m_service->Log();
  const std::string landed = m_share + "/up.bin";
  EXPECT_TRUE(systest::WaitUntil([&] { return systest::ReadFile(landed) == upload; }, 10000))
      << "uploaded " << systest::FileSize(landed) << " of " << upload.size() << " bytes";

  // The rendezvous server paired the devices with the PC, and the PC passed its punches on.
  // (The server logs a confirmation when its datagram arrives, which may be after the
  // device has connected.)
  auto logged = [&](const std::string& text) {
    return systest::WaitUntil(
        [&] { return m_rendezvous->Output().find(text) != std::string::npos; }, 5000);
  };
  EXPECT_TRUE(logged("connects to station " + m_station)) << m_rendezvous->Output();
  EXPECT_TRUE(logged("station " + m_station + " confirms session")) << m_rendezvous->Output();
}

TEST_F(P2PSystemTest, UnknownStationIsAnError) {
  const std::string unknown = "02-00-00-00-00-09";
  ASSERT_NE(unknown, m_station);
  platform::CommandResult r = Device(unknown, {"shares"});
  EXPECT_EQ(r.exitCode, 2);  // no connection
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tirvan-device: station " + unknown + " is not online\n");
  // The PC it does know is still reached.
  platform::CommandResult known = Device(m_station, {"shares"});
  EXPECT_EQ(known.exitCode, 0) << known.err;
}

// Heartbeats as a PC sends them (150 bytes: head {150, 6, 5}, host name at 22, the
// station id's 6 bytes at 54, the e-mail at 86), from a socket on another loopback address.
class FakeHeartbeats {
 public:
  FakeHeartbeats(const char* from, uint16_t serverPort) : m_port(serverPort) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &sin.sin_addr);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  }
  ~FakeHeartbeats() { ::close(m_fd); }
  FakeHeartbeats(const FakeHeartbeats&) = delete;
  FakeHeartbeats& operator=(const FakeHeartbeats&) = delete;

  void Send(const uint8_t id[6]) const {
    uint8_t m[150] = {0, 150, 0, 6, 0, 5};
    std::memcpy(m + 22, "attacker", 8);
    std::memcpy(m + 54, id, 6);
    std::memcpy(m + 86, "attacker@example.com", 20);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(m_port);
    ::sendto(m_fd, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int m_fd = -1;
  uint16_t m_port;
};

// A sender at 127.0.0.9 that names the PC's station id every 10 ms, and one at
// 127.0.0.10 that announces 20,000 stations, leave the PC reachable peer to peer.
TEST_F(P2PSystemTest, SpoofedHeartbeatsAndATableFillLeaveThePcReachable) {
  uint8_t id[6] = {};
  for (int i = 0; i < 6; ++i) {  // "00-1A-2B-3C-4D-5E"
    id[i] = static_cast<uint8_t>(std::strtoul(m_station.substr(3 * i, 2).c_str(), nullptr, 16));
  }
  FakeHeartbeats flooder("127.0.0.10", m_rendezvous->port());
  for (int i = 0; i < 20000; ++i) {
    const uint8_t fake[6] = {0x02, 0xee, 0, static_cast<uint8_t>(i >> 16),
                             static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    flooder.Send(fake);
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<bool> stop{false};
  std::thread spoofer([&] {
    FakeHeartbeats s("127.0.0.9", m_rendezvous->port());
    while (!stop) {
      s.Send(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_TRUE(systest::WaitUntil(
      [&] {
        return m_rendezvous->Output().find(": heartbeat from 127.0.0.9:") != std::string::npos;
      },
      10000))
      << m_rendezvous->Output();
  platform::CommandResult shares = Device(m_station, {"shares"});
  stop = true;
  spoofer.join();
  EXPECT_EQ(shares.exitCode, 0) << shares.err << m_rendezvous->Output();
  EXPECT_EQ(m_rendezvous->Output().find("(attacker) at 127.0.0.9"), std::string::npos);
}

// A trickle of punches, each from a new socket of the device's own address, as a stranger
// who asked the rendezvous server for the PC's port sends them: the device still gets
// through during and after it, and the service tells of the dropped punches in one line.
TEST_F(P2PSystemTest, TrickleOfStrangersPunchesDoesNotCutTheDeviceOff) {
  const uint16_t pcPort = PcPort();
  ASSERT_NE(pcPort, 0) << m_rendezvous->Output();
  constexpr int kPunches = 24;
  std::atomic<int> sent{0};
  std::thread trickle([&] {
    for (int i = 0; i < kPunches; ++i) {
      const int fd = BoundSocket("127.0.0.1");
      if (fd >= 0 && SendTo(fd, StrangerPunch(fd, pcPort), pcPort)) ++sent;
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  if (!systest::WaitUntil([&] { return sent.load() >= 8; }, 10000)) {
    trickle.join();
    FAIL() << "the trickle did not go out";
  }
  platform::CommandResult during = Device(m_station, {"shares"});
  const bool trickling = sent.load() < kPunches;
  trickle.join();
  EXPECT_EQ(during.exitCode, 0) << during.err << m_service->Log();
  EXPECT_TRUE(trickling) << "the device's run outlasted the trickle";
  platform::CommandResult after = Device(m_station, {"shares"});
  EXPECT_EQ(after.exitCode, 0) << after.err << m_service->Log();

  // One line with the count, once the burst is over.
  ASSERT_TRUE(systest::WaitUntil([&] { return !DropLines().empty(); }, 30000)) << m_service->Log();
  const std::vector<long> lines = DropLines();
  ASSERT_EQ(lines.size(), 1u) << m_service->Log();
  EXPECT_GT(lines[0], 0);
  EXPECT_LE(lines[0], kPunches);
}

// A flood of punches from many loopback addresses at the rate this machine sends them,
// for a few seconds: the device gets through during and after it.
TEST_F(P2PSystemTest, FloodOfStrangersPunchesFromManyAddressesDoesNotCutTheDeviceOff) {
  const uint16_t pcPort = PcPort();
  ASSERT_NE(pcPort, 0) << m_rendezvous->Output();
  constexpr int kThreads = 2;
  constexpr int kSocketsPerThread = 128;
  constexpr long kMaxDatagrams = 20'000'000;
  std::atomic<bool> deviceDone{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> flood;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&, t] {
      std::vector<int> fds;
      std::vector<std::vector<uint8_t>> punches;
      for (int i = 0; i < kSocketsPerThread; ++i) {
        const int fd = BoundSocket("127.1." + std::to_string(t + 1) + "." + std::to_string(i + 1));
        if (fd < 0) continue;
        fds.push_back(fd);
        punches.push_back(StrangerPunch(fd, pcPort));
      }
      // Three seconds, longer while the device runs, never past eight or the count.
      auto going = [&] {
        const auto spent = Clock::now() - start;
        return sent.load(std::memory_order_relaxed) < kMaxDatagrams &&
               spent < std::chrono::seconds(8) &&
               (spent < std::chrono::seconds(3) || !deviceDone.load());
      };
      for (size_t i = 0; !fds.empty() && going(); ++i) {
        if (SendTo(fds[i % fds.size()], punches[i % fds.size()], pcPort)) {
          sent.fetch_add(1, std::memory_order_relaxed);
        }
      }
      for (int fd : fds) ::close(fd);
    });
  }
  if (!systest::WaitUntil([&] { return sent.load() >= 100000; }, 10000)) {
    deviceDone = true;
    for (std::thread& t : flood) t.join();
    FAIL() << "the flood did not go out: " << sent.load() << " datagrams";
  }
  platform::CommandResult during = Device(m_station, {"shares"});
  const long duringSent = sent.load();
  deviceDone = true;
  for (std::thread& t : flood) t.join();
  EXPECT_EQ(during.exitCode, 0) << during.err << m_service->Log();
  EXPECT_LT(duringSent, sent.load()) << "the flood ended before the device's run";
  platform::CommandResult after = Device(m_station, {"shares"});
  EXPECT_EQ(after.exitCode, 0) << after.err << m_service->Log();

  ASSERT_TRUE(systest::WaitUntil([&] { return !DropLines().empty(); }, 30000)) << m_service->Log();
  const std::vector<long> lines = DropLines();
  ASSERT_EQ(lines.size(), 1u) << m_service->Log();
  EXPECT_GT(lines[0], 1000);
  EXPECT_LE(lines[0], sent.load());
}

// A stranger who learnt the PC's P2P port floods it with punches shaped as the rendezvous
// server's (from non-zero, naming no device), from other ports of the server's own
// address and from other addresses, at the rate this machine sends them: three seconds at
// least, then until Stop, never past eight or the count.
class ServerShapedFlood {
 public:
  explicit ServerShapedFlood(uint16_t pcPort) : m_start(Clock::now()) {
    constexpr int kThreads = 3;
    constexpr int kSocketsPerThread = 64;
    for (int t = 0; t < kThreads; ++t) {
      m_threads.emplace_back([this, t, pcPort] {
        std::vector<int> fds;
        for (int i = 0; i < kSocketsPerThread; ++i) {
          const int fd = BoundSocket(t == 0 ? "127.0.0.1"
                                            : "127.3." + std::to_string(t) + "." +
                                                  std::to_string(i + 1));
          if (fd >= 0) fds.push_back(fd);
        }
        std::vector<uint8_t> punch(32, 0);
        const uint8_t head[] = {0, 32, 0, 6, 0, 3, 0, 1};
        std::memcpy(punch.data(), head, sizeof head);
        for (size_t i = 0; !fds.empty() && Going(); ++i) {
          if (SendTo(fds[i % fds.size()], punch, pcPort)) {
            m_sent.fetch_add(1, std::memory_order_relaxed);
          }
        }
        for (int fd : fds) ::close(fd);
      });
    }
  }
  ~ServerShapedFlood() { Stop(); }
  ServerShapedFlood(const ServerShapedFlood&) = delete;
  ServerShapedFlood& operator=(const ServerShapedFlood&) = delete;

  // Waits until it has sent n datagrams, up to ms.
  bool Reached(long n, int ms) const { return systest::WaitUntil([&] { return sent() >= n; }, ms); }
  long sent() const { return m_sent.load(); }
  // Lets it end once its three seconds are over, and waits for that.
  void Stop() {
    m_done = true;
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
  }

 private:
  bool Going() const {
    const auto spent = Clock::now() - m_start;
    return m_sent.load(std::memory_order_relaxed) < 30'000'000 && spent < std::chrono::seconds(8) &&
           (spent < std::chrono::seconds(3) || !m_done.load());
  }

  const Clock::time_point m_start;
  std::atomic<bool> m_done{false};
  std::atomic<long> m_sent{0};
  std::vector<std::thread> m_threads;
};

// The service's heartbeats every 200 ms, and a rendezvous server that forgets a PC it has
// not heard for 1.5 s.
class P2PServerFloodTest : public P2PSystemTest {
 protected:
  P2PServerFloodTest() {
    m_rendezvousArgs = {"--station-ttl", "1500"};
    m_serviceEnv = {{"TIRVAN_P2P_HEARTBEAT_MS", "200"}};
  }
  ~P2PServerFloodTest() override { ::unsetenv("TIRVAN_P2P_HEARTBEAT_MS"); }
};

// Under the flood the device gets through while it goes on, and the service's heartbeats
// keep the PC known to the server throughout, twice as long as it keeps a silent PC.
TEST_F(P2PServerFloodTest, DeviceConnectsAndHeartbeatsGoOnDuringAFloodOfServerShapedPunches) {
  const uint16_t pcPort = PcPort();
  ASSERT_NE(pcPort, 0) << m_rendezvous->Output();
  ServerShapedFlood flood(pcPort);
  ASSERT_TRUE(flood.Reached(100000, 10000)) << "the flood did not go out: " << flood.sent();
  platform::CommandResult during = Device(m_station, {"shares"});
  const long duringSent = flood.sent();
  flood.Stop();
  EXPECT_EQ(during.exitCode, 0) << during.err << m_service->Log();
  EXPECT_LT(duringSent, flood.sent()) << "the flood ended before the device got through";
  platform::CommandResult after = Device(m_station, {"shares"});
  EXPECT_EQ(after.exitCode, 0) << after.err << m_service->Log();
  EXPECT_EQ(m_rendezvous->Output().find("gone quiet"), std::string::npos) << m_rendezvous->Output();
}

// Under the flood every punch the server sends the PC for a device reaches the service:
// a device at 127.0.0.5 asks for the PC 60 times (within the server's budgets), the server
// sends the PC three punches a request, and the PC passes each on to the device three
// times.
TEST_F(P2PServerFloodTest, EveryPunchOfTheServerIsPassedOnDuringTheFlood) {
  const uint16_t pcPort = PcPort();
  ASSERT_NE(pcPort, 0) << m_rendezvous->Output();
  const int device = BoundSocket("127.0.0.5");
  ASSERT_GE(device, 0);
  int big = 1 << 20;
  ::setsockopt(device, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  timeval tick{0, 20000};
  ::setsockopt(device, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  std::atomic<int> passedOn{0};
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    uint8_t buf[64];
    while (reading) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(device, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n == 32 && buf[5] == 3 && ntohs(from.sin_port) == pcPort) ++passedOn;
    }
  });
  uint8_t req[38] = {0, 38, 0, 6, 0, 6};  // head {38, 6, 6}, the station id's 6 bytes at 6
  for (int i = 0; i < 6; ++i) {
    req[6 + i] =
        static_cast<uint8_t>(std::strtoul(m_station.substr(3 * i, 2).c_str(), nullptr, 16));
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(m_rendezvous->port());

  constexpr int kRequests = 60;
  ServerShapedFlood flood(pcPort);
  const bool going = flood.Reached(100000, 10000);
  for (int i = 0; going && i < kRequests; ++i) {
    ::sendto(device, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  const long sentDuring = flood.sent();
  flood.Stop();
  systest::WaitUntil([&] { return passedOn.load() >= 9 * kRequests; }, 3000);
  reading = false;
  reader.join();
  ::close(device);
  ASSERT_TRUE(going) << "the flood did not go out: " << flood.sent();
  EXPECT_LT(sentDuring, flood.sent()) << "the flood ended before the requests";
  // Loopback on a loaded machine may lose one datagram now and then; a flood that reached
  // the server's socket loses a share of them all.
  EXPECT_GE(passedOn.load(), 9 * kRequests - 3) << m_rendezvous->Output();
}

// Strangers ask the rendezvous server for the PC without pause, far beyond what one
// address may: two other addresses, or another port of the device's own address. The
// server shares the PC's punches between the addresses asking and an address's requests
// between its ports, so the device program's list comes within its own retry time.
TEST_F(P2PSystemTest, ConnectRequestFloodsLeaveTheDeviceItsShare) {
  uint8_t req[38] = {0, 38, 0, 6, 0, 6};  // head {38, 6, 6}, the station id's 6 bytes at 6
  for (int i = 0; i < 6; ++i) {
    req[6 + i] =
        static_cast<uint8_t>(std::strtoul(m_station.substr(3 * i, 2).c_str(), nullptr, 16));
  }
  struct Case {
    const char* name;
    std::vector<std::string> strangers;
  };
  const Case cases[] = {
      {"two stranger addresses", {"127.0.0.2", "127.0.0.3"}},
      {"another port of the device's address", {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> flooding{true};
    std::atomic<long> sent{0};
    std::vector<std::thread> flood;
    for (const std::string& addr : c.strangers) {
      flood.emplace_back([&, addr] {
        const int fd = BoundSocket(addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(m_rendezvous->port());
        // About 5,000 requests a second: 25 times what one address may send.
        while (fd >= 0 && flooding) {
          for (int i = 0; i < 5; ++i) {
            if (::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
              ++sent;
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd >= 0) ::close(fd);
      });
    }
    const bool going = systest::WaitUntil(
        [&] { return sent.load() >= 2000 * static_cast<long>(c.strangers.size()); }, 10000);
    platform::CommandResult shares;
    if (going) shares = Device(m_station, {"shares"});
    flooding = false;
    for (std::thread& t : flood) t.join();
    ASSERT_TRUE(going) << "the flood did not go out: " << sent.load() << " requests";
    EXPECT_EQ(shares.exitCode, 0) << shares.err << m_rendezvous->Output();
    EXPECT_NE(shares.out.find(m_share), std::string::npos) << shares.out;
  }
}

}  // namespace
