// The P2P client's sockets: a port no other socket shares, and the kernel's steering of
// punches, the server's punches and UDT's datagrams to their own sockets on it.
#include "comm/p2p_sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "contract/p2p.h"

namespace {

uint16_t PortOf(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

// A UDP socket with the given reuse options bound to port (0: one the system picks) on any
// address; -1 when the bind fails.
int Bound(uint16_t port, bool reuseAddr, bool reusePort) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (reuseAddr) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(P2PSockets, ThePortIsNeverOneAnotherSocketHolds) {
  // Other programs' sockets with reuse options, bound where the system picked. A socket
  // bound with such options itself may be handed one of their ports, and then the punches
  // meant for the service reach them (or the service joins their group and hears nothing).
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const size_t holders = std::min<size_t>(800, files.rlim_cur > 200 ? files.rlim_cur - 100 : 100);
  std::vector<int> held;
  std::set<uint16_t> heldPorts;
  for (size_t i = 0; i < holders; ++i) {
    const int fd = Bound(0, true, true);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    heldPorts.insert(PortOf(fd));
  }
  for (int i = 0; i < 300; ++i) {
    int fd = -1;
    ASSERT_EQ(OpenP2PUdpSocket(htonl(INADDR_ANY), 1000, &fd), 0);
    const uint16_t port = PortOf(fd);
    ::close(fd);
    ASSERT_EQ(heldPorts.count(port), 0u) << "open " << i << " got port " << port
                                          << ", which another socket holds";
  }
  for (int fd : held) ::close(fd);
}

TEST(P2PSockets, AnotherUsersSocketCannotShareThePort) {
  int fd = -1;
  ASSERT_EQ(OpenP2PUdpSocket(htonl(INADDR_ANY), 1000, &fd), 0);
  int udtFd = -1;
  int serverFd = -1;
  int announcedFd = -1;
  ASSERT_EQ(OpenUdtCarrierSocket(fd, &udtFd, &serverFd, &announcedFd), 0);
  // SO_REUSEADDR shares a port across users; SO_REUSEPORT only within one (this test's
  // own user may join, as the service's carriers do).
  const int stranger = Bound(PortOf(fd), true, false);
  EXPECT_EQ(stranger, -1) << "a socket with SO_REUSEADDR bound the service's port";
  if (stranger >= 0) ::close(stranger);
  ::close(announcedFd);
  ::close(serverFd);
  ::close(udtFd);
  ::close(fd);
}

TEST(P2PSockets, EveryKindOfDatagramReachesItsOwnSocket) {
  int fd = -1;
  ASSERT_EQ(OpenP2PUdpSocket(htonl(INADDR_LOOPBACK), 1000, &fd), 0);
  int udtFd = -1;
  int serverFd = -1;
  int announcedFd = -1;
  ASSERT_EQ(OpenUdtCarrierSocket(fd, &udtFd, &serverFd, &announcedFd), 0);
  ASSERT_GE(serverFd, 0) << "the kernel did not take the steering filter";
  ASSERT_GE(announcedFd, 0);

  const int server = Bound(0, false, false);     // the rendezvous server
  const int device = Bound(0, false, false);     // the device the server announces
  const int neighbour = Bound(0, false, false);  // another port of the same address
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(PortOf(fd));
  auto send = [&](int from, uint16_t opcode, uint16_t punchFrom) {
    uint8_t m[kHolePunchMsgSize] = {};
    P2PMsgHead{static_cast<uint16_t>(sizeof m), kP2PHeadConstant, opcode}.Encode(m);
    m[6] = static_cast<uint8_t>(punchFrom >> 8);
    m[7] = static_cast<uint8_t>(punchFrom);
    ::sendto(from, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  struct Case {
    const char* what;
    bool serverKnown;  // the server's address and port are steered
    bool announced;    // the device is steered apart
    const int* sender;
    uint16_t opcode;
    uint16_t punchFrom;
    const int* lands;
  } cases[] = {
      {"a device's punch", false, false, &device, P2P_HOLE_PUNCH, 0, &fd},
      {"a device's acknowledgement", false, false, &device, P2P_HOLE_ACK, 0, &fd},
      {"a UDT datagram", false, false, &device, 0x1234, 0, &udtFd},
      {"the server's punch before its address is known", false, false, &server, P2P_HOLE_PUNCH,
       1, &fd},
      {"the server's punch", true, false, &server, P2P_HOLE_PUNCH, 1, &serverFd},
      {"a stranger's punch shaped as the server's", true, false, &device, P2P_HOLE_PUNCH, 1, &fd},
      {"the server's punch beside announced devices", true, true, &server, P2P_HOLE_PUNCH, 1,
       &serverFd},
      {"a server-shaped punch from an announced device", true, true, &device, P2P_HOLE_PUNCH, 1,
       &announcedFd},
      {"a device's punch from the server's port", true, false, &server, P2P_HOLE_PUNCH, 0, &fd},
      {"an announced device's punch", true, true, &device, P2P_HOLE_PUNCH, 0, &announcedFd},
      {"an announced device's acknowledgement", false, true, &device, P2P_HOLE_ACK, 0,
       &announcedFd},
      {"a punch from its address's other port", true, true, &neighbour, P2P_HOLE_PUNCH, 0, &fd},
      {"its UDT datagram", true, true, &device, 0x1234, 0, &udtFd},
  };
  const P2PSender serverAt{htonl(INADDR_LOOPBACK), PortOf(server)};
  const std::vector<P2PSender> announced = {
      {htonl(INADDR_LOOPBACK) + htonl(7), 9},  // others announced before it
      {htonl(INADDR_LOOPBACK), static_cast<uint16_t>(PortOf(neighbour) ^ 1)},
      {htonl(INADDR_LOOPBACK), PortOf(device)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SteerSenders(fd, c.serverKnown ? std::optional<P2PSender>(serverAt) : std::nullopt,
                           c.announced ? announced : std::vector<P2PSender>{}),
              0);
    send(*c.sender, c.opcode, c.punchFrom);
    pollfd all[4] = {{fd, POLLIN, 0}, {udtFd, POLLIN, 0}, {serverFd, POLLIN, 0},
                     {announcedFd, POLLIN, 0}};
    ASSERT_EQ(::poll(all, 4, 5000), 1) << c.what << " went astray";
    for (const pollfd& p : all) {
      if ((p.revents & POLLIN) == 0) continue;
      EXPECT_EQ(p.fd, *c.lands) << c.what << " reached socket " << p.fd << ", not " << *c.lands
                                << " (service " << fd << ", UDT " << udtFd << ", server "
                                << serverFd << ", announced " << announcedFd << ")";
      uint8_t buf[64];
      ASSERT_GT(::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT), 0);
    }
  }
  for (int s : {server, device, neighbour, announcedFd, serverFd, udtFd, fd}) ::close(s);
}

}  // namespace
