// The P2P client's tests: scripted UDP peers on loopback, and a fixture that runs the
// client against a scripted rendezvous server and reads its log.
#pragma once

#include "comm/p2p_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comm/core.h"
#include "comm/host_identity.h"
#include "comm/log.h"
#include "comm/thread_pool.h"
#include "comm/wire.h"
#include "support/temp_dir.h"

namespace p2ptest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

inline uint32_t Ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

inline Bytes Punch(uint16_t from, uint32_t addr1, uint16_t port1, uint32_t addr2,
                   uint16_t port2, size_t size = kHolePunchMsgSize) {
  Bytes m(std::max(size, kHolePunchMsgSize), 0);
  P2PMsgHead{static_cast<uint16_t>(size), kP2PHeadConstant, P2P_HOLE_PUNCH}.Encode(m.data());
  HolePunchMsg p;
  p.from = from;
  p.addr1 = addr1;
  p.port1 = port1;
  p.addr2 = addr2;
  p.port2 = port2;
  for (int i = 0; i < 12; ++i) p.passOn[i] = static_cast<uint8_t>(0xA0 + i);
  p.EncodeBody(m.data());
  m.resize(size);
  return m;
}

// A plain UDP socket on 127.0.0.1 at a port the system picks.
class UdpPeer {
 public:
  UdpPeer() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = Loopback();
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sin), &len);
    m_port = ntohs(sin.sin_port);
  }
  ~UdpPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return m_port; }
  int fd() const { return m_fd; }
  // Hands the descriptor over (to UDT); the peer no longer closes it.
  int Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

  void SendTo(uint16_t port, const Bytes& data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = Loopback();
    to.sin_port = htons(port);
    ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  std::optional<Bytes> Recv(int timeoutMs, sockaddr_in* from = nullptr) const {
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return std::nullopt;
    Bytes buf(4096);
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sin), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    if (from != nullptr) *from = sin;
    return buf;
  }

  // Every datagram that arrives until the socket stays quiet for quietMs.
  std::vector<Bytes> Drain(int quietMs) const {
    std::vector<Bytes> out;
    while (auto m = Recv(quietMs)) out.push_back(*m);
    return out;
  }
  // Every datagram that arrives within ms.
  std::vector<Bytes> CollectFor(int ms) const {
    std::vector<Bytes> out;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
      if (auto m = Recv(left)) out.push_back(*m);
    }
    return out;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

inline std::mutex g_lostMutex;
inline std::vector<int32_t> g_lost;

inline void RecordLost(int32_t sock) {
  std::lock_guard<std::mutex> lock(g_lostMutex);
  g_lost.push_back(sock);
}

class P2PClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_Log.Open(m_dir.Sub("Log.txt"), LOG_DEBUG, false));
    g_Log.SetRepeatWindow(0);  // the cases count repeated lines
    OS_ClearStopFlag();
    if (g_ThreadPool == nullptr) g_ThreadPool = ThreadPool_Create();
    g_MacAddr = "00-1A-2B-3C-4D-5E";
    m_opt.heartBeatIntervalMs = 100;
    m_opt.pollTimeoutMs = 100;
    m_opt.udtConnectTimeoutMs = 3000;
    m_opt.udtLingerSec = 0;
    m_opt.stopWaitMs = 3000;
    m_opt.bindAddr = Loopback();
    const uint16_t serverPort = m_server.port();
    m_opt.serverInfo = [serverPort](std::string& host, uint16_t& port) {
      host = "127.0.0.1";
      port = serverPort;
    };
    m_opt.email = [] { return std::string("owner@example.com"); };
    m_opt.hostName = [] { return std::string("study-pc"); };
    g_LogOnRtn = 0;
    {
      std::lock_guard<std::mutex> lock(g_lostMutex);
      g_lost.clear();
    }
    OS_SetUdtPeerLostHook(RecordLost);
  }

  void TearDown() override {
    Stop();
    g_Log.Close();
    g_Log.SetRepeatWindow(CLog::kDefaultRepeatWindowMs);
  }

  void Start() {
    SetP2PClientOptions(m_opt);
    m_client = std::thread([] { StartP2PClient(nullptr); });
    for (int i = 0; i < 2500 && P2PClientPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(P2PClientPort(), 0);
    m_pcPort = P2PClientPort();
  }

  // Waits for the first heartbeat, after which the server's address is known.
  void AwaitHeartBeat() { ASSERT_TRUE(m_server.Recv(2000).has_value()); }

  void Stop() {
    if (!m_client.joinable()) return;
    OS_SetStopFlag();
    m_client.join();
  }

  std::string Log() const { return m_dir.Read("Log.txt"); }
  size_t LogCount(const std::string& text) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  template <typename Pred>
  bool WaitFor(Pred pred, int timeoutMs = 3000) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool WaitLog(const std::string& text, int timeoutMs = 3000) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      if (LogCount(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // UDT reads the client's socket too and may take any one datagram, so a message
  // whose effect is a log line is sent until the line shows.
  bool SendUntilLogged(const UdpPeer& peer, const Bytes& msg, const std::string& text) const {
    // Up to 10 s in all: a loaded machine may keep the client's thread from the datagram.
    for (int i = 0; i < 100; ++i) {
      peer.SendTo(m_pcPort, msg);
      if (WaitLog(text, 100)) return true;
    }
    return false;
  }

  support::TempDir m_dir;
  P2PClientOptions m_opt;
  UdpPeer m_server;
  std::thread m_client;
  uint16_t m_pcPort = 0;
};

}  // namespace p2ptest
