// The thumbnail request's handler over each transport: the local server, UDT and the
// relay, each answering with chunks of at most 1,000 bytes and a final status.
#include "app/thumbnail.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <udt/udt.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/logon.h"
#include "comm/errors.h"
#include "comm/host_identity.h"
#include "comm/local_server.h"
#include "device/thumbnail.h"
#include "platform/net.h"
#include "support/local_server_run.h"
#include "support/fake_server.h"
#include "support/msg_client.h"
#include "thumbnail_fixture.h"

namespace thumbtest {

// ---- The handler over the local server.

class ThumbnailServerTest : public ThumbnailTest {
 protected:
  // Only the thumbnail handler is registered, in a registry cleared first, so every request on the
  // local server reaches ReqDownloadThumbNial. The server must report Running before the client
  // connects to the port StartLocalServer returned.
  void SetUp() override {
    ThumbnailTest::SetUp();
    OS_ClearRegistry();
    ASSERT_EQ(OS_RegFunction(ReqDownloadThumbNial, OP_REQ_DOWNLOAD_THUMB_NIAL), 0);
    const uint16_t port = support::StartLocalServer(&m_server);
    ASSERT_EQ(OS_LocalServerState(), LocalServerState::Running);
    ASSERT_TRUE(m_client.Connect(port));
  }
  // Undoes SetUp in reverse order, and also resets g_LocalPort to 0 and clears the registry, so
  // the next test starts without a server or a handler.
  void TearDown() override {
    m_client.Close();
    support::StopLocalServer(&m_server);
    OS_ResetLocalServerState();
    g_LocalPort = 0;
    OS_ClearRegistry();
    ThumbnailTest::TearDown();
  }

  // Sends one request, then reads until the connection yields nothing or a message with
  // OP_THUMB_STATUS arrives. Each message is re-encoded as head plus body, so Collect sees the
  // bytes as they were on the wire.
  Answer Ask(uint32_t seq, const Bytes& body) {
    EXPECT_TRUE(m_client.Send(OP_REQ_DOWNLOAD_THUMB_NIAL, seq, fixtures::AsString(body)));
    std::vector<Bytes> messages;
    for (;;) {
      auto m = m_client.Recv();
      if (!m) break;
      // The buffer starts with room for the encoded head; the body is appended after it.
      Bytes raw(MsgHead::kSize);
      m->head.Encode(raw.data());
      raw.insert(raw.end(), m->body.begin(), m->body.end());
      messages.push_back(raw);
      // The status is the last message of an answer; every message before it is a chunk.
      if (m->head.opcode == OP_THUMB_STATUS) break;
    }
    return Collect(messages, seq);
  }

  std::thread m_server;
  support::MsgClient m_client;
};

// Each picture is asked for at 160×120 under its own number, from 11 upward. More than one message
// means at least one chunk came before the status, and the five APP7 markers must be there.
TEST_F(ThumbnailServerTest, PicturesComeBackAtTheAskedSize) {
  uint32_t seq = 10;
  for (const auto& p : Pictures()) {
    SCOPED_TRACE(p.name);
    std::string path = Put("share/" + p.name, p.content);
    Answer a = Ask(++seq, Record(160, 120, path));
    ASSERT_EQ(a.fault, "");
    ASSERT_EQ(a.status, 0);
    EXPECT_GT(a.messages.size(), 1u);
    Decoded d = fixtures::DecodeJpeg(a.thumbnail);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 160);
    EXPECT_EQ(d.height, 120);
    EXPECT_EQ(d.components, p.components);
    EXPECT_EQ(d.app7.size(), 5u);
  }
}

