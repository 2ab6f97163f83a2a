#include "comm/p2p_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <udt/udt.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "comm/config_db.h"
#include "comm/core.h"
#include "comm/dispatch.h"
#include "comm/host_identity.h"
#include "comm/log.h"
#include "comm/p2p_attempts.h"
#include "comm/p2p_client_detail.h"
#include "comm/p2p_sockets.h"
#include "comm/server_exchange.h"
#include "comm/thread_pool.h"
#include "comm/utils.h"
#include "comm/wire.h"
#include "platform/net.h"

namespace {

// The client's work items still running (scheduler, heartbeat, receivers).
std::mutex s_itemsMutex;
std::condition_variable s_itemsCond;
int s_items = 0;

}  // namespace

namespace p2p_client_detail {

// The options of the running client, copied once when it starts.
P2PClientOptions& Opt() {
  static P2PClientOptions o;
  return o;
}

ItemGuard::~ItemGuard() {
  std::lock_guard<std::mutex> lock(s_itemsMutex);
  --s_items;
  s_itemsCond.notify_all();
}

int QueueItem(ThreadPoolFn fn, void* arg) {
  {
    std::lock_guard<std::mutex> lock(s_itemsMutex);
    ++s_items;
  }
  int rc = ThreadPool_Add(g_ThreadPool, fn, arg);
  if (rc != 0) {
    std::lock_guard<std::mutex> lock(s_itemsMutex);
    --s_items;
    s_itemsCond.notify_all();
  }
  return rc;
}

}  // namespace p2p_client_detail

using namespace p2p_client_detail;

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> s_active{false};     // a client runs (only one at a time)
std::atomic<uint16_t> s_port{0};       // the UDP socket's bound port
int s_udtFd = -1;                      // the descriptor UDT runs on; UDT closes it
// The rendezvous server's resolved address: bit 48 set when known, then the address in
// network order and the port in host order.
std::atomic<uint64_t> s_server{0};

// Senders other than the receive loop hold it while they use g_P2PUdpSock or s_wakeFd;
// the stop takes it to mark them closed, so nothing is ever written to a reused
// descriptor.
std::mutex s_sockUse;
// An eventfd that wakes the receive loop when the server's address is set or changes
// (-1 when there is none; the loop then sees it at its next datagram or time-out).
std::atomic<int> s_wakeFd{-1};

bool WaitItems(unsigned ms) {
  std::unique_lock<std::mutex> lock(s_itemsMutex);
  return s_itemsCond.wait_for(lock, std::chrono::milliseconds(ms), [] { return s_items == 0; });
}

std::string AddrText(uint32_t addrNetworkOrder) {
  uint8_t b[4];
  std::memcpy(b, &addrNetworkOrder, 4);
  return IpToString(b);
}

sockaddr_in MakeAddr(uint32_t addrNetworkOrder, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addrNetworkOrder;
  sin.sin_port = htons(port);
  return sin;
}

// The rendezvous server's resolved address and port, once known.
std::optional<P2PSender> ResolvedServer() {
  const uint64_t s = s_server.load();
  if ((s >> 48) == 0) return std::nullopt;
  return P2PSender{static_cast<uint32_t>(s >> 16), static_cast<uint16_t>(s)};
}

bool IsFromServer(const sockaddr_in& from) {
  const std::optional<P2PSender> server = ResolvedServer();
  return server && server->addr == from.sin_addr.s_addr && server->port == ntohs(from.sin_port);
}

void SetServer(uint32_t addrNetworkOrder, uint16_t port) {
  s_server.store((uint64_t{1} << 48) | (uint64_t{addrNetworkOrder} << 16) | port);
  std::lock_guard<std::mutex> lock(s_sockUse);
  const int wake = s_wakeFd.load();
  const uint64_t one = 1;
  if (wake >= 0 && ::write(wake, &one, sizeof one) < 0) {
    TLOG(MOD_COMMLIB, LOG_DEBUG, "p2p receive loop not woken: %s", std::strerror(errno));
  }
}

