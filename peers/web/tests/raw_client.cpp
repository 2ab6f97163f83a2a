/*
 * Test-side helpers that talk to tirvan-web over raw sockets, optionally through OpenSSL, so tests
 * can send exact bytes and watch how the server answers or closes. Client keeps unread bytes in
 * m_got, and Next cuts one answer at a time off it, so several pipelined answers can be read in
 * turn. The free functions work on bare descriptors and use poll with deadlines from a steady
 * clock, so a silent server ends a wait rather than blocking it.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <strings.h>

namespace webtest {

namespace {

using Clock = std::chrono::steady_clock;

// Uses a steady clock, so deadlines are unaffected by wall-clock changes.
long NowMs() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// The Content-Length of an answer's head, 0 without one.
size_t ContentLength(const std::string& head) {
  // Starts after the first CRLF, so the status line is never taken for a header; the name is
  // matched case-insensitively, and the first match wins.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    static const char kName[] = "Content-Length:";
    if (::strncasecmp(head.c_str() + at + 2, kName, sizeof kName - 1) == 0) {
      return std::strtoul(head.c_str() + at + 2 + sizeof kName - 1, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

// Binding to `from` with port 0 gives the connection a chosen 127/8 source address and a
// system-picked port, so tests can appear as different addresses.
int ConnectFrom(const char* from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

Received ReadUntilClosed(int fd, int ms) {
  Received r;
  const long until = NowMs() + ms;
  char buf[4096];
  while (NowMs() < until) {
    pollfd pfd{fd, POLLIN, 0};
    // The +1 keeps the last millisecond from turning into a zero-timeout poll; a timeout or poll
    // error just loops back to the deadline check.
    if (::poll(&pfd, 1, static_cast<int>(until - NowMs()) + 1) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      r.bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      r.closed = true;
      return r;
    }
  }
  return r;
}

bool ClosedWithin(int fd, int ms) {
  // POLLRDHUP reports that the peer shut down its side without reading any of the pending data.
  pollfd pfd{fd, POLLRDHUP, 0};
  if (::poll(&pfd, 1, ms) <= 0) return false;
  return (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Reset(int fd) {
  // Linger on with a zero timeout makes close send a reset instead of a FIN.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

Client::Client(int port, const std::string& caFile, const char* from) {
  m_fd = ConnectFrom(from, port);
  // An empty caFile leaves the connection as plain TCP; a failed handshake leaves fd() at -1.
  if (m_fd < 0 || caFile.empty()) return;
  m_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(m_ctx, caFile.c_str(), nullptr);
  m_ssl = SSL_new(m_ctx);
  SSL_set_fd(m_ssl, m_fd);
  if (SSL_connect(m_ssl) != 1) {
    ::close(m_fd);
    m_fd = -1;
  }
}

Client::~Client() {
  if (m_ssl) SSL_free(m_ssl);
  if (m_ctx) SSL_CTX_free(m_ctx);
  if (m_fd >= 0) ::close(m_fd);
}

bool Client::Send(const std::string& data) {
  if (m_ssl == nullptr) {
    return ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  return SSL_write(m_ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

bool Client::Answered(const std::string& body, int ms) {
  const Answer a = Next(ms);
  return a.whole && a.status.rfind("HTTP/1.1 200", 0) == 0 && a.body == body;
}

bool Client::ReadMore(long untilMs) {
  char buf[64 * 1024];
  while (NowMs() < untilMs) {
    pollfd pfd{m_fd, POLLIN, 0};
    // Bytes OpenSSL has already decrypted do not show up on poll, so they are read first; the 50
    // ms poll lets the deadline be checked again.
    if ((m_ssl == nullptr || SSL_pending(m_ssl) == 0) && ::poll(&pfd, 1, 50) <= 0) continue;
    const int n = m_ssl ? SSL_read(m_ssl, buf, sizeof buf)
                        : static_cast<int>(::recv(m_fd, buf, sizeof buf, 0));
    if (n <= 0) return false;
    m_got.append(buf, static_cast<size_t>(n));
    // Returns after one successful read, so Next can check again for a complete answer.
    return true;
  }
  return false;
}

// Example: m_got holding "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" gives an end offset,
// and the answer is whole once end+4+5 bytes are there; only those bytes are erased, so a
// pipelined next answer stays buffered.
Answer Client::Next(int ms) {
  Answer a;
  const long until = NowMs() + ms;
  for (;;) {
    const size_t end = m_got.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Keeping the two bytes after `end` leaves the last header with its CRLF, which
      // ContentLength needs to find that header's start.
      const size_t length = ContentLength(m_got.substr(0, end + 2));
      if (m_got.size() >= end + 4 + length) {
        a.status = m_got.substr(0, m_got.find("\r\n"));
        a.body = m_got.substr(end + 4, length);
        a.whole = true;
        m_got.erase(0, end + 4 + length);
        return a;
      }
    }
    if (!ReadMore(until)) break;
  }
  // Not whole: its status line and what came of its body.
  a.status = m_got.substr(0, m_got.find("\r\n"));
  const size_t end = m_got.find("\r\n\r\n");
  if (end != std::string::npos) a.body = m_got.substr(end + 4);
  return a;
}

void Client::Reset() {
  // The SSL object is freed without a TLS shutdown so that only the reset is seen; m_ctx stays
  // until the destructor.
  if (m_ssl) SSL_free(m_ssl);
  m_ssl = nullptr;
  if (m_fd >= 0) webtest::Reset(m_fd);
  m_fd = -1;
}

}  // namespace webtest
