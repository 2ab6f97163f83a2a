// The P2P client's UDT peers, with a device double that speaks UDT: the receivers with
// Dispatch, the peer list's bounds, the scheduler, and the stop closing the peers.
#include "comm/p2p_client.h"

#include <gtest/gtest.h>

#include <udt/udt.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comm/core.h"
#include "comm/dispatch.h"
#include "comm/opcodes.h"
#include "comm/server_exchange.h"
#include "comm/thread_pool.h"
#include "comm/wire.h"
#include "p2p_client_fixture.h"

namespace p2ptest {
namespace {

// A device as the service meets it: a UDP socket that punches, then a UDT socket in
// rendezvous mode bound to it.
class UdtDevice {
 public:
  UdtDevice() { UDT::startup(); }
  ~UdtDevice() {
    Close();
    UDT::cleanup();
  }
  UdtDevice(const UdtDevice&) = delete;
  UdtDevice& operator=(const UdtDevice&) = delete;

  uint16_t port() const { return m_udp.port(); }

  // Punches the PC (from 0) until its 20-byte answer comes.
  std::optional<Bytes> PunchUntilAnswered(uint16_t pcPort, int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      m_udp.SendTo(pcPort, Punch(0, Loopback(), m_udp.port(), Loopback(), pcPort));
      while (auto m = m_udp.Recv(100)) {
        if (m->size() == kHolePunchReplySize) return m;
      }
    }
    return std::nullopt;
  }

  void SendUdp(uint16_t pcPort, const Bytes& data) const { m_udp.SendTo(pcPort, data); }

  bool Connect(uint16_t pcPort, int timeoutMs = 5000) {
    int fd = m_udp.Release();
    m_sock = UDT::socket(AF_INET, SOCK_DGRAM, 0);
    bool on = true;
    bool off = false;
    linger lg{0, 0};
    UDT::setsockopt(m_sock, 0, UDT_RENDEZVOUS, &on, sizeof on);
    UDT::setsockopt(m_sock, 0, UDT_LINGER, &lg, sizeof lg);
    if (UDT::bind2(m_sock, fd) == UDT::ERROR) return false;
    UDT::setsockopt(m_sock, 0, UDT_RCVSYN, &off, sizeof off);
    sockaddr_in pc{};
    pc.sin_family = AF_INET;
    pc.sin_addr.s_addr = Loopback();
    pc.sin_port = htons(pcPort);
    if (UDT::connect(m_sock, reinterpret_cast<sockaddr*>(&pc), sizeof pc) == UDT::ERROR) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (UDT::getsockstate(m_sock) != CONNECTED) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;  // receiving stays non-blocking; Recv polls
  }