// ---- The UDP socket and UDT.

int InitP2PUdpSock(int* sock) {
  return OpenP2PUdpSocket(Opt().bindAddr, Opt().socketTimeoutMs, sock);
}

int NewBoundUdtSocket(int* out) { return NewRendezvousUdtSocket(s_udtFd, Opt().udtLingerSec, out); }

int BindUdtToUdpSock(int* udtSock) { return NewBoundUdtSocket(udtSock); }

// ---- Connection attempts. Only the receive loop touches them.

const char* AttemptText(const P2PAttempt& a, bool ok) {
  if (a.ack) return ok ? "recv ack, init udt ok." : "recv ack, init udt error.";
  return ok ? "recv p2p hole punch msg from client, init udt ok."
            : "recv p2p hole punch msg from client, init udt error.";
}

struct LoopState {
  LoopState(const P2PAttemptLimits& limits, int steeredFd) : table(limits), steering(steeredFd) {}
  P2PAttemptTable table;
  Clock::time_point lastSweep{};
  P2PSteering steering;  // the server and the announced senders the kernel steers apart
};

P2PAttemptLimits AttemptLimits() {
  P2PAttemptLimits l;
  l.maxAttempts = Opt().maxConnectAttempts;
  l.graceMs = Opt().connectGraceMs;
  l.announcedMs = Opt().announcedPeerMs;
  l.maxAnnounced = Opt().maxAnnouncedPeers;
  return l;
}

struct Admission {
  bool answer = true;  // false: dropped for want of room; unanswered, the device punches again
  bool start = false;  // a connect is to start once the punch is answered
};

// A punch (or acknowledgement) from a device at from: a connect to it is due unless it is
// connected, one runs already, or there is no room.
Admission AdmitSender(LoopState& st, const sockaddr_in& from) {
  const uint32_t addr = from.sin_addr.s_addr;
  const uint16_t port = ntohs(from.sin_port);
  {
    std::lock_guard<std::mutex> lock(g_MutexP2PList);
    for (const P2PPeer& p : g_P2PList) {
      if (p.addr == addr && p.port == port && UDT::getsockstate(p.udtSock) == CONNECTED) {
        TLOG(MOD_COMMLIB, LOG_DEBUG, "p2p peer %s:%u already connected.", AddrText(addr).c_str(),
             unsigned{port});
        return {};
      }
    }
    if (g_P2PList.size() >= Opt().maxPeers) {
      TLOG(MOD_COMMLIB, LOG_WARNING, "p2p peer list full (%zu), %s:%u not connected.",
           g_P2PList.size(), AddrText(addr).c_str(), unsigned{port});
      return {};
    }
  }
  std::vector<P2PAttempt> evicted;
  const P2PAttemptTable::Verdict v = st.table.Decide(addr, port, Clock::now(), &evicted);
  for (const P2PAttempt& e : evicted) {
    TLOG(MOD_COMMLIB, LOG_DEBUG, "p2p connect to %s:%u given up for a newer punch.",
         AddrText(e.addr).c_str(), unsigned{e.port});
    UDT::close(e.udtSock);
  }
  if (v == P2PAttemptTable::Verdict::kDrop) return {false, false};
  return {true, v == P2PAttemptTable::Verdict::kStart};
}

void StartAttempt(LoopState& st, const sockaddr_in& from, bool ack) {
  P2PAttempt a;
  a.addr = from.sin_addr.s_addr;
  a.port = ntohs(from.sin_port);
  a.started = Clock::now();
  a.announced = st.table.Announced(a.addr, a.port, a.started);
  a.ack = ack;
  if (StartRendezvousConnect(s_udtFd, Opt().udtLingerSec, from, &a.udtSock) != 0) {
    TLOG(MOD_COMMLIB, LOG_DEBUG, "%s", AttemptText(a, false));
    return;
  }
  try {
    st.table.Add(a);
  } catch (const std::bad_alloc&) {
    UDT::close(a.udtSock);
  }
}

