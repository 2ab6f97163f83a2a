// Peer to peer end to end on loopback: the service's P2P client with its real device
// handlers, the rendezvous server and the device client (in-process and the
// tirvan-device program) listing and downloading over UDT; and LAN discovery leading the
// device program to the local server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <array>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/download.h"
#include "app/listing.h"
#include "app/transfer_table.h"
#include "comm/config_db.h"
#include "comm/core.h"
#include "comm/discovery.h"
#include "comm/dispatch.h"
#include "comm/errors.h"
#include "comm/host_identity.h"
#include "comm/local_server.h"
#include "comm/log.h"
#include "contract/opcodes.h"
#include "comm/p2p_client.h"
#include "comm/sqlite_db.h"
#include "comm/thread_pool.h"
#include "device/device_client.h"
#include "device/udt_transport.h"
#include "platform/service_manager.h"
#include "rendezvous/p2p_link.h"
#include "rendezvous/rendezvous_server.h"
#include "rendezvous/rendezvous_wire.h"
#include "support/temp_dir.h"
#include "rendezvous_program.h"
#include "support/source_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kStationId = "00-1A-2B-3C-4D-5E";

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs = 5000) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class P2PEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_Log.Open(m_dir.Sub("Log.txt"), LOG_DEBUG, false));
    g_DB.OpenFile(m_dir.Sub("Tirvan.db").c_str());
    g_DB.RunCommand(support::ShippedSchema().c_str());
    m_dir.MakeDir("share");
    m_dir.MakeDir("local");
    m_share = m_dir.Sub("share");
    ASSERT_EQ(SetShareInfo({m_share}), 0);
    m_small = RandomBytes(2500, 1);
    m_large = RandomBytes(300000, 2);
    m_dir.Write("share/small.bin", m_small);
    m_dir.Write("share/large.bin", m_large);

    OS_ClearRegistry();
    for (auto [fn, op] : std::vector<std::pair<RegFun, uint16_t>>{
             {ReqDownLoadFile, OP_REQ_DOWN_LOAD_FILE},
             {AllowDownLoadFile, OP_ALLOW_DOWN_LOAD_FILE},
             {RefuseDownLoadFile, OP_REFUSE_DOWN_LOAD_FILE},
             {GetShareInfo, OP_GET_SHARE_INFO},
             {GetAllSubFile, OP_GET_ALL_SUB_FILE}}) {
      ASSERT_EQ(OS_RegFunction(fn, op), ERR_OK);
    }
    TransTableClear();
    TransTableInit();
    OS_SetUdtPeerLostHook(TransCloseUdtSocket);

    OS_ClearStopFlag();
    g_LogOnRtn = 0;
    g_MacAddr = kStationId;
    if (g_ThreadPool == nullptr) g_ThreadPool = ThreadPool_Create();

    ASSERT_NO_FATAL_FAILURE(StartRendezvous());
    ASSERT_NO_FATAL_FAILURE(StartClient());
  }

  // The rendezvous server in this process; the fixture of the server program replaces it.
  virtual void StartRendezvous() {
    rendezvous::RendezvousOptions ro;
    ro.pollMs = 20;
    m_rendezvous = std::make_unique<rendezvous::RendezvousServer>(ro);
    std::string error;
    ASSERT_TRUE(m_rendezvous->Start(&error)) << error;
    m_rport = m_rendezvous->port();
  }
  virtual bool KnowsPc() const { return !m_rendezvous->Stations().empty(); }

  // The service's P2P client, announcing the PC from a new port at each start.
  void StartClient() {
    OS_ClearStopFlag();
    P2PClientOptions po;
    po.pollTimeoutMs = 100;
    // Generous for a loaded machine; the stop and a connect that succeeds do not wait them out.
    po.udtConnectTimeoutMs = 10000;
    po.udtLingerSec = 0;
    po.stopWaitMs = 10000;
    po.heartBeatIntervalMs = 200;
    po.bindAddr = htonl(INADDR_LOOPBACK);
    const uint16_t rport = m_rport;
    po.serverInfo = [rport](std::string& host, uint16_t& port) {
      host = "127.0.0.1";
      port = rport;
    };
    po.email = [] { return std::string("owner@example.com"); };
    po.hostName = [] { return std::string("study-pc"); };
    SetP2PClientOptions(po);
    m_client = std::thread([] { StartP2PClient(nullptr); });
    ASSERT_TRUE(WaitFor([this] { return KnowsPc(); }, 20000));
  }
  void StopClient() {
    OS_SetStopFlag();
    if (m_client.joinable()) m_client.join();
  }

  void TearDown() override {
    StopClient();
    m_rendezvous.reset();
    OS_SetUdtPeerLostHook(nullptr);
    OS_SetConnCloseHook(nullptr);
    TransTableClear();
    OS_ClearRegistry();
    g_DB.CloseFile();
    g_Log.Close();
  }

  device::P2PTarget Target() const {
    return device::P2PTarget{"127.0.0.1", m_rport, kStationId};
  }

  std::unique_ptr<device::DeviceClient> Connect() {
    std::string error;
    auto t = device::ConnectUdt(Target(), 20000, &error);
    EXPECT_TRUE(t) << error;
    if (!t) return nullptr;
    auto c = std::make_unique<device::DeviceClient>(std::move(t));
    c->SetTimeout(5000);
    return c;
  }

  std::string RendezvousArg() const { return "127.0.0.1:" + std::to_string(m_rport); }

  support::TempDir m_dir;
  std::string m_share;
  std::string m_small;
  std::string m_large;
  std::unique_ptr<rendezvous::RendezvousServer> m_rendezvous;
  uint16_t m_rport = 0;
  std::thread m_client;
};

