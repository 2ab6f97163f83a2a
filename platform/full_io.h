// Reading and writing a whole buffer on any descriptor (file, pipe, socket): the one
// place that retries interrupted calls (EINTR) and short counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <netinet/in.h>
#include <sys/types.h>

namespace platform {

// How a ReadFull or WriteFull waits. By default it blocks as the descriptor does.
struct FullIo {
  // Each piece is awaited with poll until then, blocking descriptor or not; past it the
  // call fails with ETIMEDOUT. Only for what poll can wait on (pipes, sockets, terminals):
  // on a regular file, which poll always calls ready, a call with a deadline fails at
  // once with EINVAL.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // With a deadline: the wait also ends, with ECANCELED, once anything happens on this
  // descriptor (a stop pipe written to or closed).
  int stopFd = -1;
  // The descriptor is a socket: pieces go with send (MSG_NOSIGNAL, so a peer that has gone
  // yields EPIPE rather than a signal) and recv; with a deadline they never block.
  bool socket = false;
  // WriteFull only: sends each piece to this address (sendto).
  const sockaddr_in* to = nullptr;
  // ReadFull only: reads at this file offset (pread), leaving the descriptor's position;
  // -1 reads from the position.
  off_t offset = -1;

  FullIo& Until(std::chrono::steady_clock::time_point t) {
    deadline = t;
    return *this;
  }
  FullIo& StopOn(int fd) {
    stopFd = fd;
    return *this;
  }
  FullIo& Socket() {
    socket = true;
    return *this;
  }
  FullIo& To(const sockaddr_in* address) {
    to = address;
    return *this;
  }
  FullIo& At(off_t fileOffset) {
    offset = fileOffset;
    return *this;
  }
};

// Reads len bytes into buf. Returns len, or fewer (0 included) when the input ended
// first; -1 with errno set on an error, the deadline or the stop (EAGAIN on a
// non-blocking descriptor without a deadline). *got (when given) holds the bytes read
// either way: on -1 those that came before the failure, which are in buf.
ssize_t ReadFull(int fd, void* buf, size_t len, const FullIo& how = {}, size_t* got = nullptr);

// Writes all len bytes of buf. Returns len, or -1 with errno set on an error, the
// deadline or the stop (EAGAIN on a non-blocking descriptor without a deadline);
// *written (when given) holds the bytes that went out either way.
ssize_t WriteFull(int fd, const void* buf, size_t len, const FullIo& how = {},
                  size_t* written = nullptr);

}  // namespace platform
