// What tirvan-web's parts share: the server's state, a client connection's, a request
// held for a scripted answer.
#pragma once

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "web/request_head.h"
#include "web/web_server.h"

namespace web {

struct Pending;

// The argument of a connection's timers and of its input's watch.
struct ConnRef {
  WebServer::Impl* impl;
  evhttp_connection* conn;
};

// What the server keeps of one client connection: its peer's address for the line logged
// when it closes, and the request held on it (a delay, a drop, a stall), if any.
struct Connection {
  std::string peer;
  int requests = 0;
  Pending* pending = nullptr;
  event* handshake = nullptr;  // HTTPS: closes the connection when no handshake has finished
  std::string host;            // the peer's IP address, as counted in perAddress
  // The request being received: its deadline, armed at its first byte, and its head so far.
  event* deadline = nullptr;
  ConnRef* ref = nullptr;  // the deadline's and the watch's argument
  evbuffer* input = nullptr;
  evbuffer_cb_entry* watch = nullptr;  // on input: arms the deadline when a request starts
  bool armed = false;
  bool headLost = false;  // bytes of the head went by unseen: no allowance for a body
  std::chrono::steady_clock::time_point started;
  RequestHead head;
};

struct WebServer::Impl {
  WebOptions opt;
  event_base* base = nullptr;
  evhttp* http = nullptr;
  SSL_CTX* ssl = nullptr;
  uint16_t port = 0;
  std::thread thread;
  std::vector<int> hits;     // requests per route
  std::vector<int> answers;  // full answers per route (what "corrupt" counts)
  std::set<Pending*> pending;
  std::map<evhttp_connection*, Connection> connections;
  std::unordered_map<std::string, size_t> perAddress;  // connections open from each IP address
  bool stopping = false;  // the server is being freed: its log may be gone
  // Connections accepted whose evhttp connection is not known yet (each holds a
  // reference), and the event of the highest priority that takes them in.
  std::vector<bufferevent*> fresh;
  event* admit = nullptr;
  event* trim = nullptr;       // gives freed memory back after connections closed
  bool closedSinceTrim = false;
  std::chrono::steady_clock::time_point lastRefusalLog{};
  uint64_t refusedQuietly = 0;

  void Admit();
  size_t PerAddressCap() const {
    return opt.maxPerAddress != 0 ? opt.maxPerAddress : std::max<size_t>(1, opt.maxConnections / 8);
  }
  void Watch(evhttp_connection* conn, Connection& c);
  void Forget(Connection& c);
  void Arm(Connection& c);
  void Scan(Connection& c, size_t from, size_t len);

  void Log(const std::string& line) const {
    if (opt.log) opt.log(line);
  }
  void OnRequest(evhttp_request* req);
  Connection& Track(evhttp_connection* conn);
  bool LoadBody(const Route& route, std::string* body) const;
  std::string Expand(const std::string& text) const;
  std::string BaseUrl() const {
    return std::string(ssl ? "https://" : "http://") + opt.listenHost + ":" + std::to_string(port);
  }
};

// A request whose answer waits for a timer (a delay, a drop) or that is held open (a
// stall). It ends when its timer has answered it or when its connection closes.
struct Pending {
  WebServer::Impl* impl = nullptr;
  evhttp_request* req = nullptr;
  evhttp_connection* conn = nullptr;
  event* timer = nullptr;
  int status = 200;
  std::string body;
  long stallAfter = -1;
  bool drop = false;
  bool stalled = false;
  bool endless = false;
  int trickleMs = 0;
  event* tick = nullptr;  // a streaming answer's next piece
  size_t sent = 0;        // body bytes a streaming answer has sent
  std::string logLine;

  Pending(WebServer::Impl* owner, evhttp_request* request)
      : impl(owner), req(request), conn(evhttp_request_get_connection(request)) {}
  ~Pending() {
    if (timer) event_free(timer);
    if (tick) event_free(tick);
  }
  bool Streaming() const { return endless || trickleMs > 0; }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
};

// The server's side of a connection's end (set by Track as evhttp's close callback).
void OnConnectionClosed(evhttp_connection* conn, void* arg);

}  // namespace web
