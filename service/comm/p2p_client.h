// Peer-to-peer transport. The service keeps one UDP socket open and announces itself on
// it to the rendezvous server every 10 s. The rendezvous server and devices punch holes
// through the routers with small P2PMsgHead messages on that socket; once a hole is
// open, the service connects to the device with UDT in rendezvous mode over the same
// socket. Every UDT message from a device is one MsgHead message that goes to Dispatch
// (Origin::Udt); the reply goes back as one UDT message.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include <netinet/in.h>

// The P2P messages' layouts, for the client's callers as well.
#include "contract/p2p.h"

// One entry of the peer list.
struct P2PPeer {
  bool started = false;   // a receiver has been queued for it
  uint32_t addr = 0;      // the device's IPv4 address, network order
  uint16_t port = 0;      // the device's UDP port, host order
  int32_t udtSock = -1;   // the rendezvous UDT socket connected to the device
};

// The peer list and its lock. The lock is never destroyed, so a work item that still
// runs while the client stops never takes a dead lock.
extern std::mutex g_MutexP2PList;
extern std::list<P2PPeer> g_P2PList;

// The client's intervals, bounds and outside calls, with the service's values by
// default. Tests shorten the intervals and replace the calls.
struct P2PClientOptions {
  unsigned heartBeatIntervalMs = 10000;  // between two heartbeats
  unsigned resolveRetryMs = 30000;       // after the rendezvous host did not resolve
  int pollTimeoutMs = 5000;              // the receive loop looks at the stop flag this often
  int socketTimeoutMs = 5000;            // send and receive time-outs of the UDP socket
  int udtConnectTimeoutMs = 6000;        // a rendezvous connect gives up after this
  int udtLingerSec = 2;                  // a closing peer socket waits this long for unsent data
  unsigned schedulerIntervalMs = 10;     // how often new peers get their receiver
  unsigned peekBackoffUs = 1000;         // pause after leaving a datagram to UDT
  size_t maxPeers = 64;                  // peers connected at once
  // Connection attempts: a punch or acknowledgement from a device starts a UDT connect to
  // its sender that runs beside the receive loop. At most one per sender IP address and
  // this many at once; a sender the rendezvous server has just announced is preferred,
  // and an attempt older than the grace gives way to a newer punch when there is no room.
  size_t maxConnectAttempts = 32;
  unsigned connectGraceMs = 3000;
  unsigned announcedPeerMs = 20000;      // how long the server's announcement of a device holds
  size_t maxAnnouncedPeers = 256;        // announcements kept at once
  unsigned attemptPollMs = 5;            // how often the loop looks at the attempts in flight
  // Punches dropped for want of an attempt, and attempts cut short, go to the log as one
  // line once none has come for the quiet time, or at the latest after the interval.
  unsigned dropLogQuietMs = 10000;
  unsigned dropLogIntervalMs = 60000;
  unsigned stopWaitMs = 8000;            // how long the stop waits for its work items
  // Punches that claim to come from the rendezvous server are acted on only when they
  // come from its address and port (otherwise anyone could make the service send
  // punches to any address).
  bool serverPunchesOnlyFromServer = true;
  uint32_t bindAddr = INADDR_ANY;  // network order; the port is always the system's choice

  // The rendezvous server (empty: GetP2PServerInfo).
  std::function<void(std::string& host, uint16_t& port)> serverInfo;
  // The account's e-mail, read for every heartbeat (empty: GetUsernfo).
  std::function<std::string()> email;
  // The host name (empty: GetHostName). It is UTF-8 already and goes out unconverted.
  std::function<std::string()> hostName;
  // True while the service is logged on; punches and acknowledgements are ignored
  // otherwise (empty: g_LogOnRtn == 0).
  std::function<bool()> loggedOn;
};

// Called with the UDT socket of a lost peer (its connection failed, or the client
// stops), before the socket is closed, so that every transfer of that peer ends. Runs
// on the peer's receiver or on the stopping client's thread. The transfer table
// installs TransCloseUdtSocket; null removes the hook.
using UdtPeerLostHook = void (*)(int32_t udtSock);
void OS_SetUdtPeerLostHook(UdtPeerLostHook hook);

// Any thread. StartP2PClient reads them when it starts.
void SetP2PClientOptions(const P2PClientOptions& options);
P2PClientOptions GetP2PClientOptions();

// The service's options: the defaults, with the heartbeat interval from
// kP2PHeartBeatIntervalEnv (milliseconds) where it is set.
inline constexpr const char* kP2PHeartBeatIntervalEnv = "TIRVAN_P2P_HEARTBEAT_MS";
P2PClientOptions P2PClientOptionsFromEnvironment();

// Work item queued by the start-up: sets up the UDP socket and UDT, queues the peer
// scheduler and the heartbeat, then runs the receive loop until g_StopFlag. At the
// stop it waits (bounded) for its work items, closes every peer, the UDT sockets and
// the UDP socket. A set-up failure ends the client for the life of the service. The
// argument is not used.
void StartP2PClient(void* arg);

// The UDP socket's bound port while the client runs, else 0.
uint16_t P2PClientPort();
// The number of listed peers.
size_t P2PPeerCount();
