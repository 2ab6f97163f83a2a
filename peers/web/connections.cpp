// tirvan-web's guard on connections: what it admits (a cap on all and on each address),
// how long a request may take to come whole, and each connection's entry from its
// admission until the HTTP library frees the connection.
#include <event2/bufferevent_ssl.h>
#include <event2/util.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "web/web_internal.h"

namespace web {

namespace {

constexpr char k408[] = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char k503[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

timeval Tv(std::chrono::microseconds us) {
  return timeval{static_cast<time_t>(us.count() / 1000000),
                 static_cast<suseconds_t>(us.count() % 1000000)};
}
timeval TvMs(unsigned ms) { return Tv(std::chrono::milliseconds(ms)); }

// The last answer of a connection is out, or the client cannot take it: the connection goes.
void OnLastAnswerWritten(bufferevent*, void* arg) {
  evhttp_connection_free(static_cast<evhttp_connection*>(arg));
}
void OnLastAnswerEvent(bufferevent*, short, void* arg) {
  evhttp_connection_free(static_cast<evhttp_connection*>(arg));
}

// Ends a connection with one last answer, written by the connection's own bufferevent
// after whatever it is still writing: evhttp's callbacks give way to these two, which free
// the connection once the answer is out, or at an error or the idle time-out. What the
// client sends meanwhile is not read.
void EndWithAnswer(bufferevent* bev, evhttp_connection* conn, const char* answer, size_t len) {
  bufferevent_setcb(bev, nullptr, OnLastAnswerWritten, OnLastAnswerEvent, conn);
  bufferevent_disable(bev, EV_READ);
  evbuffer* in = bufferevent_get_input(bev);
  evbuffer_drain(in, evbuffer_get_length(in));
  bufferevent_write(bev, answer, len);
  bufferevent_enable(bev, EV_WRITE);
}

// An HTTPS connection whose handshake has not finished when its time is up is closed.
void OnHandshakeTimer(evutil_socket_t, short, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  WebServer::Impl* impl = c->impl;
  if (c->Live() == nullptr) {
    impl->Drop(c, false);
    return;
  }
  SSL* ssl = bufferevent_openssl_get_ssl(c->bev);
  if (ssl == nullptr || SSL_is_init_finished(ssl)) return;
  impl->Log("connection from " + c->peer + ": no TLS handshake within " +
            std::to_string(impl->opt.handshakeTimeoutMs) + " ms");
  impl->Close(c);
}

// A request that has not come whole by its deadline ends its connection, after a 408.
void OnRequestDeadline(evutil_socket_t, short, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  WebServer::Impl* impl = c->impl;
  evhttp_connection* conn = c->Live();
  if (conn == nullptr) {
    impl->Drop(c, false);
    return;
  }
  c->armed = false;
  impl->Log("connection from " + c->peer + ": request not received whole within " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - c->started)
                               .count()) +
            " ms of its first byte");
  EndWithAnswer(c->bev, conn, k408, sizeof k408 - 1);
}

// Bytes came in: the first of a request arms its deadline, and its head is followed to
// learn the body's length. Bytes that come while an answer is written wait for its end.
void OnInput(evbuffer* buf, const evbuffer_cb_info* info, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  if (info->n_added == 0 || c->answering) return;
  if (!c->armed) c->impl->Arm(*c);
  // The new bytes are the buffer's last ones, unless the parser took some of them already
  // (the parser drains from the front); then the head is not followed further, and the
  // request has the bare time-out.
  const size_t len = evbuffer_get_length(buf);
  if (len >= info->n_added) {
    c->impl->Scan(*c, len - info->n_added, info->n_added);
  } else {
    c->headLost = true;
  }
}

// An answer is all written: bytes of the next request already here start its deadline now.
void OnAnswered(evhttp_request*, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  c->answering = false;
  if (const size_t left = evbuffer_get_length(c->Input()); left > 0) {
    c->impl->Arm(*c);
    c->impl->Scan(*c, 0, left);
  }
}

// The library tells of a connection's end: its entry goes with it.
void OnConnectionClosed(evhttp_connection* conn, void* arg) {
  auto* impl = static_cast<WebServer::Impl*>(arg);
  auto it = impl->connections.find(evhttp_connection_get_bufferevent(conn));
  if (it != impl->connections.end()) impl->Drop(it->second.get(), true);
}

}  // namespace

void WebServer::Impl::Admit() {
  std::vector<bufferevent*> batch;
  batch.swap(fresh);
  for (bufferevent* bev : batch) {
    void* arg = nullptr;
    bufferevent_getcb(bev, nullptr, nullptr, nullptr, &arg);  // evhttp's: its connection
    auto* conn = static_cast<evhttp_connection*>(arg);
    if (conn == nullptr) {  // the library gave it up already
      bufferevent_decref(bev);
      continue;
    }
    char* peerHost = nullptr;
    ev_uint16_t peerPort = 0;
    evhttp_connection_get_peer(conn, &peerHost, &peerPort);
    const std::string host = peerHost ? peerHost : "?";
    const auto counted = perAddress.find(host);
    const bool addressFull = counted != perAddress.end() && counted->second >= PerAddressCap();
    if (connections.size() >= opt.maxConnections || addressFull) {
      if (ssl == nullptr) {
        EndWithAnswer(bev, conn, k503, sizeof k503 - 1);
      } else {
        evhttp_connection_free(conn);
      }
      // One line a second at most: a flood must not fill the disk.
      const auto now = std::chrono::steady_clock::now();
      if (now - lastRefusalLog >= std::chrono::seconds(1)) {
        Log("connection from " + host + ":" + std::to_string(peerPort) + " refused: " +
            (addressFull ? std::to_string(PerAddressCap()) + " connections open from " + host
                         : std::to_string(opt.maxConnections) + " connections open") +
            (refusedQuietly ? " (" + std::to_string(refusedQuietly) + " more refused unlogged)" : ""));
        lastRefusalLog = now;
        refusedQuietly = 0;
      } else {
        ++refusedQuietly;
      }
    } else {
      Connection* c = Entry(conn);
      if (ssl != nullptr && c->handshake == nullptr) {
        c->handshake = evtimer_new(base, OnHandshakeTimer, c);
        const timeval tv = TvMs(opt.handshakeTimeoutMs);
        evtimer_add(c->handshake, &tv);
      }
    }
    bufferevent_decref(bev);
  }
}

