/*
 * Runs a UDP rendezvous server on one thread that Start launches. Each round of the loop expires
 * quiet stations, flushes throttled log counts, and passes any datagram to Handle by opcode.
 * Heartbeats add, refresh or move a PC station, keyed by its 6-byte id and indexed by endpoint and
 * by count per address. A connect request must pass two FairLimiters, per device address and then
 * per PC, before punches go to the PC and its address to the device. Punches sent back from a
 * station's endpoint count as confirmations. State is changed only under m_mutex, which Stations
 * and Counters also take, while sending and logging happen after it is released; each log kind
 * passes through a Throttle.
 */
#include "rendezvous/rendezvous_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "contract/p2p.h"
#include "contract/wire.h"
#include "rendezvous/rendezvous_wire.h"

namespace rendezvous {

namespace {

// The cost charged to the PC's limiter per request, equal to the number of punches sent.
constexpr size_t kPunches = kPunchRepeat;  // sent to the PC per connect request

// Packs the six bytes big-endian into the low 48 bits: 00-11-22-33-44-55 becomes 0x001122334455.
uint64_t KeyOf(const uint8_t id[6]) {
  uint64_t k = 0;
  for (int i = 0; i < 6; ++i) k = (k << 8) | id[i];
  return k;
}

}  // namespace

RendezvousServer::RendezvousServer(RendezvousOptions options) : m_opt(std::move(options)) {
  // Both limiters share period, idle time and size, and differ only in rate.
  FairLimiter::Options o;
  o.period = std::chrono::milliseconds(m_opt.limitWindowMs);
  o.idle = std::chrono::milliseconds(m_opt.bucketIdleMs);
  o.maxEntries = m_opt.maxBuckets;
  // Per address: the top is the device's IP, the middle is always 0, and the leaf is its port, so
  // an address's ports share its rate evenly.
  o.rate = static_cast<double>(m_opt.maxRequestsPerAddress);
  m_perAddressLimit = std::make_unique<FairLimiter>(o);
  // Per PC: the top is the station key, the middle is the device's IP, and the leaf is its port.
  o.rate = static_cast<double>(m_opt.maxPunchesPerPc);
  m_perPcLimit = std::make_unique<FairLimiter>(o);
}

RendezvousServer::~RendezvousServer() {
  Stop();
  Wait();
}

std::string RendezvousServer::StationText(const uint8_t id[6]) {
  // 17 characters and the terminating NUL.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3],
                id[4], id[5]);
  return buf;
}

bool RendezvousServer::Start(std::string* error) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(m_opt.listenPort);
  if (::inet_pton(AF_INET, m_opt.listenHost.c_str(), &sin.sin_addr) != 1) {
    *error = "bad listen address " + m_opt.listenHost;
    return false;
  }
  m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    *error = "cannot listen on " + AddrText(sin.sin_addr.s_addr, m_opt.listenPort) + ": " +
             std::strerror(errno);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    return false;
  }
  socklen_t len = sizeof sin;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sin), &len);
  // Reads back the real port when port 0 was asked for.
  m_port = ntohs(sin.sin_port);
  // Started last, so Loop finds m_fd ready.
  m_thread = std::thread([this] { Loop(); });
  return true;
}

// The loop notices the flag within pollMs; Wait then joins the thread and closes the socket.
void RendezvousServer::Stop() { m_stop = true; }

void RendezvousServer::Wait() {
  // The socket is closed only after the join, so the loop never polls a closed descriptor.
  if (m_thread.joinable()) m_thread.join();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

std::string RendezvousServer::ListenAddress() const {
  return m_opt.listenHost + ":" + std::to_string(m_port);
}

std::vector<StationInfo> RendezvousServer::Stations() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<StationInfo> out;
  // Copied under the lock, so callers get a snapshot that the loop thread cannot change.
  for (const auto& [key, s] : m_stations) out.push_back(s.info);
  return out;
}

RendezvousCounters RendezvousServer::Counters() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_counters;
}