// Lists the attempts that connected and closes those that failed or ran out of time.
void SweepAttempts(LoopState& st, Clock::time_point now) {
  st.lastSweep = now;
  const auto limit = std::chrono::milliseconds(Opt().udtConnectTimeoutMs);
  std::vector<P2PAttempt>& all = st.table.attempts();
  for (auto it = all.begin(); it != all.end();) {
    const UDTSTATUS s = UDT::getsockstate(it->udtSock);
    if (s == CONNECTING && now - it->started < limit) {
      ++it;
      continue;
    }
    bool ok = s == CONNECTED;
    // Receivers block without a time-out (a receive time-out makes this UDT lose track
    // of messages that have arrived); the stop closes their sockets to end them.
    bool on = true;
    if (ok && UDT::setsockopt(it->udtSock, 0, UDT_RCVSYN, &on, sizeof on) == UDT::ERROR) {
      ok = false;
    }
    TLOG(MOD_COMMLIB, LOG_DEBUG, "%s", AttemptText(*it, ok));
    if (ok) {
      ListPeer(*it);
    } else {
      UDT::close(it->udtSock);
    }
    it = all.erase(it);
  }
}

void CloseAttempts(LoopState& st) {
  for (const P2PAttempt& a : st.table.attempts()) UDT::close(a.udtSock);
  st.table.attempts().clear();
}

// One line for a burst of dropped punches, once it has passed or lasted the interval (or
// at once with force). The milliseconds until that line is due, or -1 when nothing waits.
int LogDrops(LoopState& st, Clock::time_point now, bool force = false) {
  const P2PAttemptTable::Drops& d = st.table.drops();
  if (d.total() == 0) return -1;
  const auto quietDue = d.last + std::chrono::milliseconds(Opt().dropLogQuietMs);
  const auto latestDue = d.first + std::chrono::milliseconds(Opt().dropLogIntervalMs);
  const auto due = std::min(quietDue, latestDue);
  if (now < due && !force) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1);
  }
  const P2PAttemptTable::Drops taken = st.table.TakeDrops();
  const double secs = std::chrono::duration<double>(taken.last - taken.first).count();
  TLOG(MOD_COMMLIB, LOG_WARNING,
       "p2p: %u punches dropped within %.1f s: %u found no room for a connection attempt "
       "(one per sender address, %zu at once), %u attempts were given up for newer punches.",
       taken.total(), secs, taken.refused, Opt().maxConnectAttempts, taken.cut);
  return -1;
}

// ---- Hole punching.

void P2PHolePunch(const HolePunchMsg& punch, const sockaddr_in& from, int fd, LoopState& st) {
  TLOG(MOD_COMMLIB, LOG_DEBUG, "recv hole punch msg.");
  if (punch.from != 0) {
    TLOG(MOD_COMMLIB, LOG_DEBUG, "recv p2p hole punch msg from p2p server.");
    if (Opt().serverPunchesOnlyFromServer && !IsFromServer(from)) {
      TLOG(MOD_COMMLIB, LOG_DEBUG, "hole punch from %s:%u is not the p2p server's, ignored.",
           AddrText(from.sin_addr.s_addr).c_str(), unsigned{ntohs(from.sin_port)});
      return;
    }
    uint8_t out[kHolePunchMsgSize];
    BuildForwardedPunch(out, punch);
    // 0.0.0.0 would reach this host itself.
    const bool toPeer = punch.addr1 != 0 && punch.port1 != 0;
    // The device named here punches next; its punches go before those nobody announced.
    if (toPeer) {
      const auto now = Clock::now();
      st.table.Announce(punch.addr1, punch.port1, now);
      // Its punches get a socket of their own, which strangers' floods cannot fill.
      st.steering.Set(ResolvedServer(), st.table.RecentlyAnnounced(now, kMaxSteeredSenders));
    }
    const std::string peerText = AddrText(punch.addr1);
    for (int i = 0; i < kPunchRepeat; ++i) {
      if (toPeer) SendToHost(punch.port1, out, sizeof out, peerText.c_str());
      SendToAll(&fd, sizeof out, out, from);
    }
    return;
  }
  TLOG(MOD_COMMLIB, LOG_DEBUG, "recv p2p hole punch msg from client.");
  const Admission adm = AdmitSender(st, from);
  if (!adm.answer) return;
  uint8_t reply[kHolePunchReplySize];
  BuildHolePunchReply(reply, punch, ntohs(from.sin_port));
  for (int i = 0; i < kPunchRepeat; ++i) SendToAll(&fd, sizeof reply, reply, from);
  if (adm.start) StartAttempt(st, from, false);
}

