#include "web/web_server.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <event2/util.h>
#include <openssl/err.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/net.h"
#include "platform/files.h"
#include "web/web_internal.h"

namespace web {

namespace {

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  return platform::ReadWholeFile(path, out);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string GuessType(const std::string& name) {
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
  };
  if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
  if (ends(".json")) return "application/json; charset=utf-8";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".sh")) return "application/x-sh";
  return "application/octet-stream";
}

}  // namespace

void ReleasePending(Pending* p) {
  if (p->owner != nullptr && p->owner->pending == p) p->owner->pending = nullptr;
  delete p;
}

// When the close callback tells of the end, the request is still there to look at: one
// the client left unanswered is the server's to free. Without it (the library freed the
// connection on its own) the library freed the request with the connection.
void OnPendingClosed(Pending* p, bool closeCallback) {
  if (p->impl->stopping) {
  } else if (p->tick != nullptr) {
    p->impl->Log(p->logLine + (p->endless ? " endless" : " trickling") + ", ended by the client after " +
                 std::to_string(p->sent) + " bytes");
  } else if (!p->stalled) {
    p->impl->Log(p->logLine + " (client went away)");
  }
  if (closeCallback && evhttp_request_get_connection(p->req) == nullptr) evhttp_request_free(p->req);
  ReleasePending(p);
}

namespace {

void SendWhole(evhttp_request* req, int status, const std::string& body) {
  evbuffer* buf = evbuffer_new();
  evbuffer_add(buf, body.data(), body.size());
  evhttp_send_reply(req, status, Reason(status), buf);
  evbuffer_free(buf);
}

constexpr size_t kStreamPiece = 64 * 1024;
constexpr size_t kStreamBacklog = 256 * 1024;  // not more waits in the connection's buffer

// One piece of a streaming answer: the next byte of a trickle, or the next kStreamPiece
// bytes of an endless body, while the client takes them.
void OnStreamTick(evutil_socket_t, short, void* arg) {
  auto* p = static_cast<Pending*>(arg);
  if (p->owner->Live() == nullptr) {
    p->impl->Drop(p->owner, false);
    return;
  }
  if (evbuffer_get_length(bufferevent_get_output(p->owner->bev)) > kStreamBacklog) return;
  evbuffer* buf = evbuffer_new();
  if (p->endless) {
    for (size_t n = 0; n < kStreamPiece;) {
      size_t at = p->sent % p->body.size();
      size_t k = std::min(p->body.size() - at, kStreamPiece - n);
      evbuffer_add(buf, p->body.data() + at, k);
      n += k;
      p->sent += k;
    }
  } else {
    evbuffer_add(buf, p->body.data() + p->sent, 1);
    ++p->sent;
  }
  evhttp_send_reply_chunk(p->req, buf);
  evbuffer_free(buf);
  if (!p->endless && p->sent >= p->body.size()) {
    // Released first: ending the answer can close the connection at once.
    evhttp_request* req = p->req;
    p->impl->Log(p->logLine + " trickled to its end");
    ReleasePending(p);
    evhttp_send_reply_end(req);
  }
}

void StartStream(Pending* p) {
  if (p->endless && p->body.empty()) p->body = "x";
  if (p->body.empty()) {  // nothing to trickle
    SendWhole(p->req, p->status, p->body);
    p->impl->Log(p->logLine);
    ReleasePending(p);
    return;
  }
  if (!p->endless)
    evhttp_add_header(evhttp_request_get_output_headers(p->req), "Content-Length",
                      std::to_string(p->body.size()).c_str());
  evhttp_send_reply_start(p->req, p->status, Reason(p->status));
  // Logged once, when it ends: a request has one line.
  p->tick = event_new(p->impl->base, -1, EV_PERSIST, OnStreamTick, p);
  timeval tv{static_cast<time_t>(p->trickleMs / 1000),
             static_cast<suseconds_t>(p->endless ? 1000 : (p->trickleMs % 1000) * 1000)};
  evtimer_add(p->tick, &tv);
}

void OnPendingTimer(evutil_socket_t, short, void* arg) {
  auto* p = static_cast<Pending*>(arg);
  if (p->owner->Live() == nullptr) {
    p->impl->Drop(p->owner, false);
    return;
  }
  if (p->Streaming() && !p->drop) {
    StartStream(p);
    return;
  }
  if (p->drop) {
    p->impl->Log(p->logLine + " dropped");
    Connection* c = p->owner;
    ReleasePending(p);
    c->impl->Close(c);
    return;
  }
  if (p->stallAfter >= 0) {
    // Announce the whole length, send a part, then hold the connection until the client
    // gives up or the server stops.
    size_t part = std::min(p->body.size(), static_cast<size_t>(p->stallAfter));
    evhttp_add_header(evhttp_request_get_output_headers(p->req), "Content-Length",
                      std::to_string(p->body.size()).c_str());
    evhttp_send_reply_start(p->req, p->status, Reason(p->status));
    evbuffer* buf = evbuffer_new();
    evbuffer_add(buf, p->body.data(), part);
    evhttp_send_reply_chunk(p->req, buf);
    evbuffer_free(buf);
    p->impl->Log(p->logLine + " stalled after " + std::to_string(part) + " bytes");
    p->stalled = true;  // it stays with its connection until that closes
    return;
  }
  evhttp_request* req = p->req;
  int status = p->status;
  std::string body = std::move(p->body);
  p->impl->Log(p->logLine);
  ReleasePending(p);
  SendWhole(req, status, body);
}

}  // namespace

