/*
 * A second start and the running copy talk over a Unix stream socket, one line each way.
 * AskRunningCopy connects, retrying while nobody listens yet, and checks that the peer is this
 * user. It then sends one newline-ended request and reads one answer line, all under a single
 * deadline. ShowListener binds the path and accepts up to kMaxClients connections through a
 * notifier on the listening socket. Each connection gets its own buffer, read notifier and timer;
 * on a whole line the handler is asked and its answer written back. Drop is where a connection's
 * notifier, timer and descriptor are released and accepting is turned back on.
 */
#include "show_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include "single_instance.h"

namespace tray {

namespace {

// The address of path; false when the path does not fit.
bool AddressOf(const QString& path, sockaddr_un& addr) {
  const QByteArray bytes = QFile::encodeName(path);
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // memset already zeroed sun_path, so a path must leave room for its terminating zero: with a
  // 108-byte sun_path, as on Linux, a 107-byte path fits and a 108-byte one does not.
  if (bytes.isEmpty() || static_cast<size_t>(bytes.size()) >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
  return true;
}

// How long a second start waits before it connects again while nobody listens yet.
constexpr int kConnectRetryMs = 100;

// A connected socket at addr whose peer is this user, or -1 (errno ECONNREFUSED or ENOENT
// while nobody listens, EPERM for another user's listener).
int ConnectOwn(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, and the caller's retry loop decides on ECONNREFUSED and ENOENT,
    // so the connect's errno is put back.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // Only a listener of this user's own is asked.
  ucred peer{};
  socklen_t peerLen = sizeof peer;
  // SO_PEERCRED gives the listener's credentials; another user's uid is reported as EPERM, which
  // the caller does not retry.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0 || peer.uid != ::getuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// One line from fd before the deadline: the bytes before its newline; nullopt at the end of
// the stream, an error, a line too long, or the deadline.
std::optional<QByteArray> ReadLine(int fd, const QDeadlineTimer& deadline) {
  QByteArray line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait is what is left of the caller's single deadline, clamped at zero so a passed
    // deadline becomes a non-blocking check.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<qint64>(0, deadline.remainingTime())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[kShowLineMax];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // Bytes after the first newline are ignored; with no newline the buffer may grow only up to
    // kShowLineMax.
    line.append(buf, n);
    const qsizetype end = line.indexOf('\n');
    if (end >= 0) return line.left(end);
    if (line.size() >= kShowLineMax) return std::nullopt;
  }
}

}  // namespace

QString ShowSocketPath(QString* error) {
  const QString dir = SingleInstanceFolder();
  QString why;
  if (!EnsurePrivateFolder(dir, &why)) {
    if (error) *error = why;
    return {};
  }
  return dir + QStringLiteral("/tirvan-show");
}

std::optional<ShowAnswer> AskRunningCopy(const QString& path, const ShowRequest& request, int waitMs) {
  sockaddr_un addr{};
  if (!AddressOf(path, addr)) return std::nullopt;
  const QDeadlineTimer deadline(waitMs);
  int fd = -1;
  while ((fd = ConnectOwn(addr)) < 0) {
    // Only the nobody-listens errors are retried, and only while a whole retry interval still
    // fits. With waitMs 250 the tries come at about 0, 100 and 200 ms; then 50 ms remain and it
    // gives up.
    if ((errno != ECONNREFUSED && errno != ENOENT) || deadline.remainingTime() < kConnectRetryMs) {
      qWarning("the running copy cannot be asked at %s: %s", qUtf8Printable(path), std::strerror(errno));
      return std::nullopt;
    }
    ::poll(nullptr, 0, kConnectRetryMs);  // it takes its lock before it listens
  }
  const QByteArray line = EncodeShowRequest(request) + '\n';
  std::optional<ShowAnswer> answer;
  // MSG_NOSIGNAL turns a peer that has gone into an error instead of SIGPIPE; a short send counts
  // as failure.
  if (::send(fd, line.constData(), static_cast<size_t>(line.size()), MSG_NOSIGNAL) == line.size()) {
    if (std::optional<QByteArray> got = ReadLine(fd, deadline)) {
      answer = ParseShowAnswer(*got);
      // The logged reply is cut to kShowLineMax and percent-encoded, so its bytes reach the log as
      // text.
      if (!answer) qWarning("the running copy answered something else: %s", got->left(kShowLineMax).toPercentEncoding(" ").constData());
    } else {
      qWarning("the running copy did not answer within %d ms", waitMs);
    }
  } else {
    qWarning("cannot ask the running copy: %s", std::strerror(errno));
  }
  ::close(fd);
  return answer;
}

struct ShowListener::Client {
  QSocketNotifier* notifier = nullptr;
  QTimer* deadline = nullptr;
  QByteArray line;
};

ShowListener::ShowListener(QObject* parent) : QObject(parent) {}

ShowListener::~ShowListener() {
  while (!m_clients.empty()) Drop(m_clients.begin()->first);
  if (m_fd < 0) return;
  ::close(m_fd);
  QFile::remove(m_path);
}

bool ShowListener::Listen(const QString& path) {
  sockaddr_un addr{};
  if (m_fd >= 0 || !AddressOf(path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // bind fails on an existing path, so a socket file left at it is removed first.
  QFile::remove(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    qWarning("cannot listen at %s: %s", qUtf8Printable(path), std::strerror(errno));
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_path = path;
  m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  // Without a handler the notifier stays off and connecting copies wait in the backlog of 8.
  m_notifier->setEnabled(static_cast<bool>(m_handler));
  connect(m_notifier, &QSocketNotifier::activated, this, [this] { OnAcceptable(); });
  return true;
}

void ShowListener::SetHandler(Handler handler) {
  m_handler = std::move(handler);
  if (m_notifier) m_notifier->setEnabled(m_handler && m_clients.size() < kMaxClients);
}

void ShowListener::OnAcceptable() {
  // The listening socket is non-blocking: accept4 fails once the queue is empty, which ends the
  // loop.
  while (m_clients.size() < kMaxClients) {
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    auto client = std::make_unique<Client>();
    client->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    // The lambdas capture fd, not the Client; a signal that comes after Drop finds no entry in
    // m_clients and does nothing.
    connect(client->notifier, &QSocketNotifier::activated, this, [this, fd] { OnClientReadable(fd); });
    client->deadline = new QTimer(this);
    client->deadline->setSingleShot(true);
    connect(client->deadline, &QTimer::timeout, this, [this, fd] {
      qWarning("a second start sent no request within %d ms; dropped", requestWaitMs);
      Drop(fd);
    });
    client->deadline->start(requestWaitMs);
    m_clients[fd] = std::move(client);
  }
  // The others wait in the backlog until a served copy is done.
  m_notifier->setEnabled(m_handler && m_clients.size() < kMaxClients);
}

void ShowListener::OnClientReadable(int fd) {
  auto it = m_clients.find(fd);
  if (it == m_clients.end()) return;
  Client& client = *it->second;
  char buf[kShowLineMax];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // A wakeup with nothing to read returns without dropping; zero means the peer closed before a
  // newline.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    qWarning("a second start closed its connection before its request ended; dropped");
    Drop(fd);
    return;
  }
  client.line.append(buf, n);
  const qsizetype end = client.line.indexOf('\n');
  if (end < 0) {
    if (client.line.size() >= kShowLineMax) {
      qWarning("a second start sent a request longer than %d bytes; dropped", kShowLineMax);
      Drop(fd);
    }
    return;
  }
  const std::optional<ShowRequest> request = ParseShowRequest(client.line.left(end));
  if (!request) {
    qWarning("a second start sent no known request (%s); dropped",
             client.line.left(end).toPercentEncoding(" ").constData());
    Drop(fd);
    return;
  }
  // A copy that stopped waiting (this loop was held longer than it waits) has told the
  // user already: nothing more is done for it.
  pollfd hup{fd, POLLRDHUP, 0};
  // A zero timeout reads the connection's state now; POLLRDHUP or POLLHUP means the peer has shut
  // down or closed.
  if (::poll(&hup, 1, 0) > 0 && (hup.revents & (POLLRDHUP | POLLHUP)) != 0) {
    qWarning("a second start stopped waiting before its request was read; nothing done");
    Drop(fd);
    return;
  }
  // A client accepted before the handler was cleared still gets an answer, kCannotShow.
  const ShowAnswer answer = m_handler ? m_handler(*request) : ShowAnswer{ShowOutcome::kCannotShow, 0};
  const QByteArray line = EncodeShowAnswer(answer) + '\n';
  // A few bytes into an empty socket buffer: never blocks.
  if (::send(fd, line.constData(), static_cast<size_t>(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT) != line.size()) {
    qWarning("the second start left before its answer: %s", std::strerror(errno));
  }
  // One request per connection: the client is dropped whether or not its answer went out.
  Drop(fd);
}

void ShowListener::Drop(int fd) {
  auto it = m_clients.find(fd);
  if (it == m_clients.end()) return;
  std::unique_ptr<Client> client = std::move(it->second);
  m_clients.erase(it);
  client->notifier->setEnabled(false);
  // deleteLater, because Drop runs from these objects' own signals (the timer's timeout, the
  // notifier's activation).
  client->notifier->deleteLater();
  client->deadline->stop();
  client->deadline->deleteLater();
  ::close(fd);
  // A slot has just been freed, so accepting resumes whenever a handler is set.
  if (m_notifier) m_notifier->setEnabled(static_cast<bool>(m_handler));
}

}  // namespace tray
