// The relayed transfers' tests: a scripted central server on loopback that records the
// frames of relayed downloads and polls and answers them as each test says, and a
// service whose handlers are called the way the relay client calls them.
#pragma once

#include "app/relay_transfer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/download.h"
#include "app/listing.h"
#include "app/trans_log.h"
#include "app/transfer_table.h"
#include "app_fixture.h"
#include "app_test_util.h"
#include "comm/config_db.h"
#include "comm/core.h"
#include "comm/errors.h"
#include "comm/host_identity.h"
#include "comm/opcodes.h"
#include "comm/relay_client.h"
#include "comm/thread_pool.h"
#include "platform/net.h"
#include "support/fake_server.h"

namespace relaytest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Written into g_MacBuf in SetUp; every download frame's Id must equal it.
inline constexpr const char* kStation = "00-1A-2B-3C-4D-5E";
// The default device of relayed requests and the Target that download frames must carry.
inline constexpr const char* kDevice = "d7:phone";

// The same seed always gives the same bytes, so a test can rebuild and compare the content it
// announced.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A relayed body as the relay client hands it to a handler: the device's id[64], the
// device's MsgHead, then the record.
inline std::string Relayed(const std::string& device, uint16_t opcode, uint32_t seq,
                    const std::string& record) {
  // The record starts at kRelayPrefixSize, after the 64-byte id and the device's head.
  std::string b(kRelayPrefixSize + record.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(b.data());
  wire::PutTextFull(p, 64, device);
  // The length counts the 8-byte head plus the record, as the device itself sent it.
  MsgHead{static_cast<uint16_t>(8 + record.size()), opcode, seq}.Encode(p + 64);
  b.replace(kRelayPrefixSize, record.size(), record);
  return b;
}

// The 4-byte start offset that forms the record of an OP_ALLOW_DOWN_LOAD_FILE request.
inline std::string Offset(uint32_t offset) {
  std::string b(4, '\0');
  wire::PutU32(reinterpret_cast<uint8_t*>(b.data()), offset);
  return b;
}

// One frame the double received.
struct Frame {
  // Numbered in accept order from 1.
  int conn = 0;  // 1 for the first connection
  Bytes bytes;
  // Layout: length at 0, then a 16-bit field at 2, command at 4, sender id at 6 to 69, target at
  // 70 to 133, then the inner message.
  uint16_t Command() const { return wire::GetU16(bytes.data() + 4); }
  std::string Id() const { return wire::GetText(bytes.data() + 6, 64); }
  std::string Target() const { return wire::GetText(bytes.data() + 70, 64); }
  // The message behind the target.
  const uint8_t* Inner() const { return bytes.data() + 134; }
  // The end frame is told apart from data frames only by its fixed size.
  bool IsEnd() const { return bytes.size() == kInterOverFrameSize; }
  // The byte after the inner 8-byte head; the tests treat '0' as success and '1' as failure.
  char Status() const { return static_cast<char>(Inner()[8]); }
  // Data frames keep the package number where end frames keep the status.
  uint32_t Package() const { return wire::GetU32(Inner() + 8); }
  std::string Data() const {
    // Data begins 20 bytes into the inner message, so a frame carries size - 154 data bytes; a
    // 1154-byte frame carries 1000.
    return std::string(reinterpret_cast<const char*>(Inner()) + 20, bytes.size() - 154);
  }
};

// What the double does with a download frame.
struct Action {
  // Answer sends result only; Reset sends it, then after resetMs closes the connection with a
  // reset.
  enum Kind { Answer, Reset } kind = Answer;
  uint16_t result = 0;
  int holdMs = 0;   // wait this long before the answer
  int resetMs = 0;  // Reset: answer, then reset the connection this much later
  static Action Result(uint16_t r) { return Action{Answer, r, 0, 0}; }
};

// The central server as the relayed transfers see it: records every download frame and
// answers it as the script says, and answers polls from a list of prepared answers.
class FakeCentral {
 public:
  // Binds an ephemeral port (0) with a backlog of 64 and starts accepting at once, so port() is
  // valid before SetUp reads it.
  FakeCentral() {
    m_listen = support::ListenTcp(0, 64, &m_port);
    EXPECT_GE(m_listen, 0);
    m_accept = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: m_done and Release wake serve threads held in m_cond, StopListening ends
  // AcceptLoop within one 20 ms poll, and shutdown unblocks threads inside RecvAll. Only then can
  // the threads be joined and the descriptors closed.
  ~FakeCentral() {
    m_done = true;
    Release();
    StopListening();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (int fd : m_fds)
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    if (m_accept.joinable()) m_accept.join();
    for (auto& t : m_threads) t.join();
    for (int fd : m_fds)
      if (fd >= 0) ::close(fd);
  }

  uint16_t port() const { return m_port; }
  // Closes the listening socket: connects are refused from now on.
  void StopListening() {
    // exchange lets only one caller close the socket; AcceptLoop sees -1 and returns.
    int fd = m_listen.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  // The script runs in Serve with m_mutex held, so it must not call members that take the lock;
  // StopListening takes none.
  void SetScript(std::function<Action(const Frame&)> script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = std::move(script);
  }
  // Holds every answer until Release.
  void Hold() {
    // Holds only download answers; polls are still answered.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_holding = false;
    }
    m_cond.notify_all();
  }
  // A raw answer to the next poll; polls find {8, 6, 0x100C, 0x100A} once these are used.
  void AddPollAnswer(const Bytes& raw) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pollAnswers.push_back(raw);
  }
  // An 8-byte reply head (size, 6, command, result) followed by payload.
  static Bytes PollAnswer(uint16_t result, const Bytes& payload = {}) {
    Bytes a(8 + payload.size());
    ServerReplyHead{static_cast<uint16_t>(a.size()), 6, SV_INTER_LINE_UP_LOAD, result}.Encode(
        a.data());
    std::copy(payload.begin(), payload.end(), a.begin() + 8);
    return a;
  }

  // A copy taken under the lock, so callers can iterate while serve threads keep appending.
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
  }
  std::vector<Frame> FramesOf(int conn) {
    std::vector<Frame> out;
    for (Frame& f : Frames())
      if (f.conn == conn) out.push_back(std::move(f));
    return out;
  }
  // Every connection ever accepted; Open counts those still being served.
  int Connections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
  }
  // Connections open now.
  int Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
  }
  // When each poll came, and on which connection.
  std::vector<std::pair<int, Clock::time_point>> Polls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_polls;
  }
  std::vector<Bytes> PollFrames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pollFrames;
  }
  // Counts end frames by size, across all connections.
  size_t EndFrames() {
    size_t n = 0;
    for (const Frame& f : Frames()) n += f.IsEnd() ? 1 : 0;
    return n;
  }

 private:
  // The 20 ms poll lets the loop see StopListening's -1; each accepted connection gets its own
  // Serve thread and the next number.
  void AcceptLoop() {
    for (;;) {
      int l = m_listen.load();
      if (l < 0) return;
      pollfd p{l, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(m_mutex);
      int conn = ++m_connections;
      ++m_open;
      m_fds.push_back(fd);
      m_threads.emplace_back([this, fd, conn] { Serve(fd, conn); });
    }
  }

  // Reads the fixed 70-byte part first to learn the length from its first two bytes; a length
  // under 70, a short read or a failed send ends the connection.
  void Serve(int fd, int conn) {
    for (;;) {
      uint8_t head[70];
      if (platform::RecvAll(fd, head, sizeof head) != 0) break;
      uint16_t length = wire::GetU16(head);
      if (length < 70) break;
      Frame f;
      f.conn = conn;
      f.bytes.assign(head, head + 70);
      f.bytes.resize(length);
      if (length > 70 && platform::RecvAll(fd, f.bytes.data() + 70, length - 70) != 0) break;
      // Polls are kept apart from m_frames and take the prepared answers first in, first out,
      // neither scripted nor held.
      if (f.Command() == SV_INTER_LINE_UP_LOAD) {
        Bytes answer;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_polls.emplace_back(conn, Clock::now());
          m_pollFrames.push_back(f.bytes);
          if (m_pollAnswers.empty()) {
            answer = PollAnswer(0x100A);
          } else {
            answer = m_pollAnswers.front();
            m_pollAnswers.erase(m_pollAnswers.begin());
          }
        }
        if (platform::SendAll(fd, answer.data(), answer.size()) != 0) break;
        continue;
      }
      // Without a script every download frame is answered with result 0.
      Action a;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_frames.push_back(f);
        if (m_script) a = m_script(f);
        // The frame is recorded and the script consulted before the hold, so held frames still
        // show up in Frames().
        m_cond.wait(lock, [&] { return !m_holding || m_done; });
      }
      // Sleeps outside the lock so other connections go on being served.
      if (a.holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.holdMs));
      uint8_t answer[8];
      ServerReplyHead{8, 6, SV_INTER_LINE_DOWN_LOAD, a.result}.Encode(answer);
      if (platform::SendAll(fd, answer, sizeof answer) != 0) break;
      if (a.kind == Action::Reset) {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.resetMs));
        // Closing with a zero linger time resets the connection.
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Marked -1 so the destructor neither shuts down nor closes the number again after it is
        // freed.
        std::replace(m_fds.begin(), m_fds.end(), fd, -1);
        ::close(fd);
        --m_open;
        return;
      }
    }
    // Reached on every break; the descriptor stays in m_fds for the destructor to close.
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_open;
  }

  std::atomic<int> m_listen{-1};
  uint16_t m_port = 0;
  std::atomic<bool> m_done{false};
  std::thread m_accept;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::thread> m_threads;
  std::vector<int> m_fds;
  std::function<Action(const Frame&)> m_script;
  bool m_holding = false;
  int m_connections = 0;
  int m_open = 0;
  std::vector<Frame> m_frames;
  std::vector<Bytes> m_pollAnswers;
  std::vector<std::pair<int, Clock::time_point>> m_polls;
  std::vector<Bytes> m_pollFrames;
};