namespace {

// Drops the entries of connections gone without a word, and gives the memory that closed
// connections freed back to the system, so that a flood leaves the server at its idle size.
void OnTrimTimer(evutil_socket_t, short, void* arg) {
  auto* impl = static_cast<WebServer::Impl*>(arg);
  impl->Sweep();
  if (!impl->closedSinceTrim) return;
  impl->closedSinceTrim = false;
  malloc_trim(0);
}

void OnAdmit(evutil_socket_t, short, void* arg) { static_cast<WebServer::Impl*>(arg)->Admit(); }

void OnRequestCb(evhttp_request* req, void* arg) { static_cast<WebServer::Impl*>(arg)->OnRequest(req); }

// Every accepted connection's bufferevent. evhttp makes its connection around it right
// after; Admit, which runs before any other event, takes that connection in.
bufferevent* MakeBufferevent(event_base* base, void* arg) {
  auto* impl = static_cast<WebServer::Impl*>(arg);
  bufferevent* bev = nullptr;
  if (impl->ssl != nullptr) {
    SSL* ssl = SSL_new(impl->ssl);
    if (ssl == nullptr) return nullptr;
    // Deferred callbacks: a write that fails inside a call that answers (OpenSSL writes at
    // once) ends the connection from the loop, never in the middle of that call.
    bev = bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                         BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
  } else {
    bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  }
  if (bev != nullptr) {
    bufferevent_incref(bev);  // valid for Admit even if evhttp gives it up before
    impl->fresh.push_back(bev);
    event_active(impl->admit, EV_TIMEOUT, 0);
  }
  return bev;
}

const char* MethodName(evhttp_cmd_type cmd) {
  switch (cmd) {
    case EVHTTP_REQ_GET: return "GET";
    case EVHTTP_REQ_HEAD: return "HEAD";
    case EVHTTP_REQ_POST: return "POST";
    case EVHTTP_REQ_PUT: return "PUT";
    case EVHTTP_REQ_DELETE: return "DELETE";
    default: return "OTHER";
  }
}


// Keeps p until its timer fires after delayMs or its connection closes.
void Hold(Pending* p, int delayMs) {
  p->timer = evtimer_new(p->impl->base, OnPendingTimer, p);
  p->owner = p->impl->Entry(evhttp_request_get_connection(p->req));
  p->owner->pending = p;
  timeval tv{static_cast<time_t>(delayMs / 1000), static_cast<suseconds_t>((delayMs % 1000) * 1000)};
  evtimer_add(p->timer, &tv);
}
}  // namespace

bool WebServer::Impl::LoadBody(const Route& route, std::string* body) const {
  if (!route.file) {
    *body = route.body;
  } else if (opt.root.empty() || !ReadWholeFile(opt.root + "/" + *route.file, body)) {
    return false;
  }
  if (route.expand) *body = Expand(*body);
  return true;
}

std::string WebServer::Impl::Expand(const std::string& text) const {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    size_t close = open == std::string::npos ? std::string::npos : text.find('}', open);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    std::string name = text.substr(open + 1, close - open - 1);
    std::string value;
    bool known = true;
    if (name == "base") {
      value = BaseUrl();
    } else if (name.rfind("md5:", 0) == 0 && SafeRelative(name.substr(4)) && !opt.root.empty()) {
      value = FileMd5Hex(opt.root + "/" + name.substr(4)).value_or("");
    } else if (name.rfind("size:", 0) == 0 && SafeRelative(name.substr(5)) && !opt.root.empty()) {
      std::error_code ec;
      auto n = std::filesystem::file_size(opt.root + "/" + name.substr(5), ec);
      value = ec ? "" : std::to_string(n);
    } else {
      known = false;
    }
    if (known) {
      out += value;
      pos = close + 1;
    } else {
      out += '{';  // not a placeholder: a brace of the text itself
      pos = open + 1;
    }
  }
  out.append(text, std::min(pos, text.size()), std::string::npos);
  return out;
}