TEST_F(ThumbnailServerTest, ChunksOfAThousandBytes) {
  // A busy picture, so that its thumbnail takes a few chunks.
  Bytes noisy = fixtures::MakeJpeg(640, 480, Kind::Baseline, [](int x, int y, int c) {
    return uint8_t((x * 7919 + y * 104729 + c * 31) % 251);
  });
  std::string path = Put("share/noisy.jpg", noisy);
  Answer a = Ask(77, Record(200, 150, path));
  ASSERT_EQ(a.fault, "");
  ASSERT_EQ(a.status, 0);
  size_t total = a.thumbnail.size();
  ASSERT_GT(total, 2000u);
  // There are ceil(total / 1000) chunks plus one status, e.g. a total of 2,500 gives (2500 + 999)
  // / 1000 = 3 chunks and 4 messages.
  ASSERT_EQ(a.messages.size(), (total + 999) / 1000 + 1);
  for (size_t i = 0; i + 1 < a.messages.size(); ++i) {
    // Each chunk is 16 bytes of head and fields plus up to 1,000 data bytes, and the last one
    // carries the remainder, e.g. total 2,500 and i = 2 gives min(1000, 500) + 16 = 516.
    size_t expect = std::min<size_t>(1000, total - i * 1000) + 16;
    EXPECT_EQ(a.messages[i].size(), expect) << i;
    // In every chunk, the 32-bit field at byte 12 must hold the chunk's offset into the thumbnail
    // and the one at byte 8 the thumbnail's total size.
    EXPECT_EQ(wire::GetU32(a.messages[i].data() + 12), i * 1000) << i;
    EXPECT_EQ(wire::GetU32(a.messages[i].data() + 8), total) << i;
  }
}

// Every refusal must be a single status message with code 1 and no fault. The setup provides a
// link to a file outside the share, a link to a folder outside it, text named .jpg, a BMP under a
// mixed-case extension, a BMP cut to 40 bytes, a pipe and a folder named .jpg.
TEST_F(ThumbnailServerTest, RefusalsAnswerStatusOneOnly) {
  Bytes jpeg = fixtures::MakeJpeg(64, 48, Kind::Baseline);
  fixtures::BmpSpec spec;
  Bytes bmp = fixtures::MakeBmp(spec, [](int, int, int) { return 1; });
  std::string outside = Put("outside/photo.jpg", jpeg);
  fs::create_symlink(outside, m_share + "/link.jpg");
  fs::create_symlink(m_tmp.Sub("outside"), m_share + "/linkdir");
  Put("share/text.jpg", fixtures::AsBytes("not a picture"));
  Put("share/mixed.Bmp", bmp);
  Put("share/broken.bmp", Bytes(bmp.begin(), bmp.begin() + 40));
  // The pipe must exist, or the "a pipe" case would only test a missing file.
  ASSERT_EQ(::mkfifo((m_share + "/fifo.jpg").c_str(), 0600), 0);
  fs::create_directory(m_share + "/dir.jpg");
  // All kThumbPathField bytes of the path field are 'a', so the field holds no terminating NUL.
  Bytes noNul = Record(160, 120, std::string(kThumbPathField, 'a'));

  struct Case {
    const char* name;
    Bytes body;
  };
  const Case cases[] = {
      {"missing file", Record(160, 120, m_share + "/missing.jpg")},
      {"not a picture", Record(160, 120, m_share + "/text.jpg")},
      {"outside the shares", Record(160, 120, outside)},
      {"symlink inside pointing outside", Record(160, 120, m_share + "/link.jpg")},
      {"through a linked folder", Record(160, 120, m_share + "/linkdir/photo.jpg")},
      {"climbing out with ..", Record(160, 120, m_share + "/../outside/photo.jpg")},
      {"mixed-case Bmp", Record(160, 120, m_share + "/mixed.Bmp")},
      {"broken BMP", Record(160, 120, m_share + "/broken.bmp")},
      {"a pipe", Record(160, 120, m_share + "/fifo.jpg")},
      {"a folder", Record(160, 120, m_share + "/dir.jpg")},
      {"unset default folder", Record(160, 120, "$DEFAULT_PIC$/photo.jpg")},
      {"empty path", Record(160, 120, "")},
      {"path field without its NUL", noNul},
      {"body shorter than the record", Bytes(100, 0)},
  };
  // Numbers run from 201, one per case.
  uint32_t seq = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Ask(++seq, c.body);
    EXPECT_EQ(a.fault, "");
    EXPECT_EQ(a.status, 1);
    // One message only: the status with no chunk before it.
    EXPECT_EQ(a.messages.size(), 1u);
  }
}