TEST_F(P2PEndToEndTest, DeviceListsAndDownloadsOverUdt) {
  auto client = Connect();
  ASSERT_TRUE(client);
  // The PC passed the server's punch on.
  EXPECT_TRUE(WaitFor([this] { return m_rendezvous->Counters().confirmations >= 1; }));

  std::vector<std::string> shares;
  ASSERT_TRUE(client->GetShares(shares)) << client->LastError();
  EXPECT_NE(std::find(shares.begin(), shares.end(), m_share), shares.end());
  std::vector<device::FolderEntry> entries;
  ASSERT_TRUE(client->ListFolder(m_share, entries)) << client->LastError();
  EXPECT_EQ(entries.size(), 2u);

  struct Case {
    const char* name;
    const std::string* content;
  } cases[] = {{"small.bin", &m_small}, {"large.bin", &m_large}};
  uint32_t seq = 100;
  for (const Case& c : cases) {
    device::DownloadResult result;
    const std::string local = m_dir.Sub(std::string("local/") + c.name);
    ASSERT_TRUE(client->Download(++seq, m_share + "/" + c.name, local, device::DownloadOptions{},
                                 result))
        << client->LastError();
    EXPECT_EQ(result.end, device::DownloadEnd::Complete);
    EXPECT_TRUE(result.digestChecked);
    EXPECT_EQ(ReadFile(local), *c.content);
  }
  // From an offset, and a file that is not there.
  device::DownloadOptions from;
  from.mode = device::DownloadOptions::Mode::Offset;
  from.offset = 1500;
  device::DownloadResult part;
  ASSERT_TRUE(client->Download(++seq, m_share + "/small.bin", m_dir.Sub("local/part"), from, part));
  EXPECT_EQ(ReadFile(m_dir.Sub("local/part")), m_small.substr(1500));
  device::DownloadInfo info;
  EXPECT_FALSE(client->RequestDownload(++seq, m_share + "/missing.bin", info));
  EXPECT_EQ(client->LastCode(), ERR_FILE_NOT_EXIST);
  EXPECT_TRUE(WaitFor([] { return GetDownLoadCount() == 0; }));
}

TEST_F(P2PEndToEndTest, LostDeviceTakesItsTransfersWithIt) {
  auto client = Connect();
  ASSERT_TRUE(client);
  device::DownloadInfo info;
  ASSERT_TRUE(client->RequestDownload(7, m_share + "/large.bin", info)) << client->LastError();
  EXPECT_EQ(info.size, m_large.size());
  EXPECT_EQ(TransCount(TransKind::PendingDownload), 1u);
  client->Close();
  EXPECT_TRUE(WaitFor([] { return P2PPeerCount() == 0; }));
  // The peer leaves the list before its transfers are ended.
  EXPECT_TRUE(WaitFor([] { return TransCount(TransKind::PendingDownload) == 0; }))
      << TransCount(TransKind::PendingDownload);
}

