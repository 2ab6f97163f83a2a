/*
 * Finds PCs on the LAN over UDP. Discover sends one discovery request, by broadcast or to a single
 * address, then collects datagrams until a deadline, and ParseDiscoveryReply turns each acceptable
 * reply into a DiscoveredPc. Replies are kept once per announced address and port, each tagged
 * with the address it actually came from. The socket exists only inside one Discover call and is
 * closed on each return after it opens.
 */
#include "device/discovery.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "contract/discovery.h"

namespace device {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Anything DiscoveryReply::Decode rejects gives false and leaves out untouched; otherwise the
// announced IPv4 address, held in network order, becomes dotted text.
bool ParseDiscoveryReply(const uint8_t* data, size_t len, DiscoveredPc* out) {
  std::optional<DiscoveryReply> reply = DiscoveryReply::Decode(data, len);
  if (!reply) return false;
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reply->addrNetworkOrder, ip, sizeof ip);
  out->address = ip;
  out->sysType = reply->sysType;
  out->email = reply->email;
  out->port = reply->port;
  out->hostName = reply->hostName;
  return true;
}

bool Discover(const DiscoverOptions& options, std::vector<DiscoveredPc>* out, std::string* error) {
  out->clear();
  // An empty address selects broadcast; any other text must parse as a dotted IPv4 address or the
  // call fails before a socket is opened.
  const bool broadcast = options.address.empty();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options.port);
  if (broadcast) {
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  } else if (::inet_pton(AF_INET, options.address.c_str(), &to.sin_addr) != 1) {
    *error = "bad address " + options.address;
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot open a UDP socket: ") + std::strerror(errno);
    return false;
  }
  int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(broadcast ? options.port : 0);
  // The discovery port is shared with the PC's listener on this machine; a port the
  // system picks is not, since with SO_REUSEADDR it may be one another socket holds.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      (broadcast && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *error = std::string("cannot set up the discovery socket: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  uint8_t request[DiscoveryRequest::kSize];
  DiscoveryRequest{options.type}.Encode(request);
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(sizeof request)) {
    *error = std::string("cannot send the discovery request: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // The deadline is fixed once, so each poll waits only the time left: with timeoutMs 2000 and a
  // reply at 500 ms, the next poll waits about 1500 ms. The steady clock keeps wall-clock changes
  // out of the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    // A poll time-out or interruption loops back to recheck the deadline instead of failing the
    // call.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[1024];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    DiscoveredPc pc;
    // Our own broadcast request comes back too; only replies count.
    if (n <= 0 || !ParseDiscoveryReply(buf, static_cast<size_t>(n), &pc)) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    // The sender is where the datagram came from, which can differ from the address the reply
    // announces.
    pc.sender = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
    // Duplicates are judged by the announced address and port, not by the sender, and the first
    // reply is the one kept.
    bool seen = std::any_of(out->begin(), out->end(), [&](const DiscoveredPc& p) {
      return p.address == pc.address && p.port == pc.port;
    });
    if (!seen) out->push_back(pc);
    if (options.firstOnly) break;
  }
  ::close(fd);
  // True even when no PC answered; callers learn that from an empty out.
  return true;
}

}  // namespace device
