// Logon, logout and the server reports against scripted answers (what the central
// server may do wrong): the account, reachability, the bytes of each request, the
// ports mapped through the test gateway, and the settings read from the environment.
#include "app/logon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/log.h"
#include "igd/igd_emulator.h"
#include "logon_fixture.h"

namespace logontest {

// ---- Account and reachability.

TEST_F(LogonTest, EmptyAccountSendsNothing) {
  struct Case {
    const char* email;
    const char* psw;
  } cases[] = {{"", "hash"}, {kEmail, ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.email) + "/" + c.psw);
    SetAccount(c.email, c.psw);
    EXPECT_EQ(LogOn(), ERR_USER_EMPTY);
    EXPECT_EQ(LogOut(), ERR_USER_EMPTY);
  }
  g_DB.RunCommand("delete from qz_user");
  EXPECT_EQ(LogOn(), ERR_USER_EMPTY);
  EXPECT_EQ(LogOut(), ERR_USER_EMPTY);
  EXPECT_EQ(m_server.accepted(), 0);
}

// What each request makes of the server's answers: its result passes through; silence
// past the time-out, a close, a short or truncated answer are a failed exchange.
TEST_F(LogonTest, AnswersAndFailures) {
  struct Case {
    const char* name;
    Script script;
    int result;  // the server's result, or -1 for a failed exchange
  } cases[] = {
      {"ok", m_server.Reply(0), 0},
      {"unknown account", m_server.Reply(0x1000), 0x1000},
      {"wrong password", m_server.Reply(0x1001), 0x1001},
      {"answer with a payload", m_server.Reply(0x1001, 40), 0x1001},
      {"silent", m_server.Silent(), -1},
      {"immediate close", ScriptedServer::CloseAtOnce(), -1},
      {"truncated payload", ScriptedServer::Truncated(), -1},
      {"length below 8", m_server.Reply(0, 0, 6), -1},
  };
  ServerAddress server{m_server.port(), "127.0.0.1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint16_t command : {SV_LOG_ON, SV_LOG_OUT, SV_HEART_BEAT, SV_SET_SV_INFO}) {
      m_server.On(command, c.script);
    }
    auto start = Clock::now();
    EXPECT_EQ(LogOn(), c.result < 0 ? ERR_CONNECT_NET : c.result);
    EXPECT_EQ(LogOut(), c.result);
    EXPECT_EQ(SendHeartBeat(server), c.result);
    EXPECT_EQ(SetSVInfo(), c.result < 0 ? ERR_CONNECT_NET : c.result);
    // The 300 ms time-out bounds even the silent server.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
}

TEST_F(LogonTest, UnreachableServer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  uint16_t closed = ntohs(sin.sin_port);

  for (uint16_t port : {closed, uint16_t{65535}, uint16_t{0}}) {
    SCOPED_TRACE(port);
    SetServerPort(port);
    EXPECT_EQ(LogOn(), ERR_CONNECT_NET);
    EXPECT_EQ(LogOut(), -1);
    EXPECT_EQ(SetSVInfo(), ERR_CONNECT_NET);
    EXPECT_EQ(SendHeartBeat(ServerAddress{port, "127.0.0.1"}), -1);
    SetPowerOnInfo();  // only logged
  }
  SetServerPort(m_server.port(), "");
  EXPECT_EQ(LogOn(), ERR_CONNECT_NET);
}

// The password hash never reaches the log, whatever happens to the logon.
TEST_F(LogonTest, LogKeepsTheHashOut) {
  const std::string hash = "Zq8Yx1Wv2Ut3Sr4Qp5On6M";
  SetAccount(kEmail, hash);
  ASSERT_TRUE(g_Log.Open(m_dir.Sub("Log.txt"), LOG_DEBUG, false));
  m_server.On(SV_LOG_ON, m_server.Reply(0x1001));
  EXPECT_EQ(LogOn(), 0x1001);
  EXPECT_EQ(LogOut(), 0);
  SetServerPort(65535);
  EXPECT_EQ(LogOn(), ERR_CONNECT_NET);
  SetAccount("", "");
  EXPECT_EQ(LogOn(), ERR_USER_EMPTY);
  g_Log.Close();
  std::string log = m_dir.Read("Log.txt");
  EXPECT_EQ(log.find(hash), std::string::npos);
  EXPECT_EQ(log.find(hash.substr(0, 8)), std::string::npos);
  EXPECT_NE(log.find("connect net work error."), std::string::npos);
  EXPECT_NE(log.find("user name or passworld is empty."), std::string::npos);
  EXPECT_NE(log.find(kEmail), std::string::npos);
}

// ---- The bytes of each request.

