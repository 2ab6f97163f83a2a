/*
 * SIGTERM and SIGINT become a call on the GUI thread through a pipe. The handler only writes one
 * byte to the non-blocking write end. A notifier on the read end calls Read, which drains the pipe
 * and runs the stop function, or keeps the request pending until OnStop supplies one. The pipe and
 * the previous actions are globals the handler can reach, so only one instance can take them at a
 * time.
 */
#include "stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>

namespace tray {
namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_before[2];
constexpr int kSignals[2] = {SIGTERM, SIGINT};

void OnSignal(int) {
  // errno is saved and restored so the code the signal interrupted sees its own value.
  const int saved = errno;
  const char c = 1;
  ssize_t ignored = ::write(g_pipe[1], &c, 1);  // a full pipe already holds a request
  (void)ignored;
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  // An open read end means another instance holds the pipe and handlers.
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    qWarning("SIGTERM cannot be taken: %s", g_pipe[0] >= 0 ? "taken already" : "no pipe");
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // The earlier actions are kept for the destructor to put back; SA_RESTART makes interrupted
  // system calls resume.
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &sa, &g_before[i]);
  m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, [this] { Read(); });
}

StopSignals::~StopSignals() {
  if (!m_notifier) return;
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &g_before[i], nullptr);
  delete m_notifier;
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void StopSignals::OnStop(std::function<void()> stop) {
  m_stop = std::move(stop);
  if (m_pending && m_stop) {
    // Run by the loop, once one runs: an exit asked for before that would end nothing.
    m_pending = false;
    QMetaObject::invokeMethod(this, [this] { m_stop(); }, Qt::QueuedConnection);
  }
}

void StopSignals::Read() {
  char buf[64];
  // The whole pipe is drained, so several signals end up as a single call.
  while (::read(g_pipe[0], buf, sizeof buf) > 0) {
  }
  if (!m_stop) {
    m_pending = true;
    return;
  }
  m_stop();
}

}  // namespace tray
