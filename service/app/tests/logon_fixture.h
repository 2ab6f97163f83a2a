// The logon tests' shared pieces: a loopback server that answers each request as its
// script says, a gateway that is never found, work items on threads of their own, and
// a configuration database with an account in it.
#pragma once

#include "app/logon.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service_init.h"
#include "app/upnp.h"
#include "comm/config_db.h"
#include "comm/core.h"
#include "comm/errors.h"
#include "comm/host_identity.h"
#include "comm/local_server.h"
#include "comm/opcodes.h"
#include "comm/sqlite_db.h"
#include "comm/utils.h"
#include "platform/net.h"
#include "support/fake_server.h"
#include "support/source_tree.h"
#include "support/temp_dir.h"

namespace logontest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The station id SetUp copies into g_MacBuf; HeadBytes writes it at offset 6 of each expected
// 70-byte head.
inline constexpr const char* kStation = "00-1A-2B-3C-4D-5E";
inline constexpr const char* kEmail = "pc@example.com";
inline constexpr const char* kOsName = "Debian GNU/Linux 12 (bookworm)";

// The buffer is passed one byte short of its size, so the zeroed last byte still ends the text if
// gethostname truncates the name.
inline std::string HostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// Waits until pred holds, up to timeoutMs.
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000) {
  // The predicate is tried before the deadline is checked, so it runs at least once even with a
  // zero time-out and a true result returns at once; otherwise it is polled every 5 ms.
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- Expected payloads, laid out field by field.

inline void PutRaw(Bytes& b, size_t off, const std::string& text) {
  // Copies the text without a terminator; the bytes around it keep the zeros the caller's vector
  // was built with, and off plus the text's size must lie inside b.
  std::memcpy(b.data() + off, text.data(), text.size());
}
// Builds the 70-byte request head: length, the constant 6, the command, then the id from offset 6,
// so the id must be at most 64 bytes; HeadBytes(70, 0x1003, id) is a whole heartbeat with no
// payload.
inline Bytes HeadBytes(uint16_t length, uint16_t command, const std::string& id) {
  Bytes b(70, 0);
  wire::PutU16(b.data(), length);
  wire::PutU16(b.data() + 2, 6);
  wire::PutU16(b.data() + 4, command);
  PutRaw(b, 6, id);
  return b;
}
// a is taken by value, so the caller's vector is left as it was.
inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- A loopback server that reads one frame per connection, records it and runs the
// script of its command on the connection.

using Script = std::function<void(int fd, uint16_t command)>;

// Holds a connection open, discarding whatever arrives, until the peer closes or fails, polling in
// 10 ms slices so a raised stop flag ends the wait.
inline void WaitClientClose(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      char c;
      if (::recv(fd, &c, 1, 0) <= 0) return;
    }
  }
}

// The acceptor thread starts in the constructor and each connection gets a worker thread; the
// destructor joins the acceptor before the workers, because only the acceptor adds to m_workers.
class ScriptedServer {
 public:
  ScriptedServer() {
    // Port 0 lets the system choose; ListenTcp stores the chosen port in m_port.
    m_listen = support::ListenTcp(0, 64, &m_port);
    EXPECT_GE(m_listen, 0);
    m_acceptor = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedServer() {
    m_stop = true;
    m_acceptor.join();
    for (auto& t : m_workers) t.join();
    ::close(m_listen);
  }
  uint16_t port() const { return m_port; }
  // Counts every accepted connection, including those that never send a whole head.
  int accepted() const { return m_accepted; }

  // The script for one command; the others answer {8, 6, command, 0}.
  void On(uint16_t command, Script script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[command] = std::move(script);
  }
  std::vector<Bytes> frames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
  }
  std::vector<uint16_t> commands() {
    std::vector<uint16_t> out;
    for (const Bytes& f : frames()) out.push_back(wire::GetU16(f.data() + 4));
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
  }

  // Scripts.
  Script Reply(uint16_t result, size_t payload = 0, uint16_t length = 0) {
    // The payload is filled with 0xA5; a nonzero length makes the head announce a size other than
    // the bytes sent, as in Reply(0, 0, 6), which sends 8 bytes but announces 6.
    return [this, result, payload, length](int fd, uint16_t command) {
      Bytes b(8 + payload, 0xA5);
      ServerReplyHead{length != 0 ? length : static_cast<uint16_t>(8 + payload), 6, command,
                      result}
          .Encode(b.data());
      platform::SendAll(fd, b.data(), b.size());
      WaitClientClose(fd, m_stop);
    };
  }
  // Announces 20 bytes, sends 12, closes.
  static Script Truncated() {
    // Sends the 8-byte head and 4 payload bytes of the 20 announced, then returns, so Serve closes
    // the connection.
    return [](int fd, uint16_t command) {
      Bytes b(12, 0);
      ServerReplyHead{20, 6, command, 0}.Encode(b.data());
      platform::SendAll(fd, b.data(), b.size());
    };
  }
  // Never answers and keeps the connection open, so the client's own I/O time-out decides.
  Script Silent() {
    return [this](int fd, uint16_t) { WaitClientClose(fd, m_stop); };
  }
  static Script CloseAtOnce() {
    return [](int, uint16_t) {};
  }

