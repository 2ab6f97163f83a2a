#include "platform/full_io.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// A deadline can only hold where poll waits: a regular file is always "ready", and a
// read or write of it may still take long. 0, or -1 with EINVAL for such a call.
int CheckDeadline(int fd, const FullIo& how) {
  if (!how.deadline) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

}  // namespace

ssize_t ReadFull(int fd, void* buf, size_t len, const FullIo& how, size_t* got) {
  auto* p = static_cast<char*>(buf);
  size_t read = 0;
  auto done = [&](ssize_t result) {
    if (got != nullptr) *got = read;
    return result;
  };
  if (CheckDeadline(fd, how) != 0) return done(-1);
  while (read < len) {
    // Ready first: a read then takes what is there and never blocks past the deadline.
    if (how.deadline && AwaitReady(fd, POLLIN, how) != 0) return done(-1);
    ssize_t n;
    if (how.offset >= 0) {
      n = ::pread(fd, p + read, len - read, how.offset + static_cast<off_t>(read));
    } else if (how.socket) {
      n = ::recv(fd, p + read, len - read, how.deadline ? MSG_DONTWAIT : 0);
    } else {
      n = ::read(fd, p + read, len - read);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && how.deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return done(-1);
    if (n == 0) break;
    read += static_cast<size_t>(n);
  }
  return done(static_cast<ssize_t>(read));
}

ssize_t WriteFull(int fd, const void* buf, size_t len, const FullIo& how, size_t* written) {
  const auto* p = static_cast<const char*>(buf);
  size_t sent = 0;
  auto done = [&](ssize_t result) {
    if (written != nullptr) *written = sent;
    return result;
  };
  if (CheckDeadline(fd, how) != 0) return done(-1);
  const bool viaSend = how.socket || how.to != nullptr;
  while (sent < len) {
    size_t piece = len - sent;
    if (how.deadline) {
      if (AwaitReady(fd, POLLOUT, how) != 0) return done(-1);
      // A socket is sent to without blocking. Any other descriptor may block whole: once
      // poll says writable, a pipe takes PIPE_BUF bytes at once without waiting.
      if (!viaSend) piece = std::min<size_t>(piece, PIPE_BUF);
    }
    ssize_t n;
    if (viaSend) {
      n = ::sendto(fd, p + sent, piece, MSG_NOSIGNAL | (how.deadline ? MSG_DONTWAIT : 0),
                   reinterpret_cast<const sockaddr*>(how.to), how.to != nullptr ? sizeof *how.to : 0);
    } else {
      n = ::write(fd, p + sent, piece);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && how.deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return done(-1);
    if (n == 0) {
      errno = EIO;  // nothing taken and no error: never loop on it
      return done(-1);
    }
    sent += static_cast<size_t>(n);
  }
  return done(static_cast<ssize_t>(sent));
}

}  // namespace platform
