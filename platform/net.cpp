/*
 * Wraps POSIX sockets for IPv4 TCP clients: name resolution, connecting with an optional timeout,
 * full sends and receives on the shared ReadFull and WriteFull helpers, socket timeouts and a
 * loopback test. ResolveIpv4 yields a network-order address that ConnectFd and IsLoopbackV4 take
 * as is. ConnectTcp chains resolution, socket creation and ConnectFd, and closes the socket on
 * failure while keeping errno.
 */
#include "platform/net.h"
#include "platform/full_io.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

// Process-wide: a send to a socket whose peer has closed then fails with EPIPE instead of ending
// the process.
void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

int SendAll(int fd, const void* data, size_t len) {
  return WriteFull(fd, data, len, FullIo().Socket()) < 0 ? -1 : 0;
}

// Returns 1 when the stream ended before len bytes arrived, -1 on an error and 0 when all arrived.
int RecvAll(int fd, void* data, size_t len) {
  const ssize_t n = ReadFull(fd, data, len, FullIo().Socket());
  if (n < 0) return -1;
  return static_cast<size_t>(n) < len ? 1 : 0;
}

// Unlike RecvAll, an early end of stream counts as an error (-1); 1 means the deadline passed.
int ReadExact(int fd, void* out, size_t len, std::chrono::steady_clock::time_point deadline) {
  const ssize_t n = ReadFull(fd, out, len, FullIo().Until(deadline).Socket());
  if (n < 0) return errno == ETIMEDOUT ? 1 : -1;
  return static_cast<size_t>(n) < len ? -1 : 0;
}

int ResolveIpv4(const std::string& host, uint32_t* addrNetworkOrder) {
  if (addrNetworkOrder == nullptr || host.empty()) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Only the first address in the result list is used.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return -1;
  sockaddr_in sin{};
  std::memcpy(&sin, res->ai_addr, sizeof sin);
  freeaddrinfo(res);
  *addrNetworkOrder = sin.sin_addr.s_addr;
  return 0;
}

int ConnectFd(int fd, uint32_t addrNetworkOrder, uint16_t port, int timeoutMs) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addrNetworkOrder;
  sin.sin_port = htons(port);
  const auto* sa = reinterpret_cast<const sockaddr*>(&sin);
  // A non-positive timeout means a plain blocking connect, retried when a signal interrupts it.
  if (timeoutMs <= 0) {
    while (::connect(fd, sa, sizeof sin) != 0) {
      if (errno != EINTR) return -1;
    }
    return 0;
  }
  // The socket is non-blocking only for this call; its original flags are restored below whatever
  // the outcome.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rc = ::connect(fd, sa, sizeof sin);
  if (rc != 0 && errno == EINPROGRESS) {
    // Poll until the deadline; a signal only shortens the next wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd pfd{fd, POLLOUT, 0};
    int pr;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      pr = ::poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
      if (pr >= 0 || errno != EINTR) break;
    }
    if (pr <= 0) {
      if (pr == 0) errno = ETIMEDOUT;
      rc = -1;
    } else {
      int err = 0;
      socklen_t errlen = sizeof err;
      // After a non-blocking connect, writability only means the attempt ended; SO_ERROR tells
      // whether it succeeded.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen);
      if (err != 0) {
        errno = err;
        rc = -1;
      } else {
        rc = 0;
      }
    }
  }
  // fcntl may overwrite errno, which carries the connect error back to the caller.
  int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return rc;
}

int ConnectTcp(const std::string& host, uint16_t port, int timeoutMs) {
  uint32_t addr = 0;
  if (ResolveIpv4(host, &addr) != 0) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (ConnectFd(fd, addr, port, timeoutMs) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void SetSocketTimeouts(int fd, int timeoutMs) {
  timeval tv{};
  // For 2500 ms this gives 2 s and 500000 µs; 0 gives a zero timeval, which these options read as
  // no timeout.
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

bool IsLoopbackV4(uint32_t addrNetworkOrder) {
  return (ntohl(addrNetworkOrder) >> 24) == 127;
}

}  // namespace platform