TEST_F(P2PEndToEndTest, UnknownStationIsReported) {
  std::string error;
  auto t =
      device::ConnectUdt({"127.0.0.1", m_rport, "02-00-00-00-00-09"}, 10000, &error);
  EXPECT_FALSE(t);
  EXPECT_EQ(error, "station 02-00-00-00-00-09 is not online");
}

TEST_F(P2PEndToEndTest, LinkRefusesMessagesLongerThanThePcReads) {
  rendezvous::P2PLinkOptions o;
  o.rendezvousHost = "127.0.0.1";
  o.rendezvousPort = m_rport;
  o.stationId = kStationId;
  std::string error;
  auto link = rendezvous::P2PLink::Open(o, &error);
  ASSERT_TRUE(link) << error;
  std::vector<uint8_t> big(2049, 0);
  EXPECT_FALSE(link->Send(big.data(), big.size()));
  // The longest upload message: a 20-byte head and 2,028 data bytes.
  std::vector<uint8_t> longest(2048, 0);
  MsgHead{2048, 0x7777, 1}.Encode(longest.data());
  EXPECT_TRUE(link->Send(longest.data(), longest.size()));
  EXPECT_TRUE(WaitFor([this] { return m_dir.Read("Log.txt").find("Type(30583) not registe.") !=
                                      std::string::npos; }));
}

TEST_F(P2PEndToEndTest, DeviceProgramOverP2P) {
  platform::CommandResult shares = platform::RunCommand(
      {TIRVAN_DEVICE_BIN, "--p2p", RendezvousArg(), "--station", kStationId, "shares"}, 30000);
  ASSERT_EQ(shares.exitCode, 0) << shares.err;
  EXPECT_NE(shares.out.find(m_share), std::string::npos);
  const std::string local = m_dir.Sub("local/got.bin");
  platform::CommandResult get = platform::RunCommand(
      {TIRVAN_DEVICE_BIN, "--p2p", RendezvousArg(), "--station", kStationId, "--quiet", "get",
       m_share + "/large.bin", local},
      30000);
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(ReadFile(local), m_large);
  platform::CommandResult unknown = platform::RunCommand(
      {TIRVAN_DEVICE_BIN, "--p2p", RendezvousArg(), "--station", "02-00-00-00-00-09", "shares"},
      30000);
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.err.find("is not online"), std::string::npos);
}

// ---- The rendezvous server program under attack: a spoofer and a table fill from
// other loopback addresses, with the service's P2P client and the device program.

using rendezvous_test::RendezvousProgram;

