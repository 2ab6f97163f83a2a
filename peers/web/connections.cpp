// tirvan-web's guard on connections: what it admits (a cap on all and on each address),
// and how long a request may take to come whole.
#include <event2/bufferevent_ssl.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>

#include "web/web_internal.h"

namespace web {

namespace {

// An HTTPS connection whose handshake has not finished when its time is up is closed.
void OnHandshakeTimer(evutil_socket_t, short, void* arg) {
  auto* h = static_cast<ConnRef*>(arg);
  bufferevent* bev = evhttp_connection_get_bufferevent(h->conn);
  SSL* ssl = bev != nullptr ? bufferevent_openssl_get_ssl(bev) : nullptr;
  if (ssl == nullptr || SSL_is_init_finished(ssl)) return;
  auto c = h->impl->connections.find(h->conn);
  h->impl->Log("connection from " + (c != h->impl->connections.end() ? c->second.peer : "?") +
               ": no TLS handshake within " + std::to_string(h->impl->opt.handshakeTimeoutMs) + " ms");
  evhttp_connection_free(h->conn);  // its close frees h
}

// A request that has not come whole by its deadline ends its connection.
void OnRequestDeadline(evutil_socket_t, short, void* arg) {
  auto* r = static_cast<ConnRef*>(arg);
  WebServer::Impl* impl = r->impl;
  auto c = impl->connections.find(r->conn);
  if (c == impl->connections.end()) return;
  if (impl->ssl == nullptr) {
    static const char k408[] =
        "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    bufferevent* bev = evhttp_connection_get_bufferevent(r->conn);
    if (bev != nullptr) {
      ::send(bufferevent_getfd(bev), k408, sizeof k408 - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  impl->Log("connection from " + c->second.peer + ": request not received whole within " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - c->second.started)
                               .count()) +
            " ms of its first byte");
  evhttp_connection_free(r->conn);  // its close frees r
}

// Bytes came in: the first of a request arms its deadline, and its head is followed to
// learn the body's length.
void OnInput(evbuffer* buf, const evbuffer_cb_info* info, void* arg) {
  if (info->n_added == 0) return;
  auto* r = static_cast<ConnRef*>(arg);
  auto c = r->impl->connections.find(r->conn);
  if (c == r->impl->connections.end()) return;
  if (!c->second.armed) r->impl->Arm(c->second);
  // The new bytes are the buffer's last ones, unless the parser took some of them already
  // (the parser drains from the front); then the head is not followed further, and the
  // request has the bare time-out.
  const size_t len = evbuffer_get_length(buf);
  if (len >= info->n_added) {
    r->impl->Scan(c->second, len - info->n_added, info->n_added);
  } else {
    c->second.headLost = true;
  }
}

}  // namespace

void WebServer::Impl::Admit() {
  std::vector<bufferevent*> batch;
  batch.swap(fresh);
  for (bufferevent* bev : batch) {
    void* arg = nullptr;
    bufferevent_getcb(bev, nullptr, nullptr, nullptr, &arg);  // evhttp's: its connection
    auto* conn = static_cast<evhttp_connection*>(arg);
    char* peerHost = nullptr;
    ev_uint16_t peerPort = 0;
    if (conn != nullptr) evhttp_connection_get_peer(conn, &peerHost, &peerPort);
    const std::string host = peerHost ? peerHost : "?";
    const auto counted = perAddress.find(host);
    const bool addressFull = counted != perAddress.end() && counted->second >= PerAddressCap();
    if (conn != nullptr && (connections.size() >= opt.maxConnections || addressFull)) {
      if (ssl == nullptr) {
        static const char k503[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(bufferevent_getfd(bev), k503, sizeof k503 - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      const std::string peer = host + ":" + std::to_string(peerPort);
      evhttp_connection_free(conn);
      // One line a second at most: a flood must not fill the disk.
      const auto now = std::chrono::steady_clock::now();
      if (now - lastRefusalLog >= std::chrono::seconds(1)) {
        Log("connection from " + peer + " refused: " +
            (addressFull ? std::to_string(PerAddressCap()) + " connections open from " + host
                         : std::to_string(opt.maxConnections) + " connections open") +
            (refusedQuietly ? " (" + std::to_string(refusedQuietly) + " more refused unlogged)" : ""));
        lastRefusalLog = now;
        refusedQuietly = 0;
      } else {
        ++refusedQuietly;
      }
    } else if (conn != nullptr) {
      Connection& c = Track(conn);
      Watch(conn, c);
      if (ssl != nullptr && c.handshake == nullptr) {
        auto* check = new ConnRef{this, conn};
        c.handshake = evtimer_new(base, OnHandshakeTimer, check);
        const unsigned ms = opt.handshakeTimeoutMs;
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        evtimer_add(c.handshake, &tv);
      }
    }
    bufferevent_decref(bev);
  }
}

// Frees what the server kept for a connection that has gone, and stops counting it.
void WebServer::Impl::Forget(Connection& c) {
  if (c.handshake != nullptr) {
    delete static_cast<ConnRef*>(event_get_callback_arg(c.handshake));
    event_free(c.handshake);
    c.handshake = nullptr;
  }
  // Its input is drained after this, when the connection is reset: the watch goes first.
  if (c.watch != nullptr) evbuffer_remove_cb_entry(c.input, c.watch);
  if (c.deadline != nullptr) event_free(c.deadline);
  delete c.ref;
  c.watch = nullptr;
  c.deadline = nullptr;
  c.ref = nullptr;
  auto n = perAddress.find(c.host);
  if (!c.peer.empty() && n != perAddress.end() && --n->second == 0) perAddress.erase(n);
}

void WebServer::Impl::Watch(evhttp_connection* conn, Connection& c) {
  bufferevent* bev = evhttp_connection_get_bufferevent(conn);
  if (bev == nullptr || c.watch != nullptr) return;
  c.ref = new ConnRef{this, conn};
  c.deadline = evtimer_new(base, OnRequestDeadline, c.ref);
  c.input = bufferevent_get_input(bev);
  c.watch = evbuffer_add_cb(c.input, OnInput, c.ref);
}

void WebServer::Impl::Arm(Connection& c) {
  c.armed = true;
  c.started = std::chrono::steady_clock::now();
  c.head.Reset();
  c.headLost = false;
  const timeval tv{static_cast<time_t>(opt.requestTimeoutMs / 1000),
                   static_cast<suseconds_t>((opt.requestTimeoutMs % 1000) * 1000)};
  evtimer_add(c.deadline, &tv);
}

// Follows len bytes of the input from offset `from` until the request's head has ended;
// then the deadline moves out by the time its body takes at the least rate.
void WebServer::Impl::Scan(Connection& c, size_t from, size_t len) {
  char chunk[4096];
  evbuffer_ptr pos;
  if (c.head.Done() || c.headLost || evbuffer_ptr_set(c.input, &pos, from, EVBUFFER_PTR_SET) != 0) {
    return;
  }
  while (len > 0 && !c.head.Done()) {
    const ev_ssize_t n = evbuffer_copyout_from(c.input, &pos, chunk, std::min(len, sizeof chunk));
    if (n <= 0 || evbuffer_ptr_set(c.input, &pos, static_cast<size_t>(n), EVBUFFER_PTR_ADD) != 0) {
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
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  evtimer_add(c.deadline, &tv);
}

}  // namespace web
