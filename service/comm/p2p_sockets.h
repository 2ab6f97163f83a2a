// The P2P client's sockets: its UDP socket, the descriptor UDT runs on beside it, and UDT
// sockets in rendezvous mode on that descriptor.
//
// UDT reads its socket in a loop of its own and would take most P2P messages off a
// socket it shared with the receive loop, so it gets a second socket on the same address
// and port, and a filter in the kernel hands punches and acknowledgements (the constant 6,
// opcode 3 or 4) to the service's sockets and every other datagram to UDT's. A UDT packet
// could only pass for one as the middle piece of a message longer than two packets sent
// out of order, which nobody sends to a PC that reads 2048 bytes a message; UDT's control
// packets have 0 where the constant is. Both sockets send from the same port, so the
// routers' holes serve both. Where the system cannot do that, UDT gets a duplicate of the
// service's descriptor and the two share the socket. Either way UDT closes its descriptor
// when its last socket is gone, and only the service closes its own.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "comm/p2p_attempts.h"

// The service's UDP socket on bindAddr (network order) at a port the system picks, with
// send and receive time-outs. 0 with it, or -1.
int OpenP2PUdpSocket(uint32_t bindAddr, int timeoutMs, int* sock);
// The most announced senders the kernel steers apart; later ones in a list are left out.
inline constexpr size_t kMaxSteeredSenders = 64;

// The descriptor UDT runs on beside fd; a socket of the same port for the rendezvous
// server's punches (a flood of anyone else's punches cannot crowd them out of the
// service's socket); and one for the punches and acknowledgements of the devices the
// server announced, which a flood from other senders cannot crowd out either (both
// steered by SteerSenders; until then, every punch goes to fd). Where the kernel cannot
// steer datagrams between them, *udtFd is a duplicate of fd and the other two -1. 0, or -1.
int OpenUdtCarrierSocket(int fd, int* udtFd, int* serverFd, int* announcedFd);
// From now on steers the punches that claim to be the rendezvous server's (a non-zero
// "from") to the server's socket of fd's group when they come from server's address and
// port (none while it is not known), and the punches and acknowledgements from the
// announced senders (the first kMaxSteeredSenders) to the announced senders' socket;
// those of everyone else, server-shaped or not, go to fd. 0, or -1.
int SteerSenders(int fd, const std::optional<P2PSender>& server,
                 const std::vector<P2PSender>& announced);
// What the kernel steers on fd's group now: the rendezvous server and the announced
// senders. A new program goes to the kernel only when either changes; a refused one
// leaves the last in place (logged once) and is tried again at the next change.
class P2PSteering {
 public:
  // fd < 0: the kernel steers nothing and Set does nothing.
  explicit P2PSteering(int fd) : m_fd(fd) {}
  const std::optional<P2PSender>& server() const { return m_server; }
  const std::vector<P2PSender>& announced() const { return m_announced; }
  void Set(const std::optional<P2PSender>& server, std::vector<P2PSender> announced);

 private:
  int m_fd;
  std::optional<P2PSender> m_server;
  std::vector<P2PSender> m_announced;
  bool m_failed = false;
};
// The most datagrams ReadDatagramBatch takes at once; its buffer holds this many of
// kP2PDatagramMax bytes.
inline constexpr unsigned kP2PBatch = 32;
// The datagrams waiting on src, up to kP2PBatch, without waiting; each goes to handle
// with its size and sender.
void ReadDatagramBatch(int src, uint8_t* bufs,
                       const std::function<void(const uint8_t*, ssize_t, const sockaddr_in&)>& handle);
// A UDT socket in rendezvous mode on udtFd. The first one creates UDT's multiplexer on
// it; later ones share it. 0 with the socket, or -1.
int NewRendezvousUdtSocket(int udtFd, int lingerSec, int* out);
// Starts a rendezvous connect of a new UDT socket on udtFd to peer, without blocking: it
// runs on UDT's threads, and the caller looks at its state and gives it up when it
// pleases (the library's own time-out is 30 s). 0 with the socket, or -1.
int StartRendezvousConnect(int udtFd, int lingerSec, const sockaddr_in& peer, int* udtSock);