void P2PHoleACK(const uint8_t* msg, const sockaddr_in& from, LoopState& st) {
  const uint16_t ackFrom = wire::GetU16(msg + 6);
  TLOG(MOD_COMMLIB, LOG_DEBUG, "recv ack msg ip %s(%u), port %d",
       AddrText(from.sin_addr.s_addr).c_str(), unsigned{from.sin_addr.s_addr},
       int{ntohs(from.sin_port)});
  if (ackFrom != 0) return;
  if (AdmitSender(st, from).start) StartAttempt(st, from, true);
}

// ---- Work items.

void SendP2PHearBeat(void*) {
  ItemGuard guard;
  std::string host;
  uint16_t port = 0;
  if (Opt().serverInfo) {
    Opt().serverInfo(host, port);
  } else {
    GetP2PServerInfo(host, port);
  }
  std::string name;
  if (Opt().hostName) {
    name = Opt().hostName();
  } else {
    GetHostName(name);
  }
  uint8_t station[6] = {};
  MacTextToBytes(g_MacAddr, station);
  TLOG(MOD_COMMLIB, LOG_INFO, "p2p heart beat started.");

  uint32_t ip = 0;
  while (g_StopFlag.load() == 0) {
    if (platform::ResolveIpv4(host, &ip) == 0) break;
    TLOG(MOD_COMMLIB, LOG_WARNING, "gethostbyname error host %s", host.c_str());
    SleepUnlessStopped(Opt().resolveRetryMs);
  }
  if (g_StopFlag.load() != 0) return;
  SetServer(ip, port);
  const sockaddr_in to = MakeAddr(ip, port);

  uint8_t msg[kP2PHeartBeatSize];
  while (g_StopFlag.load() == 0) {
    std::string email;
    if (Opt().email) {
      email = Opt().email();
    } else {
      std::string psw;
      GetUsernfo(email, psw);
    }
    BuildP2PHeartBeat(msg, name, station, email);
    {
      std::lock_guard<std::mutex> lock(s_sockUse);
      const int fd = g_P2PUdpSock.load();
      if (fd >= 0) {
        ::sendto(fd, msg, sizeof msg, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
      }
    }
    SleepUnlessStopped(Opt().heartBeatIntervalMs);
  }
}

// One P2P message taken off the service's socket.
void HandleMessage(const uint8_t* data, ssize_t n, const sockaddr_in& from, int fd,
                   LoopState& st) {
  if (n < 0 || !IsP2PMessage(data, static_cast<size_t>(n)) || from.sin_family != AF_INET) return;
  if (Opt().loggedOn ? !Opt().loggedOn() : g_LogOnRtn.load() != 0) return;
  const uint16_t opcode = wire::GetU16(data + 4);
  if (opcode == P2P_HOLE_PUNCH) {
    if (std::optional<HolePunchMsg> punch = HolePunchMsg::Read(data, static_cast<size_t>(n))) {
      P2PHolePunch(*punch, from, fd, st);
    } else {
      TLOG(MOD_COMMLIB, LOG_DEBUG, "hole punch msg lens error: %d", static_cast<int>(n));
    }
  } else if (opcode == P2P_HOLE_ACK) {
    if (n < static_cast<ssize_t>(kHoleAckMsgSize)) {
      TLOG(MOD_COMMLIB, LOG_DEBUG, "ack msg lens error: %d", static_cast<int>(n));
    } else {
      P2PHoleACK(data, from, st);
    }
  }
}

// Where UDT shares the socket, a datagram is only peeked at first: P2P messages are
// taken, everything else is left for UDT, which would otherwise lose its
// acknowledgements and data to this loop and stall.
void ReadShared(int fd, uint8_t* buf, LoopState& st) {
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, kP2PDatagramMax, MSG_DONTWAIT | MSG_PEEK,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) return;  // UDT took it first
  if (!IsP2PMessage(buf, static_cast<size_t>(n))) {
    std::this_thread::sleep_for(std::chrono::microseconds(Opt().peekBackoffUs));
    return;
  }
  fromLen = sizeof from;
  n = ::recvfrom(fd, buf, kP2PDatagramMax, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                 &fromLen);
  // UDT may have taken the peeked datagram meanwhile; whatever came instead is checked
  // again.
  HandleMessage(buf, n, from, fd, st);
}

