/*
 * Talks to the service over IPv4 TCP in two directions. Requests go out one connection each:
 * SendRequest waits for the reply, while PostRequest queues the request for the sender thread,
 * which delivers the reply or an error to the callback. A loopback listener thread accepts
 * device-login questions, serving each on its own thread. Each question is held under a nonzero
 * token until SendPushReply answers it, the callback declines it, or it expires. Writing to the
 * wake pipe ends every poll and read that watches the pipe, which is how the destructor stops all
 * threads before it closes their sockets.
 */
#include "socket_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "contract/opcodes.h"
#include "contract/reader.h"
#include "contract/tray_records.h"
#include "platform/full_io.h"
#include "platform/net.h"

namespace tray {

namespace {

constexpr size_t kQuestionSize = kDeviceLoginAskSize;
constexpr size_t kAnswerSize = kDeviceLoginAnswerSize;

// The code an error names: the high half of the failed request's number (0 in every
// request the tray sends; 0 too for a request without a whole head).
int ErrorCode(const std::optional<MsgHead>& head) {
  // For example, seq 0x00030001 gives code 3.
  return head ? static_cast<int>(head->seq >> 16) : 0;
}

// Exactly len bytes before the deadline, or until the stop pipe turns readable.
// 0, or -1 on an error, an early end, the deadline or the stop.
int RecvBefore(int sock, int wakeFd, uint8_t* out, size_t len,
               std::chrono::steady_clock::time_point deadline) {
  const platform::FullIo how = platform::FullIo().Until(deadline).StopOn(wakeFd).Socket();
  // ReadFull returns the count it read; only exactly len counts as success.
  return platform::ReadFull(sock, out, len, how) == static_cast<ssize_t>(len) ? 0 : -1;
}

// All len bytes out before the deadline; 0, or -1 on an error or the deadline.
int SendBefore(int sock, const uint8_t* bytes, size_t len,
               std::chrono::steady_clock::time_point deadline) {
  const platform::FullIo how = platform::FullIo().Until(deadline).Socket();
  return platform::WriteFull(sock, bytes, len, how) < 0 ? -1 : 0;
}

enum class Exchange { kOk, kNotSent, kNoHead, kShort };

// Sends a request on a connected socket and reads its whole reply. The send has its
// time-out and the reply one deadline, counted once from the end of the send: a peer
// that drips its reply a byte at a time cannot stretch the wait.
Exchange SendAndReceive(int sock, int wakeFd, const uint8_t* request, size_t len,
                        const SocketCoreOptions& options, std::vector<uint8_t>* frame) {
  using Clock = std::chrono::steady_clock;
  if (SendBefore(sock, request, len,
                 Clock::now() + std::chrono::milliseconds(options.requestSendTimeoutMs)) != 0) {
    return Exchange::kNotSent;
  }
  // The reply's deadline starts after the send, so a slow send does not eat into the reply's time.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.requestRecvTimeoutMs);
  uint8_t head[kMsgHeadSize];
  if (RecvBefore(sock, wakeFd, head, sizeof head, deadline) != 0 ||
      MsgHead::Decode(head).length < kMsgHeadSize) {
    return Exchange::kNoHead;
  }
  frame->assign(MsgHead::Decode(head).length, 0);
  std::memcpy(frame->data(), head, sizeof head);
  if (frame->size() > kMsgHeadSize &&
      RecvBefore(sock, wakeFd, frame->data() + kMsgHeadSize, frame->size() - kMsgHeadSize,
                 deadline) != 0) {
    return Exchange::kShort;
  }
  return Exchange::kOk;
}

}  // namespace

// ---- Socket helpers.

int SocketCreateClient(int sendTimeoutMs, int recvTimeoutMs) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // Milliseconds are split into seconds and microseconds: 2500 gives {2, 500000}.
  timeval snd{sendTimeoutMs / 1000, (sendTimeoutMs % 1000) * 1000};
  timeval rcv{recvTimeoutMs / 1000, (recvTimeoutMs % 1000) * 1000};
  if (::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0 ||
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

int SocketConnect(int sock, uint16_t port, const char* host) {
  // Port 0 and a missing host are refused before any system call.
  if (sock < 0 || host == nullptr || port == 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Dotted IPv4 text only: no name lookup.
  if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) return -1;
  int rc;
  // A connect interrupted by a signal is retried.
  do {
    rc = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int SocketSendAll(int sock, const uint8_t* bytes, size_t len) {
  if (sock < 0) return -1;
  return platform::SendAll(sock, bytes, len) == 0 ? 0 : -1;
}

void SocketClose(int* sock) {
  // Setting -1 makes a second close of the same variable a no-op.
  if (*sock >= 0) ::close(*sock);
  *sock = -1;
}

// ---- CSocketCore.

CSocketCore::CSocketCore(SocketCoreOptions options)
    : m_options(options), m_requestPort(options.requestPort) {
  // A write to a closed peer then fails with an error instead of ending the process.
  platform::IgnoreSigpipe();
  // Without the pipe, StartListener refuses to start, and waits can no longer be cut short.
  if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    qWarning("socket core: no wake pipe (%s); the listener stays off", std::strerror(errno));
    m_wakePipe[0] = m_wakePipe[1] = -1;
  }
  m_sender = std::thread([this] { SenderLoop(); });
}

CSocketCore::~CSocketCore() {
  // The stop flag is set first, so every thread woken below sees it.
  m_stop = true;
  if (m_wakePipe[1] >= 0) {
    const char b = 1;
    ssize_t n = ::write(m_wakePipe[1], &b, 1);
    (void)n;
  }
  {
    // Taking the queue lock after setting the stop flag means a sender between its predicate check
    // and its wait cannot miss the notify.
    std::lock_guard<std::mutex> lock(m_queueMutex);
  }
  m_queueCv.notify_all();
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    // Shutdown makes a queued request in progress fail at once instead of running to its time-out.
    if (m_clientSocket >= 0) ::shutdown(m_clientSocket, SHUT_RDWR);
  }
  // Threads are joined before the listening socket, the held sockets and the pipe they use are
  // closed.
  if (m_sender.joinable()) m_sender.join();
  if (m_listener.joinable()) m_listener.join();
  ReapConnections(true);
  SocketClose(&m_listenSocket);
  std::lock_guard<std::mutex> lock(m_mapMutex);
  for (auto& [token, entry] : m_held) SocketClose(&entry.sock);
  m_held.clear();
  for (int& fd : m_wakePipe) SocketClose(&fd);
}

void CSocketCore::SetCallback(ISocketConnectCallback* callback) {
  // The recursive mutex lets a callback call SetCallback or cause another delivery on the same
  // thread without deadlock.
  std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
  m_callback = callback;
}

bool CSocketCore::DeliverData(const uint8_t* frame, size_t len, uint32_t token, bool* taken) {
  std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
  // False when no callback is set; ServeConnection then closes the question.
  if (m_callback == nullptr) return false;
  *taken = m_callback->OnData(frame, len, token);
  return true;
}

void CSocketCore::DeliverError(int code, int kind) {
  std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
  if (m_callback != nullptr) m_callback->OnError(code, kind);
}

int CSocketCore::SendRequest(const char* host, const uint8_t* request, size_t len,
                             std::vector<uint8_t>* reply) {
  // An empty host counts as no connection; a request shorter than a head or longer than
  // kMaxFrameSize counts as a failed send.
  if (host == nullptr || *host == '\0') return kNoConnection;
  if (request == nullptr || len < kMsgHeadSize || len > kMaxFrameSize) return kSendFailed;
  int s = SocketCreateClient(m_options.requestSendTimeoutMs, m_options.requestRecvTimeoutMs);
  if (s < 0 || SocketConnect(s, m_requestPort.load(), host) != 0) {
    SocketClose(&s);
    return kNoConnection;
  }
  std::vector<uint8_t> frame;
  // The wake pipe lets the destructor cut a reply wait short.
  const Exchange result = SendAndReceive(s, m_wakePipe[0], request, len, m_options, &frame);
  SocketClose(&s);
  switch (result) {
    // A request not sent and a reply cut short both report a failed send; only a missing head has
    // its own code.
    case Exchange::kNotSent:
    case Exchange::kShort:
      return kSendFailed;
    case Exchange::kNoHead:
      return kNoReplyHead;
    case Exchange::kOk:
      break;
  }
  if (reply != nullptr) *reply = std::move(frame);
  return kSendOk;
}

int CSocketCore::PostRequest(const char* host, const uint8_t* request, size_t len) {
  if (host == nullptr || *host == '\0' || request == nullptr || len < kMsgHeadSize ||
      len > kMaxFrameSize) {
    // Bad input is reported through the callback as a connect error, like a connection that
    // failed, and also returns -1; the code comes from the request's head when it has one.
    DeliverError(request != nullptr ? ErrorCode(wire::ByteReader(request, len).Head()) : 0,
                 kErrorConnect);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Host and bytes are copied, so the caller's buffers may go away at once.
    m_queue.push_back(AsyncRequest{host, std::vector<uint8_t>(request, request + len)});
  }
  m_queueCv.notify_one();
  return 0;
}

void CSocketCore::SenderLoop() {
  while (true) {
    AsyncRequest req;
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      m_queueCv.wait(lock, [this] { return m_stop.load() || !m_queue.empty(); });
      // On stop, requests still queued are dropped unsent, with no error delivered.
      if (m_stop) return;
      req = std::move(m_queue.front());
      m_queue.pop_front();
    }
    RunQueued(req);
  }
}

void CSocketCore::RunQueued(const AsyncRequest& req) {
  // The code is taken before sending, so every error path can name it.
  const int code = ErrorCode(wire::ByteReader(req.data).Head());
  int s = SocketCreateClient(m_options.requestSendTimeoutMs, m_options.requestRecvTimeoutMs);
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    // Publishing the socket under the lock that the destructor takes means either the destructor
    // sees it and shuts it down, or this thread sees the stop flag and sends nothing.
    if (m_stop) {
      SocketClose(&s);
      return;
    }
    m_clientSocket = s;
  }
  // Clearing m_clientSocket under the lock keeps the destructor from shutting down a descriptor
  // that is already closed.
  auto finish = [this, &s] {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    SocketClose(&s);
    m_clientSocket = -1;
  };
  if (s < 0 || SocketConnect(s, m_requestPort.load(), req.host.c_str()) != 0) {
    finish();
    DeliverError(code, kErrorConnect);
    return;
  }
  std::vector<uint8_t> frame;
  const Exchange result =
      SendAndReceive(s, m_wakePipe[0], req.data.data(), req.data.size(), m_options, &frame);
  finish();
  if (result != Exchange::kOk) {
    // kNotSent maps to kErrorSend; kNoHead and kShort both map to kErrorReceive.
    DeliverError(code, result == Exchange::kNotSent ? kErrorSend : kErrorReceive);
    return;
  }
  bool taken = false;
  // Token 0 marks a reply to a request, since held questions never get token 0; whether the
  // callback took it does not matter here.
  DeliverData(frame.data(), frame.size(), 0, &taken);
}