TEST_F(LogonTest, RequestBytes) {
  // Texts that overflow their fields: 63 characters of station id in the head, 31 in
  // the records; a 40-byte e-mail and OS name cut at 31.
  const std::string station(63, 'S');
  const std::string email = std::string(30, 'e') + "@example.c";  // 40 bytes
  const std::string psw = "abcdefghijklmnopqrstuv";
  std::strncpy(g_MacBuf, station.c_str(), sizeof g_MacBuf - 1);
  g_OSName = std::string(40, 'o');
  SetAccount(email, psw);
  const std::string host = HostName().substr(0, 63);
  ServerAddress server{m_server.port(), "127.0.0.1"};

  ASSERT_EQ(LogOn(), 0);
  ASSERT_EQ(LogOut(), 0);
  ASSERT_EQ(SendHeartBeat(server), 0);
  ASSERT_EQ(SetSVInfo(), 0);
  SetPowerOnInfo();
  g_LocalIp.Set("not an address");
  ASSERT_EQ(SetSVInfo(), 0);

  std::vector<Bytes> frames = m_server.frames();
  ASSERT_EQ(frames.size(), 6u);

  Bytes logOn(132, 0);
  PutRaw(logOn, 0, email.substr(0, 31));
  PutRaw(logOn, 32, psw);
  logOn[64] = 2;  // little-endian
  logOn[65] = 0;
  PutRaw(logOn, 68, std::string(31, 'o'));
  PutRaw(logOn, 100, station.substr(0, 31));
  EXPECT_EQ(frames[0], Concat(HeadBytes(202, 0x1001, station), logOn));

  Bytes account(64, 0);
  PutRaw(account, 0, email.substr(0, 31));
  PutRaw(account, 32, psw);
  EXPECT_EQ(frames[1], Concat(HeadBytes(134, 0x1002, station), account));

  EXPECT_EQ(frames[2], HeadBytes(70, 0x1003, station));

  Bytes svInfo(212, 0);
  svInfo[8] = 10, svInfo[9] = 1, svInfo[10] = 2, svInfo[11] = 3;
  wire::PutU16(svInfo.data() + 12, 0);      // not logged on: no external port
  wire::PutU16(svInfo.data() + 16, 15002);  // big-endian
  svInfo[18] = 2;              // little-endian
  PutRaw(svInfo, 84, host);
  EXPECT_EQ(frames[3], Concat(HeadBytes(282, 0x1004, station), svInfo));

  Bytes powerOn(162, 0);
  powerOn[0] = 2;
  PutRaw(powerOn, 2, email.substr(0, 31));
  PutRaw(powerOn, 34, station.substr(0, 31));
  PutRaw(powerOn, 98, host);
  EXPECT_EQ(frames[4], Concat(HeadBytes(232, 0x100F, station), powerOn));

  for (size_t i = 8; i < 12; ++i) svInfo[i] = 0xFF;  // no address: all bits set
  EXPECT_EQ(frames[5], Concat(HeadBytes(282, 0x1004, station), svInfo));
  EXPECT_EQ(m_upnpCalls, 0);
}

TEST_F(LogonTest, ServerInfoMapsPortsOnlyWhileLoggedOn) {
  igd::Emulator gateway{igd::EmulatorOptions{}};
  std::string error;
  ASSERT_TRUE(gateway.Start(&error)) << error;
  SetIgdClientFactory(nullptr);
  SetUPnPOptions(UPnPOptions{gateway.RootUrl(), 1000});
  auto reportedPort = [this] {
    Bytes f = m_server.frames().back();
    return wire::GetU16(f.data() + 70 + 12);
  };

  EXPECT_EQ(SetSVInfo(), 0);
  EXPECT_EQ(reportedPort(), 0);
  EXPECT_TRUE(gateway.Actions().empty());

  g_LogOnRtn = 0;
  EXPECT_EQ(SetSVInfo(), 0);
  EXPECT_EQ(reportedPort(), 61617);
  ASSERT_TRUE(gateway.Find("TCP", "61617").has_value());
  EXPECT_EQ(gateway.Find("TCP", "61617")->internalPort, "15002");
  ASSERT_TRUE(gateway.Find("UDP", "12345").has_value());
  EXPECT_EQ(gateway.Find("UDP", "12345")->internalClient, "127.0.0.255");

  // Refused TCP mapping: 0 goes to the server, even though the UDP one is taken.
  gateway.FailAction("AddPortMapping", 718, 1);
  EXPECT_EQ(SetSVInfo(), 0);
  EXPECT_EQ(reportedPort(), 0);
  EXPECT_TRUE(gateway.Find("UDP", "12345").has_value());

  // No gateway at all.
  gateway.Stop();
  EXPECT_EQ(SetSVInfo(), 0);
  EXPECT_EQ(reportedPort(), 0);
}

TEST(LogonEnvironmentTest, IntervalsAndGateway) {
  struct Case {
    const char* heartBeat;
    const char* disks;
    unsigned heartBeatMs, disksMs;
  } cases[] = {
      {"250", "1000", 250, 1000},
      {"0", "-5", 60000, 86400000},  // not intervals: the defaults stay
      {"12x", "99999999999", 60000, 86400000},
      {nullptr, "", 60000, 86400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heartBeat == nullptr ? "unset" : c.heartBeat);
    if (c.heartBeat != nullptr) {
      ::setenv(kHeartBeatIntervalEnv, c.heartBeat, 1);
    } else {
      ::unsetenv(kHeartBeatIntervalEnv);
    }
    ::setenv(kDiskReportIntervalEnv, c.disks, 1);
    ServerReportOptions o = ServerReportOptionsFromEnvironment();
    EXPECT_EQ(o.heartBeatIntervalMs, c.heartBeatMs);
    EXPECT_EQ(o.diskReportIntervalMs, c.disksMs);
    EXPECT_EQ(o.ioTimeoutMs, 5000);
  }
  EXPECT_EQ(UPnPOptionsFromEnvironment().rootDescUrl, "");
  ::setenv(kUPnPRootUrlEnv, "http://127.0.0.1:1/rootDesc.xml", 1);
  EXPECT_EQ(UPnPOptionsFromEnvironment().rootDescUrl, "http://127.0.0.1:1/rootDesc.xml");
  EXPECT_EQ(UPnPOptionsFromEnvironment().discoverDelayMs, 1000);
  for (const char* v : {kHeartBeatIntervalEnv, kDiskReportIntervalEnv, kUPnPRootUrlEnv}) {
    ::unsetenv(v);
  }
}

}  // namespace logontest
