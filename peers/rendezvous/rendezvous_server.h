// tirvan-rendezvous: the P2P rendezvous server. PCs announce themselves with a heartbeat
// every 10 s on their P2P socket; a device asks for a PC by its station id, and the
// server tells the device where the PC is and punches the PC (three times) with the
// device's address, so that both open their routers towards each other. The PC's
// forwarded punch comes back here too and counts as its confirmation.
//
// Nothing on the wire proves that a heartbeat comes from the PC it names. So a known PC
// keeps its address while that address is heard from: a heartbeat from elsewhere moves it
// only once the current address has been silent for two heartbeat intervals (a PC that
// restarts or whose router changes its port moves then). A source address holds a bounded
// number of stations, so that one sender cannot fill the table. Connect requests are taken
// at a bounded rate per source address, and a PC is punched at a bounded rate, so that no
// one can use the server to flood a PC: token buckets that share a source address's budget
// evenly between its ports, and a PC's between the addresses (then ports) asking for it, so
// that a flooding sender takes only its own share. Lines a stranger can cause are logged at
// most once a second per kind, with the number left unlogged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "rendezvous/fair_limiter.h"

namespace rendezvous {

struct RendezvousOptions {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 0;        // 0: the system picks one (ListenAddress names it)
  unsigned stationTtlMs = 35000;  // a PC not heard from for this long is forgotten
  size_t maxStations = 10000;     // PCs kept at once; heartbeats of further ones are dropped
  // How often a PC sends its heartbeat. A known PC's address moves to another one only
  // after two of these without a heartbeat from its current address.
  unsigned heartBeatIntervalMs = 10000;
  size_t maxStationsPerAddress = 256;  // PCs kept at once whose heartbeats come from one IP
  // Lines a sender can cause at will (refusals, connect requests, confirmations) are
  // logged at most once this often per kind.
  unsigned logEveryMs = 1000;
  // The period the connect-request budgets count over; their shares refill smoothly over it.
  unsigned limitWindowMs = 1000;
  // Connect requests taken from one IP address within any period, shared evenly between its
  // source ports: 100 devices behind one router may each ask for their PC once a second.
  size_t maxRequestsPerAddress = 200;
  // Punches sent to one PC within any period (3 per request), shared evenly between the
  // addresses asking for it and, within an address, between its ports.
  size_t maxPunchesPerPc = 120;
  // A sender not heard from for this long no longer counts in the shares.
  unsigned bucketIdleMs = 2000;
  size_t maxBuckets = 100000;  // buckets kept at once in each of the two tables
  unsigned pollMs = 200;          // how often the loop looks at Stop and expires PCs
  std::function<void(const std::string& line)> log;  // empty: no log
};

// A PC as the server knows it.
struct StationInfo {
  std::string stationId;  // "00-1A-2B-3C-4D-5E"
  std::string hostName;
  std::string email;
  uint32_t addr = 0;      // network order: where its heartbeats come from
  uint16_t port = 0;
  uint64_t heartBeats = 0;
  uint64_t confirmations = 0;  // forwarded punches it sent back
};

struct RendezvousCounters {
  uint64_t heartBeats = 0;
  uint64_t connectRequests = 0;
  uint64_t unknownStations = 0;
  uint64_t punchesSent = 0;
  uint64_t confirmations = 0;
  uint64_t ignored = 0;  // malformed or unexpected datagrams
  uint64_t movesRefused = 0;  // a known PC's heartbeats from elsewhere while its address is heard
  uint64_t tableFull = 0;           // heartbeats of new PCs refused: maxStations known
  uint64_t addressFull = 0;         // ... refused: maxStationsPerAddress known at their address
  uint64_t addressBusy = 0;  // connect requests dropped: over their port's share of their IP's
  uint64_t pcBusy = 0;       // ... dropped: over their share of the PC's punches
};

class RendezvousServer {
 public:
  explicit RendezvousServer(RendezvousOptions options);
  ~RendezvousServer();
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  // Binds the UDP socket and starts the loop on a thread of its own.
  bool Start(std::string* error);
  // Ends the loop (within pollMs) and closes the socket. Safe to call twice.
  void Stop();
  // Blocks until the loop has ended.
  void Wait();

  uint16_t port() const { return m_port; }
  std::string ListenAddress() const;
  std::vector<StationInfo> Stations() const;
  RendezvousCounters Counters() const;

  // Station id bytes as text, "%02X-%02X-..." like the service's station id.
  static std::string StationText(const uint8_t id[6]);

 private:
  using Clock = std::chrono::steady_clock;
  using Key = uint64_t;       // the 6 id bytes
  using Endpoint = uint64_t;  // address (network order) and port
  struct Station {
    StationInfo info;
    Clock::time_point lastSeen;       // the last heartbeat from its current address
    std::list<Key>::iterator byAge;   // its place in m_byAge
  };
  // A kind of line, logged at most once every logEveryMs.
  struct Throttle {
    explicit Throttle(const char* kind) : what(kind) {}
    const char* what;    // the kind, for the line that counts the unlogged ones
    Clock::time_point last{};
    uint64_t quiet = 0;  // left unlogged since the last line
  };

  void Loop();
  void Handle(const uint8_t* data, size_t len, const sockaddr_in& from);
  void OnHeartBeat(const uint8_t* data, size_t len, const sockaddr_in& from);
  void OnConnectReq(const uint8_t* data, size_t len, const sockaddr_in& from);
  void OnPunch(const uint8_t* data, size_t len, const sockaddr_in& from);
  void Expire();
  // Under m_mutex: the bookkeeping around a station's address.
  void Place(Key key, Station& s, uint32_t addr, uint16_t port);
  void Unplace(Key key, const Station& s);
  // Under m_mutex: true when a line about this kind of refusal is due; *quiet is how many
  // went unlogged before it.
  bool Due(Throttle& t, Clock::time_point now, uint64_t* quiet);
  // Logs the number left unlogged of each kind whose time has come without a line.
  void FlushThrottles();
  void SendTo(const uint8_t* data, size_t len, uint32_t addr, uint16_t port);
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  RendezvousOptions m_opt;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  uint32_t m_nextSession = 1;

  mutable std::mutex m_mutex;  // guards everything below
  std::map<Key, Station> m_stations;
  std::list<Key> m_byAge;  // stations by their last heartbeat, oldest first: what expires
  std::unordered_map<uint32_t, size_t> m_perAddress;      // stations at each IP address
  std::unordered_multimap<Endpoint, Key> m_byEndpoint;    // who confirms a punch
  RendezvousCounters m_counters;
  // The connect-request limits: requests per (IP address, port), and punches per
  // (PC, IP address, port).
  std::unique_ptr<FairLimiter> m_perAddressLimit;
  std::unique_ptr<FairLimiter> m_perPcLimit;
  Throttle m_logMove{"heartbeats from elsewhere for known stations"};
  Throttle m_logFull{"heartbeats dropped with the table full"};
  Throttle m_logAddress{"heartbeats dropped with their address full"};
  Throttle m_logUnknown{"connect requests for unknown stations"};
  Throttle m_logConnect{"connect requests"};
  Throttle m_logConfirm{"confirmations"};
  Throttle m_logAddressBusy{"connect requests dropped over the per-address limit"};
  Throttle m_logPcBusy{"connect requests dropped over the per-PC punch limit"};
};

}  // namespace rendezvous
