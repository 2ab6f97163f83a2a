// The LAN port beside clients that do not read: a device's share-list time while ten
// clients send share-list requests back to back and read none of the answers, against
// the same device's time on the idle service, in alternating rounds of one run.
//
//   tirvan-lan-flood-bench --port P --pid PID [--rounds N] [--listings N] [--clients N]
//
// A flooding client whose answers the service no longer takes (its sends make no
// progress for a moment) resets its connection and starts again, so the pressure lasts.
// Prints "latency share_list_idle_ms" and "latency share_list_flood_ms" over all samples,
// "stat p99_ratio" (each round's p99 beside the flood over its idle p99), "stat
// service_cpu_flood" (the service's processor time beside the flood, in cores).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "contract/opcodes.h"
#include "contract/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "lan-flood-bench: %s\n", why.c_str());
  std::exit(1);
}

// A share-list request: the head alone.
void PutShareList(uint8_t* p, uint32_t seq) { MsgHead{MsgHead::kSize, OP_GET_SHARE_INFO, seq}.Encode(p); }

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    Die("connect: " + std::string(std::strerror(errno)));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool ReadExact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One share list on the device's connection; its time in ms.
double ShareListMs(int fd, uint32_t seq) {
  uint8_t head[MsgHead::kSize];
  PutShareList(head, seq);
  const auto t0 = Clock::now();
  if (::send(fd, head, sizeof head, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof head)) Die("device send");
  if (!ReadExact(fd, head, sizeof head)) Die("device answer");
  const size_t len = MsgHead::Decode(head).length;
  std::vector<uint8_t> body(len > MsgHead::kSize ? len - MsgHead::kSize : 0);
  if (!ReadExact(fd, body.data(), body.size())) Die("device answer body");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Ten (or --clients) flooding clients on threads of their own until stop.
class Flood {
 public:
  Flood(uint16_t port, int clients) {
    m_burst.resize(MsgHead::kSize * 8192);
    for (size_t i = 0; i < 8192; ++i) PutShareList(&m_burst[MsgHead::kSize * i], static_cast<uint32_t>(i));
    for (int i = 0; i < clients; ++i) m_threads.emplace_back([this, port] { Run(port); });
  }
  ~Flood() {
    m_stop = true;
    for (std::thread& t : m_threads) t.join();
  }

 private:
  void Run(uint16_t port) {
    while (!m_stop) {
      int fd = Connect(port);
      size_t off = 0;
      auto lastProgress = Clock::now();
      while (!m_stop && Clock::now() - lastProgress < std::chrono::milliseconds(200)) {
        ssize_t n = ::send(fd, m_burst.data() + off, m_burst.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          off = (off + static_cast<size_t>(n)) % m_burst.size();
          lastProgress = Clock::now();
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  }

  std::vector<uint8_t> m_burst;
  std::vector<std::thread> m_threads;
  std::atomic<bool> m_stop{false};
};

std::vector<double> Listings(int fd, int n, uint32_t* seq) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    ms.push_back(ShareListMs(fd, (*seq)++));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  int pid = 0;
  int rounds = 5, listings = 300, clients = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (k == "--pid") pid = std::atoi(v.c_str());
    else if (k == "--rounds") rounds = std::atoi(v.c_str());
    else if (k == "--listings") listings = std::atoi(v.c_str());
    else if (k == "--clients") clients = std::atoi(v.c_str());
    else Die("usage: --port P --pid PID [--rounds N] [--listings N] [--clients N]");
  }
  if (port == 0 || pid <= 0 || rounds < 1 || listings < 1 || clients < 1) Die("usage: --port P --pid PID [--rounds N] [--listings N] [--clients N]");

  // The service may still be coming up.
  int device = -1;
  for (int i = 0; i < 200 && device < 0; ++i) {
    device = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(device, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(device);
      device = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (device < 0) Die("the service does not answer on its port");
  int one = 1;
  ::setsockopt(device, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint32_t seq = 1;
  Listings(device, 20, &seq);  // warms the database's pages
  std::vector<double> idleAll, floodAll, ratio, cores;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> idle = Listings(device, listings, &seq);
    std::vector<double> flood;
    {
      Flood f(port, clients);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the clients get going
      const double cpu0 = bench::CpuSeconds(pid);
      const auto t0 = Clock::now();
      flood = Listings(device, listings, &seq);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      cores.push_back((bench::CpuSeconds(pid) - cpu0) / s);
    }
    const double idleP99 = bench::Percentile(idle, 0.99);
    const double floodP99 = bench::Percentile(flood, 0.99);
    std::printf("round %d: idle p50 %.2f p99 %.2f ms, beside the flood p50 %.2f p99 %.2f ms\n", r + 1,
                bench::Median(idle), idleP99, bench::Median(flood), floodP99);
    std::fflush(stdout);
    ratio.push_back(floodP99 / idleP99);
    idleAll.insert(idleAll.end(), idle.begin(), idle.end());
    floodAll.insert(floodAll.end(), flood.begin(), flood.end());
  }
  ::close(device);
  bench::PrintLatency("share_list_idle_ms", idleAll);
  bench::PrintLatency("share_list_flood_ms", floodAll);
  bench::PrintStat("p99_ratio", ratio);
  bench::PrintStat("service_cpu_flood", cores);
  return 0;
}
