// The service client's reading and writing of each record against a scripted peer:
// replies of the wrong opcode or length give the neutral result, text fields stop at
// their field, and the requests carry exactly the bytes the service reads. The same calls
// against the real service are in ui_data_e2e_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "crypt_password.h"
#include "fake_peer.h"
#include "ui_data.h"

namespace {

using traytest::FakePeer;
using traytest::Head;
using traytest::WaitFor;

// Answers each request by its opcode from a table the test changes; records requests.
class FakeService {
 public:
  // The handler runs once per connection. It reads the 8-byte head, takes the frame length from
  // bytes 0–1 and the opcode from bytes 2–3, reads the rest of the frame, and records it. If the
  // table has a reply for that opcode, it sends that reply.
  FakeService()
      : m_peer([this](int fd) {
          std::string head = traytest::RecvUpTo(fd, 8, 2000);
          if (head.size() < 8) return;
          // The length is big-endian and counts the head. For example, bytes 0x00 0x0C give 12, so
          // 4 more bytes are read after the head.
          size_t len = (static_cast<uint8_t>(head[0]) << 8) | static_cast<uint8_t>(head[1]);
          std::string req = head + traytest::RecvUpTo(fd, len - 8, 2000);
          uint16_t op = static_cast<uint16_t>((static_cast<uint8_t>(head[2]) << 8) |
                                              static_cast<uint8_t>(head[3]));
          std::string reply;
          {
            // The lock covers only recording the request and copying the reply. Sending happens
            // outside it, so a slow client does not block Reply, Clear or Requests in the test
            // thread.
            std::lock_guard<std::mutex> lock(m_mutex);
            // The request is recorded before the reply lookup. Requests that get no answer are
            // still counted, which the per-case request counts in the mobile-state test rely on.
            m_requests.push_back(req);
            auto it = m_replies.find(op);
            // With no reply set for the opcode, nothing is sent back. The client then sees no
            // reply head.
            if (it == m_replies.end()) return;
            reply = it->second;
          }
          traytest::SendAll(fd, reply);
          // After replying, the handler waits up to a second for the client to send or close
          // before it returns.
          traytest::RecvUpTo(fd, 1, 1000);
        }) {}

  // This replaces the answer for op. Every later request with that opcode gets the new bytes.
  void Reply(uint16_t op, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies[op] = bytes;
  }
  // This drops both the answers and the recorded requests. Until Reply is called again, every
  // request goes unanswered.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.clear();
    m_requests.clear();
  }
  // This returns a copy taken under the lock, so the caller can inspect it while the handler keeps
  // appending.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }
  uint16_t port() const { return m_peer.port(); }

 private:
  std::mutex m_mutex;
  std::map<uint16_t, std::string> m_replies;
  std::vector<std::string> m_requests;
  FakePeer m_peer;
};

// Big-endian, most significant byte first. For example, 0x01020304 becomes the bytes 01 02 03 04.
std::string U32(uint32_t v) {
  return traytest::Bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
                          static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}
// A 12-byte frame: the 8-byte head plus one 4-byte big-endian value.
std::string Result(uint16_t op, uint32_t v) { return Head(12, op) + U32(v); }
// Cuts text to n bytes or pads it with zero bytes. Field("/d", 260) is "/d" followed by 258 zeros.
// A text of n bytes or more ends with no zero.
std::string Field(const std::string& text, size_t n) {
  std::string f = text.substr(0, n);
  f.resize(n, '\0');
  return f;
}

// The share, path and log callbacks are read only after the synchronous call that fired them has
// returned. The question and network callbacks are polled with WaitFor while other threads call
// them, so they and their readers lock m.
struct Recorder : tray::IUIDataCallBack {
  std::mutex m;
  std::vector<std::string> shares, paths;
  std::vector<tray::TransLogRecord> logs;
  std::vector<tray::DeviceLoginInfo> questions;
  int up = 0, down = 0;
  void OnShareFolder(const std::string& p) override { shares.push_back(p); }
  void OnTransLog(const tray::TransLogRecord& r) override { logs.push_back(r); }
  void OnPathItem(const std::string& p) override { paths.push_back(p); }
  // Stores a copy of the record, so the test can read it after the callback returns.
  void OnDeviceLoginRequest(const tray::DeviceLoginInfo* info) override {
    std::lock_guard<std::mutex> lock(m);
    questions.push_back(*info);
  }
  void OnNetworkDown() override {
    std::lock_guard<std::mutex> lock(m);
    ++down;
  }
  void OnNetworkUp() override {
    std::lock_guard<std::mutex> lock(m);
    ++up;
  }
  size_t Questions() {
    std::lock_guard<std::mutex> lock(m);
    return questions.size();
  }
};