// Where the kernel hands punches and acknowledgements to the service's sockets alone,
// every datagram on them is the loop's, and a burst is read a batch at a time from src;
// answers go out on fd.
void ReadBatch(int src, int fd, uint8_t* bufs, LoopState& st) {
  ReadDatagramBatch(src, bufs, [&](const uint8_t* data, ssize_t n, const sockaddr_in& from) {
    HandleMessage(data, n, from, fd, st);
  });
}

// The receive loop. Nothing in it waits for a peer: connects run on UDT's threads and the
// loop looks at them every attempt poll interval, so that a punch from anyone never holds
// up another's. Whenever the server's address is set or changes (wake tells), the
// kernel's steering is rebuilt with it, so that only the server's own punches reach the
// server's socket.
void ReceiveLoop(int fd, int serverFd, int announcedFd, int wake) {
  const bool split = serverFd >= 0;
  std::vector<uint8_t> bufs(split ? kP2PBatch * kP2PDatagramMax : kP2PDatagramMax);
  LoopState st(AttemptLimits(), split ? fd : -1);
  while (g_StopFlag.load() == 0) {
    if (const std::optional<P2PSender> server = ResolvedServer(); server != st.steering.server()) {
      st.steering.Set(server, st.steering.announced());
    }
    int timeout = Opt().pollTimeoutMs;
    if (!st.table.attempts().empty()) {
      timeout = std::min(timeout, static_cast<int>(Opt().attemptPollMs));
    }
    const int logDue = LogDrops(st, Clock::now());
    if (logDue >= 0) timeout = std::min(timeout, logDue);
    pollfd pfd[4] = {{wake, POLLIN, 0}, {serverFd, POLLIN, 0}, {announcedFd, POLLIN, 0},
                     {fd, POLLIN, 0}};
    if (::poll(split ? pfd : pfd + 3, split ? 4 : 1, timeout) > 0) {
      uint64_t woken = 0;
      if (split && (pfd[0].revents & POLLIN) != 0 && ::read(wake, &woken, sizeof woken) < 0) {
        TLOG(MOD_COMMLIB, LOG_DEBUG, "p2p wake-up not read: %s", std::strerror(errno));
      }
      // The server's punches first: they announce the devices whose punches follow; then
      // those devices'.
      if (split && (pfd[1].revents & POLLIN) != 0) ReadBatch(serverFd, fd, bufs.data(), st);
      if (split && (pfd[2].revents & POLLIN) != 0) ReadBatch(announcedFd, fd, bufs.data(), st);
      if ((pfd[3].revents & POLLIN) != 0) {
        if (split) {
          ReadBatch(fd, fd, bufs.data(), st);
        } else {
          ReadShared(fd, bufs.data(), st);
        }
      }
    }
    const auto now = Clock::now();
    if (!st.table.attempts().empty() &&
        now - st.lastSweep >= std::chrono::milliseconds(Opt().attemptPollMs)) {
      SweepAttempts(st, now);
    }
  }
  CloseAttempts(st);
  LogDrops(st, Clock::now(), true);
}

