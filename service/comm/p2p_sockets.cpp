#include "comm/p2p_sockets.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <udt/udt.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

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

// The steering program of the reuseport group: P2P punches and acknowledgements to the
// service's socket (index 0), the rendezvous server's punches (from non-zero, sent from
// its address and port) to index 2, those of announced senders to index 3, everything
// else to UDT's (1). A punch that claims to be the server's from any other sender takes
// the devices' way: a steering program cannot drop it, and the receive loop ignores it.
// A datagram too short for a load lands on index 0. Jumps only go forward and at most a
// few instructions, so the list may be long.
static std::vector<sock_filter> SteeringProgram(const std::optional<P2PSender>& server,
                                                const std::vector<P2PSender>& announced) {
  auto op = [](uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) {
    return sock_filter{code, jt, jf, k};
  };
  constexpr uint16_t kLdH = BPF_LD | BPF_H | BPF_ABS;
  constexpr uint16_t kJeq = BPF_JMP | BPF_JEQ | BPF_K;
  constexpr uint16_t kRet = BPF_RET | BPF_K;
  std::vector<sock_filter> code = {
      op(kLdH, 2),                         // 0: the constant at payload offset 2 ...
      op(kJeq, kP2PHeadConstant, 0, 5),    // 1: ... or UDT's (7)
      op(kLdH, 4),                         // 2: the opcode at 4
      op(kJeq, P2P_HOLE_PUNCH, 0, 2),      // 3: a punch, or on to 6
      op(kLdH, 6),                         // 4: its "from" ...
      op(BPF_JMP | BPF_JA, 3),             // 5: ... to M[1] (9)
      op(kJeq, P2P_HOLE_ACK, 1, 0),        // 6: an acknowledgement (8) ...
      op(kRet, 1),                         // 7: ... or UDT's
      op(BPF_LD | BPF_IMM, 0),             // 8: a device's: "from" 0
      op(BPF_ST, 1),                       // 9: M[1]: "from"
      op(BPF_LD | BPF_B | BPF_ABS, SKF_NET_OFF),  // 10: IPv4 with no options ...
      op(kJeq, 0x45, 1, 0),
      op(kRet, 0),                                // ... or the service's
      op(BPF_LD | BPF_W | BPF_ABS, SKF_NET_OFF + 12),  // the source address in M[0],
      op(BPF_ST, 0),
      op(kLdH, SKF_NET_OFF + 20),                      // the source port in X
      op(BPF_MISC | BPF_TAX, 0),
  };
  if (server) {
    code.push_back(op(BPF_LD | BPF_MEM, 1));           // the server's punch ...
    code.push_back(op(kJeq, 0, 5, 0));
    code.push_back(op(BPF_LD | BPF_MEM, 0));           // ... from its address ...
    code.push_back(op(kJeq, ntohl(server->addr), 0, 3));
    code.push_back(op(BPF_MISC | BPF_TXA, 0));         // ... and port
    code.push_back(op(kJeq, server->port, 0, 1));
    code.push_back(op(kRet, 2));
  }
  // The devices' way: an announced sender's punch or acknowledgement, or the service's.
  for (const P2PSender& a : announced) {
    code.push_back(op(BPF_LD | BPF_MEM, 0));
    code.push_back(op(kJeq, ntohl(a.addr), 0, 3));
    code.push_back(op(BPF_MISC | BPF_TXA, 0));
    code.push_back(op(kJeq, a.port, 0, 1));
    code.push_back(op(kRet, 3));
  }
  code.push_back(op(kRet, 0));
  return code;
}

int SteerSenders(int fd, const std::optional<P2PSender>& server,
                 const std::vector<P2PSender>& announced) {
  std::vector<sock_filter> code = SteeringProgram(
      server, announced.size() > kMaxSteeredSenders
                  ? std::vector<P2PSender>(announced.begin(),
                                           announced.begin() + kMaxSteeredSenders)
                  : announced);
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0 ? 0
                                                                                         : -1;
}

void P2PSteering::Set(const std::optional<P2PSender>& server, std::vector<P2PSender> announced) {
  if (m_fd < 0 || (server == m_server && announced == m_announced)) return;
  if (SteerSenders(m_fd, server, announced) != 0) {
    if (!m_failed) TLOG(MOD_COMMLIB, LOG_WARNING, "p2p senders not steered: %s", std::strerror(errno));
    m_failed = true;
    return;
  }
  m_failed = false;
  m_server = server;
  m_announced = std::move(announced);
}

int OpenUdtCarrierSocket(int fd, int* udtFd, int* serverFd, int* announcedFd) {
  // In the reuseport group the service's socket is index 0, UDT's 1, the one for the
  // rendezvous server's punches 2, the one for the devices it announced 3.
  int joined[3] = {-1, -1, -1};
  bool ok = true;
  for (int& s : joined) ok = ok && (s = JoinGroup(fd)) >= 0;
  if (ok && SteerSenders(fd, std::nullopt, {}) == 0) {
    *udtFd = joined[0];
    *serverFd = joined[1];
    *announcedFd = joined[2];
    return 0;
  }
  TLOG(MOD_COMMLIB, LOG_WARNING, "p2p socket shared with udt: %s", std::strerror(errno));
  for (int s : joined) {
    if (s >= 0) ::close(s);
  }
  *serverFd = -1;
  *announcedFd = -1;
  *udtFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return *udtFd >= 0 ? 0 : -1;
}

void ReadDatagramBatch(
    int src, uint8_t* bufs,
    const std::function<void(const uint8_t*, ssize_t, const sockaddr_in&)>& handle) {
  mmsghdr msgs[kP2PBatch] = {};
  iovec iov[kP2PBatch];
  sockaddr_in froms[kP2PBatch];
  for (unsigned i = 0; i < kP2PBatch; ++i) {
    iov[i] = {bufs + i * kP2PDatagramMax, kP2PDatagramMax};
    froms[i] = sockaddr_in{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &froms[i];
    msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
  }
  const int got = ::recvmmsg(src, msgs, kP2PBatch, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < got; ++i) {
    handle(bufs + static_cast<size_t>(i) * kP2PDatagramMax, static_cast<ssize_t>(msgs[i].msg_len),
           froms[i]);
  }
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