void RendezvousServer::Log(const char* fmt, ...) {
  if (!m_opt.log) return;
  char buf[512];
  va_list args;
  va_start(args, fmt);
  // vsnprintf truncates lines longer than 511 characters.
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  m_opt.log(buf);
}

void RendezvousServer::Loop() {
  uint8_t buf[kP2PDatagramMax];
  while (!m_stop) {
    pollfd pfd{m_fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(m_opt.pollMs));
    // Runs on timeouts too, so stations expire and throttled counts are logged even when no
    // traffic arrives.
    Expire();
    FlushThrottles();
    if (r <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &len);
    // Datagrams that are not IPv4 are dropped without being counted.
    if (n < 0 || from.sin_family != AF_INET) continue;
    Handle(buf, static_cast<size_t>(n), from);
  }
}

void RendezvousServer::Handle(const uint8_t* data, size_t len, const sockaddr_in& from) {
  switch (P2POpcode(data, len)) {
    case P2P_HEART_BEAT:
      OnHeartBeat(data, len, from);
      return;
    case P2P_CONNECT_REQ:
      OnConnectReq(data, len, from);
      return;
    case P2P_HOLE_PUNCH:
      OnPunch(data, len, from);
      return;
    default: {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_counters.ignored;
    }
  }
}

void RendezvousServer::OnHeartBeat(const uint8_t* data, size_t len, const sockaddr_in& from) {
  static const uint8_t kNoId[6] = {};
  // Heartbeats shorter than kP2PHeartBeatSize are counted as ignored, and nothing else changes.
  if (len < kP2PHeartBeatSize || std::memcmp(data + 54, kNoId, 6) == 0) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.ignored;
    return;
  }
  const Key key = KeyOf(data + 54);
  const uint32_t addr = from.sin_addr.s_addr;
  const uint16_t port = ntohs(from.sin_port);
  const auto now = Clock::now();
  // Two intervals of silence: 10000 ms gives 20000 ms.
  const auto moveAfter = std::chrono::milliseconds(2 * uint64_t{m_opt.heartBeatIntervalMs});
  enum class Outcome { Refreshed, Added, Moved, MoveRefused, TableFull, AddressFull };
  Outcome outcome = Outcome::Refreshed;
  uint32_t oldAddr = 0;
  uint16_t oldPort = 0;
  long long heardMsAgo = 0;
  uint64_t quiet = 0;
  bool logIt = true;
  // Formatted before taking the lock, so the text work stays outside it.
  std::string id = StationText(data + 54);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.heartBeats;
    auto it = m_stations.find(key);
    const auto counted = m_perAddress.find(addr);
    const size_t atAddress = counted == m_perAddress.end() ? 0 : counted->second;
    if (it == m_stations.end()) {
      // The table limit is checked first, so a new station is reported as TableFull even when its
      // address is also full.
      if (m_stations.size() >= m_opt.maxStations) {
        outcome = Outcome::TableFull;
        ++m_counters.tableFull;
        logIt = Due(m_logFull, now, &quiet);
      } else if (atAddress >= m_opt.maxStationsPerAddress) {
        outcome = Outcome::AddressFull;
        ++m_counters.addressFull;
        logIt = Due(m_logAddress, now, &quiet);
      } else {
        outcome = Outcome::Added;
        it = m_stations.emplace(key, Station{}).first;
        it->second.info.stationId = id;
        it->second.byAge = m_byAge.insert(m_byAge.end(), key);
        Place(key, it->second, addr, port);
      }
    } else if (it->second.info.addr == addr && it->second.info.port == port) {
      outcome = Outcome::Refreshed;
    } else {
      Station& s = it->second;
      oldAddr = s.info.addr;
      oldPort = s.info.port;
      heardMsAgo = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.lastSeen).count();
      // The known endpoint was heard within moveAfter, so a heartbeat from elsewhere is refused.
      // It does not touch lastSeen, so only silence at the old endpoint allows the move.
      if (now - s.lastSeen < moveAfter) {
        outcome = Outcome::MoveRefused;
        ++m_counters.movesRefused;
        logIt = Due(m_logMove, now, &quiet);
      } else if (addr != oldAddr && atAddress >= m_opt.maxStationsPerAddress) {
        outcome = Outcome::AddressFull;
        ++m_counters.addressFull;
        logIt = Due(m_logAddress, now, &quiet);
      } else {
        outcome = Outcome::Moved;
        // Unplace before Place keeps the per-address counts and the endpoint index in step.
        Unplace(key, s);
        Place(key, s, addr, port);
      }
    }
    // Only accepted heartbeats update the fields, lastSeen and the age order, so refused ones
    // cannot keep a station alive.
    if (outcome == Outcome::Added || outcome == Outcome::Moved || outcome == Outcome::Refreshed) {
      Station& s = it->second;
      s.info.hostName = wire::GetText(data + 22, 32);
      s.info.email = wire::GetText(data + 86, 32);
      ++s.info.heartBeats;
      s.lastSeen = now;
      // Moved to the back of the age list, which Expire reads from the front.
      m_byAge.splice(m_byAge.end(), m_byAge, s.byAge);
    }
  }
  const std::string src = AddrText(addr, port);
  const std::string more = quiet == 0 ? "" : " (" + std::to_string(quiet) + " more like it unlogged)";
  // Refreshed heartbeats log nothing, and Added and Moved lines are not throttled.
  switch (outcome) {
    case Outcome::Refreshed:
      return;
    case Outcome::Added:
    case Outcome::Moved:
      Log("station %s (%s) at %s", id.c_str(), wire::GetText(data + 22, 32).c_str(), src.c_str());
      return;
    case Outcome::MoveRefused:
      if (logIt) {
        Log("station %s: heartbeat from %s ignored, its address %s was heard %lld ms ago%s",
            id.c_str(), src.c_str(), AddrText(oldAddr, oldPort).c_str(), heardMsAgo, more.c_str());
      }
      return;
    case Outcome::TableFull:
      if (logIt) {
        Log("station %s dropped: %zu stations known%s", id.c_str(), m_opt.maxStations, more.c_str());
      }
      return;
    case Outcome::AddressFull:
      if (logIt) {
        Log("station %s dropped: %zu stations known at %s%s", id.c_str(),
            m_opt.maxStationsPerAddress, src.substr(0, src.rfind(':')).c_str(), more.c_str());
      }
      return;
  }
}