class UIDataFramesTest : public ::testing::Test {
 protected:
  // The system-type answer is set before CUIData is built. The probe reads an atomic that a test
  // can flip, and a 10 ms interval lets the network watcher report quickly.
  void SetUp() override {
    service.Reply(tray::OP_SHOW_GET_SYS_TYPE, Result(tray::OP_SHOW_GET_SYS_TYPE, 7));
    tray::UIDataOptions o;
    o.transport.requestPort = service.port();
    o.transport.listenPort = 0;
    o.transport.requestRecvTimeoutMs = 300;
    o.networkIntervalMs = 10;
    o.networkProbe = [this] { return networkUp.load(); };
    ui = std::make_unique<tray::CUIData>(o);
    // The system type is asked for on a thread of its own: its request is done before
    // the tests count theirs.
    ui->GetSysType();
    // The callback is set only after the start-up request, so nothing reaches rec before the tests
    // begin.
    ui->SetCallback(&rec);
  }
  // The callback is cleared before ui is destroyed.
  void TearDown() override {
    ui->ClearCallback();
    ui.reset();
  }
  // Members are destroyed in reverse order, so ui goes first, while the fake service and rec still
  // exist.
  FakeService service;
  Recorder rec;
  std::atomic<bool> networkUp{true};
  std::unique_ptr<tray::CUIData> ui;
};

TEST_F(UIDataFramesTest, LogOnStatusMapsTheServiceCodes) {
  EXPECT_EQ(ui->GetSysType(), 7);
  // Each pair is a service code and the state GetLogOnStatus returns for it. For example, 0x101A
  // gives 5, and 0x1005 gives 0xFFFF.
  const std::vector<std::pair<uint32_t, int>> table = {
      {0, 1},      {0x1000, 4}, {0x1001, 4},      {0x101A, 5}, {0x101F, 2},
      {0x1024, 7}, {0x100D, 8}, {0x1005, 0xFFFF}, {0x1014, 0xFFFF}, {0xFFFFFFFF, 0xFFFF}};
  for (auto [code, state] : table) {
    service.Reply(tray::OP_SHOW_LOG_ON_STATUES, Result(tray::OP_SHOW_LOG_ON_STATUES, code));
    EXPECT_EQ(ui->GetLogOnStatus(), state) << std::hex << code;
    // The raw code is kept even where the state is 0xFFFF.
    EXPECT_EQ(ui->LastLogOnCode(), code);
  }
  // Another opcode, a short or a long reply: no usable reply. No reply head: -3.
  for (const std::string& bad :
       {Result(tray::OP_SHOW_LOG_ON, 0), Head(10, tray::OP_SHOW_LOG_ON_STATUES) + "ab",
        Head(16, tray::OP_SHOW_LOG_ON_STATUES) + std::string(8, '\0')}) {
    // The three bad replies are: the right length with another opcode, a 10-byte frame, and a
    // 16-byte frame. Each one returns 0.
    service.Reply(tray::OP_SHOW_LOG_ON_STATUES, bad);
    EXPECT_EQ(ui->GetLogOnStatus(), 0);
  }
  service.Clear();
  EXPECT_EQ(ui->GetLogOnStatus(), tray::kNoReplyHead);
  // Nothing listens on an unused port, so the connection itself fails.
  ui->SetServicePort(traytest::UnusedPort());
  EXPECT_EQ(ui->GetLogOnStatus(), tray::kNoConnection);
}