// Once SetDefaultDir names the share as the default picture folder, $DEFAULT_PIC$ expands to it,
// and the URI marker carries the expanded path rather than the macro.
TEST_F(ThumbnailServerTest, DefaultFolderMacroAndPathBound) {
  std::string photo = Put("share/photo.jpg", fixtures::MakeJpeg(64, 48, Kind::Baseline));
  DefShareRecord rec{};
  std::snprintf(rec.def_pic, sizeof rec.def_pic, "%s", m_share.c_str());
  ASSERT_EQ(SetDefaultDir(rec), 0);

  Answer a = Ask(1, Record(32, 24, "$DEFAULT_PIC$/photo.jpg"));
  ASSERT_EQ(a.fault, "");
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(fixtures::DecodeJpeg(a.thumbnail).app7.at(0), "Thumb::URI\nfile://" + photo);

  // Fits the field, but not once the macro is expanded: refused rather than cut.
  std::string name(255 - std::strlen("$DEFAULT_PIC$/"), 'n');
  // Before expansion the path is 14 + 241 = 255 characters.
  a = Ask(2, Record(32, 24, "$DEFAULT_PIC$/" + name));
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.messages.size(), 1u);
}

// Request 5 carries no body. Any answer to it would be read first by the next Ask, so the check
// that request 6 gets status 0 also shows that request 5 got nothing.
TEST_F(ThumbnailServerTest, RequestWithoutBodyIsNotAnswered) {
  std::string photo = Put("share/photo.jpg", fixtures::MakeJpeg(64, 48, Kind::Baseline));
  ASSERT_TRUE(m_client.Send(OP_REQ_DOWNLOAD_THUMB_NIAL, 5));
  Answer a = Ask(6, Record(16, 12, photo));
  EXPECT_EQ(a.fault, "");
  EXPECT_EQ(a.status, 0);
}

// The device-side client fetches over TCP from the port the local server published in g_LocalPort.
// The thumbnail must arrive in ceil(size / 1000) chunks and be written to out as a decodable
// 160×120 JPEG.
TEST_F(ThumbnailServerTest, DeviceClientWritesTheThumbnailToAFile) {
  std::string photo = Put("share/photo.jpg", fixtures::MakeJpeg(640, 480, Kind::Progressive));
  std::string error;
  auto transport = device::ConnectTcp("127.0.0.1", g_LocalPort.load(), 2000, &error);
  ASSERT_NE(transport, nullptr) << error;
  device::DeviceClient client(std::move(transport));

  device::ThumbnailResult thumb;
  device::ThumbnailError err;
  std::string out = m_tmp.Sub("thumb.jpg");
  ASSERT_TRUE(device::FetchThumbnailToFile(client, 9, photo, 160, 120, out, thumb, &err))
      << err.text;
  EXPECT_EQ(thumb.chunks, (thumb.jpeg.size() + 999) / 1000);
  Decoded d = fixtures::DecodeJpeg(fixtures::AsBytes(m_tmp.Read("thumb.jpg")));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 120);

  // A refusal leaves an existing file alone; the connection serves the next request.
  EXPECT_FALSE(device::FetchThumbnailToFile(client, 10, m_share + "/missing.jpg", 160, 120, out,
                                            thumb, &err));
  // A missing source is reported as Refused, and the earlier file at out must still decode.
  EXPECT_EQ(err.failure, device::Failure::Refused);
  EXPECT_TRUE(fixtures::DecodeJpeg(fixtures::AsBytes(m_tmp.Read("thumb.jpg"))).ok);
  EXPECT_TRUE(device::FetchThumbnail(client, 11, photo, 8, 6, thumb, &err)) << err.text;
  EXPECT_EQ(fixtures::DecodeJpeg(thumb.jpeg).width, 8);
  // A 300-character path must fail as Local, a different failure class from the server's Refused.
  EXPECT_FALSE(device::FetchThumbnail(client, 12, std::string(300, 'p'), 8, 6, thumb, &err));
  EXPECT_EQ(err.failure, device::Failure::Local);
}

