// What the rendezvous server's tests share: a UDP socket on a loopback address, the
// messages of a PC and a device, and a wait with a deadline.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract/p2p.h"
#include "rendezvous/rendezvous_wire.h"

namespace rendezvous_test {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace rendezvous;

// The server shows these bytes as station "00-1A-2B-3C-4D-5E" in its list and logs.
inline constexpr uint8_t kStation[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
inline constexpr uint8_t kOther[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// A UDP socket on a loopback address (all of 127.0.0.0/8 is this host).
class Udp {
 public:
  explicit Udp(const char* addr = "127.0.0.1") {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &sin.sin_addr);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sin), &len);
    m_port = ntohs(sin.sin_port);
  }
  ~Udp() { ::close(m_fd); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  uint16_t port() const { return m_port; }

  void SendTo(uint16_t port, const uint8_t* data, size_t len) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(m_fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void SendTo(uint16_t port, const Bytes& b) const { SendTo(port, b.data(), b.size()); }
  // Waits up to timeoutMs for one datagram and returns nullopt on time-out or error; 0 checks only
  // what has already arrived, and recv cuts a datagram over 4096 bytes to 4096.
  std::optional<Bytes> Recv(int timeoutMs) const {
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return std::nullopt;
    Bytes buf(4096);
    ssize_t n = ::recv(m_fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// Builds a full-size heartbeat for the given station id and host name; tests shorten or alter it
// to make malformed cases.
inline Bytes HeartBeat(const uint8_t station[6], const std::string& host = "study-pc") {
  Bytes m(kP2PHeartBeatSize);
  BuildP2PHeartBeat(m.data(), host, station, "owner@example.com");
  return m;
}

inline Bytes ConnectReq(const uint8_t station[6]) {
  Bytes m(kConnectReqSize);
  BuildConnectReq(m.data(), station);
  return m;
}

// Checks pred before the first sleep, so a condition already true returns at once; otherwise it
// polls every 2 ms until true, or returns false at the deadline (10 s by default).
template <typename Pred>
inline bool WaitFor(Pred pred, int timeoutMs = 10000) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace rendezvous_test
