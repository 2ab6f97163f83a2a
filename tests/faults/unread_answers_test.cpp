// Clients of the running service's local port that send share-list requests back to back
// and read none of the answers. What one of them gets queued stays within the service's
// output limit (its own buffer and the kernel's unsent bytes together), and with ten of
// them another device's request is served in turn, not after all of theirs.
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>

#include "comm/local_server.h"
#include "comm/opcodes.h"
#include "support/msg_client.h"
#include "system_harness.h"

namespace {

using support::MsgClient;
using systest::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr size_t kRequestSize = MsgHead::kSize;  // a share-list request has no body

// The kernel's queues of loopback TCP connections at the end bound to localPort, by the
// other end's port: bytes not yet acknowledged by the peer (sent or not) and bytes
// received but not yet read.
struct TcpQueues {
  long tx = -1;
  long rx = -1;
};

std::map<uint16_t, TcpQueues> QueuesAt(uint16_t localPort) {
  std::map<uint16_t, TcpQueues> out;
  std::istringstream in(systest::ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto port = [](const std::string& addr) {
      size_t colon = addr.find(':');
      return colon == std::string::npos ? -1L : std::strtol(addr.c_str() + colon + 1, nullptr, 16);
    };
    size_t colon = queues.find(':');
    if (port(local) != localPort || colon == std::string::npos) continue;
    out[static_cast<uint16_t>(port(remote))] =
        TcpQueues{std::strtol(queues.c_str(), nullptr, 16),
                  std::strtol(queues.c_str() + colon + 1, nullptr, 16)};
  }
  return out;
}

uint16_t LocalPortOf(int fd) {
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) return 0;
  return ntohs(me.sin_port);
}

// Bytes the client's kernel holds unacknowledged, and bytes received it has not read.
long Unacked(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}
long Unread(int fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Sends what the kernel takes of bytes within a few seconds; returns how much it took.
size_t SendWhatIsTaken(int fd, const std::string& bytes) {
  size_t sent = 0;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (sent < bytes.size() && Clock::now() < until) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return sent;
}

// Whether every thread of the process has stopped (SIGSTOP).
bool AllStopped(pid_t pid) {
  std::error_code ec;
  size_t threads = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string stat = systest::ReadFile(task.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    if (state != 'T' && state != 't') return false;
    ++threads;
  }
  return threads > 0;
}

class UnreadAnswersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_service) {
      ::kill(m_service->pid(), SIGCONT);
      m_service->Stop();
      EXPECT_EQ(m_service->Reports(), "");
    }
  }

  void StartService() {
    m_tmp.MakeDir("share");
    systest::ServiceOptions o;
    o.shares = {m_tmp.Sub("share")};
    m_service = std::make_unique<systest::Service>(m_tmp, o);
    ASSERT_TRUE(m_service->Start());
  }

  MsgClient Connect() {
    MsgClient c;
    EXPECT_TRUE(c.Connect(m_service->port(), 10000));
    return c;
  }

  // One share list on the connection; the answer's size, 0 without one.
  static size_t ShareList(MsgClient& c, uint32_t seq) {
    if (!c.Send(OP_GET_SHARE_INFO, seq)) return 0;
    auto m = c.Recv();
    if (!m || m->head.opcode != OP_GET_SHARE_INFO || m->head.seq != seq) return 0;
    return MsgHead::kSize + m->body.size();
  }

  static std::string Requests(size_t n) {
    std::string out;
    out.reserve(n * kRequestSize);
    for (size_t i = 0; i < n; ++i) out += MsgClient::Frame(OP_GET_SHARE_INFO, static_cast<uint32_t>(i));
    return out;
  }

  support::TempDir m_tmp;
  std::unique_ptr<systest::Service> m_service;
};

