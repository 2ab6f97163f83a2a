// The local server's connection state, shared by its files: the reader, the limits and
// the queue of connections waiting for a turn. Everything here is touched only on the
// server's thread. Not for use outside the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <event2/event.h>

#include "comm/dispatch.h"
#include "comm/wire.h"

// Declared by comm/local_server.h, which includes nothing of the server's inside.
class ConnWriter;
struct bufferevent;
struct evbuffer_cb_entry;
struct evconnlistener;

namespace local_server_detail {

struct Server;

// One accepted connection. Everything here is touched only on the server's thread.
struct LocalConn {
  Server* server = nullptr;
  bufferevent* bev = nullptr;
  uint64_t id = 0;
  Origin origin = Origin::Lan;
  std::string peer;  // the peer's address, for log lines
  LocalConn* prev = nullptr;  // the server's list of live connections
  LocalConn* next = nullptr;

  // Reader: phase 0 assembles the head, phase 1 the body of the current message.
  uint8_t phase = 0;
  uint8_t headBuf[MsgHead::kSize] = {};
  size_t headCount = 0;
  MsgHead head;
  uint8_t* body = nullptr;  // bodyLen bytes, allocated when the head is complete
  size_t bodyLen = 0;
  size_t bodyCount = 0;
  bool bulk = false;  // the last body was large: the next head is read straight too

  // Streamed output; while it is set the connection's further requests wait.
  std::unique_ptr<ConnWriter> writer;
  bool writerWaiting = false;  // its last Refill was Wait: another thread owes the answer
  // The peer's stream has ended or a request closed the connection: nothing more is read,
  // and the connection closes once its queued answers have gone out.
  bool closing = false;
  // The peer's stream has ended while requests of it may still be buffered: they are
  // served in turn, then the connection closes once their answers have gone out.
  bool peerEnded = false;

  // The limits: the connection's own timer, and when it last made progress (ms of the
  // monotonic clock).
  event* timer = nullptr;
  evbuffer_cb_entry* outputWatch = nullptr;
  bool reading = true;     // its input is read (not held for a writer or its output)
  int64_t lastRxMs = 0;    // bytes arrived
  int64_t lastTxMs = 0;    // queued output went out
  int64_t readSinceMs = 0;  // reading was last turned on

  // Waiting for a turn: complete requests may be buffered (the server's queue).
  LocalConn* turnPrev = nullptr;
  LocalConn* turnNext = nullptr;
  bool queued = false;
  // The output limit. The kernel's unsent bytes as last asked (stale once the server's
  // buffer changed), whether the limit holds the connection, and the event that sees the
  // kernel's queue drain while the server's own buffer is empty.
  size_t kernelUnsent = 0;
  bool kernelStale = true;
  bool kernelCounted = true;  // false where the kernel's queue cannot be watched
  bool held = false;
  event* drainEv = nullptr;
};

struct Server {
  event_base* base = nullptr;
  evconnlistener* listener = nullptr;
  LocalConn* conns = nullptr;
  event* resumeEv = nullptr;  // ends the listener's pause after an accept error
  unsigned pauseMs = 0;       // the next pause; 0 before the first error
  // The connections waiting for a turn, in the order they came to wait, and the event
  // that serves one request of each, after the loop has looked at every socket.
  LocalConn* turnHead = nullptr;
  LocalConn* turnTail = nullptr;
  size_t waiting = 0;
  event* turnEv = nullptr;
};

extern std::atomic<size_t> g_outputHighBytes;
extern std::atomic<size_t> g_inputHighBytes;

// Milliseconds of the monotonic clock.
int64_t NowMs();

// The queue of connections waiting for a turn, and the turn event that serves it.
void ScheduleTurn(Server* s);
void Enqueue(LocalConn* c);
void Dequeue(LocalConn* c);

// Whether the connection's queued output has reached the limit.
bool OutputOverHigh(LocalConn* c);
// Reads the connection's input or holds it, as its state asks.
void UpdateFlow(LocalConn* c);

}  // namespace local_server_detail