TEST_F(UIDataFramesTest, MobileStateAsksForTransfersOnlyWithADevice) {
  struct Case {
    uint32_t linked;
    uint16_t up, down;
    int state;
    size_t requests;
  };
  // A linked value of 0xFFFFFFFF or 1 gives state 1 after a single request, with no transfer
  // question. With 0, the second word is up<<16|down. For example, {0, 2, 1} sends 0x00020001 and
  // gives 3. Down only gives 4, and neither gives 2.
  for (const Case& c : std::vector<Case>{{0xFFFFFFFF, 1, 1, 1, 1},
                                         {1, 0, 0, 1, 1},
                                         {0, 2, 1, 3, 2},
                                         {0, 0, 1, 4, 2},
                                         {0, 0, 0, 2, 2}}) {
    // Clearing per case makes Requests() count only this case's traffic.
    service.Clear();
    service.Reply(tray::OP_SHOW_GET_IS_MOBILE_LINKED,
                  Result(tray::OP_SHOW_GET_IS_MOBILE_LINKED, c.linked));
    service.Reply(tray::OP_SHOW_GET_IS_TRANING,
                  Result(tray::OP_SHOW_GET_IS_TRANING, (uint32_t{c.up} << 16) | c.down));
    EXPECT_EQ(ui->GetMobileState(), c.state);
    EXPECT_EQ(service.Requests().size(), c.requests);
  }
  service.Clear();
  // With no replies at all, the mobile state is 0.
  EXPECT_EQ(ui->GetMobileState(), 0);
}

TEST_F(UIDataFramesTest, SharesAreSentOnlyAfterAGoodReadAndNeverWrapTheLength) {
  service.Clear();
  // No list read yet: nothing is sent.
  std::vector<std::string> add = {"/srv/a"};
  // No share list has been read yet, so SetShare refuses with -1 and sends nothing.
  EXPECT_EQ(ui->SetShare(&add, nullptr), -1);
  EXPECT_TRUE(service.Requests().empty());

  // The length is 8 + 16: two 8-byte entries, each ended by CRLF.
  service.Reply(tray::OP_SHOW_GET_SHARE, Head(8 + 16, tray::OP_SHOW_GET_SHARE) +
                                             "/srv/a\r\n/srv/b\r\n");
  service.Reply(tray::OP_SHOW_SET_SHARE, Result(tray::OP_SHOW_SET_SHARE, 0));
  ASSERT_EQ(ui->GetShare(), 0);
  EXPECT_EQ(rec.shares, (std::vector<std::string>{"/srv/a", "/srv/b"}));
  // A path already there: the list goes out unchanged.
  service.Clear();
  service.Reply(tray::OP_SHOW_SET_SHARE, Result(tray::OP_SHOW_SET_SHARE, 0));
  std::vector<std::string> removeAbsent = {"/srv/none"};
  // Adding a present path and removing an absent one leave the list as it was. The same 24-byte
  // frame is sent again.
  EXPECT_EQ(ui->SetShare(&add, &removeAbsent), 0);
  EXPECT_EQ(service.Requests().back(),
            Head(24, tray::OP_SHOW_SET_SHARE) + "/srv/a\r\n/srv/b\r\n");
  // Removing every path: exactly the head.
  std::vector<std::string> all = {"/srv/b", "/srv/a"};
  // Removing both paths sends a frame of just the 8-byte head.
  EXPECT_EQ(ui->SetShare(nullptr, &all), 0);
  EXPECT_EQ(service.Requests().back(), Head(8, tray::OP_SHOW_SET_SHARE));

  // A list beyond the 16-bit length is refused and the list stays.
  std::vector<std::string> many;
  // Entries are 244 to 246 bytes with CRLF. In total 10·244 + 90·245 + 200·246 = 73690 bytes, past
  // the 65535 a 16-bit length holds.
  for (int i = 0; i < 300; ++i) many.push_back("/" + std::string(240, 'd') + std::to_string(i));
  size_t before = service.Requests().size();
  EXPECT_EQ(ui->SetShare(&many, nullptr), -1);
  EXPECT_EQ(service.Requests().size(), before);
  // The list was emptied at the removal above, and the refused send leaves it empty.
  EXPECT_TRUE(ui->ShareList().empty());

  // An empty reply empties the list and reports nothing; a failed read blocks the next send.
  service.Reply(tray::OP_SHOW_GET_SHARE, Head(8, tray::OP_SHOW_GET_SHARE));
  rec.shares.clear();
  EXPECT_EQ(ui->GetShare(), 0);
  EXPECT_TRUE(rec.shares.empty());
  // The reply carries the set opcode for a get request. The read fails, and the next SetShare is
  // blocked again.
  service.Reply(tray::OP_SHOW_GET_SHARE, Result(tray::OP_SHOW_SET_SHARE, 0));
  EXPECT_EQ(ui->GetShare(), -1);
  EXPECT_EQ(ui->SetShare(&add, nullptr), -1);
}