bool CSocketCore::StartListener() {
  // A second start, or a start without a wake pipe, is refused.
  if (m_listener.joinable() || m_wakePipe[0] < 0) return false;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(m_options.listenPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, SOMAXCONN) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    qWarning("socket core: cannot listen on 127.0.0.1:%u (%s); device logins go unanswered",
             static_cast<unsigned>(m_options.listenPort), std::strerror(errno));
    ::close(s);
    return false;
  }
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  m_listenSocket = s;
  m_boundPort = ntohs(addr.sin_port);
  m_listener = std::thread([this] { ListenLoop(); });
  return true;
}

bool CSocketCore::WaitWake(int timeoutMs) {
  pollfd p{m_wakePipe[0], POLLIN, 0};
  ::poll(&p, 1, timeoutMs);
  // Returns whether stop was asked, whether the poll ended by time-out or by the pipe.
  return m_stop.load();
}

int CSocketCore::ActiveConnections() {
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(m_connMutex);
    for (const Connection& c : m_connections) n += c.done ? 0 : 1;
  }
  // Held questions count too, since each keeps a socket open after its thread has ended.
  return n + static_cast<int>(HeldCount());
}

void CSocketCore::ReapConnections(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> lock(m_connMutex);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      auto next = std::next(it);
      // Finished connections are moved out under the lock and joined outside it, so joining never
      // blocks the listener's insertions.
      if (all || it->done) finished.splice(finished.end(), m_connections, it);
      it = next;
    }
  }
  for (Connection& c : finished) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void CSocketCore::ExpireHeld() {
  std::vector<int> expired;
  {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    auto now = std::chrono::steady_clock::now();
    for (auto it = m_held.begin(); it != m_held.end();) {
      // Expired sockets are closed outside the lock; the peer then sees the connection end without
      // an answer.
      if (it->second.expires <= now) {
        expired.push_back(it->second.sock);
        it = m_held.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int fd : expired) {
    qInfo("socket core: a device-login question expired unanswered");
    SocketClose(&fd);
  }
}

void CSocketCore::ListenLoop() {
  int backoffMs = 0;
  while (!m_stop) {
    ReapConnections(false);
    ExpireHeld();
    // The first failure waits acceptBackoffMinMs, since 0 doubled is clamped up to it; for
    // example, with min 50 and max 1000 the waits are 50, 100, 200, 400, 800, 1000, 1000, and a
    // successful accept resets them.
    if (backoffMs > 0 && WaitWake(backoffMs)) break;
    pollfd p[2] = {{m_listenSocket, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
    // A 200 ms poll lets reaping and expiry run even when no one connects.
    int ready = ::poll(p, 2, 200);
    if (m_stop) break;
    if (ready <= 0 || (p[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        continue;
      }
      // Out of descriptors or the like: wait before the next try instead of spinning.
      backoffMs = std::clamp(backoffMs * 2, m_options.acceptBackoffMinMs,
                             m_options.acceptBackoffMaxMs);
      qWarning("socket core: accept failed (%s); next try in %d ms", std::strerror(errno),
               backoffMs);
      continue;
    }
    backoffMs = 0;
    if (ActiveConnections() >= m_options.maxConnections) {
      qWarning("socket core: %d device-login connections already open; one more closed",
               m_options.maxConnections);
      ::close(c);
      continue;
    }
    std::lock_guard<std::mutex> lock(m_connMutex);
    // A std::list keeps conn's address fixed while other entries are added or removed, so the
    // thread's pointer stays valid.
    Connection& conn = m_connections.emplace_back();
    try {
      conn.thread = std::thread([this, c, &conn] { ServeConnection(c, &conn); });
    } catch (...) {
      ::close(c);
      conn.done = true;
    }
  }
}

void CSocketCore::ServeConnection(int sock, Connection* self) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.questionTimeoutMs);
  uint8_t frame[kQuestionSize];
  // The one question the service pushes is exactly 264 bytes; anything else is dropped.
  if (RecvBefore(sock, m_wakePipe[0], frame, kMsgHeadSize, deadline) != 0 ||
      MsgHead::Decode(frame).length != kQuestionSize ||
      RecvBefore(sock, m_wakePipe[0], frame + kMsgHeadSize, kQuestionSize - kMsgHeadSize,
                 deadline) != 0) {
    SocketClose(&sock);
    self->done = true;
    return;
  }
  uint32_t token;
  {
    // Held before it is handed on, so that an answer given at once finds it.
    std::lock_guard<std::mutex> lock(m_mapMutex);
    // Skips 0, which means "not held", and any token still in use after the counter wraps.
    do {
      token = ++m_nextToken;
    } while (token == 0 || m_held.count(token) != 0);
    PushEntry& e = m_held[token];
    e.sock = sock;
    // Bytes 4 to 7 of the question are kept to be echoed in the answer.
    std::memcpy(e.number, frame + 4, 4);
    e.expires =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.heldExpiryMs);
  }
  bool taken = false;
  // If delivery failed or was declined, the entry is taken back; an answer that already took it
  // leaves fd at -1, and the close does nothing.
  if (!DeliverData(frame, sizeof frame, token, &taken) || !taken) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(m_mapMutex);
      auto it = m_held.find(token);
      if (it != m_held.end()) {
        fd = it->second.sock;
        m_held.erase(it);
      }
    }
    SocketClose(&fd);
  }
  self->done = true;
}

int CSocketCore::SendPushReply(uint32_t token, uint32_t flag) {
  PushEntry entry;
  {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    auto it = m_held.find(token);
    if (it == m_held.end()) return -1;
    // Copying out and erasing under the lock means exactly one of SendPushReply, ExpireHeld or
    // ServeConnection closes the socket.
    entry = it->second;
    m_held.erase(it);
  }
  uint8_t answer[kAnswerSize];
  wire::EncodeDeviceLoginAnswer(answer, entry.number, flag);
  // Twelve bytes on a connection that has sent nothing else fit its buffer: never wait.
  ssize_t n = ::send(entry.sock, answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT);
  SocketClose(&entry.sock);
  // 0 only when all of the answer went out; the socket is closed either way.
  return n == static_cast<ssize_t>(sizeof answer) ? 0 : -1;
}

bool CSocketCore::IsHeld(uint32_t token) const {
  std::lock_guard<std::mutex> lock(m_mapMutex);
  return m_held.count(token) != 0;
}

size_t CSocketCore::HeldCount() const {
  std::lock_guard<std::mutex> lock(m_mapMutex);
  return m_held.size();
}

}  // namespace tray