// ---- UDT: the chunks and the status as UDT messages, in order.

TEST_F(ThumbnailTest, UdtMessagesInOrder) {
  // A UDT listener is bound to loopback with port 0, and getsockname then fills sin with the real
  // port. Connecting runs in its own thread because accept and connect each wait for the other.
  ASSERT_EQ(UDT::startup(), 0);
  UDTSOCKET listener = UDT::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_NE(UDT::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), UDT::ERROR);
  int len = sizeof sin;
  ASSERT_NE(UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len), UDT::ERROR);
  ASSERT_NE(UDT::listen(listener, 1), UDT::ERROR);
  UDTSOCKET client = UDT::socket(AF_INET, SOCK_DGRAM, 0);
  std::thread connector(
      [&] { UDT::connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin); });
  sockaddr_in peer{};
  int peerLen = sizeof peer;
  UDTSOCKET served = UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
  connector.join();
  ASSERT_NE(served, UDT::INVALID_SOCK);
  // Received without blocking: UDT 4.11's receive with a time-out waits out the whole
  // time-out before it looks at what has already arrived.
  bool blocking = false;
  UDT::setsockopt(client, 0, UDT_RCVSYN, &blocking, sizeof blocking);

  Bytes noisy = fixtures::MakeJpeg(320, 240, Kind::Baseline, [](int x, int y, int c) {
    return uint8_t((x * 13 + y * 101 + c) % 256);
  });
  std::string photo = Put("share/photo.jpg", noisy);
  // Calls the handler directly on the served socket with direct set to 1. No reply buffer may come
  // back, since the answer must travel as UDT messages on the socket, which are then read from the
  // client end.
  auto request = [&](uint32_t seq, const Bytes& record) {
    // The head's 16-bit length counts the head plus the record.
    MsgHead head{static_cast<uint16_t>(MsgHead::kSize + record.size()), OP_REQ_DOWNLOAD_THUMB_NIAL,
                 seq};
    uint8_t* reply = nullptr;
    int32_t replyLen = 0;
    int32_t sock = served;
    uint8_t direct = 1;
    int r = ReqDownloadThumbNial(record.data(), static_cast<uint32_t>(record.size()), &head,
                                 nullptr, &reply, &replyLen, &sock, &direct);
    EXPECT_EQ(reply, nullptr);
    std::vector<Bytes> messages;
    // Reading is bounded by a 5-second deadline. EASYNCRCV means nothing has arrived yet, so the
    // loop sleeps 1 ms and retries; any other error or an empty read ends the answer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[2048];
      int n = UDT::recvmsg(client, buf, sizeof buf);
      if (n == UDT::ERROR && UDT::getlasterror().getErrorCode() == CUDTException::EASYNCRCV) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (n <= 0) break;
      messages.emplace_back(buf, buf + n);
      if (MsgHead::Decode(messages.back().data()).opcode == OP_THUMB_STATUS) break;
    }
    return std::make_pair(r, Collect(messages, seq));
  };

  auto [r, a] = request(31, Record(160, 120, photo));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(a.fault, "");
  EXPECT_EQ(a.status, 0);
  // More than two messages means at least two chunks plus the status.
  EXPECT_GT(a.messages.size(), 2u);
  Decoded d = fixtures::DecodeJpeg(a.thumbnail);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.width, 160);

  // A refusal over UDT still returns 0 from the handler and sends a single status message with
  // code 1.
  auto [r2, refused] = request(32, Record(160, 120, m_share + "/missing.jpg"));
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.messages.size(), 1u);

  // All three sockets are closed before cleanup, which balances the startup at the top.
  UDT::close(client);
  UDT::close(served);
  UDT::close(listener);
  UDT::cleanup();
}

// ---- The relay form, through the real relay client and a stand-in for the server.

constexpr const char* kOwnId = "00-11-22-33-44-55";
constexpr const char* kDevice = "phone-7";