void WebServer::Impl::OnRequest(evhttp_request* req) {
  const char* rawUri = evhttp_request_get_uri(req);
  std::string line = std::string(MethodName(evhttp_request_get_command(req))) + " " +
                     (rawUri ? rawUri : "");
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
  const char* rawPath = uri ? evhttp_uri_get_path(uri) : nullptr;
  const char* rawQuery = uri ? evhttp_uri_get_query(uri) : nullptr;
  std::string path = rawPath && *rawPath ? rawPath : "/";
  if (evhttp_connection* conn = evhttp_request_get_connection(req)) Received(*Entry(conn), req);
  evkeyvalq* out = evhttp_request_get_output_headers(req);

  // Routes with a query first, then those for any query.
  int found = -1;
  for (int pass = 0; pass < 2 && found < 0; ++pass) {
    for (size_t i = 0; i < opt.routes.size(); ++i) {
      const Route& r = opt.routes[i];
      if (r.path != path || r.query.has_value() != (pass == 0)) continue;
      if (pass == 0 && (rawQuery == nullptr || *r.query != rawQuery)) continue;
      found = static_cast<int>(i);
      break;
    }
  }

  int status = 200;
  std::string body;
  std::string type;
  if (found >= 0) {
    const Route& r = opt.routes[found];
    int hit = ++hits[found];
    if (r.drop) {
      auto* p = new Pending(this, req);
      p->drop = true;
      p->logLine = line;
      Hold(p, r.delayMs);
      return;
    }
    if (hit <= r.fail) {
      status = r.failStatus;
      body = "<html><body>failure " + std::to_string(hit) + "</body></html>\n";
      type = "text/html; charset=utf-8";
    } else if (!LoadBody(r, &body)) {
      status = 404;
      body = "<html><body>not found</body></html>\n";
      type = "text/html; charset=utf-8";
      line += " (route file missing)";
    } else {
      status = r.status;
      type = !r.type.empty() ? r.type : GuessType(r.file.value_or(path));
      if (!r.location.empty())
        evhttp_add_header(out, "Location", (r.expand ? Expand(r.location) : r.location).c_str());
      if (++answers[found] <= r.corrupt) {
        if (body.empty()) body = "x";
        body.back() = static_cast<char>(body.back() ^ 0x5a);
        line += " (corrupted)";
      }
    }
    evhttp_add_header(out, "Content-Type", type.c_str());
    line += " -> " + std::to_string(status) + " (" + std::to_string(body.size()) + " bytes)";
    const bool streaming = hit > r.fail && (r.endless || r.trickleMs > 0);
    if (r.delayMs > 0 || r.stallAfter >= 0 || streaming) {
      auto* p = new Pending(this, req);
      p->status = status;
      p->body = std::move(body);
      p->stallAfter = hit <= r.fail ? -1 : r.stallAfter;
      if (streaming) {
        p->endless = r.endless;
        p->trickleMs = r.endless ? 0 : r.trickleMs;
        p->stallAfter = -1;
      }
      p->logLine = line + (r.delayMs > 0 ? " after " + std::to_string(r.delayMs) + " ms" : "");
      Hold(p, r.delayMs);
      return;
    }
    SendWhole(req, status, body);
    Log(line);
    return;
  }

  // The folder: the path below the root, the query ignored.
  char* decoded = evhttp_uridecode(path.c_str(), 0, nullptr);
  std::string rel = decoded ? decoded : "";
  std::free(decoded);
  if (!opt.root.empty() && !rel.empty() && rel.size() == std::strlen(rel.c_str()) &&
      SafeRelative(rel) && ReadWholeFile(opt.root + rel, &body)) {
    type = GuessType(rel);
  } else {
    status = 404;
    body = "<html><body>not found</body></html>\n";
    type = "text/html; charset=utf-8";
  }
  evhttp_add_header(out, "Content-Type", type.c_str());
  SendWhole(req, status, body);
  Log(line + " -> " + std::to_string(status) + " (" + std::to_string(body.size()) + " bytes)");
}

WebServer::WebServer(WebOptions options) : m_impl(std::make_unique<Impl>()) {
  m_impl->opt = std::move(options);
  m_impl->hits.assign(m_impl->opt.routes.size(), 0);
  m_impl->answers.assign(m_impl->opt.routes.size(), 0);
}

