#include "platform/full_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace platform {

namespace {

// Waits until fd is ready for events, the deadline passes (ETIMEDOUT) or the stop
// descriptor has an event (ECANCELED). 0 when ready, else -1 with errno set.
int AwaitReady(int fd, short events, const FullIo& how) {
  for (;;) {
    // Rounded up, so that the wait never ends before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*how.deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p[2] = {{fd, events, 0}, {how.stopFd, POLLIN, 0}};
    const int ready = ::poll(p, how.stopFd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (how.stopFd >= 0 && p[1].revents != 0) {
      errno = ECANCELED;
      return -1;
    }
    if (ready > 0) return 0;
  }
}

}  // namespace

ssize_t ReadFull(int fd, void* buf, size_t len, const FullIo& how) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    if (how.deadline && AwaitReady(fd, POLLIN, how) != 0) return -1;
    ssize_t n;
    if (how.offset >= 0) {
      n = ::pread(fd, p + got, len - got, how.offset + static_cast<off_t>(got));
    } else if (how.socket) {
      n = ::recv(fd, p + got, len - got, how.deadline ? MSG_DONTWAIT : 0);
    } else {
      n = ::read(fd, p + got, len - got);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && how.deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t WriteFull(int fd, const void* buf, size_t len, const FullIo& how, size_t* written) {
  const auto* p = static_cast<const char*>(buf);
  size_t sent = 0;
  auto fail = [&] {
    if (written != nullptr) *written = sent;
    return ssize_t{-1};
  };
  while (sent < len) {
    ssize_t n;
    if (how.socket || how.to != nullptr) {
      n = ::sendto(fd, p + sent, len - sent, MSG_NOSIGNAL | (how.deadline ? MSG_DONTWAIT : 0),
                   reinterpret_cast<const sockaddr*>(how.to), how.to != nullptr ? sizeof *how.to : 0);
    } else {
      n = ::write(fd, p + sent, len - sent);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && how.deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (AwaitReady(fd, POLLOUT, how) != 0) return fail();
      continue;
    }
    if (n < 0) return fail();
    if (n == 0) {
      errno = EIO;  // nothing taken and no error: never loop on it
      return fail();
    }
    sent += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = sent;
  return static_cast<ssize_t>(sent);
}

}  // namespace platform