// Plays the relay server's side: listens on a TCP port chosen by the system, accepts the relay
// client's one connection, sends frames to it and reads back length-prefixed frames.
class RelayPeer {
 public:
  // Room for the client's thread to connect and for a thumbnail made on a loaded machine.
  static constexpr int kWaitMs = 10000;

  RelayPeer() {
    // Port 0 lets ListenTcp pick the port, which it stores in m_port for the client's
    // configuration.
    m_listen = support::ListenTcp(0, 4, &m_port);
  }
  ~RelayPeer() {
    if (m_fd >= 0) platform::CloseSocket(m_fd);
    platform::CloseSocket(m_listen);
  }
  uint16_t port() const { return m_port; }
  // Waits at most kWaitMs for the client to connect and fails if it does not.
  bool Accept() {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    m_fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    return m_fd >= 0;
  }
  bool Send(const Bytes& b) { return platform::SendAll(m_fd, b.data(), b.size()) == 0; }
  // The next frame the client wrote.
  std::optional<Bytes> Read() {
    Bytes f(ServerMsgHead::kSize);
    if (!ReadExact(f.data(), f.size())) return std::nullopt;
    // The frame's first 16 bits give its total length, head included. A length below the head size
    // is refused before length − kSize could wrap around.
    uint16_t length = wire::GetU16(f.data());
    if (length < ServerMsgHead::kSize) return std::nullopt;
    f.resize(length);
    if (!ReadExact(f.data() + ServerMsgHead::kSize, length - ServerMsgHead::kSize))
      return std::nullopt;
    return f;
  }

 private:
  // Each call has kWaitMs in all (the pieces' waits add up to no more).
  bool ReadExact(uint8_t* out, size_t len) {
    return platform::ReadExact(m_fd, out, len,
                               std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(kWaitMs)) == 0;
  }

  int m_listen = -1;
  int m_fd = -1;
  uint16_t m_port = 0;
};

// SetUp starts the real relay client in its own thread. That client must connect to RelayPeer and
// send SV_INTER_LINE_REQ as its first frame before any test sends a request.
class ThumbnailRelayTest : public ThumbnailTest {
 protected:
  void SetUp() override {
    ThumbnailTest::SetUp();
    OS_ClearRegistry();
    OS_ClearStopFlag();
    ASSERT_EQ(OS_RegFunction(ReqDownloadThumbNial, OP_REQ_DOWNLOAD_THUMB_NIAL), 0);
    // kOwnId in g_MacBuf is the station id that every reply frame must carry.
    std::snprintf(g_MacBuf, sizeof g_MacBuf, "%s", kOwnId);
    // It is set to 0 for the test; TearDown puts back ERR_CONNECT_NET.
    g_LogOnRtn = 0;
    m_config.host = "127.0.0.1";
    m_config.port = m_peer.port();
    m_config.keepAliveMs = 60000;
    // Short retry and stop-check intervals let the client connect quickly and notice the stop flag
    // quickly.
    m_config.retryMs = 100;
    m_config.stopCheckMs = 20;
    m_client = std::thread([this] { StartRecvInterLine(&m_config); });
    ASSERT_TRUE(m_peer.Accept());
    auto reg = m_peer.Read();
    ASSERT_TRUE(reg);
    ASSERT_EQ(ServerMsgHead::Decode(reg->data()).command, SV_INTER_LINE_REQ);
  }
  void TearDown() override {
    // The client thread is ended through the stop flag before the join; the flag is then cleared
    // again for the next test.
    OS_SetStopFlag();
    if (m_client.joinable()) m_client.join();
    OS_ClearStopFlag();
    OS_ClearRegistry();
    g_LogOnRtn = ERR_CONNECT_NET;
    ThumbnailTest::TearDown();
  }