// One client sends far more share-list requests than its limit's worth of answers and
// reads nothing. Once the service no longer takes any of its requests (another client's
// listings go on meanwhile), the requests it has read at all stay within the answers the
// output limit allows, the peer's receive buffer and the service's unread-input bound.
TEST_F(UnreadAnswersTest, OneClientsUnreadShareListsStopAtTheOutputLimit) {
  StartService();
  MsgClient probe = Connect();
  const size_t answer = ShareList(probe, 1);
  ASSERT_GT(answer, MsgHead::kSize);
  const LocalServerLimits limits;

  MsgClient greedy = Connect();
  const size_t requests = 8 * limits.outputHighBytes / answer;
  const size_t sent = SendWhatIsTaken(greedy.fd(), Requests(requests));
  ASSERT_GE(sent / kRequestSize * answer, 4 * limits.outputHighBytes)
      << "too few requests went out to test the limit";

  // The service has stopped taking the client's requests once five listings of another
  // client in a row (each served after a turn of every waiting connection) leave every
  // queue between the two ends as it was.
  const uint16_t mine = LocalPortOf(greedy.fd());
  const uint16_t port = m_service->port();
  auto snapshot = [&] {
    const TcpQueues service = QueuesAt(port)[mine];
    return std::array<long, 4>{Unacked(greedy.fd()), Unread(greedy.fd()), service.tx,
                               service.rx};
  };
  std::array<long, 4> before = snapshot();
  int still = 0;
  const auto until = Clock::now() + std::chrono::seconds(60);
  for (uint32_t seq = 2; still < 5 && Clock::now() < until; ++seq) {
    ASSERT_GT(ShareList(probe, seq), 0u);
    std::array<long, 4> now = snapshot();
    still = now == before ? still + 1 : 0;
    before = now;
  }
  ASSERT_EQ(still, 5) << "the service kept taking requests of a client that reads nothing";
  const auto [unacked, unread, serviceTx, serviceRx] = before;
  ASSERT_GE(serviceRx, 0) << "the service's end of the connection was not found";
  EXPECT_GT(unacked + serviceRx, 0) << "the service read every request";

  // Every request read was answered or waits in the service's input. An answer is at the
  // service (its buffer or its kernel's unsent bytes: the limit and the one answer that
  // crossed it), in the client's receive buffer, or in flight (a segment at most).
  const size_t read = (sent - static_cast<size_t>(unacked) - static_cast<size_t>(serviceRx)) /
                      kRequestSize;
  const size_t allowed = limits.outputHighBytes + answer + static_cast<size_t>(unread) + 65536 +
                         limits.inputHighBytes / kRequestSize * answer;
  EXPECT_LE(read * answer, allowed)
      << read << " requests read; kernel: " << serviceTx << " bytes queued at the service, "
      << unread << " unread at the client";
}

// Ten clients have share-list requests waiting, 2,000 each, when another device
// starts asking for the share list, one request after the other: it is answered many
// times before the service has made the ten clients' answers. The requests are put in
// place while the service is stopped, so that all of them are there when it goes on.
// (Served all at once per client, the ten pipelines are answered before the device's
// second request; a loaded machine slows both sides alike.)
TEST_F(UnreadAnswersTest, AnotherDeviceIsServedBeforeTenPipelinesAreDrained) {
  StartService();
  constexpr size_t kClients = 10;
  constexpr size_t kEach = 2000;
  std::vector<MsgClient> greedy;
  for (size_t i = 0; i < kClients; ++i) {
    greedy.push_back(Connect());
    int rcv = 1 << 20;
    ASSERT_EQ(::setsockopt(greedy.back().fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv), 0);
  }
  MsgClient device = Connect();
  size_t answer = 0;
  for (MsgClient& c : greedy) ASSERT_GT(answer = ShareList(c, 0), 0u);
  ASSERT_GT(ShareList(device, 0), 0u);

  const pid_t pid = m_service->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(WaitUntil([&] { return AllStopped(pid); }, 10000));
  const std::string burst = Requests(kEach);
  for (MsgClient& c : greedy) {
    ASSERT_EQ(SendWhatIsTaken(c.fd(), burst), burst.size());
    ASSERT_TRUE(WaitUntil([&] { return Unacked(c.fd()) == 0; }, 10000));
  }
  ASSERT_EQ(::kill(pid, SIGCONT), 0);

  // Their receive buffers take all their answers: made is arrived.
  auto allAnswered = [&] {
    for (MsgClient& c : greedy) {
      if (Unread(c.fd()) < static_cast<long>(kEach * answer)) return false;
    }
    return true;
  };
  int meanwhile = 0;
  const auto until = Clock::now() + std::chrono::seconds(60);
  for (uint32_t seq = 1; !allAnswered() && Clock::now() < until; ++seq) {
    ASSERT_GT(ShareList(device, seq), 0u);
    ++meanwhile;
  }
  ASSERT_TRUE(allAnswered());
  EXPECT_GE(meanwhile, 20) << "the device was answered " << meanwhile
                           << " times while the ten pipelines were served";

  // The service goes on and answers every one of them, in order.
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  for (MsgClient& c : greedy) {
    for (uint32_t seq = 0; seq < kEach; ++seq) {
      auto a = c.Recv();
      ASSERT_TRUE(a.has_value());
      ASSERT_EQ(a->head.seq, seq);
    }
  }
}

}  // namespace
