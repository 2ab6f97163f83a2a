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
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "web/request_head.h"
#include "web/web_server.h"

namespace web {

struct Pending;

// What the server keeps of one client connection, from its admission until the HTTP
// library frees the connection. It holds a reference on the connection's bufferevent, so
// nothing it points at is freed under it; the library clears that bufferevent's callbacks
// when it frees the connection, which is how Live() tells a connection that has gone,
// whether or not the close callback came. Its timers, its watch and its held request are
// freed with it, in Impl::Drop only.
struct Connection {
  WebServer::Impl* impl = nullptr;
  bufferevent* bev = nullptr;
  evhttp_connection* conn = nullptr;  // to be used only while Live()
  std::string peer;                   // "HOST:PORT", for the line logged when it closes
  std::string host;                   // the peer's IP address, as counted in perAddress
  int requests = 0;
  Pending* pending = nullptr;  // the request held on it (a delay, a drop, a stall), if any
  event* handshake = nullptr;  // HTTPS: closes the connection when no handshake has finished
  // The request being received: its deadline, armed at its first byte, and its head so far.
  event* deadline = nullptr;
  evbuffer_cb_entry* watch = nullptr;  // on the input: arms the deadline when a request starts
  bool armed = false;
  // A request came whole and its answer is not all written: bytes that come meanwhile are
  // the next request's, whose deadline starts once that answer is out.
  bool answering = false;
  bool headLost = false;  // bytes of the head went by unseen: no allowance for a body
  std::chrono::steady_clock::time_point started;
  RequestHead head;

  // The connection while the library has not freed it, else null.
  evhttp_connection* Live() const {
    void* arg = nullptr;
    bufferevent_getcb(bev, nullptr, nullptr, nullptr, &arg);
    return arg != nullptr ? conn : nullptr;
  }
  evbuffer* Input() const { return bufferevent_get_input(bev); }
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
  // Every connection admitted and not yet dropped, by its bufferevent.
  std::unordered_map<bufferevent*, std::unique_ptr<Connection>> connections;
  std::unordered_map<std::string, size_t> perAddress;  // connections open from each IP address
  bool stopping = false;  // the server is being freed: its log may be gone
  // Connections accepted whose evhttp connection is not known yet (each holds a
  // reference), and the event of the highest priority that takes them in.
  std::vector<bufferevent*> fresh;
  event* admit = nullptr;
  event* trim = nullptr;  // drops the entries of freed connections, gives memory back
  bool closedSinceTrim = false;
  std::chrono::steady_clock::time_point lastRefusalLog{};
  uint64_t refusedQuietly = 0;

  void Admit();
  size_t PerAddressCap() const {
    return opt.maxPerAddress != 0 ? opt.maxPerAddress : std::max<size_t>(1, opt.maxConnections / 8);
  }
  Connection* Adopt(evhttp_connection* conn);
  Connection* Entry(evhttp_connection* conn);  // its entry, adopted when it has none yet
  void Drop(Connection* c, bool closeCallback);
  void Close(Connection* c);
  void Sweep();
  void Received(Connection& c, evhttp_request* req);
  void Arm(Connection& c);
  void Scan(Connection& c, size_t from, size_t len);

  void Log(const std::string& line) const {
    if (opt.log) opt.log(line);
  }
  void OnRequest(evhttp_request* req);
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
  Connection* owner = nullptr;  // frees it with itself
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

  Pending(WebServer::Impl* server, evhttp_request* request) : impl(server), req(request) {}
  ~Pending() {
    if (timer) event_free(timer);
    if (tick) event_free(tick);
  }
  bool Streaming() const { return endless || trickleMs > 0; }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
};

// A held request's end with its connection: logged, and the request freed when the client
// left it to the server (client says whether the library's close callback tells of it).
void OnPendingClosed(Pending* p, bool closeCallback);
void ReleasePending(Pending* p);

}  // namespace web