  // Sends the request as the server relays it and collects the frames written back;
  // every frame must be a RelayReply from this station to the device.
  Answer Ask(uint32_t seq, const Bytes& record, std::vector<size_t>* frameSizes) {
    Bytes message(MsgHead::kSize + record.size());
    MsgHead{static_cast<uint16_t>(message.size()), OP_REQ_DOWNLOAD_THUMB_NIAL, seq}.Encode(
        message.data());
    std::copy(record.begin(), record.end(), message.begin() + MsgHead::kSize);
    // The kRelayIdSize bytes after the server head are left filled with 0xAA; the device id goes
    // into the head itself through kDevice.
    Bytes frame(ServerMsgHead::kSize + kRelayIdSize + message.size(), 0xAA);
    std::memcpy(frame.data() + ServerMsgHead::kSize + kRelayIdSize, message.data(), message.size());
    ServerMsgHead{static_cast<uint16_t>(frame.size()), 6, SV_INTER_LINE_DATA, kDevice}.Encode(
        frame.data());
    EXPECT_TRUE(m_peer.Send(frame));

    std::vector<Bytes> messages;
    for (;;) {
      auto f = m_peer.Read();
      if (!f) break;
      ServerMsgHead h = ServerMsgHead::Decode(f->data());
      // Further SV_INTER_LINE_REQ frames from the client are skipped, not counted as replies.
      if (h.command == SV_INTER_LINE_REQ) continue;
      EXPECT_EQ(h.command, SV_INTER_LINE_DATA);
      EXPECT_EQ(h.version, 6);
      EXPECT_EQ(h.stationId, kOwnId);
      EXPECT_EQ(wire::GetText(f->data() + ServerMsgHead::kSize, kRelayIdSize), kDevice);
      frameSizes->push_back(f->size());
      // A frame too short to hold the reply head and a status ends the answer without adding a
      // message.
      if (f->size() < kRelayReplyHeadSize + kThumbStatusSize) break;
      Bytes inner(f->size() - kRelayReplyHeadSize);
      std::memcpy(inner.data(), f->data() + kRelayReplyHeadSize, inner.size());
      messages.push_back(std::move(inner));
      // The head's length must count the reply head plus the inner message.
      EXPECT_EQ(h.length, kRelayReplyHeadSize + messages.back().size());
      if (MsgHead::Decode(messages.back().data()).opcode == OP_THUMB_STATUS) break;
    }
    return Collect(messages, seq);
  }

  RelayPeer m_peer;
  RelayClientConfig m_config;
  std::thread m_client;
};

TEST_F(ThumbnailRelayTest, ChunksAndStatusInRelayForm) {
  Bytes noisy = fixtures::MakeJpeg(640, 480, Kind::Baseline, [](int x, int y, int c) {
    return uint8_t((x * 7919 + y * 104729 + c * 31) % 251);
  });
  std::string photo = Put("share/noisy.jpg", noisy);
  std::vector<size_t> sizes;
  Answer a = Ask(88, Record(200, 150, photo), &sizes);
  ASSERT_EQ(a.fault, "");
  ASSERT_EQ(a.status, 0);
  size_t total = a.thumbnail.size();
  ASSERT_GT(total, 2000u);
  // One frame per chunk plus one for the status. A full chunk's frame is 1,150 bytes and the
  // status frame 146. The last chunk's frame is 150 plus its remainder, e.g. a total of 2,500
  // gives 150 + 1499 % 1000 + 1 = 650, and 3,000 gives 150 + 1,000 rather than 150.
  ASSERT_EQ(sizes.size(), (total + 999) / 1000 + 1);
  EXPECT_EQ(sizes[0], 1150u);
  EXPECT_EQ(sizes[sizes.size() - 2], 150 + (total - 1) % 1000 + 1);
  EXPECT_EQ(sizes.back(), 146u);
  EXPECT_TRUE(fixtures::DecodeJpeg(a.thumbnail).ok);

  sizes.clear();
  Answer refused = Ask(89, Record(200, 150, m_share + "/missing.jpg"), &sizes);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(sizes, std::vector<size_t>{146});
  sizes.clear();
  // A 10-byte body, shorter than the record, is refused the same way: one 146-byte status frame.
  refused = Ask(90, Bytes(10, 0), &sizes);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(sizes, std::vector<size_t>{146});
}

}  // namespace thumbtest
