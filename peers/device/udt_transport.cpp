/*
 * Wraps a rendezvous P2PLink, which moves whole UDT messages, as the byte-stream Transport the
 * device code uses, and opens such a link to a station. Sends collect bytes until a complete
 * MsgHead message, measured by its leading u16 length, can go as one UDT message. Receives append
 * each message's bytes and hand out exactly the count asked for. A closed flag set by Close makes
 * later sends fail at once, and makes waits for more bytes fail at once.
 */
#include "device/udt_transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "contract/wire.h"
#include "rendezvous/p2p_link.h"

namespace device {

namespace {

using Clock = std::chrono::steady_clock;

// The byte stream of MsgHead messages over UDT: outgoing bytes are cut into whole
// messages (each goes as one UDT message), incoming messages are laid out back into
// bytes.
class UdtTransport : public Transport {
 public:
  explicit UdtTransport(std::unique_ptr<rendezvous::P2PLink> link) : m_link(std::move(link)) {}
  ~UdtTransport() override { Close(); }

  bool SendAll(const void* data, size_t len) override {
    if (m_closed) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    m_out.insert(m_out.end(), p, p + len);
    while (m_out.size() >= MsgHead::kSize) {
      size_t msgLen = wire::GetU16(m_out.data());
      // A length below MsgHead::kSize or above kUdtMaxMessage cannot go as one UDT message, so the
      // send fails.
      if (msgLen < MsgHead::kSize || msgLen > kUdtMaxMessage) return false;
      if (m_out.size() < msgLen) break;
      if (!m_link->Send(m_out.data(), msgLen)) return false;
      m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(msgLen));
    }
    return true;
  }

  IoResult RecvAll(void* out, size_t len, int timeoutMs) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> msg;
    while (m_in.size() < len) {
      if (m_closed) return IoResult::Closed;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return IoResult::TimedOut;
      // Each wait lasts at most one second, after which the closed flag and the deadline are
      // checked again. A result of 0 means nothing arrived yet, and a result below 0 means the
      // link is gone.
      int rc = m_link->Recv(&msg, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (rc < 0) return IoResult::Closed;
      if (rc > 0) m_in.insert(m_in.end(), msg.begin(), msg.end());
    }
    std::memcpy(out, m_in.data(), len);
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(len));
    return IoResult::Ok;
  }

  void Close() override {
    m_link->Close();
    // Set after closing the link, so later SendAll and RecvAll calls fail without touching it.
    m_closed = true;
  }

  std::string Describe() const override { return m_link->Describe(); }

 private:
  std::unique_ptr<rendezvous::P2PLink> m_link;
  bool m_closed = false;
  std::vector<uint8_t> m_out;  // bytes of a message not yet whole
  std::vector<uint8_t> m_in;   // bytes received and not yet taken
};

}  // namespace

std::unique_ptr<Transport> ConnectUdt(const P2PTarget& target, int timeoutMs, std::string* error) {
  rendezvous::P2PLinkOptions opt;
  opt.rendezvousHost = target.host;
  opt.rendezvousPort = target.port;
  opt.stationId = target.station;
  // The request and the hole punch each get half the timeout, but at least one second. For
  // example, 5000 ms gives 2500 ms each, and 1000 ms gives 1000 ms each.
  opt.requestTimeoutMs = std::max(timeoutMs / 2, 1000);
  opt.punchTimeoutMs = std::max(timeoutMs / 2, 1000);
  std::string why;
  std::unique_ptr<rendezvous::P2PLink> link = rendezvous::P2PLink::Open(opt, &why);
  if (!link) {
    if (error != nullptr) *error = why;
    return nullptr;
  }
  return UdtTransportOver(std::move(link));
}

std::unique_ptr<Transport> UdtTransportOver(std::unique_ptr<rendezvous::P2PLink> link) {
  return std::make_unique<UdtTransport>(std::move(link));
}

}  // namespace device