void RendezvousServer::Place(Key key, Station& s, uint32_t addr, uint16_t port) {
  s.info.addr = addr;
  s.info.port = port;
  ++m_perAddress[addr];
  // The endpoint key is the address shifted left 16 bits, OR'd with the port. The index can hold
  // several stations under one key, which is why Unplace matches the station key.
  m_byEndpoint.emplace((Endpoint{addr} << 16) | port, key);
}

void RendezvousServer::Unplace(Key key, const Station& s) {
  auto a = m_perAddress.find(s.info.addr);
  if (a != m_perAddress.end() && --a->second == 0) m_perAddress.erase(a);
  auto [first, last] = m_byEndpoint.equal_range((Endpoint{s.info.addr} << 16) | s.info.port);
  for (auto e = first; e != last; ++e) {
    if (e->second == key) {
      m_byEndpoint.erase(e);
      break;
    }
  }
}

// Allows one line per logEveryMs. Skipped lines are counted, and the count goes out through *quiet
// with the next allowed line. Example with 1000 ms: lines at 0, 300 and 700 ms give the first
// logged and two counted, and a line at 1000 ms reports 2 more. *quiet is left as is when false is
// returned, so callers start it at 0.
bool RendezvousServer::Due(Throttle& t, Clock::time_point now, uint64_t* quiet) {
  if (t.last != Clock::time_point{} && now - t.last < std::chrono::milliseconds(m_opt.logEveryMs)) {
    ++t.quiet;
    return false;
  }
  *quiet = t.quiet;
  t.quiet = 0;
  t.last = now;
  return true;
}