struct Call {
  int result = 0;
  std::string reply;
};

// Calls a handler the way the relay client does for a relayed request.
inline Call CallRelayed(RegFun fn, uint16_t opcode, uint32_t seq, const std::string& body) {
  // The head length is the body less the 64-byte id. No connection, udt -1 and direct 0 are what
  // the relay client passes.
  MsgHead head{static_cast<uint16_t>(body.size() - 64), opcode, seq};
  uint8_t* reply = nullptr;
  int32_t replyLen = 0;
  int32_t udt = -1;
  uint8_t direct = 0;
  Call c;
  c.result = fn(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()),
                &head, nullptr, &reply, &replyLen, &udt, &direct);
  // The reply is copied before FreeReply releases it.
  if (reply != nullptr) c.reply.assign(reinterpret_cast<char*>(reply), replyLen);
  FreeReply(reply);
  return c;
}

class RelayTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_Log.Open(m_dir.Sub("Log.txt"), LOG_DEBUG, false));
    g_Log.SetRepeatWindow(0);  // the cases count repeated lines
    apptest::OpenTestDb(m_dir);
    m_dir.MakeDir("share");
    m_share = m_dir.Sub("share");
    ASSERT_EQ(SetShareInfo({m_share}), 0);
    // The station id the download frames carry as their sender.
    std::snprintf(g_MacBuf, sizeof g_MacBuf, "%s", kStation);
    // Created once and reused by every later test.
    if (g_ThreadPool == nullptr) g_ThreadPool = ThreadPool_Create();
    OS_ClearStopFlag();
    TransTableClear();
    // A short wait step so stop requests give up quickly.
    SetStopDownLoadWaitStep(std::chrono::milliseconds(5));
    m_config.host = "127.0.0.1";
    m_config.port = m_server.port();
    m_config.connectTimeoutMs = 1000;
    m_config.ioTimeoutMs = 3000;
    // Reconnects every 5 ms for up to 75 ms, full-server waits of 1 ms for up to 300 ms, a 20 ms
    // pause between poll cycles and a back-off from 2 ms doubling up to 40 ms; the tests' frame
    // counts rest on these numbers.
    m_config.reconnectWaitMs = 5;
    m_config.reconnectLimitMs = 75;
    m_config.fullWaitMs = 1;
    m_config.fullLimitMs = 300;
    m_config.pollCycleMs = 20;
    m_config.backoffStartMs = 2;
    m_config.backoffLimitMs = 40;
    SetRelayTransferConfig(m_config);
  }
  void TearDown() override {
    // Jobs must end before the poller and the table go, or they would keep sending into a server
    // being torn down.
    EXPECT_TRUE(apptest::WaitFor([] { return InterDownLoadJobCount() == 0; }, 5000));
    StopPoller();
    EXPECT_EQ(GetDownLoadCount(), 0);
    SetRelayTransferConfig(RelayTransferConfig{});
    g_Log.SetRepeatWindow(CLog::kDefaultRepeatWindowMs);
    TransTableClear();
    OS_ClearRegistry();
    g_DB.CloseFile();
    g_Log.Close();
  }

  std::string LogText() const { return m_dir.Read("Log.txt"); }
  size_t LogCount(const std::string& text) const {
    std::string log = LogText();
    size_t n = 0;
    // Searching again from at + 1 also counts overlapping matches.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Announces share/name (content given) for the device over the relay.
  void Announce(const std::string& name, const std::string& content, uint32_t seq,
                const std::string& device = kDevice) {
    // The first byte of the request record stays zero and the file path starts at byte 1.
    m_dir.Write("share/" + name, content);
    std::string rec(kDownLoadRequestSize, '\0');
    std::string path = m_share + "/" + name;
    rec.replace(1, path.size(), path);
    Call c = CallRelayed(ReqDownLoadFile, OP_REQ_DOWN_LOAD_FILE, seq,
                         Relayed(device, OP_REQ_DOWN_LOAD_FILE, seq, rec));
    ASSERT_EQ(c.result, 0);
    ASSERT_EQ(c.reply.size(), kDownLoadInfoSize);
  }
  Call Start(uint32_t seq, uint32_t offset = 0, const std::string& device = kDevice) {
    return CallRelayed(AllowDownLoadFile, OP_ALLOW_DOWN_LOAD_FILE, seq,
                       Relayed(device, OP_ALLOW_DOWN_LOAD_FILE, seq, Offset(offset)));
  }
  Call Stop(uint32_t seq, const std::string& device = kDevice) {
    return CallRelayed(StopDownLoad, OP_STOP_DOWN_LOAD, seq,
                       Relayed(device, OP_STOP_DOWN_LOAD, seq, ""));
  }
  bool JobsEnd(int ms = 5000) {
    return apptest::WaitFor([] { return InterDownLoadJobCount() == 0; }, ms);
  }
  std::vector<TransLogRow> Rows() {
    std::vector<TransLogRow> rows;
    GetTransLog(rows);
    return rows;
  }

  void StartPoller() {
    // The poller reads m_config through a pointer, so m_config must not be destroyed while it
    // runs.
    m_poller = std::thread([this] { InterLineUpLoadFile(&m_config); });
  }
  void StopPoller() {
    if (!m_poller.joinable()) return;
    // The stop flag is global: any running download job sees it as well, and it is cleared again
    // after the join.
    OS_SetStopFlag();
    m_poller.join();
    OS_ClearStopFlag();
  }
  // An open upload, so the poller polls.
  void OpenUpload(uint32_t seq) {
    // Any open upload in the transfer table is what makes the poller poll.
    auto rec = std::make_shared<TransRecord>();
    rec->kind = TransKind::Upload;
    rec->origin = TransOrigin::Relay(kDevice);
    ASSERT_TRUE(TransInsert(seq, rec));
  }

  support::TempDir m_dir;
  std::string m_share;
  // Built with the fixture, so its port is known when SetUp copies it into m_config.
  FakeCentral m_server;
  RelayTransferConfig m_config;
  std::thread m_poller;
};

}  // namespace relaytest