  bool SendRaw(const Bytes& bytes) {
    return UDT::sendmsg(m_sock, reinterpret_cast<const char*>(bytes.data()),
                        static_cast<int>(bytes.size()), -1, true) == static_cast<int>(bytes.size());
  }
  bool Send(uint16_t opcode, uint32_t seq, const std::string& body, uint16_t length = 0) {
    Bytes m(MsgHead::kSize + body.size());
    MsgHead{length != 0 ? length : static_cast<uint16_t>(m.size()), opcode, seq}.Encode(m.data());
    std::memcpy(m.data() + MsgHead::kSize, body.data(), body.size());
    return SendRaw(m);
  }
  // One UDT message within timeoutMs.
  std::optional<Bytes> Recv(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes buf(65536);
    for (;;) {
      int n = UDT::recvmsg(m_sock, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()));
      if (n != UDT::ERROR) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      if (UDT::getlasterror().getErrorCode() != UDT::ERRORINFO::EASYNCRCV || Clock::now() > deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool Broken() { return UDT::getsockstate(m_sock) != CONNECTED; }

  void Close() {
    if (m_sock >= 0) UDT::close(m_sock);
    m_sock = -1;
  }

 private:
  UdpPeer m_udp;
  int m_sock = -1;
};

// What the test handler saw.
struct Seen {
  std::mutex mutex;
  int calls = 0;
  bool bodyNull = false;
  uint32_t bodyLen = 0;
  int32_t udtSock = -2;
  uint8_t direct = 9;
};
Seen g_seen;

// Answers opcode 0x0777 with opcode 0x0778, the same number and the body reversed.
int EchoHandler(const uint8_t* body, uint32_t bodyLen, const MsgHead* head, bufferevent*,
                uint8_t** reply, int32_t* replyLen, int32_t* udtSock, uint8_t* direct) {
  {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    ++g_seen.calls;
    g_seen.bodyNull = body == nullptr;
    g_seen.bodyLen = bodyLen;
    g_seen.udtSock = *udtSock;
    g_seen.direct = *direct;
  }
  *replyLen = static_cast<int32_t>(MsgHead::kSize + bodyLen);
  *reply = AllocReply(static_cast<size_t>(*replyLen));
  MsgHead{static_cast<uint16_t>(*replyLen), 0x0778, head->seq}.Encode(*reply);
  for (uint32_t i = 0; i < bodyLen; ++i) (*reply)[MsgHead::kSize + i] = body[bodyLen - 1 - i];
  return 0;
}

int TrayHandler(const uint8_t*, uint32_t, const MsgHead* head, bufferevent*, uint8_t** reply,
                int32_t* replyLen, int32_t*, uint8_t*) {
  *replyLen = 8;
  *reply = AllocReply(8);
  MsgHead{8, head->opcode, head->seq}.Encode(*reply);
  return 0;
}


TEST_F(P2PClientTest, UdtRequestsAreDispatchedAndAnswered) {
  OS_ClearRegistry();
  ASSERT_EQ(OS_RegFunction(EchoHandler, 0x0777), 0);
  ASSERT_EQ(OS_RegFunction(TrayHandler, OP_SHOW_GET_SHARE), 0);
  Start();
  UdtDevice device;
  ASSERT_TRUE(device.PunchUntilAnswered(m_pcPort).has_value());
  ASSERT_TRUE(device.Connect(m_pcPort));
  ASSERT_TRUE(WaitLog("recv p2p hole punch msg from client, init udt ok."));
  ASSERT_TRUE(WaitLog("add udt in thread"));
  EXPECT_EQ(P2PPeerCount(), 1u);

  ASSERT_TRUE(device.Send(0x0777, 42, "abc"));
  auto reply = device.Recv(3000);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 11u);
  MsgHead head = MsgHead::Decode(reply->data());
  EXPECT_EQ(head.length, 11);
  EXPECT_EQ(head.opcode, 0x0778);
  EXPECT_EQ(head.seq, 42u);
  EXPECT_EQ(std::string(reply->begin() + 8, reply->end()), "cba");
  {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    EXPECT_EQ(g_seen.direct, 1);
    EXPECT_GE(g_seen.udtSock, 0);
    EXPECT_EQ(g_seen.bodyLen, 3u);
  }

  // A head of 8 bytes has no body.
  ASSERT_TRUE(device.Send(0x0777, 43, ""));
  reply = device.Recv(3000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 8u);
  {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    EXPECT_TRUE(g_seen.bodyNull);
    EXPECT_EQ(g_seen.bodyLen, 0u);
  }

  // Dropped with a log line, the peer staying connected: a head announcing more than
  // 2048 bytes, a message shorter than a head, and a tray request.
  ASSERT_TRUE(device.Send(0x0777, 44, "xyz", 3000));
  ASSERT_TRUE(device.SendRaw(Bytes{1, 2, 3, 4, 5}));
  ASSERT_TRUE(device.Send(OP_SHOW_GET_SHARE, 45, ""));
  EXPECT_TRUE(WaitLog("udu datasize more than 2048"));
  EXPECT_TRUE(WaitLog("udt ==== read lens eeror"));
  EXPECT_TRUE(WaitLog("Type(20486) not registe."));
  ASSERT_TRUE(device.Send(0x0777, 46, "q"));
  reply = device.Recv(3000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(MsgHead::Decode(reply->data()).seq, 46u);  // nothing came for 44 and 45

  // A head shorter than the message bounds the body.
  ASSERT_TRUE(device.Send(0x0777, 47, "hello", 10));
  reply = device.Recv(3000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::string(reply->begin() + 8, reply->end()), "eh");

  // The device leaves: its transfers end and it is unlisted.
  int32_t sock = -1;
  {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    sock = g_seen.udtSock;
  }
  device.Close();
  for (int i = 0; i < 1000 && P2PPeerCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(P2PPeerCount(), 0u);
  std::lock_guard<std::mutex> lock(g_lostMutex);
  EXPECT_EQ(g_lost, std::vector<int32_t>{sock});
}

TEST_F(P2PClientTest, AckFromADeviceConnectsIt) {
  Start();
  UdtDevice device;
  Bytes ack(kHoleAckMsgSize, 0);
  P2PMsgHead{20, kP2PHeadConstant, P2P_HOLE_ACK}.Encode(ack.data());
  std::string logged;
  for (int i = 0; i < 100 && logged.empty(); ++i) {
    device.SendUdp(m_pcPort, ack);
    if (WaitLog("recv ack msg ip 127.0.0.1(", 30)) logged = Log();
  }
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.find(", port " + std::to_string(device.port())), std::string::npos);
  ASSERT_TRUE(device.Connect(m_pcPort));
  EXPECT_TRUE(WaitLog("recv ack, init udt ok."));
  EXPECT_FALSE(device.Broken());
  // An acknowledgement with "from" set is only logged.
  EXPECT_EQ(LogCount("recv ack, init udt error."), 0u);
}

TEST_F(P2PClientTest, PeerListIsBounded) {
  m_opt.maxPeers = 1;
  OS_ClearRegistry();
  ASSERT_EQ(OS_RegFunction(EchoHandler, 0x0777), 0);
  Start();
  UdtDevice first;
  ASSERT_TRUE(first.PunchUntilAnswered(m_pcPort).has_value());
  ASSERT_TRUE(first.Connect(m_pcPort));
  ASSERT_TRUE(WaitLog("init udt ok."));
  UdtDevice second;
  ASSERT_TRUE(second.PunchUntilAnswered(m_pcPort).has_value());
  EXPECT_TRUE(WaitLog("p2p peer list full (1)"));
  EXPECT_EQ(P2PPeerCount(), 1u);
  ASSERT_TRUE(first.Send(0x0777, 1, "ok"));
  EXPECT_TRUE(first.Recv(3000).has_value());
}

TEST_F(P2PClientTest, SchedulerAndEndingReceiversNeverWaitOnEachOther) {
  // A pool at its maximum: queueing the second device's receiver waits until a worker
  // parks, which the first device's receiver does only after it took the list's lock.
  static ThreadPool* const previous = g_ThreadPool;  // pools are never freed; keep it reachable
  (void)previous;
  g_ThreadPool = ThreadPool_Create(3);
  OS_ClearRegistry();
  ASSERT_EQ(OS_RegFunction(EchoHandler, 0x0777), 0);
  Start();  // the scheduler and the heartbeat: two workers
  UdtDevice first;
  ASSERT_TRUE(first.PunchUntilAnswered(m_pcPort).has_value());
  ASSERT_TRUE(first.Connect(m_pcPort));
  ASSERT_TRUE(first.Send(0x0777, 1, "a"));
  ASSERT_TRUE(first.Recv(3000).has_value());  // its receiver is the third worker
  UdtDevice second;
  ASSERT_TRUE(second.PunchUntilAnswered(m_pcPort).has_value());
  ASSERT_TRUE(second.Connect(m_pcPort));
  ASSERT_TRUE(WaitLog("add udt in thread"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first.Close();
  ASSERT_TRUE(second.Send(0x0777, 2, "b"));
  auto reply = second.Recv(5000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(MsgHead::Decode(reply->data()).seq, 2u);
  for (int i = 0; i < 1000 && P2PPeerCount() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(P2PPeerCount(), 1u);
}

TEST_F(P2PClientTest, StopClosesPeersAndTheSocket) {
  OS_ClearRegistry();
  ASSERT_EQ(OS_RegFunction(EchoHandler, 0x0777), 0);
  Start();
  UdtDevice device;
  ASSERT_TRUE(device.PunchUntilAnswered(m_pcPort).has_value());
  ASSERT_TRUE(device.Connect(m_pcPort));
  ASSERT_TRUE(device.Send(0x0777, 1, "a"));
  ASSERT_TRUE(device.Recv(3000).has_value());
  const int fd = g_P2PUdpSock.load();
  ASSERT_GE(fd, 0);
  const auto t0 = Clock::now();
  Stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(g_P2PUdpSock.load(), -1);
  EXPECT_EQ(P2PClientPort(), 0);
  EXPECT_EQ(P2PPeerCount(), 0u);
  {
    std::lock_guard<std::mutex> lock(g_lostMutex);
    EXPECT_EQ(g_lost.size(), 1u);
  }
  for (int i = 0; i < 600 && !device.Broken(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(device.Broken());
}

}  // namespace
}  // namespace p2ptest