WebServer::~WebServer() {
  Stop();
  Wait();
  Impl& d = *m_impl;
  d.stopping = true;
  if (d.http) evhttp_free(d.http);  // closes every connection: their entries go with them
  while (!d.connections.empty()) d.Drop(d.connections.begin()->second.get(), false);
  for (bufferevent* bev : d.fresh) bufferevent_decref(bev);
  d.fresh.clear();
  // A bufferevent freed above whose deferred callbacks have not run yet is held by them:
  // one more pass of the loop runs them, and lets it go.
  if (d.base) event_base_loop(d.base, EVLOOP_NONBLOCK);
  if (d.admit) event_free(d.admit);
  if (d.trim) event_free(d.trim);
  if (d.base) event_base_free(d.base);
  if (d.ssl) SSL_CTX_free(d.ssl);
}

bool WebServer::Start(std::string* error) {
  static std::once_flag threads;
  std::call_once(threads, [] { evthread_use_pthreads(); });
  // libevent writes with writev and OpenSSL with write: a client that went away must end
  // its connection, not the server.
  platform::IgnoreSigpipe();
  Impl& d = *m_impl;
  if (d.opt.certFile.empty() != d.opt.keyFile.empty()) {
    *error = "a certificate needs its key and the key its certificate";
    return false;
  }
  if (!d.opt.certFile.empty()) {
    d.ssl = SSL_CTX_new(TLS_server_method());
    if (d.ssl == nullptr ||
        SSL_CTX_use_certificate_chain_file(d.ssl, d.opt.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(d.ssl, d.opt.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(d.ssl) != 1) {
      char buf[256] = "no reason given";
      unsigned long e = ERR_get_error();
      if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
      *error = "cannot use certificate " + d.opt.certFile + " with key " + d.opt.keyFile + ": " + buf;
      return false;
    }
  }
  d.base = event_base_new();
  // Two priorities: taking a new connection in (0) comes before anything else (1).
  if (d.base != nullptr && event_base_priority_init(d.base, 2) == 0) {
    d.admit = event_new(d.base, -1, 0, OnAdmit, &d);
    if (d.admit != nullptr) event_priority_set(d.admit, 0);
    d.trim = event_new(d.base, -1, EV_PERSIST, OnTrimTimer, &d);
  }
  d.http = d.admit && d.trim ? evhttp_new(d.base) : nullptr;
  if (d.http == nullptr) {
    *error = "cannot make the event loop";
    return false;
  }
  const timeval trimTv{static_cast<time_t>(d.opt.trimEveryMs / 1000),
                       static_cast<suseconds_t>((d.opt.trimEveryMs % 1000) * 1000)};
  evtimer_add(d.trim, &trimTv);
  evhttp_set_bevcb(d.http, MakeBufferevent, &d);
  evhttp_set_max_headers_size(d.http, static_cast<ev_ssize_t>(d.opt.maxHeaderBytes));
  evhttp_set_max_body_size(d.http, static_cast<ev_ssize_t>(d.opt.maxBodyBytes));
  const timeval idle{static_cast<time_t>(d.opt.idleTimeoutMs / 1000),
                     static_cast<suseconds_t>((d.opt.idleTimeoutMs % 1000) * 1000)};
  evhttp_set_timeout_tv(d.http, &idle);
  evhttp_set_gencb(d.http, OnRequestCb, &d);
  evhttp_set_allowed_methods(d.http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST);
  evhttp_bound_socket* bound =
      evhttp_bind_socket_with_handle(d.http, d.opt.listenHost.c_str(), d.opt.listenPort);
  if (bound == nullptr) {
    *error = "cannot listen on " + d.opt.listenHost + ":" + std::to_string(d.opt.listenPort) +
             ": " + evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR());
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&ss), &len);
  d.port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  d.thread = std::thread([&d] { event_base_loop(d.base, EVLOOP_NO_EXIT_ON_EMPTY); });
  return true;
}

std::string WebServer::ListenAddress() const {
  return m_impl->opt.listenHost + ":" + std::to_string(m_impl->port);
}
uint16_t WebServer::Port() const { return m_impl->port; }
std::string WebServer::BaseUrl() const { return m_impl->BaseUrl(); }

void WebServer::Stop() {
  if (m_impl->base) event_base_loopbreak(m_impl->base);
}

void WebServer::Wait() {
  if (m_impl->thread.joinable()) m_impl->thread.join();
}

}  // namespace web
