/*
 * Runs a libevent TCP server that frames each connection's input by the 16-bit length in its
 * ServerMsgHead and dispatches every whole frame to the handler registered for its command.
 * Admission caps the total and the per-address count of connections; when every place is taken,
 * the oldest connection of the most crowded address, preferring those without a live station
 * session, is closed to make room. A connection counts as tied once a handler's frame names a
 * station live from its address. Connections end through Free, either at once or through
 * CloseAfterWrite, FreeSoon and WriteCb once output drains. The order of use is the constructor,
 * then Start, then a blocking Run that Stop ends.
 */
#include "central/central_server.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "central/records.h"
#include "platform/net.h"

namespace central {

namespace {

// evthread must be set up before the first event base, once per process.
void UseThreads() {
  // The static initialiser runs once, even when servers start on several threads.
  static const bool done = [] {
    evthread_use_pthreads();
    return true;
  }();
  (void)done;
}

// For example, 1500 ms becomes 1 s and 500000 µs.
timeval Timeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// The peer's IP address as text, and "ip:port" in *peer.
std::string AddressText(const sockaddr* addr, int len, std::string* peer) {
  // Only IPv4 addresses are understood; anything else is grouped under the host "?".
  if (addr == nullptr || addr->sa_family != AF_INET || len < static_cast<int>(sizeof(sockaddr_in))) {
    *peer = "?";
    return "?";
  }
  const auto* sin = reinterpret_cast<const sockaddr_in*>(addr);
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
  *peer = std::string(ip) + ":" + std::to_string(ntohs(sin->sin_port));
  return ip;
}

// A steady clock, so a change of the wall clock cannot stretch or skip the one-second windows of
// LogRefusal.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- Connection

bool Connection::Send(const uint8_t* data, size_t len) {
  // Once the connection is closing, nothing more is queued, so CloseAfterWrite frees it after what
  // is already pending.
  if (m_closing) return false;
  return bufferevent_write(m_bev, data, len) == 0;
}

bool Connection::Reply(uint16_t command, uint16_t result, const uint8_t* payload, size_t len) {
  // The frame length is 16 bits, so the head and the payload together must fit in 0xFFFF bytes.
  if (len > 0xFFFFu - ServerReplyHead::kSize) return false;
  std::vector<uint8_t> out(ServerReplyHead::kSize + len);
  // The 6 at offset 2 is the constant that OnRead requires of every incoming head.
  ServerReplyHead{static_cast<uint16_t>(out.size()), 6, command, result}.Encode(out.data());
  if (len > 0) std::memcpy(out.data() + ServerReplyHead::kSize, payload, len);
  return Send(out.data(), out.size());
}

// Freeing is left to WriteCb once the output drains, or to FreeSoon when nothing is pending. Free
// deletes the connection, and CloseAfterWrite is reached from within handlers and OnRead, which
// still use the connection after it returns.
void Connection::CloseAfterWrite() {
  if (m_closing) return;
  m_closing = true;
  bufferevent_disable(m_bev, EV_READ);
  if (m_frameTimer != nullptr) evtimer_del(m_frameTimer);  // nothing more is read
  // With nothing left to write no write callback comes, and with reading off no read
  // callback either: the connection is freed on the loop's next turn.
  if (Pending() == 0) m_server->FreeSoon(m_id);
}

size_t Connection::Pending() const { return evbuffer_get_length(bufferevent_get_output(m_bev)); }

// The same limit applies to reading and writing; when it runs out, EventCb sees BEV_EVENT_TIMEOUT
// and frees the connection.
void Connection::SetIdleTimeout(int ms) {
  if (ms <= 0) {
    bufferevent_set_timeouts(m_bev, nullptr, nullptr);
    return;
  }
  timeval tv = Timeval(ms);
  bufferevent_set_timeouts(m_bev, &tv, &tv);
}

// Removes the connection from m_untiedPerHost, so the first branch of MakeRoomFor no longer picks
// it. An address left with no untied connections is dropped from the map.
void Connection::MarkTied() {
  if (m_tied) return;
  m_tied = true;
  auto untied = m_server->m_untiedPerHost.find(m_host);
  if (untied == m_server->m_untiedPerHost.end()) return;
  untied->second.erase(m_id);
  if (untied->second.empty()) m_server->m_untiedPerHost.erase(untied);
}

void Connection::PauseReading() {
  if (m_paused || m_closing) return;
  m_paused = true;
  bufferevent_disable(m_bev, EV_READ);
  // The peer is not to blame for a frame the server holds back; it gets a full limit
  // again once reading resumes.
  if (m_frameTimer != nullptr) evtimer_del(m_frameTimer);
}

// A connection that closed while paused stays closed, and one that reached its end keeps reading
// disabled. The deferred read lets OnRead handle the buffered frames and, after an end, free the
// connection.
void Connection::ResumeReading() {
  if (!m_paused) return;
  m_paused = false;
  if (m_closing) return;
  if (!m_eof) bufferevent_enable(m_bev, EV_READ);
  // Frames that arrived before the pause are handled on the loop's next turn, not
  // inside the caller's handler.
  bufferevent_trigger(m_bev, EV_READ, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
}

// ---- CentralServer

CentralServer::CentralServer(CentralOptions options)
    : m_options(std::move(options)), m_stations(m_options.maxStations, m_options.park) {
  // maxFrame is kept between one head and 0xFFFF, the range of the 16-bit length field.
  if (m_options.maxFrame < ServerMsgHead::kSize) m_options.maxFrame = ServerMsgHead::kSize;
  if (m_options.maxFrame > 0xFFFF) m_options.maxFrame = 0xFFFF;
  RegisterStationHandlers(*this);
  // The relay router is built before the transfer router, which keeps a reference to it.
  m_relay = std::make_unique<RelayRouter>(*this, m_options.relay);
  m_transfer = std::make_unique<TransferRouter>(*this, *m_relay, m_options.transfer);
  // Without a state file there is no writer, and MarkStateChanged and WriteState do nothing.
  if (!m_options.stateFile.empty()) {
    m_stateWriter = std::make_unique<StateWriter>(
        m_options.stateFile, [this](const std::string& line) { Log("%s", line.c_str()); },
        m_options.stateStepHook);
  }
}

CentralServer::~CentralServer() {
  while (!m_connections.empty()) Free(*m_connections.begin()->second);
  for (auto& [key, later] : m_later) event_free(later->ev);
  m_later.clear();
  if (m_stateTimer != nullptr) event_free(m_stateTimer);
  if (m_freeSoonEvent != nullptr) event_free(m_freeSoonEvent);
  if (m_listener != nullptr) evconnlistener_free(m_listener);
  if (m_base != nullptr) event_base_free(m_base);
}

void CentralServer::SetHandler(uint16_t command, Handler handler) {
  m_handlers[command] = std::move(handler);
}

void CentralServer::AddCloseHook(CloseHook hook) { m_closeHooks.push_back(std::move(hook)); }

bool CentralServer::Start(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Start may succeed only once per server.
  if (m_base != nullptr) return fail("already started");
  if (m_options.accountDb.empty()) return fail("no account store given");
  std::string why;
  // Accounts and bindings open the same database file.
  if (!m_accounts.Open(m_options.accountDb, &why)) return fail("account store " + why);
  if (!m_bindings.Open(m_options.accountDb, &why)) return fail("account store " + why);

  uint32_t addr = 0;
  if (platform::ResolveIpv4(m_options.listenHost, &addr) != 0)
    return fail("cannot resolve listen address " + m_options.listenHost);

  UseThreads();
  // libevent writes with writev, which raises SIGPIPE on a peer that went away.
  platform::IgnoreSigpipe();
  // Precise timers: the answer delays of RunLater are a millisecond or two, which the
  // loop's default millisecond rounding of its waits would stretch.
  event_config* config = event_config_new();
  if (config != nullptr) {
    event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
    m_base = event_base_new_with_config(config);
    event_config_free(config);
  }
  // The base is created without the precise timer when the configured one fails.
  if (m_base == nullptr) m_base = event_base_new();
  if (m_base == nullptr) return fail("event_base_new failed");

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = htons(m_options.listenPort);
  m_listener = evconnlistener_new_bind(
      m_base, &CentralServer::AcceptCb, this,
      LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, 128,
      reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  if (m_listener == nullptr) {
    return fail("cannot listen on " + m_options.listenHost + ":" +
                std::to_string(m_options.listenPort) + ": " + std::strerror(errno));
  }
  evconnlistener_set_error_cb(m_listener, &CentralServer::AcceptErrorCb);
  sockaddr_in bound{};
  socklen_t boundLen = sizeof bound;
  // The bound port is read back, so ListenAddress reports the actual port when listenPort is 0 and
  // the system picked one.
  getsockname(evconnlistener_get_fd(m_listener), reinterpret_cast<sockaddr*>(&bound), &boundLen);
  m_port = ntohs(bound.sin_port);

  m_stateTimer = evtimer_new(m_base, &CentralServer::StateTimerCb, this);
  if (m_stateTimer == nullptr) return fail("evtimer_new failed");
  m_freeSoonEvent = evtimer_new(m_base, &CentralServer::FreeSoonCb, this);
  if (m_freeSoonEvent == nullptr) return fail("evtimer_new failed");
  return true;
}

std::string CentralServer::ListenAddress() const {
  return m_options.listenHost + ":" + std::to_string(m_port);
}

void CentralServer::Run() {
  if (m_base == nullptr) return;
  // A Stop that came before Run skips the loop entirely.
  if (!m_stopRequested) event_base_dispatch(m_base);
  // After the loop the pending delayed write is cancelled and the state is written synchronously,
  // then every connection is freed.
  if (m_stateTimer != nullptr) event_del(m_stateTimer);
  m_stateTimerPending = false;
  WriteState();
  while (!m_connections.empty()) Free(*m_connections.begin()->second);
}

void CentralServer::Stop() {
  // The flag covers a Stop that arrives before Run has created the loop.
  m_stopRequested = true;
  if (m_base != nullptr) event_base_loopexit(m_base, nullptr);
}

int64_t CentralServer::Now() const {
  // An injected clock replaces the wall clock, given in milliseconds since the epoch.
  if (m_options.clock) return m_options.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void CentralServer::Log(const char* fmt, ...) {
  if (!m_options.log) return;
  char text[1024];
  va_list args;
  va_start(args, fmt);
  // Text longer than 1023 bytes is truncated.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // The mutex serialises the calls to the log sink.
  std::lock_guard<std::mutex> lock(m_logMutex);
  m_options.log(std::string("[") + stamp + "] " + text);
}

void CentralServer::MarkStateChanged() {
  // Coalesces changes: the first one arms the timer for stateWriteDelayMs, later ones are absorbed
  // until it fires, and the snapshot is taken when it fires, not when the change happened.
  if (!m_stateWriter || m_stateTimer == nullptr || m_stateTimerPending) return;
  timeval tv = Timeval(m_options.stateWriteDelayMs);
  if (evtimer_add(m_stateTimer, &tv) == 0) m_stateTimerPending = true;
}

StateWriter::Snapshot CentralServer::StateSnapshot() const {
  StateWriter::Snapshot snapshot;
  snapshot.listen = ListenAddress();
  snapshot.time = Now();
  snapshot.stations = m_stations.All();
  return snapshot;
}

bool CentralServer::WriteState() {
  if (!m_stateWriter) return true;
  // Writes synchronously, unlike the Submit of StateTimerCb.
  return m_stateWriter->WriteNow(StateSnapshot());
}

Connection* CentralServer::FindConnection(uint64_t id) {
  auto it = m_connections.find(id);
  return it == m_connections.end() ? nullptr : it->second.get();
}

void CentralServer::RunLater(int ms, std::function<void()> fn) {
  // With no delay, or before Start, fn runs at once on the caller's stack.
  if (ms <= 0 || m_base == nullptr) {
    fn();
    return;
  }
  auto later = std::make_unique<Later>();
  later->server = this;
  later->fn = std::move(fn);
  later->ev = evtimer_new(m_base, &CentralServer::LaterCb, later.get());
  timeval tv = Timeval(ms);
  // A common time-out keeps the calls of one delay in their order.
  const timeval* common = event_base_init_common_timeout(m_base, &tv);
  // When the timer cannot be created or added, fn still runs, immediately.
  if (later->ev == nullptr || evtimer_add(later->ev, common != nullptr ? common : &tv) != 0) {
    if (later->ev != nullptr) event_free(later->ev);
    later->fn();
    return;
  }
  // m_later owns each pending call, keyed by its own address, which is the argument LaterCb
  // receives.
  Later* key = later.get();
  m_later.emplace(key, std::move(later));
}

void CentralServer::LaterCb(int, short, void* arg) {
  auto* key = static_cast<Later*>(arg);
  CentralServer* self = key->server;
  auto it = self->m_later.find(key);
  // A call that is no longer in m_later is ignored.
  if (it == self->m_later.end()) return;
  std::unique_ptr<Later> later = std::move(it->second);
  // The entry is removed and its event freed before fn runs, so fn may call RunLater again.
  self->m_later.erase(it);
  event_free(later->ev);
  later->fn();
}

void CentralServer::StateTimerCb(int, short, void* arg) {
  auto* self = static_cast<CentralServer*>(arg);
  self->m_stateTimerPending = false;
  if (self->m_stateWriter) self->m_stateWriter->Submit(self->StateSnapshot());
}

void CentralServer::LogRefusal(const char* kind, const std::string& peer, const std::string& why,
                               const char* verb) {
  // Each kind allows at most one log line per second. For example, refusals at 0, 200, 700 and
  // 1500 ms log the first, count the next two, then at 1500 log "and 2 more ... in the last 1500
  // ms". A since of 0 means nothing has been logged yet.
  Refusals& r = m_refusals[kind];
  int64_t now = SteadyMs();
  if (r.since != 0 && now - r.since < 1000) {
    ++r.untold;
    return;
  }
  if (r.untold > 0) {
    Log("%s %s: %s (and %llu more %s so in the last %lld ms)", peer.c_str(), verb, why.c_str(),
        static_cast<unsigned long long>(r.untold), verb, static_cast<long long>(now - r.since));
  } else {
    Log("%s %s: %s", peer.c_str(), verb, why.c_str());
  }
  r.since = now;
  r.untold = 0;
}

bool CentralServer::MakeRoomFor(const std::string& host, const std::string& peer) {
  // Connections without a live session are evicted first, whenever any exist.
  if (!m_untiedPerHost.empty()) {
    // The address holding the most untied connections; of equal ones another address than
    // host's, then the one whose oldest came first.
    auto most = m_untiedPerHost.end();
    for (auto it = m_untiedPerHost.begin(); it != m_untiedPerHost.end(); ++it) {
      if (most == m_untiedPerHost.end() || it->second.size() > most->second.size()) {
        most = it;
        continue;
      }
      if (it->second.size() < most->second.size()) continue;
      const bool itOwn = it->first == host, mostOwn = most->first == host;
      // On equal counts another address wins over the newcomer's, and between two others the set
      // whose first id is lower wins. Ids are handed out in increasing order. Example: untied A:3
      // and B:3 with host A picks B.
      if (itOwn != mostOwn ? mostOwn : *it->second.begin() < *most->second.begin()) most = it;
    }
    // An address that holds the most of them waits for its own to end.
    if (most->first == host) return false;
    // The first id in the winning set chooses the connection to close.
    Connection* oldest = FindConnection(*most->second.begin());
    if (oldest == nullptr) return false;
    LogRefusal("evicted", oldest->m_peer,
               "every place taken; the oldest of the " + std::to_string(most->second.size()) +
                   " connections without a live session from " + most->first +
                   " makes room for " + peer,
               "closed");
    Free(*oldest);
    return true;
  }
  auto own = m_perHost.find(host);
  const size_t held = own == m_perHost.end() ? 0 : own->second.size();
  auto most = m_perHost.end();
  for (auto it = m_perHost.begin(); it != m_perHost.end(); ++it) {
    if (most == m_perHost.end() || it->second.size() > most->second.size()) most = it;
  }
  // Once every connection is tied, an address is evicted from only when it holds at least two more
  // than the newcomer's address. Example: host holds 2; most holds 3, so the newcomer is refused;
  // most holds 4, so it drops to 3, level with the host after the accept.
  if (most == m_perHost.end() || most->second.size() <= held + 1) return false;
  Connection* oldest = FindConnection(*most->second.begin());
  if (oldest == nullptr) return false;
  LogRefusal("evicted", oldest->m_peer,
             "every place taken; the oldest of the " + std::to_string(most->second.size()) +
                 " connections from " + most->first + " makes room for " + peer,
             "closed");
  Free(*oldest);
  return true;
}

void CentralServer::AcceptCb(evconnlistener*, int fd, sockaddr* addr, int len, void* arg) {
  auto* self = static_cast<CentralServer*>(arg);
  std::string peer;
  std::string host = AddressText(addr, len, &peer);
  // The total limit is checked first, and an eviction may free a place; the per-address limit is
  // then checked on its own.
  if (self->m_connections.size() >= self->m_options.maxConnections &&
      !self->MakeRoomFor(host, peer)) {
    self->LogRefusal("all", peer, std::to_string(self->m_connections.size()) +
                               " connections already open");
    ::close(fd);
    return;
  }
  auto perHost = self->m_perHost.find(host);
  if (perHost != self->m_perHost.end() &&
      perHost->second.size() >= self->m_options.maxConnectionsPerAddress) {
    self->LogRefusal("address", peer, std::to_string(perHost->second.size()) + " connections already open from " +
                               host);
    ::close(fd);
    return;
  }
  // With CLOSE_ON_FREE the bufferevent owns fd from here on, so freeing the bufferevent also
  // closes the socket.
  bufferevent* bev = bufferevent_socket_new(self->m_base, fd, BEV_OPT_CLOSE_ON_FREE);
  if (bev == nullptr) {
    self->Log("%s refused: bufferevent_socket_new failed", peer.c_str());
    ::close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Ids only grow and are never reused, so the set order of MakeRoomFor follows the order of
  // acceptance.
  uint64_t id = self->m_nextId++;
  auto conn = std::unique_ptr<Connection>(new Connection(self, bev, id, host, peer));
  Connection* c = conn.get();
  if (self->m_options.frameTimeoutMs > 0) {
    c->m_frameTimer = evtimer_new(self->m_base, &CentralServer::FrameTimerCb, c);
    if (c->m_frameTimer == nullptr) {
      self->Log("%s refused: evtimer_new failed", peer.c_str());
      bufferevent_free(bev);
      return;
    }
  }
  self->m_connections.emplace(id, std::move(conn));
  self->m_connectionCount = self->m_connections.size();
  self->m_perHost[host].insert(id);
  // Every new connection starts untied, so it is the first to be evicted until a session ties it.
  self->m_untiedPerHost[host].insert(id);
  // Reading stops while a whole frame of the largest size is buffered, so one
  // connection never holds more than that.
  bufferevent_setwatermark(bev, EV_READ, 0, self->m_options.maxFrame);
  bufferevent_setcb(bev, &CentralServer::ReadCb, &CentralServer::WriteCb, &CentralServer::EventCb,
                    c);
  // An idle timeout of 0 or less disables the bufferevent time-outs.
  c->SetIdleTimeout(self->m_options.idleTimeoutMs);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void CentralServer::AcceptErrorCb(evconnlistener*, void* arg) {
  auto* self = static_cast<CentralServer*>(arg);
  self->Log("accept failed: %s", std::strerror(errno));
}

void CentralServer::ReadCb(bufferevent*, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  c->m_server->OnRead(*c);
}

void CentralServer::WriteCb(bufferevent*, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  // The write callback fires once the output has drained, so a closing connection is freed only
  // after its last reply is sent.
  if (c->m_closing) c->m_server->Free(*c);
}

void CentralServer::EventCb(bufferevent*, short what, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  CentralServer* self = c->m_server;
  if (what & BEV_EVENT_TIMEOUT) {
    // Errors on a connection that is already closing are not logged.
    self->Log("%s closed: idle for %d ms", c->m_peer.c_str(), self->m_options.idleTimeoutMs);
  } else if ((what & BEV_EVENT_ERROR) && !c->m_closing) {
    self->Log("%s closed: %s", c->m_peer.c_str(), std::strerror(errno));
  }
  // A plain end of input is not freed at once: the frames already buffered are handled first.
  if ((what & BEV_EVENT_EOF) && !(what & (BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) &&
      !c->m_closing) {
    // Frames that came before the end are handled first; a paused connection ends once
    // its pause is over and they are done.
    c->m_eof = true;
    bufferevent_disable(c->m_bev, EV_READ);
    self->OnRead(*c);
    return;
  }
  if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) self->Free(*c);
}

// Fires when a partial frame stays incomplete for frameTimeoutMs.
void CentralServer::FrameTimerCb(int, short, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  CentralServer* self = c->m_server;
  self->Log("%s closed: a frame not whole within %d ms (%zu bytes of it came)", c->m_peer.c_str(),
            self->m_options.frameTimeoutMs,
            evbuffer_get_length(bufferevent_get_input(c->m_bev)));
  self->Free(*c);
}

void CentralServer::WatchFrame(Connection& c, bool completedFrame) {
  if (c.m_frameTimer == nullptr) return;
  bool partial = evbuffer_get_length(bufferevent_get_input(c.m_bev)) > 0;
  // The timer is cleared when no partial bytes remain, when reading is off, and after each
  // completed frame, so every frame gets the full limit. While only bytes of one frame keep
  // arriving, a running timer keeps its deadline.
  if (!partial || c.m_closing || c.m_paused || completedFrame) evtimer_del(c.m_frameTimer);
  if (partial && !c.m_closing && !c.m_paused && !evtimer_pending(c.m_frameTimer, nullptr)) {
    timeval tv = Timeval(m_options.frameTimeoutMs);
    evtimer_add(c.m_frameTimer, &tv);
  }
}

void CentralServer::OnRead(Connection& c) {
  evbuffer* in = bufferevent_get_input(c.m_bev);
  std::vector<uint8_t> frame;
  bool completedFrame = false;
  // The loop stops when a handler pauses or closes the connection, leaving the rest of the buffer
  // for later.
  while (!c.m_closing && !c.m_paused) {
    size_t avail = evbuffer_get_length(in);
    if (avail == 0) break;
    uint8_t raw[ServerMsgHead::kSize];
    size_t have = avail < sizeof raw ? avail : sizeof raw;
    evbuffer_copyout(in, raw, have);
    // Judge the head by what has arrived, so a short frame is refused at once rather
    // than after waiting for bytes that may never come.
    uint16_t command = have >= 6 ? wire::GetU16(raw + 4) : 0;
    if (have >= 2) {
      uint16_t length = wire::GetU16(raw);
      if (length < ServerMsgHead::kSize) {
        BadFrame(c, command, "length " + std::to_string(length) + " is shorter than a head");
        break;
      }
      if (length > m_options.maxFrame) {
        BadFrame(c, command,
                 "length " + std::to_string(length) + " exceeds " +
                     std::to_string(m_options.maxFrame));
        break;
      }
    }
    if (have >= 4 && wire::GetU16(raw + 2) != 6) {
      BadFrame(c, command, "constant " + std::to_string(wire::GetU16(raw + 2)) + " is not 6");
      break;
    }
    // The frame is complete only once a full head is there and all of its length bytes have
    // arrived.
    if (have < sizeof raw) break;
    size_t length = wire::GetU16(raw);
    if (avail < length) break;
    frame.resize(length);
    evbuffer_remove(in, frame.data(), length);
    Frame f;
    f.head = ServerMsgHead::Decode(frame.data());
    // The body points into frame, so it is valid only during OnFrame.
    f.body = frame.data() + ServerMsgHead::kSize;
    f.bodyLen = length - ServerMsgHead::kSize;
    completedFrame = true;
    OnFrame(c, f);
  }
  WatchFrame(c, completedFrame);
  if (c.m_closing) {
    // The closing connection is freed here when no output remains; the FreeSoon request from
    // CloseAfterWrite then finds its id gone.
    if (evbuffer_get_length(bufferevent_get_output(c.m_bev)) == 0) Free(c);
  } else if (c.m_eof && !c.m_paused) {
    Free(c);  // a frame still partial at the end never completes
  }
}

void CentralServer::OnFrame(Connection& c, const Frame& f) {
  auto it = m_handlers.find(f.head.command);
  // An unknown command is answered but keeps the connection open.
  if (it == m_handlers.end()) {
    Log("%s %s station=%s -> 0x%04X (unknown command)", c.m_peer.c_str(),
        CommandName(f.head.command).c_str(), CleanText(f.head.stationId).c_str(),
        RESULT_UNKNOWN_COMMAND);
    c.Reply(f.head.command, RESULT_UNKNOWN_COMMAND);
    return;
  }
  try {
    it->second(c, f);
    // After a successful handler, the connection is tied once its frame names a station live from
    // the same address.
    if (!c.m_tied && !f.head.stationId.empty() &&
        m_stations.LiveFrom(f.head.stationId, c.m_host, Now(), m_options.sessionTimeoutMs)) {
      c.MarkTied();
    }
  } catch (const std::exception& e) {
    Log("%s %s failed: %s", c.m_peer.c_str(), CommandName(f.head.command).c_str(), e.what());
    // A handler that throws gets a server-error reply, and the connection closes after that reply.
    c.Reply(f.head.command, RESULT_SERVER_ERROR);
    c.CloseAfterWrite();
  }
}

void CentralServer::BadFrame(Connection& c, uint16_t command, const std::string& why) {
  Log("%s bad frame: %s; closing", c.m_peer.c_str(), why.c_str());
  c.Reply(command, RESULT_BAD_FRAME);
  c.CloseAfterWrite();
}

void CentralServer::FreeSoon(uint64_t id) {
  m_freeSoon.push_back(id);
  // Making the event active runs FreeSoonCb on the loop's next turn, outside the current callback.
  if (m_freeSoonEvent != nullptr) event_active(m_freeSoonEvent, EV_TIMEOUT, 0);
}

void CentralServer::FreeSoonCb(int, short, void* arg) {
  auto* self = static_cast<CentralServer*>(arg);
  std::vector<uint64_t> ids;
  // The list is swapped out, so ids added while this runs wait for the next activation.
  ids.swap(self->m_freeSoon);
  for (uint64_t id : ids) {
    auto it = self->m_connections.find(id);
    // An id may appear more than once or may already have been freed elsewhere; only connections
    // that still exist and are closing are freed.
    if (it != self->m_connections.end() && it->second->m_closing) self->Free(*it->second);
  }
}

void CentralServer::Free(Connection& c) {
  // Close hooks run first, while the connection is still whole.
  for (auto& hook : m_closeHooks) hook(c);
  if (c.m_frameTimer != nullptr) event_free(c.m_frameTimer);
  for (auto* byHost : {&m_perHost, &m_untiedPerHost}) {
    auto perHost = byHost->find(c.m_host);
    if (perHost == byHost->end()) continue;
    perHost->second.erase(c.m_id);
    // Empty sets are erased, so MakeRoomFor never takes the first element of an empty set.
    if (perHost->second.empty()) byHost->erase(perHost);
  }
  bufferevent_free(c.m_bev);
  // c must not be touched after this line.
  m_connections.erase(c.m_id);  // deletes c
  m_connectionCount = m_connections.size();
}

}  // namespace central