TEST_F(UIDataFramesTest, WithoutCallbackTheShareListIsStillFilled) {
  ui->ClearCallback();
  service.Reply(tray::OP_SHOW_GET_SHARE, Head(16, tray::OP_SHOW_GET_SHARE) + "/srv/a\r\n");
  EXPECT_EQ(ui->GetShare(), 0);
  EXPECT_TRUE(rec.shares.empty());
  // Without a callback, the list is still kept in ShareList.
  EXPECT_EQ(ui->ShareList(), std::vector<std::string>{"/srv/a"});
}

TEST_F(UIDataFramesTest, TransferLogNeedsWholeRecordsAndStopsTextsAtTheirFields) {
  auto record = [](uint16_t type, uint32_t size, const std::string& time,
                   const std::string& file) {
    // Each record is 300 bytes: a 2-byte type, 2-byte status, 4-byte size, 30-byte time, 260-byte
    // file and 2 padding bytes. Four records make the 1200-byte body.
    return traytest::Bytes({type >> 8, type & 0xFF, 0, 2}) + U32(size) + Field(time, 30) +
           Field(file, 260) + std::string(2, '\0');
  };
  const std::string rows = record(0, 100, "2026-12-11 01:02:03", "/srv/a.txt") +
                           record(1, 0x01020304, std::string(30, 't'), "/srv/b.txt") +
                           record(1, 5, "x", std::string(259, 'f')) +
                           record(1, 5, "x", std::string(260, 'g'));  // no room for the zero
  service.Reply(tray::OP_SHOW_GET_TRANS_LOG, Head(8 + 1200, tray::OP_SHOW_GET_TRANS_LOG) + rows);
  EXPECT_EQ(ui->GetTransLog(), 0);
  // The fourth record, whose file name fills all 260 bytes, is not reported. Only three come back.
  ASSERT_EQ(rec.logs.size(), 3u);
  EXPECT_EQ(rec.logs[0].type, 0);
  EXPECT_EQ(rec.logs[0].status, 2);
  EXPECT_EQ(rec.logs[0].size, 100u);
  EXPECT_STREQ(rec.logs[0].time, "2026-12-11 01:02:03");
  EXPECT_STREQ(rec.logs[0].file, "/srv/a.txt");
  EXPECT_EQ(rec.logs[1].size, 0x01020304u);
  // A time field of 30 characters comes back as 29.
  EXPECT_EQ(std::string(rec.logs[1].time), std::string(29, 't'));
  EXPECT_EQ(std::string(rec.logs[2].file), std::string(259, 'f'));
  // A partial record at the end: not a reply of this request.
  rec.logs.clear();
  // Four records plus 100 stray bytes give 1300, not a multiple of 300, so the whole reply is
  // refused.
  service.Reply(tray::OP_SHOW_GET_TRANS_LOG,
                Head(8 + 1300, tray::OP_SHOW_GET_TRANS_LOG) + rows + std::string(100, 'x'));
  EXPECT_EQ(ui->GetTransLog(), -1);
  EXPECT_TRUE(rec.logs.empty());
}

