/*
 * Sends one framed request to a server over a new TCP connection and reads back a fixed-size reply
 * head plus the payload that head announces. The small wrappers check their arguments before
 * calling the platform's resolve, connect, send and receive helpers. RequestServer drives the
 * whole path in order: check lengths, open and connect a socket, set I/O timeouts, build the head
 * and payload in one buffer, send it, read the reply head, then read the announced length minus
 * the head size. Every socket it opens is closed on each return path. SendToHost is a separate UDP
 * path that sends through the descriptor stored in g_P2PUdpSock.
 */
#include "comm/server_exchange.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/socket.h>
#include <unistd.h>

#include "comm/log.h"
#include "platform/full_io.h"
#include "platform/net.h"

// Shared UDP descriptor read by SendToHost. A negative value means there is no socket, and
// SendToHost then fails. Being atomic, it can be loaded and stored from different threads without
// a data race.
std::atomic<int> g_P2PUdpSock{-1};

int RequestServer(const ServerMsgHead& head, const ServerAddress& server, const uint8_t* payload,
                  uint32_t payloadLen, ServerReplyHead* answer, std::vector<uint8_t>* answerPayload,
                  int ioTimeoutMs, int connectTimeoutMs) {
  if (answer == nullptr || answerPayload == nullptr) return -1;
  // The output is cleared before any later check can fail, so an error return never leaves bytes
  // from an earlier reply in it.
  answerPayload->clear();
  if (payloadLen > 0 && payload == nullptr) return -1;
  // A head that announces another length than it carries would leave the server
  // reading the wrong number of bytes.
  if (payloadLen > 0xFFFFu - ServerMsgHead::kSize || head.length != ServerMsgHead::kSize + payloadLen) {
    TLOG(MOD_COMMLIB, LOG_ERROR, "bad server request: length %u, payload %u.", unsigned{head.length},
         payloadLen);
    return -1;
  }

  // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  if (ConnectSocket(&sock, server.port, server.host.c_str(), connectTimeoutMs) != 0) {
    CloseSocket(&sock);
    return -1;
  }
  // A zero or negative timeout leaves the socket's default timeouts in place.
  if (ioTimeoutMs > 0) platform::SetSocketTimeouts(sock, ioTimeoutMs);

  // Head and payload go into one buffer so that SendAll writes a single contiguous frame. An
  // allocation failure is caught and, after the socket is closed, becomes -1.
  std::vector<uint8_t> frame;
  try {
    frame.resize(ServerMsgHead::kSize + payloadLen);
  } catch (const std::bad_alloc&) {
    CloseSocket(&sock);
    return -1;
  }
  head.Encode(frame.data());
  if (payloadLen > 0) std::memcpy(frame.data() + ServerMsgHead::kSize, payload, payloadLen);
  // Order matters here: the reply head is read only after the whole frame has gone out. A reply
  // that announces fewer bytes than its own head is refused, because the subtraction below would
  // otherwise wrap.
  if (SendAll(&sock, static_cast<uint32_t>(frame.size()), frame.data()) != 0 ||
      RecvReplyHeader(sock, answer) != 0 || answer->length < ServerReplyHead::kSize) {
    CloseSocket(&sock);
    return -1;
  }
  if (answer->length > ServerReplyHead::kSize) {
    // Example: an announced length of kSize + 20 means 20 payload bytes follow the head.
    uint32_t n = answer->length - ServerReplyHead::kSize;
    int rc = -1;
    try {
      answerPayload->resize(n);
      rc = RecvAll(&sock, n, answerPayload->data());
    } catch (const std::bad_alloc&) {
      rc = -1;
    }
    // On failure the partial payload is dropped, so the caller gets either the whole payload or
    // none of it.
    if (rc != 0) {
      answerPayload->clear();
      CloseSocket(&sock);
      return -1;
    }
  }
  CloseSocket(&sock);
  return 0;
}

// Reads exactly kSize bytes, so the head is decoded only from a complete buffer.
int RecvReplyHeader(int sock, ServerReplyHead* head) {
  if (head == nullptr) return -1;
  uint8_t raw[ServerReplyHead::kSize];
  if (RecvAll(&sock, sizeof raw, raw) != 0) return -1;
  *head = ServerReplyHead::Decode(raw);
  return 0;
}

int ConnectSocket(int* sock, uint16_t port, const char* host, int timeoutMs) {
  // Port 65535 is refused along with negative descriptors. The host must resolve as IPv4 before
  // the connect, bounded by its timeout, is tried.
  if (sock == nullptr || *sock < 0 || host == nullptr || port == 65535) return -1;
  uint32_t addr = 0;
  if (platform::ResolveIpv4(host, &addr) != 0) return -1;
  return platform::ConnectFd(*sock, addr, port, timeoutMs) == 0 ? 0 : -1;
}

int SendAll(int* sock, uint32_t len, const void* data) {
  if (sock == nullptr || *sock < 0) return -1;
  // A zero length succeeds without looking at data, so a null pointer is accepted only in that
  // case. RecvAll and SendToAll follow the same rule.
  if (len == 0) return 0;
  if (data == nullptr) return -1;
  return platform::SendAll(*sock, data, len) == 0 ? 0 : -1;
}

int RecvAll(int* sock, uint32_t len, void* buffer) {
  if (sock == nullptr || *sock < 0) return -1;
  if (len == 0) return 0;
  if (buffer == nullptr) return -1;
  // platform::RecvAll gives 1 for an early end of stream: a failure here.
  return platform::RecvAll(*sock, buffer, len) == 0 ? 0 : -1;
}

int SendToAll(int* sock, uint32_t len, const void* data, const sockaddr_in& addr) {
  if (sock == nullptr || *sock < 0) return -1;
  if (len == 0) return 0;
  if (data == nullptr) return -1;
  // WriteFull is told to send to addr. Any negative result becomes -1 and anything else becomes 0.
  return platform::WriteFull(*sock, data, len, platform::FullIo().To(&addr)) < 0 ? -1 : 0;
}

int SendToHost(uint16_t port, const void* data, uint32_t len, const char* host) {
  // The descriptor is loaded once into a local, so the check and the send use the same value even
  // if the global changes in between.
  int sock = g_P2PUdpSock.load();
  if (sock < 0 || data == nullptr || host == nullptr) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (platform::ResolveIpv4(host, &to.sin_addr.s_addr) != 0) return -1;
  return SendToAll(&sock, len, data, to);
}

// Refuses null or negative descriptors, so a second call on one already closed returns -1 instead
// of closing a number that may now belong to another file.
int CloseSocket(int* sock) {
  if (sock == nullptr || *sock < 0) return -1;
  ::shutdown(*sock, SHUT_RDWR);
  int rc = ::close(*sock);
  *sock = -1;
  return rc;
}

int GetBoundPort(uint16_t* port, int* sock) {
  if (port == nullptr || sock == nullptr || *sock < 0) return -1;
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  // getsockname reports the local port, such as the one the system chose for a socket bound to
  // port 0. Its failure code is returned unchanged.
  int rc = ::getsockname(*sock, reinterpret_cast<sockaddr*>(&sin), &len);
  if (rc != 0) return rc;
  *port = ntohs(sin.sin_port);
  return 0;
}

std::string IpToString(const uint8_t ip[4]) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return buf;
}
