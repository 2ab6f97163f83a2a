#include "comm/p2p_sockets.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <udt/udt.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "comm/log.h"
#include "contract/p2p.h"
#include "platform/net.h"

int OpenP2PUdpSocket(uint32_t bindAddr, int timeoutMs, int* sock) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  platform::SetSocketTimeouts(fd, timeoutMs);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = bindAddr;
  // Bound with no reuse option, the socket gets a port no other socket holds: with
  // SO_REUSEADDR or SO_REUSEPORT set before the bind, the kernel may hand out a port that
  // another such socket already has, and the punches for it go astray. SO_REUSEPORT comes
  // after the bind, so that UDT's own socket can share the port (OpenUdtCarrierSocket);
  // SO_REUSEADDR never, which would let any other user's socket bind the port as well.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);  // without it the two share fd
  *sock = fd;
  return 0;
}

namespace {

// A socket that joins fd's reuseport group on its address and port; -1 when it cannot.
int JoinGroup(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (s >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0 &&
      ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
      ::bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) {
    return s;
  }
  if (s >= 0) ::close(s);
  return -1;
}

}  // namespace

int OpenUdtCarrierSocket(int fd, int* udtFd, int* serverFd) {
  // In the reuseport group the service's socket is index 0, UDT's 1, the one for the
  // rendezvous server's punches 2.
  sock_filter code[] = {
      {BPF_LD | BPF_H | BPF_ABS, 0, 0, 2},  // the constant at payload offset 2 ...
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 6, kP2PHeadConstant},
      {BPF_LD | BPF_H | BPF_ABS, 0, 0, 4},  // ... and the opcode at 4
      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, P2P_HOLE_PUNCH},
      {BPF_JMP | BPF_JEQ | BPF_K, 2, 3, P2P_HOLE_ACK},
      {BPF_LD | BPF_H | BPF_ABS, 0, 0, 6},  // a punch's "from"
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0},
      {BPF_RET | BPF_K, 0, 0, 0},  // the service's socket (a datagram too short lands here)
      {BPF_RET | BPF_K, 0, 0, 1},  // UDT's
      {BPF_RET | BPF_K, 0, 0, 2},  // the server's punches
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  const int u = JoinGroup(fd);
  const int s = u >= 0 ? JoinGroup(fd) : -1;
  if (s >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0) {
    *udtFd = u;
    *serverFd = s;
    return 0;
  }
  TLOG(MOD_COMMLIB, LOG_WARNING, "p2p socket shared with udt: %s", std::strerror(errno));
  if (u >= 0) ::close(u);
  if (s >= 0) ::close(s);
  *serverFd = -1;
  *udtFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return *udtFd >= 0 ? 0 : -1;
}

int NewRendezvousUdtSocket(int udtFd, int lingerSec, int* out) {
  UDTSOCKET u = UDT::socket(AF_INET, SOCK_DGRAM, 0);
  if (u == UDT::INVALID_SOCK) return -1;
  bool on = true;
  linger lg{};
  lg.l_onoff = lingerSec > 0 ? 1 : 0;
  lg.l_linger = lingerSec;
  if (UDT::setsockopt(u, 0, UDT_RENDEZVOUS, &on, sizeof on) == UDT::ERROR ||
      UDT::setsockopt(u, 0, UDT_LINGER, &lg, sizeof lg) == UDT::ERROR ||
      UDT::bind2(u, udtFd) == UDT::ERROR) {
    UDT::close(u);
    return -1;
  }
  *out = u;
  return 0;
}

int StartRendezvousConnect(int udtFd, int lingerSec, const sockaddr_in& peer, int* udtSock) {
  int u = -1;
  if (NewRendezvousUdtSocket(udtFd, lingerSec, &u) != 0) return -1;
  bool off = false;
  if (UDT::setsockopt(u, 0, UDT_RCVSYN, &off, sizeof off) == UDT::ERROR ||
      UDT::connect(u, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == UDT::ERROR) {
    UDT::close(u);
    return -1;
  }
  *udtSock = u;
  return 0;
}