 private:
  void AcceptLoop() {
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      // The 10 ms poll lets a raised stop flag end the loop within about that time.
      if (::poll(&p, 1, 10) <= 0) continue;
      int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) continue;
      ++m_accepted;
      m_workers.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    platform::SetSocketTimeouts(fd, 2000);
    Bytes frame(70);
    // A connection that closes or times out before 70 bytes is closed unrecorded; a larger
    // announced length grows the frame, so a 202-byte logon reads 132 more bytes.
    if (platform::RecvAll(fd, frame.data(), frame.size()) == 0) {
      uint16_t len = wire::GetU16(frame.data());
      if (len > 70) {
        frame.resize(len);
        platform::RecvAll(fd, frame.data() + 70, len - 70u);
      }
      uint16_t command = wire::GetU16(frame.data() + 4);
      Script script;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The frame is recorded before its script runs, so a test sees it even while a silent
        // script holds the connection.
        m_frames.push_back(frame);
        auto it = m_scripts.find(command);
        // The script is copied under the lock and run outside it, so On can replace scripts while
        // connections are served.
        if (it != m_scripts.end()) script = it->second;
      }
      // Commands without a script get an 8-byte answer with result 0.
      if (!script) script = Reply(0);
      script(fd, command);
    }
    ::close(fd);
  }

  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_acceptor;
  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::map<uint16_t, Script> m_scripts;
  std::vector<Bytes> m_frames;
};

// A gateway that is never found, so no test waits for SSDP.
class NoGateway : public IgdClient {
 public:
  // Discover adds to the fixture's counter, so tests can assert that no UPnP attempt was made.
  explicit NoGateway(std::atomic<int>* calls) : m_calls(calls) {}
  bool Discover(int) override {
    ++*m_calls;
    return false;
  }
  bool SelectGateway(std::string*) override { return false; }
  int GetExternalIPAddress(std::string*) override { return -1; }
  int AddPortMapping(const UPnPMapping&) override { return -1; }
  int GetSpecificPortMappingEntry(const std::string&, const std::string&, UPnPMapping*) override {
    return -1;
  }
  int DeletePortMapping(const std::string&, const std::string&) override { return -1; }

 private:
  std::atomic<int>* m_calls;
};

// A work item on a thread of its own, stopped through the stop flag.
class WorkItem {
 public:
  explicit WorkItem(void (*fn)(void*)) : m_thread([fn] { fn(nullptr); }) {}
  ~WorkItem() { Stop(); }
  // Raises the stop flag and waits for the item; the time it took to end.
  std::chrono::milliseconds Stop() {
    // A second Stop, including the destructor's after an explicit one, returns 0 at once; the stop
    // flag is global and SetUp is what clears it.
    if (!m_thread.joinable()) return std::chrono::milliseconds(0);
    auto start = Clock::now();
    OS_SetStopFlag();
    m_thread.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

 private:
  std::thread m_thread;
};

class LogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh database in its own temporary directory, built from the shipped
    // schema; synchronous=OFF only speeds the writes.
    g_DB.OpenFile(m_dir.Sub("Tirvan.db").c_str());
    g_DB.RunCommand("PRAGMA synchronous=OFF;");
    g_DB.RunCommand(support::ShippedSchema().c_str());
    SetAccount(kEmail, "hash-of-the-password");
    SetServerPort(m_server.port());

    std::strncpy(g_MacBuf, kStation, sizeof g_MacBuf - 1);
    g_SysType = 2;
    g_OSName = kOsName;
    g_LocalIp.Set("10.1.2.3");
    g_LocalPort = 15002;
    g_LogOnRtn = ERR_CONNECT_NET;  // not logged on: no UPnP unless a test logs on
    // TearDown and WorkItem::Stop leave the global stop flag raised, so it is cleared before any
    // work item runs.
    OS_ClearStopFlag();

    ServerReportOptions o;
    // Short time-outs keep the failing cases quick.
    o.connectTimeoutMs = 1000;
    o.ioTimeoutMs = 300;
    SetServerReportOptions(o);
    SetUPnPOptions(UPnPOptions{});
    SetIgdClientFactory(
        [this](const UPnPOptions&) { return std::make_unique<NoGateway>(&m_upnpCalls); });
  }
  void TearDown() override {
    // Raising the stop flag first ends any work item still running; the factory is reset before
    // the members go, because its NoGateway objects point at m_upnpCalls.
    OS_SetStopFlag();
    SetIgdClientFactory(nullptr);
    SetUPnPOptions(UPnPOptions{});
    SetServerReportOptions(ServerReportOptions{});
    SetHostProvider(HostProvider{});
    g_DB.CloseFile();
  }

  static void SetAccount(const std::string& email, const std::string& psw) {
    g_DB.RunCommand("delete from qz_user");
    // Replaces the single account row; empty texts are how tests make an empty account.
    std::string sql = "insert into qz_user(email, psw) values('" + email + "','" + psw + "')";
    g_DB.RunCommand(sql.c_str());
  }
  static void SetServerPort(uint16_t port, const std::string& host = "127.0.0.1") {
    g_DB.RunCommand("delete from qz_conf");
    // localport 15002 matches g_LocalPort; an empty host is how UnreachableServer tests a server
    // with no address.
    std::string sql = "insert into qz_conf(localport, log_console, log_priority, svhost, svport)"
                      " values(15002, 0, 600, '" + host + "', " + std::to_string(port) + ")";
    g_DB.RunCommand(sql.c_str());
  }
  static void SetIntervals(unsigned heartBeatMs, unsigned diskMs) {
    // Starting from the current options keeps the short time-outs set in SetUp.
    ServerReportOptions o = GetServerReportOptions();
    o.heartBeatIntervalMs = heartBeatMs;
    o.diskReportIntervalMs = diskMs;
    SetServerReportOptions(o);
  }

  support::TempDir m_dir;
  // Built before SetUp runs, so its port is known when SetServerPort writes it to the database.
  ScriptedServer m_server;
  std::atomic<int> m_upnpCalls{0};
};

}  // namespace logontest