// Writes out the skipped counts once logEveryMs passes without a new line, instead of waiting for
// the next event of that kind. The lines are gathered under the lock and logged after it is
// released.
void RendezvousServer::FlushThrottles() {
  const auto now = Clock::now();
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Throttle* t : {&m_logMove, &m_logFull, &m_logAddress, &m_logUnknown, &m_logConnect,
                        &m_logConfirm, &m_logAddressBusy, &m_logPcBusy}) {
      if (t->quiet == 0 || now - t->last < std::chrono::milliseconds(m_opt.logEveryMs)) continue;
      lines.push_back(std::to_string(t->quiet) + " more " + t->what + " unlogged");
      t->quiet = 0;
      t->last = now;
    }
  }
  for (const std::string& line : lines) Log("%s", line.c_str());
}

void RendezvousServer::OnConnectReq(const uint8_t* data, size_t len, const sockaddr_in& from) {
  const uint32_t devAddr = from.sin_addr.s_addr;
  const uint16_t devPort = ntohs(from.sin_port);
  // Short requests are counted as ignored and get no answer.
  if (len < kConnectReqSize) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.ignored;
    return;
  }
  const auto now = Clock::now();
  ConnectInfo info;
  info.deviceAddr = devAddr;
  info.devicePort = devPort;
  uint32_t session = 0;
  enum class Outcome { Found, Unknown, AddressBusy, PcBusy };
  Outcome outcome = Outcome::Unknown;
  uint64_t quiet = 0;
  bool logIt = false;
  size_t sharers = 0;  // the ports (or addresses) the refused one shares its budget with
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.connectRequests;
    const Key pc = KeyOf(data + 6);
    auto it = m_stations.find(pc);
    // The address limit is checked before the station lookup, so requests for unknown stations are
    // charged too, at cost 1 each.
    if (!m_perAddressLimit->Take(devAddr, 0, devPort, 1, now)) {
      outcome = Outcome::AddressBusy;
      ++m_counters.addressBusy;
      logIt = Due(m_logAddressBusy, now, &quiet);
      // The number of ports sharing the address, used only in the log line.
      sharers = m_perAddressLimit->Leaves(devAddr, 0);
    } else if (it == m_stations.end()) {
      outcome = Outcome::Unknown;
      ++m_counters.unknownStations;
      logIt = Due(m_logUnknown, now, &quiet);
    } else if (!m_perPcLimit->Take(pc, devAddr, devPort, kPunches, now)) {
      outcome = Outcome::PcBusy;
      ++m_counters.pcBusy;
      logIt = Due(m_logPcBusy, now, &quiet);
      // The number of addresses sharing the PC's budget, used only in the log line.
      sharers = m_perPcLimit->Middles(pc);
    } else {
      Station& s = it->second;
      outcome = Outcome::Found;
      info.result = kInfoFound;
      info.pcAddr = s.info.addr;
      info.pcPort = s.info.port;
      session = m_nextSession++;
      m_counters.punchesSent += kPunchRepeat;
      logIt = Due(m_logConnect, now, &quiet);
    }
  }
  const std::string id = StationText(data + 6);
  const std::string dev = AddrText(devAddr, devPort);
  const std::string more = quiet == 0 ? "" : " (" + std::to_string(quiet) + " more like it unlogged)";
  uint8_t reply[kConnectInfoSize];
  // Built for every outcome, but sent only for Unknown and Found.
  BuildConnectInfo(reply, info);
  switch (outcome) {
    case Outcome::AddressBusy:
      // Dropped unanswered: a device asks again, and a stranger gets nothing back.
      if (logIt) {
        Log("device %s: connect request dropped, over its share of %zu requests per %u ms from "
            "%s (ports sharing it: %zu)%s",
            dev.c_str(), m_opt.maxRequestsPerAddress, m_opt.limitWindowMs,
            dev.substr(0, dev.rfind(':')).c_str(), sharers, more.c_str());
      }
      return;
    case Outcome::PcBusy:
      if (logIt) {
        Log("device %s: connect request for station %s dropped, over its share of %zu punches "
            "per %u ms (addresses sharing it: %zu)%s",
            dev.c_str(), id.c_str(), m_opt.maxPunchesPerPc, m_opt.limitWindowMs, sharers,
            more.c_str());
      }
      return;
    case Outcome::Unknown:
      // The reply carries the result ConnectInfo starts with, and the device's own address.
      SendTo(reply, sizeof reply, devAddr, devPort);
      if (logIt) Log("device %s asks for unknown station %s%s", dev.c_str(), id.c_str(), more.c_str());
      return;
    case Outcome::Found:
      break;
  }
  // The PC first, so that its punch towards the device opens its own router before the
  // device's punches arrive. It sends the two address pairs on, swapped, to the device
  // and back here.
  HolePunchMsg p;
  p.from = 1;
  p.addr1 = devAddr;
  p.port1 = devPort;
  p.addr2 = info.pcAddr;
  p.port2 = info.pcPort;
  wire::PutU32(p.passOn, session);
  uint8_t punch[kHolePunchMsgSize];
  BuildHolePunch(punch, p);
  // Each copy may be lost on the way, so kPunchRepeat copies are sent.
  for (int i = 0; i < kPunchRepeat; ++i) SendTo(punch, sizeof punch, info.pcAddr, info.pcPort);
  SendTo(reply, sizeof reply, devAddr, devPort);
  if (logIt) {
    Log("device %s connects to station %s at %s, session %u%s", dev.c_str(), id.c_str(),
        AddrText(info.pcAddr, info.pcPort).c_str(), session, more.c_str());
  }
}