TEST_F(UIDataFramesTest, DefaultFoldersAreReadAtTheirOffsetsAndNoReplyIsNotNoFolder) {
  std::string root = "unchanged";
  // The service has no answer for this opcode yet. The result is no-reply, and the caller's string
  // is left untouched.
  EXPECT_EQ(ui->GetDefShare(&root), tray::kDefShareNoReply);
  EXPECT_EQ(root, "unchanged");
  // There are five 260-byte fields: root, picture, music, video and document. Together they make
  // the 1300-byte body behind Head(1308).
  const std::string record = Field("/data/Tirvan", 260) + Field("/data/Tirvan/Pictures", 260) +
                             Field("/data/Tirvan/Music", 260) + std::string(260, 'v') +
                             Field("/data/Tirvan/Docs", 260);
  service.Reply(tray::OP_SHOW_GET_DEF_SHARE, Head(1308, tray::OP_SHOW_GET_DEF_SHARE) + record);
  EXPECT_EQ(ui->GetDefShare(&root), tray::kDefShareSet);
  EXPECT_EQ(root, "/data/Tirvan");
  EXPECT_EQ(ui->Folders().picture, "/data/Tirvan/Pictures");
  EXPECT_EQ(ui->Folders().music, "/data/Tirvan/Music");
  EXPECT_EQ(ui->Folders().video, std::string(260, 'v'));  // no zero byte: the whole field
  EXPECT_EQ(ui->Folders().document, "/data/Tirvan/Docs");
  service.Reply(tray::OP_SHOW_GET_DEF_SHARE,
                Head(1308, tray::OP_SHOW_GET_DEF_SHARE) + std::string(1300, '\0'));
  // All-zero fields are reported as empty, which is distinct from no reply.
  EXPECT_EQ(ui->GetDefShare(&root), tray::kDefShareEmpty);
  // A 1208-byte frame is too short for five fields and counts as no reply.
  service.Reply(tray::OP_SHOW_GET_DEF_SHARE, Head(1208, tray::OP_SHOW_GET_DEF_SHARE) +
                                                 record.substr(0, 1200));
  EXPECT_EQ(ui->GetDefShare(&root), tray::kDefShareNoReply);

  service.Clear();
  service.Reply(tray::OP_SHOW_SET_DEF_SHARE, Result(tray::OP_SHOW_SET_DEF_SHARE, 0));
  tray::DefaultFolders f{"/d", "/d/p", "/d/m", "/d/v", "/d/o"};
  EXPECT_EQ(ui->SetDefShare(f), 0);
  EXPECT_EQ(service.Requests().back(),
            Head(1308, tray::OP_SHOW_SET_DEF_SHARE) + Field("/d", 260) + Field("/d/p", 260) +
                Field("/d/m", 260) + Field("/d/v", 260) + Field("/d/o", 260));
  // A 260-byte path leaves no room for the zero in its field. SetDefShare returns -1, and the
  // request count stays at 1.
  f.video = "/" + std::string(259, 'v');
  EXPECT_EQ(ui->SetDefShare(f), -1);
  EXPECT_EQ(service.Requests().size(), 1u);
}

TEST_F(UIDataFramesTest, LogOnSendsTheHashAndKeepsItForTheNextLogOn) {
  EXPECT_EQ(tray::CryptPassword("password"), "lwMUzv154/BIwOvrMKCk5.");
  EXPECT_EQ(tray::CryptPassword(""), "BB6gT2B0dkCXyU4Vs.0Xq.");
  service.Clear();
  service.Reply(tray::OP_SHOW_LOG_ON, Result(tray::OP_SHOW_LOG_ON, 0));
  tray::LoginInfo login{};
  std::strcpy(login.account, "me@tirvan.test");
  std::strcpy(login.password, "password");
  // With flag 1, the password is hashed in place before sending. With flag 0, the stored field
  // goes out as it is, so both requests carry the same 72-byte frame.
  ASSERT_EQ(ui->LogOn(&login, 1), 0);
  EXPECT_STREQ(login.password, "lwMUzv154/BIwOvrMKCk5.");
  ASSERT_EQ(ui->LogOn(&login, 0), 0);
  // This waits until the fake service has recorded both requests.
  ASSERT_TRUE(WaitFor([&] { return service.Requests().size() == 2; }));
  const std::string expected = Head(72, tray::OP_SHOW_LOG_ON) + Field("me@tirvan.test", 32) +
                               Field("lwMUzv154/BIwOvrMKCk5.", 32);
  EXPECT_EQ(service.Requests()[0], expected);
  EXPECT_EQ(service.Requests()[1], expected);

  // Reading the account back fills the caller's record.
  service.Reply(tray::OP_SHOW_GET_LOG_ON_INFO,
                Head(72, tray::OP_SHOW_GET_LOG_ON_INFO) + Field("me@tirvan.test", 32) +
                    std::string(32, 'h'));
  tray::LoginInfo read{};
  ui->GetLogOnInfo(&read);
  EXPECT_STREQ(read.account, "me@tirvan.test");
  // A 32-byte password field full of 'h' reads back as 31 characters.
  EXPECT_EQ(std::string(read.password), std::string(31, 'h'));
}

TEST(UIDataHashTest, AFailedHashSendsNothingAndEmptiesThePassword) {
  FakeService service;
  tray::UIDataOptions o;
  o.transport.requestPort = service.port();
  o.startListener = false;
  // This hasher always fails.
  o.hasher = [](const std::string&) { return std::optional<std::string>(); };
  tray::CUIData ui(o);
  tray::LoginInfo login{};
  std::strcpy(login.account, "me@tirvan.test");
  std::strcpy(login.password, "password");
  EXPECT_EQ(ui.LogOn(&login, 1), -1);
  EXPECT_STREQ(login.password, "");
  // The sleep gives any stray request time to reach the service before the recorded requests are
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const std::string& r : service.Requests()) {
    // Bytes 2–3 of each recorded request are its opcode.
    EXPECT_NE(r.substr(2, 2), traytest::Bytes({0x50, 0x02}));
  }
}