Connection* WebServer::Impl::Adopt(evhttp_connection* conn) {
  auto c = std::make_unique<Connection>();
  c->impl = this;
  c->conn = conn;
  c->bev = evhttp_connection_get_bufferevent(conn);
  bufferevent_incref(c->bev);  // let go in Drop
  char* host = nullptr;
  ev_uint16_t peerPort = 0;
  evhttp_connection_get_peer(conn, &host, &peerPort);
  c->host = host ? host : "?";
  c->peer = c->host + ":" + std::to_string(peerPort);
  ++perAddress[c->host];
  c->deadline = evtimer_new(base, OnRequestDeadline, c.get());
  c->watch = evbuffer_add_cb(c->Input(), OnInput, c.get());
  evhttp_connection_set_closecb(conn, OnConnectionClosed, this);
  Connection* raw = c.get();
  connections.emplace(c->bev, std::move(c));
  return raw;
}

Connection* WebServer::Impl::Entry(evhttp_connection* conn) {
  auto it = connections.find(evhttp_connection_get_bufferevent(conn));
  return it != connections.end() ? it->second.get() : Adopt(conn);
}

// The one place an entry goes, with everything it holds; its connection has gone or is
// going (closeCallback: the library's close callback tells so, in the middle of freeing it).
void WebServer::Impl::Drop(Connection* c, bool closeCallback) {
  auto it = connections.find(c->bev);
  if (it == connections.end()) return;
  std::unique_ptr<Connection> owned = std::move(it->second);
  connections.erase(it);
  closedSinceTrim = true;
  if (c->handshake != nullptr) event_free(c->handshake);
  if (c->deadline != nullptr) event_free(c->deadline);
  // Its input is drained after this, when the connection is reset: the watch goes first.
  if (c->watch != nullptr) evbuffer_remove_cb_entry(c->Input(), c->watch);
  if (auto n = perAddress.find(c->host); n != perAddress.end() && --n->second == 0) perAddress.erase(n);
  if (c->pending != nullptr) OnPendingClosed(c->pending, closeCallback);
  if (!stopping)
    Log("connection from " + c->peer + " closed after " + std::to_string(c->requests) +
        (c->requests == 1 ? " request" : " requests"));
  bufferevent_decref(c->bev);
}

// Frees the connection now; its entry goes with it, by the close callback or here.
void WebServer::Impl::Close(Connection* c) {
  bufferevent* bev = c->bev;  // only compared below: c may be gone
  if (evhttp_connection* conn = c->Live()) evhttp_connection_free(conn);
  auto it = connections.find(bev);
  if (it != connections.end()) Drop(it->second.get(), false);
}

// Drops the entries of connections the library freed without its close callback.
void WebServer::Impl::Sweep() {
  std::vector<Connection*> gone;
  for (const auto& [bev, c] : connections)
    if (c->Live() == nullptr) gone.push_back(c.get());
  for (Connection* c : gone) Drop(c, false);
}

void WebServer::Impl::Arm(Connection& c) {
  c.armed = true;
  c.started = std::chrono::steady_clock::now();
  c.head.Reset();
  c.headLost = false;
  const timeval tv = TvMs(opt.requestTimeoutMs);
  evtimer_add(c.deadline, &tv);
}

// Follows len bytes of the input from offset `from` until the request's head has ended;
// then the deadline moves out by the time its body takes at the least rate.
void WebServer::Impl::Scan(Connection& c, size_t from, size_t len) {
  char chunk[4096];
  evbuffer_ptr pos;
  evbuffer* input = c.Input();
  if (c.head.Done() || c.headLost || evbuffer_ptr_set(input, &pos, from, EVBUFFER_PTR_SET) != 0) {
    return;
  }
  while (len > 0 && !c.head.Done()) {
    const ev_ssize_t n = evbuffer_copyout_from(input, &pos, chunk, std::min(len, sizeof chunk));
    if (n <= 0 || evbuffer_ptr_set(input, &pos, static_cast<size_t>(n), EVBUFFER_PTR_ADD) != 0) {
      break;
    }
    c.head.Feed(chunk, static_cast<size_t>(n));
    len -= static_cast<size_t>(n);
  }
  if (!c.head.Done() || c.head.BodyLength() == 0 || opt.minBodyRate == 0) return;
  const uint64_t body = std::min<uint64_t>(c.head.BodyLength(), opt.maxBodyBytes);
  const auto allowed = std::chrono::milliseconds(opt.requestTimeoutMs) +
                       std::chrono::milliseconds(body * 1000 / opt.minBodyRate);
  const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                             c.started + allowed - std::chrono::steady_clock::now());
  const timeval tv = Tv(std::chrono::duration_cast<std::chrono::microseconds>(left));
  evtimer_add(c.deadline, &tv);
}

// A request came whole: its deadline ends, and none runs until its answer is all written.
void WebServer::Impl::Received(Connection& c, evhttp_request* req) {
  ++c.requests;
  evtimer_del(c.deadline);
  c.armed = false;
  c.answering = true;
  evhttp_request_set_on_complete_cb(req, OnAnswered, &c);
}

}  // namespace web