// The stop: the scheduler and the heartbeat end at their next look at the flag; every
// peer's socket is closed, which ends its receiver (one still inside a handler sees its
// socket fail); then UDT's carrier and the UDP socket go.
void Shutdown(int fd, int carrier) {
  ClosePeers();
  if (!WaitItems(Opt().stopWaitMs)) {
    TLOG(MOD_COMMLIB, LOG_WARNING, "p2p client stops with work items still running.");
  }
  UDT::close(carrier);
  {
    std::lock_guard<std::mutex> lock(s_sockUse);
    g_P2PUdpSock.store(-1);
    s_wakeFd.store(-1);
  }
  s_port.store(0);
  s_server.store(0);
  ::close(fd);
}

}  // namespace

// ---- State.

uint16_t P2PClientPort() { return s_port.load(); }

// ---- The work item.

void StartP2PClient(void*) {
  bool idle = false;
  if (!s_active.compare_exchange_strong(idle, true)) {
    TLOG(MOD_COMMLIB, LOG_ERROR, "p2p client already running.");
    return;
  }
  Opt() = GetP2PClientOptions();
  UDT::startup();

  int fd = -1;
  int serverFd = -1;     // the rendezvous server's punches, where the kernel steers them apart
  int announcedFd = -1;  // the punches of the devices it announced, likewise
  int carrier = -1;
  uint16_t port = 0;
  bool ok = false;
  // Only where the kernel steers senders apart: the loop rebuilds its program at once.
  int wake = -1;
  if (InitP2PUdpSock(&fd) != 0) {
    TLOG(MOD_COMMLIB, LOG_ERROR, "init udp socket error");
  } else if (OpenUdtCarrierSocket(fd, &s_udtFd, &serverFd, &announcedFd) != 0 ||
             BindUdtToUdpSock(&carrier) != 0) {
    TLOG(MOD_COMMLIB, LOG_ERROR, "bind udt to udp socket error");
  } else if (GetBoundPort(&port, &fd) != 0) {
    TLOG(MOD_COMMLIB, LOG_ERROR, "get udp bind port error");
  } else {
    g_P2PUdpSock.store(fd);
    s_port.store(port);
    if (serverFd >= 0) wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s_wakeFd.store(wake);
    if (QueueItem(P2PTrans, nullptr) != 0) {
      TLOG(MOD_COMMLIB, LOG_ERROR, "queue p2p trans error");
    } else {
      QueueItem(SendP2PHearBeat, nullptr);
      ok = true;
    }
  }

  if (ok) {
    TLOG(MOD_COMMLIB, LOG_INFO, "p2p client started.");
    ReceiveLoop(fd, serverFd, announcedFd, wake);
    Shutdown(fd, carrier);
  } else {
    if (carrier >= 0) {
      UDT::close(carrier);
    } else if (s_udtFd >= 0) {
      ::close(s_udtFd);  // UDT never took it
    }
    {
      std::lock_guard<std::mutex> lock(s_sockUse);
      g_P2PUdpSock.store(-1);
      s_wakeFd.store(-1);
    }
    s_port.store(0);
    if (fd >= 0) ::close(fd);
  }
  if (wake >= 0) ::close(wake);
  if (serverFd >= 0) ::close(serverFd);
  if (announcedFd >= 0) ::close(announcedFd);
  s_udtFd = -1;
  UDT::cleanup();
  s_active.store(false);
}
