// The local server's flow control: the output limit, which counts the server's own
// buffer and the kernel's unsent bytes, and the queue of connections waiting for a turn.
#include <algorithm>
#include <climits>
#include <ctime>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "comm/local_conn.h"
#include "comm/local_server.h"

namespace local_server_detail {

std::atomic<size_t> g_outputHighBytes{LocalServerLimits{}.outputHighBytes};
std::atomic<size_t> g_inputHighBytes{LocalServerLimits{}.inputHighBytes};

namespace {

// The bytes of the connection's output that the kernel holds and has not sent yet.
// Asked again only when the server's buffer changed since (it moves bytes into the
// kernel) or when fresh; otherwise the last answer, which can only overstate.
size_t KernelUnsent(LocalConn* c, bool fresh) {
  if (!c->kernelCounted) return 0;
  if (!fresh && !c->kernelStale) return c->kernelUnsent;
  int n = 0;
#if defined(SIOCOUTQNSD)
  evutil_socket_t fd = bufferevent_getfd(c->bev);
  if (fd < 0 || ::ioctl(fd, SIOCOUTQNSD, &n) != 0) n = 0;
#endif
  c->kernelUnsent = n > 0 ? static_cast<size_t>(n) : 0;
  c->kernelStale = false;
  return c->kernelUnsent;
}

// While the limit holds a connection, the kernel keeps at most half the limit unsent
// for it and reports the socket writable once less than a quarter is left: then the
// server's buffer stays the one that grows, and the drain event sees the kernel's queue
// shrink even when the server has nothing more to write. Released, the kernel's
// default comes back (a download runs without the mark). Where the kernel refuses the
// mark, its queue is left out of the count, as the count could not be watched.
void SetHeld(LocalConn* c, bool held) {
  if (held == c->held) return;
  c->held = held;
  if (!held && c->drainEv != nullptr) event_del(c->drainEv);
  if (!c->kernelCounted) return;
#if defined(TCP_NOTSENT_LOWAT)
  const size_t half = std::max<size_t>(g_outputHighBytes.load() / 2, 1);
  int mark = held ? static_cast<int>(std::min<size_t>(half, INT_MAX)) : 0;
  evutil_socket_t fd = bufferevent_getfd(c->bev);
  if (fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark) == 0) {
    return;
  }
#endif
  c->kernelCounted = false;
}

}  // namespace

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void ScheduleTurn(Server* s) {
  if (s->turnEv == nullptr || evtimer_pending(s->turnEv, nullptr)) return;
  // A time-out of zero runs after the loop's next look at the sockets.
  timeval now{0, 0};
  evtimer_add(s->turnEv, &now);
}

void Enqueue(LocalConn* c) {
  if (c->queued) return;
  Server* s = c->server;
  c->turnPrev = s->turnTail;
  c->turnNext = nullptr;
  if (s->turnTail != nullptr) s->turnTail->turnNext = c;
  else s->turnHead = c;
  s->turnTail = c;
  c->queued = true;
  ++s->waiting;
  // Waiting, it is read no further than the input limit. Not while it is served: an
  // upload's reads then go their own way, and a connection with nothing whole buffered
  // holds at most the rest of one message and one read.
  bufferevent_setwatermark(c->bev, EV_READ, 0, std::max<size_t>(g_inputHighBytes.load(), 1));
  ScheduleTurn(s);
}

void Dequeue(LocalConn* c) {
  if (!c->queued) return;
  Server* s = c->server;
  if (c->turnPrev != nullptr) c->turnPrev->turnNext = c->turnNext;
  else s->turnHead = c->turnNext;
  if (c->turnNext != nullptr) c->turnNext->turnPrev = c->turnPrev;
  else s->turnTail = c->turnPrev;
  c->turnPrev = c->turnNext = nullptr;
  c->queued = false;
  --s->waiting;
  bufferevent_setwatermark(c->bev, EV_READ, 0, 0);
}

// Whether the connection's queued output has reached the limit: the server's own buffer,
// which libevent empties into the socket whenever the kernel takes more, and the
// kernel's unsent bytes, which on a peer that reads nothing grow up to its send buffer
// (several MiB once the kernel has grown it).
bool OutputOverHigh(LocalConn* c) {
  const size_t high = g_outputHighBytes.load();
  const size_t own = evbuffer_get_length(bufferevent_get_output(c->bev));
  if (own >= high) return true;
  if (own + KernelUnsent(c, false) < high) return false;
  return own + KernelUnsent(c, true) >= high;
}

// Reads the connection's input unless it is closing, a writer streams or waits, or its
// queued output has reached the limit; the write callback comes when the reason may
// have gone: once all is out (closing), when the writer's queue is half empty, or after
// each write while the limit holds it (the drain event once the server's buffer is
// empty).
void UpdateFlow(LocalConn* c) {
  size_t low = 0;
  bool held = false;
  if (c->closing) {
    low = 0;
  } else if (c->writer) {
    low = kConnWriterQueueBytes / 2;
  } else if (OutputOverHigh(c)) {
    low = g_outputHighBytes.load();
    held = true;
    SetHeld(c, true);
    // Where the kernel refused the mark, its queue is no longer counted.
    held = c->kernelCounted || OutputOverHigh(c);
  }
  if (!held) SetHeld(c, false);
  const bool read = !c->closing && !c->writer && !held && !c->peerEnded;
  bufferevent_setwatermark(c->bev, EV_WRITE, low, 0);
  // Nothing left in the server's buffer: no write callback comes; the drain event
  // looks again once the kernel has sent enough.
  if (held && c->kernelCounted && evbuffer_get_length(bufferevent_get_output(c->bev)) == 0) {
    event_add(c->drainEv, nullptr);
  }
  if (read == c->reading) return;
  c->reading = read;
  if (read) {
    c->readSinceMs = NowMs();
    bufferevent_enable(c->bev, EV_READ);
  } else {
    bufferevent_disable(c->bev, EV_READ);
  }
}

}  // namespace local_server_detail