void RendezvousServer::OnPunch(const uint8_t* data, size_t len, const sockaddr_in& from) {
  if (len < kHolePunchMsgSize) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.ignored;
    return;
  }
  // Read from byte 20; it is used only in the log line.
  const uint32_t session = wire::GetU32(data + 20);
  std::string id;
  uint64_t quiet = 0;
  bool logIt = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a station's registered endpoint counts; a punch from any other sender is ignored.
    auto e = m_byEndpoint.find((Endpoint{from.sin_addr.s_addr} << 16) | ntohs(from.sin_port));
    if (e != m_byEndpoint.end()) {
      Station& s = m_stations.at(e->second);
      ++s.info.confirmations;
      id = s.info.stationId;
    }
    // An empty id means no station matched.
    if (id.empty()) {
      ++m_counters.ignored;
      return;
    }
    ++m_counters.confirmations;
    // A station can send its punches back at will: a line per datagram would let it
    // fill the log.
    logIt = Due(m_logConfirm, Clock::now(), &quiet);
  }
  if (!logIt) return;
  Log("station %s confirms session %u%s", id.c_str(), session,
      quiet == 0 ? "" : (" (" + std::to_string(quiet) + " more like it unlogged)").c_str());
}

// Walks m_byAge from the front. Unplace runs before the erase, so the endpoint index and address
// counts drop with the station. Lines are logged after the lock is released.
void RendezvousServer::Expire() {
  const auto now = Clock::now();
  const auto ttl = std::chrono::milliseconds(m_opt.stationTtlMs);
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Oldest first: the walk ends at the first station still within its time.
    while (!m_byAge.empty()) {
      auto it = m_stations.find(m_byAge.front());
      // With a ttl of 35000 ms, a station last heard 35001 ms ago goes, and the walk stops at the
      // first station still within its ttl.
      if (now - it->second.lastSeen <= ttl) break;
      gone.push_back(it->second.info.stationId);
      Unplace(it->first, it->second);
      m_byAge.pop_front();
      m_stations.erase(it);
    }
  }
  for (const std::string& id : gone) Log("station %s gone quiet", id.c_str());
}

// The send result is unchecked, so a failed send is silently lost.
void RendezvousServer::SendTo(const uint8_t* data, size_t len, uint32_t addr, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = htons(port);
  ::sendto(m_fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace rendezvous