TEST_F(UIDataFramesTest, QuestionsAreReportedBoundedAndAnsweredOnce) {
  auto question = [](uint16_t op, const std::string& name, const std::string& network) {
    // The frame is 264 bytes: the head, whose third argument is echoed back in the answer,
    // followed by four 64-byte fields.
    return Head(264, op, 0x11223344) + std::string(64, 'e') + Field(name, 64) +
           Field(network, 64) + std::string(64, '\0');
  };
  // Another opcode is never reported; its connection closes.
  int other = traytest::ConnectLoopback(ui->ListenPort());
  traytest::SendAll(other, question(0x5001, "phone", "wifi"));
  EXPECT_TRUE(traytest::PeerCloses(other, 3000));
  ::close(other);
  EXPECT_EQ(rec.Questions(), 0u);

  int fd = traytest::ConnectLoopback(ui->ListenPort());
  // A 64-byte sender field with no zero comes back as 63 characters.
  traytest::SendAll(fd, question(tray::OP_SHOW_DEVICE_LOGIN, std::string(64, 'n'), "wifi"));
  ASSERT_TRUE(WaitFor([&] { return rec.Questions() == 1; }));
  tray::DeviceLoginInfo info = rec.questions[0];
  EXPECT_EQ(std::string(info.sender), std::string(63, 'n'));
  EXPECT_STREQ(info.network, "wifi");
  EXPECT_EQ(info.spare, 0u);
  tray::ConnectResult answer{info.id, 1};
  EXPECT_EQ(ui->ReplyDeviceLogin(&answer), 0);
  // The answer is a 12-byte frame with the question's head value 0x11223344 and the value 0.
  EXPECT_EQ(traytest::RecvUpTo(fd, 12, 2000),
            Head(12, tray::OP_SHOW_DEVICE_LOGIN, 0x11223344) + U32(0));
  // A second answer to the same id is refused.
  EXPECT_EQ(ui->ReplyDeviceLogin(&answer), -1);
  ::close(fd);
}

TEST_F(UIDataFramesTest, NetworkWatcherReportsEveryInterval) {
  // The watcher polls the probe every 10 ms. Three reports each way show that it reports every
  // interval, not only on a change.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(rec.m);
    return rec.up >= 3;
  }));
  networkUp = false;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(rec.m);
    return rec.down >= 3;
  }));
}

}  // namespace

namespace {

// A peer on the service's port that drips the system type's answer one byte every 0.8 of
// the receive time-out. The start asks for the system type: it must neither wait for the
// drip nor keep the listener from taking questions meanwhile.
TEST(UIDataStartTest, ADrippingServiceHoldsNeitherTheStartNorTheListener) {
  constexpr int kDeadlineMs = 300;
  std::atomic<int> dripped{0};
  const std::string sysType = Result(tray::OP_SHOW_GET_SYS_TYPE, 7);
  // 300 * 8 / 10 gives one byte every 240 ms.
  FakePeer peer(traytest::DripReply(sysType, kDeadlineMs * 8 / 10, &dripped));
  tray::UIDataOptions o;
  o.transport.requestPort = peer.port();
  o.transport.listenPort = 0;
  o.transport.requestRecvTimeoutMs = kDeadlineMs;
  o.networkProbe = [] { return true; };
  Recorder rec;
  tray::CUIData ui(o);
  ui.SetCallback(&rec);
  ASSERT_NE(ui.ListenPort(), 0);
  // A question is taken while the system type is still on its way.
  int fd = traytest::ConnectLoopback(ui.ListenPort());
  // A question with id 5 and an all-zero 256-byte body.
  traytest::SendAll(fd, Head(264, tray::OP_SHOW_DEVICE_LOGIN, 5) + std::string(256, '\0'));
  ASSERT_TRUE(WaitFor([&] { return rec.Questions() == 1; }));
  // The drip outlasts the deadline many times over: the type stays 2, with most of the
  // answer never sent.
  EXPECT_EQ(ui.GetSysType(), 2);
  // Fewer bytes were dripped than the 12-byte answer holds.
  EXPECT_LT(dripped.load(), static_cast<int>(sysType.size()));
  ui.ClearCallback();
  ::close(fd);
}

}  // namespace