// Sends 150-byte heartbeats from a socket of its own on a loopback address: every
// intervalMs for one station id until stopped, or once each for count station ids.
class FakePc {
 public:
  explicit FakePc(const char* addr) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &sin.sin_addr);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  }
  ~FakePc() {
    Stop();
    ::close(m_fd);
  }
  FakePc(const FakePc&) = delete;
  FakePc& operator=(const FakePc&) = delete;

  void Repeat(uint16_t port, const uint8_t station[6], int intervalMs) {
    std::array<uint8_t, 6> id;
    std::copy(station, station + 6, id.begin());
    m_thread = std::thread([this, port, id, intervalMs] {
      while (!m_stop) {
        Send(port, id.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
      }
    });
  }
  void Fill(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      const uint8_t id[6] = {0x02, 0xee, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      Send(port, id);
      if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Send(uint16_t port, const uint8_t id[6]) const {
    uint8_t msg[kP2PHeartBeatSize];
    BuildP2PHeartBeat(msg, "attacker", id, "attacker@example.com");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(m_fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Asks the rendezvous server for a station without pause from a socket of its own on a
// loopback address, about perMs requests a millisecond, until stopped (or 30 s have passed).
class RequestFlood {
 public:
  RequestFlood(const char* addr, uint16_t port, const uint8_t station[6], int perMs = 20) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &sin.sin_addr);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    std::array<uint8_t, rendezvous::kConnectReqSize> req;
    rendezvous::BuildConnectReq(req.data(), station);
    m_thread = std::thread([this, port, req, perMs] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (!m_stop && Clock::now() < until) {
        for (int i = 0; i < perMs; ++i) {
          ::sendto(m_fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        m_sent += static_cast<uint64_t>(perMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~RequestFlood() {
    Stop();
    ::close(m_fd);
  }
  RequestFlood(const RequestFlood&) = delete;
  RequestFlood& operator=(const RequestFlood&) = delete;

  uint64_t Sent() const { return m_sent; }
  // The requests sent.
  uint64_t Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    return m_sent;
  }

 private:
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_sent{0};
  std::thread m_thread;
};

class P2PUnderAttackTest : public P2PEndToEndTest {
 protected:
  // It assumes heartbeats every 1000 ms (the client sends them every 200 ms): a PC moves
  // after 2 s of silence and is forgotten after 3 s. At most 2000 PCs, 256 per address.
  void StartRendezvous() override {
    m_program = std::make_unique<RendezvousProgram>(
        m_dir.Sub("rendezvous.out"),
        std::vector<std::string>{"--heartbeat-interval", "1000", "--station-ttl", "3000",
                                 "--max-stations", "2000"});
    m_rport = m_program->WaitPort();
    ASSERT_NE(m_rport, 0) << m_program->Output();
  }
  bool KnowsPc() const override { return m_program->Count(kAnnounced) > m_announced; }
  void TearDown() override {
    P2PEndToEndTest::TearDown();
    m_program.reset();
  }

  // The device program's share list over P2P.
  platform::CommandResult Shares() {
    return platform::RunCommand(
        {TIRVAN_DEVICE_BIN, "--p2p", RendezvousArg(), "--station", kStationId, "shares"}, 30000);
  }

  static constexpr const char* kAnnounced = "station 00-1A-2B-3C-4D-5E (study-pc) at 127.0.0.1:";
  std::unique_ptr<RendezvousProgram> m_program;
  size_t m_announced = 0;  // announcements of the PC seen before the client's last start
};

TEST_F(P2PUnderAttackTest, DevicesReachThePcThroughASpooferARestartAndATableFill) {
  // A spoofer at 127.0.0.9 names the PC's station id every 10 ms while the PC is up.
  FakePc spoofer("127.0.0.9");
  const uint8_t station[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};  // kStationId
  spoofer.Repeat(m_rport, station, 10);
  ASSERT_TRUE(WaitFor([&] { return m_program->Count(": heartbeat from 127.0.0.9:") > 0; }))
      << m_program->Output();
  for (int i = 0; i < 2; ++i) {
    platform::CommandResult shares = Shares();
    ASSERT_EQ(shares.exitCode, 0) << shares.err << m_program->Output();
    EXPECT_NE(shares.out.find(m_share), std::string::npos);
  }
  spoofer.Stop();
  EXPECT_EQ(m_program->Count("(attacker) at"), 0u) << m_program->Output();

  // The PC restarts on a new port and moves there once its old one has been silent for
  // two intervals.
  StopClient();
  m_announced = m_program->Count(kAnnounced);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  platform::CommandResult shares = Shares();
  EXPECT_EQ(shares.exitCode, 0) << shares.err << m_program->Output();

  // The PC is away until the server forgets it; meanwhile one sender at 127.0.0.10 announces
  // 3,000 stations. The PC is taken again when it comes back.
  StopClient();
  ASSERT_TRUE(WaitFor([&] { return m_program->Count("station 00-1A-2B-3C-4D-5E gone quiet") > 0; },
                      10000))
      << m_program->Output();
  FakePc flooder("127.0.0.10");
  flooder.Fill(m_rport, 3000);
  ASSERT_TRUE(WaitFor([&] { return m_program->Count("stations known at 127.0.0.10") > 0; }))
      << m_program->Output();
  m_announced = m_program->Count(kAnnounced);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  shares = Shares();
  EXPECT_EQ(shares.exitCode, 0) << shares.err << m_program->Output();
  // Only that address was refused, never the table as a whole.
  EXPECT_EQ(m_program->Count("stations known"), m_program->Count("stations known at"))
      << m_program->Output();
}

// Strangers ask for the PC without pause: one address, two addresses, or another port of
// the device program's own address. The server takes their requests at a bounded rate, so
// the PC is not flooded with punches, and shares the PC's punches between the addresses
// asking and an address's requests between its ports: the device program gets through
// within its own retry time.
TEST_F(P2PUnderAttackTest, DevicesReachThePcThroughConnectRequestFloods) {
  const uint8_t station[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};  // kStationId
  struct Case {
    const char* name;
    std::vector<const char*> strangers;
    int perMs;  // requests each sends a millisecond
  };
  const Case cases[] = {
      {"one address", {"127.0.0.11"}, 20},
      {"two addresses", {"127.0.0.2", "127.0.0.3"}, 5},
      {"the device's own address", {"127.0.0.1"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    std::vector<std::unique_ptr<RequestFlood>> floods;
    for (const char* addr : c.strangers) {
      floods.push_back(std::make_unique<RequestFlood>(addr, m_rport, station, c.perMs));
    }
    // Each has sent ten times an address's budget of a second before the device asks.
    for (const auto& flood : floods) {
      ASSERT_TRUE(WaitFor([&] { return flood->Sent() >= 2000; })) << m_program->Output();
    }
    for (int i = 0; i < 2; ++i) {
      platform::CommandResult shares = Shares();
      ASSERT_EQ(shares.exitCode, 0) << shares.err << m_program->Output();
      EXPECT_NE(shares.out.find(m_share), std::string::npos);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    for (size_t i = 0; i < floods.size(); ++i) {
      EXPECT_GE(floods[i]->Stop(), 1000u);
      // At most a line a second for each kind the flood causes (taken, dropped by either
      // limit), and their counts: nothing like a line per request.
      EXPECT_LE(m_program->Count("device " + std::string(c.strangers[i]) + ":"),
                3 * static_cast<size_t>(seconds + 2))
          << m_program->Output();
    }
  }
}

// ---- Discovery: the device program finds the local server and uses it.

class DiscoveryEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_Log.Open(m_dir.Sub("Log.txt"), LOG_DEBUG, false));
    g_DB.OpenFile(m_dir.Sub("Tirvan.db").c_str());
    g_DB.RunCommand(support::ShippedSchema().c_str());
    AccountInfo account{};
    std::strcpy(account.email, "owner@example.com");
    std::strcpy(account.psw, "hash");
    ASSERT_EQ(WriteLogOnInfo(account), 0);
    m_dir.MakeDir("share");
    ASSERT_EQ(SetShareInfo({m_dir.Sub("share")}), 0);
    OS_ClearRegistry();
    ASSERT_EQ(OS_RegFunction(GetShareInfo, OP_GET_SHARE_INFO), ERR_OK);
    OS_ClearStopFlag();

    g_LocalPort = 0;
    OS_ResetLocalServerState();
    m_server = std::thread(OS_RunEvent, nullptr);
    ASSERT_TRUE(WaitFor([] { return OS_LocalServerState() == LocalServerState::Running; }));

    DiscoveryOptions d;
    d.port = 0;
    d.recvTimeoutMs = 100;
    d.replyToSender = true;
    d.localIps = [](std::vector<std::string>& out) {
      out = {"10.0.0.2", "127.0.0.1"};
      return 0;
    };
    d.hostName = [] { return std::string("study-pc"); };
    SetDiscoveryOptions(d);
    m_discovery = std::thread([] { StartBroadcastServer(nullptr); });
    ASSERT_TRUE(WaitFor([] { return DiscoveryPort() != 0; }));
  }

  void TearDown() override {
    OS_SetStopFlag();
    if (m_discovery.joinable()) m_discovery.join();
    OS_StopLocalServer();
    if (m_server.joinable()) m_server.join();
    SetDiscoveryOptions(DiscoveryOptions{});
    OS_ClearRegistry();
    g_DB.CloseFile();
    g_Log.Close();
  }

  support::TempDir m_dir;
  std::thread m_server;
  std::thread m_discovery;
};

TEST_F(DiscoveryEndToEndTest, DeviceFindsThePcAndConnectsToTheAnnouncedPort) {
  const std::string port = std::to_string(DiscoveryPort());
  // The listing takes the answers that come within its time-out; a loaded machine may answer
  // later, and then the question is asked again.
  platform::CommandResult list;
  for (int attempt = 0; attempt < 20; ++attempt) {
    list = platform::RunCommand({TIRVAN_DEVICE_BIN, "--timeout", "500", "discover", "--address",
                                 "127.0.0.1", "--port", port},
                                30000);
    if (list.err.find("no PC answered") == std::string::npos) break;
  }
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out, "127.0.0.1:" + std::to_string(g_LocalPort.load()) +
                          "  study-pc  owner@example.com\n");
  platform::CommandResult shares = platform::RunCommand(
      {TIRVAN_DEVICE_BIN, "discover", "--address", "127.0.0.1", "--port", port, "shares"}, 30000);
  ASSERT_EQ(shares.exitCode, 0) << shares.err;
  EXPECT_EQ(shares.out, m_dir.Sub("share") + "\n");
}

}  // namespace
