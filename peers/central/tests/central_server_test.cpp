// The central server against the service's own exchange (RequestServer), and raw
// sockets for what the service never sends.
#include "central/central_server.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "central/records.h"
#include "contract/opcodes.h"
#include "comm/server_exchange.h"
#include "platform/net.h"
#include "support/temp_dir.h"

#include "central_fixture.h"

namespace {

using namespace central_test;

// Each case is refused with a result that tells an unknown account from a wrong hash. An empty
// e-mail counts as unknown, and a ten-character prefix of the right hash is still wrong, so the
// stored hash is matched whole and not by prefix.
TEST_F(CentralTest, LogOnResults) {
  StartServer();
  struct Case {
    const char* name;
    std::string email, psw;
    int result;
  } cases[] = {
      {"unknown e-mail", "nobody@example.com", m_hash, RESULT_UNKNOWN_ACCOUNT},
      {"empty e-mail", "", m_hash, RESULT_UNKNOWN_ACCOUNT},
      {"wrong hash", kEmail, HashPassword("other"), RESULT_WRONG_PASSWORD},
      {"empty hash", kEmail, "", RESULT_WRONG_PASSWORD},
      {"the hash's prefix", kEmail, m_hash.substr(0, 10), RESULT_WRONG_PASSWORD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Request(SV_LOG_ON, LogOnPayload(c.email, c.psw)), c.result);
  }
  // Failed logons leave no record behind.
  EXPECT_FALSE(m_server->Stations().Find(kStation).has_value());

  // LogOn with no argument uses the fixture's account and station. The record takes its logon time
  // from the fixture's clock m_now rather than wall time, and its peer address is the loopback
  // address followed by a port.
  EXPECT_EQ(LogOn(), 0);
  StationState s = Station();
  EXPECT_TRUE(s.loggedOn);
  EXPECT_EQ(s.email, kEmail);
  EXPECT_EQ(s.osName, "Linux");
  EXPECT_EQ(s.systemType, 2);
  EXPECT_EQ(s.logOnTime, m_now.load());
  EXPECT_EQ(s.peerAddress.rfind("127.0.0.1:", 0), 0u);

  // A later failed logon does not undo it.
  EXPECT_EQ(Request(SV_LOG_ON, LogOnPayload(kEmail, "bad")), RESULT_WRONG_PASSWORD);
  EXPECT_TRUE(Station().loggedOn);
}

// This opens a second account store on the same database file while the server runs; the server
// sees each add and removal on the very next logon, without a restart.
TEST_F(CentralTest, AccountsChangedWhileRunningCountAtOnce) {
  StartServer();
  AccountStore admin;
  std::string error;
  ASSERT_TRUE(admin.Open(DbPath(), &error));
  std::string other = HashPassword("pw2");
  EXPECT_EQ(Request(SV_LOG_ON, LogOnPayload("new@example.com", other)), RESULT_UNKNOWN_ACCOUNT);
  ASSERT_TRUE(admin.Add("new@example.com", other, &error));
  EXPECT_EQ(Request(SV_LOG_ON, LogOnPayload("new@example.com", other)), 0);
  // Remove returns how many accounts went, so 1 means the fixture's account existed once; after it
  // the default logon counts as an unknown account.
  ASSERT_EQ(admin.Remove(kEmail, &error), 1);
  EXPECT_EQ(LogOn(), RESULT_UNKNOWN_ACCOUNT);
}

TEST_F(CentralTest, KeepsWhatALoggedOnPcReports) {
  StartServer();
  ASSERT_EQ(LogOn(), 0);

  // Times are set by hand so each timestamp in the record traces to the request that set it:
  // server info and power-on at 2,000,000, the heartbeat at 3,000,000.
  m_now = 2'000'000;
  const uint8_t ip[4] = {192, 168, 1, 20};
  EXPECT_EQ(Request(SV_SET_SV_INFO, SvInfoPayload(ip, 61636, 15002, "studio-pc")), 0);
  EXPECT_EQ(Request(SV_SET_POWER_ON_INFO, PowerOnPayload(kEmail, "studio-pc")), 0);
  EXPECT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/", 1024}, {"/home", 0x12345678}})), 0);
  m_now = 3'000'000;
  EXPECT_EQ(Request(SV_HEART_BEAT, {}), 0);

  StationState s = Station();
  EXPECT_EQ(s.localIp, "192.168.1.20");
  EXPECT_EQ(s.externalPort, 61636);
  EXPECT_EQ(s.localPort, 15002);
  EXPECT_EQ(s.hostName, "studio-pc");
  EXPECT_EQ(s.serverInfoTime, 2'000'000);
  EXPECT_EQ(s.powerOnHostName, "studio-pc");
  EXPECT_EQ(s.powerOnEmail, kEmail);
  EXPECT_EQ(s.powerOnTime, 2'000'000);
  ASSERT_EQ(s.disks.size(), 2u);
  EXPECT_EQ(s.disks[0].drive, "/");
  EXPECT_EQ(s.disks[0].freeMiB, 1024u);
  EXPECT_EQ(s.disks[1].drive, "/home");
  EXPECT_EQ(s.disks[1].freeMiB, 0x12345678u);
  // The disk entry carries systemType 2, the same value the logon record shows.
  EXPECT_EQ(s.disks[1].systemType, 2);
  EXPECT_EQ(s.lastHeartBeat, 3'000'000);
  EXPECT_EQ(s.lastSeen, 3'000'000);
  // Five requests so far: the logon, server info, power-on, disk report and heartbeat. lastSeen
  // follows the latest of them, the heartbeat.
  EXPECT_EQ(s.requests, 5u);

  // A later disk report replaces the earlier one.
  EXPECT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/data", 7}})), 0);
  // Only /data remains: the two earlier entries are dropped, not merged with it.
  ASSERT_EQ(Station().disks.size(), 1u);

  // Logout needs the account the station logged on with.
  EXPECT_EQ(Request(SV_LOG_OUT, AccountPayload(kEmail, "bad")), RESULT_WRONG_PASSWORD);
  EXPECT_TRUE(Station().loggedOn);
  // The logout at 4,000,000 stamps logOutTime and clears loggedOn, but the record itself stays.
  m_now = 4'000'000;
  EXPECT_EQ(Request(SV_LOG_OUT, AccountPayload(kEmail, m_hash)), 0);
  s = Station();
  EXPECT_FALSE(s.loggedOn);
  EXPECT_EQ(s.logOutTime, 4'000'000);
  EXPECT_EQ(s.hostName, "studio-pc");  // what it reported stays known
  // A second logout and a heartbeat after it get RESULT_NOT_LOGGED_ON, the same answer a station
  // that never logged on gets.
  EXPECT_EQ(Request(SV_LOG_OUT, AccountPayload(kEmail, m_hash)), RESULT_NOT_LOGGED_ON);
  EXPECT_EQ(Request(SV_HEART_BEAT, {}), RESULT_NOT_LOGGED_ON);
}

TEST_F(CentralTest, ReportsBeforeLogOnAreKeptForItButRefused) {
  StartServer();
  // The disk report may overtake the logon at the PC's start.
  m_now = 1'500'000;
  // The disk report is refused but kept under the station id; the heartbeat and logout are refused
  // as well.
  EXPECT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/", 5}})), RESULT_NOT_LOGGED_ON);
  EXPECT_EQ(Request(SV_HEART_BEAT, {}), RESULT_NOT_LOGGED_ON);
  EXPECT_EQ(Request(SV_LOG_OUT, AccountPayload(kEmail, m_hash)), RESULT_NOT_LOGGED_ON);
  // It waits apart: no station is made of a report.
  EXPECT_FALSE(m_server->Stations().Find(kStation).has_value());
  // One waiting entry for this station, although three requests came from it.
  EXPECT_EQ(m_server->Stations().ParkedSize(), 1u);

  m_now = 2'000'000;
  ASSERT_EQ(LogOn(), 0);
  StationState s = Station();
  EXPECT_TRUE(s.loggedOn);
  // lastHeartBeat stays 0 because the refused heartbeat is not carried over. The waiting disk list
  // is, keeping its own time 1,500,000 rather than the logon time 2,000,000, and the waiting area
  // is empty afterwards.
  EXPECT_EQ(s.lastHeartBeat, 0);
  ASSERT_EQ(s.disks.size(), 1u);
  EXPECT_EQ(s.disks[0].drive, "/");
  EXPECT_EQ(s.disksTime, 1'500'000);
  EXPECT_EQ(m_server->Stations().ParkedSize(), 0u);
}

// Requests are told apart only by the station id passed as the third argument, so one station's
// reports never land on another.
TEST_F(CentralTest, StationsAreKeptApart) {
  StartServer();
  ASSERT_EQ(LogOn("AA-AA-AA-AA-AA-AA"), 0);
  EXPECT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/a", 1}}), "AA-AA-AA-AA-AA-AA"), 0);
  // BB's report is refused and kept apart, so it appears as BB's disk list only once BB logs on.
  EXPECT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/b", 2}}), "BB-BB-BB-BB-BB-BB"),
            RESULT_NOT_LOGGED_ON);
  EXPECT_EQ(Request(SV_HEART_BEAT, {}, "BB-BB-BB-BB-BB-BB"), RESULT_NOT_LOGGED_ON);
  ASSERT_EQ(Station("AA-AA-AA-AA-AA-AA").disks.size(), 1u);
  EXPECT_EQ(Station("AA-AA-AA-AA-AA-AA").disks[0].drive, "/a");
  EXPECT_FALSE(m_server->Stations().Find("BB-BB-BB-BB-BB-BB").has_value());
  ASSERT_EQ(LogOn("BB-BB-BB-BB-BB-BB"), 0);
  EXPECT_EQ(Station("BB-BB-BB-BB-BB-BB").disks[0].drive, "/b");
}

TEST_F(CentralTest, LogsEachRequestInOneLineWithoutTheHash) {
  StartServer();
  ASSERT_EQ(LogOn(), 0);
  ASSERT_EQ(Request(SV_LOG_ON, LogOnPayload(kEmail, "wrong-hash")), RESULT_WRONG_PASSWORD);
  ASSERT_EQ(Request(SV_HEART_BEAT, {}), 0);
  ASSERT_EQ(Request(SV_LOG_OUT, AccountPayload(kEmail, m_hash)), 0);
  auto lines = LogLines();
  // Four requests give four log lines in order: the good logon, the failed logon, the heartbeat
  // and the logout.
  ASSERT_EQ(lines.size(), 4u);
  // The password field is logged as psw=*** whatever was sent.
  EXPECT_NE(lines[0].find("SV_LOG_ON station=00-1A-2B-3C-4D-5E email=pc@example.com psw=***"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("-> 0x0000 (ok)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("-> 0x1001 (wrong password)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("SV_HEART_BEAT"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("SV_LOG_OUT"), std::string::npos) << lines[3];
  // Neither the right hash nor the wrong one appears in any line, and no line holds a newline that
  // would split one request over two.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(m_hash), std::string::npos) << l;
    EXPECT_EQ(l.find("wrong-hash"), std::string::npos) << l;
    EXPECT_EQ(l.find('\n'), std::string::npos);
  }
}

// Each body has the wrong size for its command, or the logon lacks a station id. All of them are
// answered RESULT_BAD_REQUEST except the unknown command.
TEST_F(CentralTest, WrongPayloadsAndUnknownCommandsAreAnswered) {
  StartServer();
  struct Case {
    const char* name;
    uint16_t command;
    Bytes payload;
    std::string id;
    int result;
  } cases[] = {
      {"short logon", SV_LOG_ON, Bytes(131), kStation, RESULT_BAD_REQUEST},
      {"long logon", SV_LOG_ON, Bytes(133), kStation, RESULT_BAD_REQUEST},
      {"logon without station id", SV_LOG_ON, LogOnPayload(kEmail, "x"), "", RESULT_BAD_REQUEST},
      {"logout", SV_LOG_OUT, Bytes(63), kStation, RESULT_BAD_REQUEST},
      {"heartbeat with a body", SV_HEART_BEAT, Bytes(1), kStation, RESULT_BAD_REQUEST},
      {"server info", SV_SET_SV_INFO, Bytes(211), kStation, RESULT_BAD_REQUEST},
      {"power-on", SV_SET_POWER_ON_INFO, Bytes(163), kStation, RESULT_BAD_REQUEST},
      {"disk report of part of a record", SV_SET_DISK_INFO, Bytes(297), kStation,
       RESULT_BAD_REQUEST},
      {"unknown command", 0x7777, Bytes(10), kStation, RESULT_UNKNOWN_COMMAND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Request(c.command, c.payload, c.id), c.result);
  }
  // Size counts stations, not waiting reports, and none of the bad requests made one.
  EXPECT_EQ(m_server->Stations().Size(), 0u);
  // The server goes on serving.
  EXPECT_EQ(LogOn(), 0);
}

// maxFrame is lowered to 4096, so a length of 4097 is over the limit without sending a large body.
TEST_F(CentralTest, UnreadableHeadsGetAnErrorAndTheConnectionCloses) {
  CentralOptions o = Options();
  o.maxFrame = 4096;
  StartServer(o);
  // Builds a 70-byte buffer with length, constant and command in its first three 16-bit fields and
  // zeros after them.
  auto head = [](uint16_t length, uint16_t constant, uint16_t command) {
    Bytes b(70);
    wire::PutU16(b.data(), length);
    wire::PutU16(b.data() + 2, constant);
    wire::PutU16(b.data() + 4, command);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    uint16_t command;  // echoed in the error answer
  } cases[] = {
      {"an answer head sent back", ReplyBytesOf(8, SV_INTER_LINE_REQ), SV_INTER_LINE_REQ},
      {"length 69", head(69, 6, SV_LOG_ON), SV_LOG_ON},
      {"length 0", head(0, 6, SV_HEART_BEAT), SV_HEART_BEAT},
      {"longer than the limit", head(4097, 6, SV_SET_DISK_INFO), SV_SET_DISK_INFO},
      {"constant not 6", head(70, 7, SV_HEART_BEAT), SV_HEART_BEAT},
      {"two bytes of a short length", Bytes{0x00, 0x10}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::SendAll(fd, c.bytes.data(), c.bytes.size()), 0);
    ServerReplyHead answer;
    // Each unreadable head gets one 8-byte answer carrying RESULT_BAD_FRAME, and then the server
    // closes within 2000 ms.
    ASSERT_TRUE(ReadAnswer(fd, &answer));
    EXPECT_EQ(answer.length, 8);
    // In the two-byte case no command has arrived yet, so the answer echoes 0.
    EXPECT_EQ(answer.command, c.command);
    EXPECT_EQ(answer.result, RESULT_BAD_FRAME);
    EXPECT_TRUE(ClosedWithin(fd, 2000));
    ::close(fd);
  }
  // After six rejected connections the server still accepts a logon.
  EXPECT_EQ(LogOn(), 0);
}

TEST_F(CentralTest, FramesAreAssembledAcrossReadsAndSeveralShareAConnection) {
  StartServer();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  // One logon a byte at a time.
  Bytes logon = FrameBytes(SV_LOG_ON, LogOnPayload(kEmail, m_hash));
  // One byte per send with 200 µs pauses makes the server receive the frame over many reads, so it
  // must keep a partial frame between reads.
  for (uint8_t b : logon) {
    ASSERT_EQ(platform::SendAll(fd, &b, 1), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ServerReplyHead answer;
  ASSERT_TRUE(ReadAnswer(fd, &answer));
  EXPECT_EQ(answer.command, SV_LOG_ON);
  EXPECT_EQ(answer.result, 0);

  // Three frames in one write, answered in order; an unknown command in between
  // does not end the connection.
  Bytes batch = FrameBytes(SV_HEART_BEAT, {});
  Bytes unknown = FrameBytes(0x7777, Bytes(5));
  Bytes disks = FrameBytes(SV_SET_DISK_INFO, DiskPayload({{"/", 1}}));
  batch.insert(batch.end(), unknown.begin(), unknown.end());
  batch.insert(batch.end(), disks.begin(), disks.end());
  ASSERT_EQ(platform::SendAll(fd, batch.data(), batch.size()), 0);
  const std::pair<uint16_t, uint16_t> expected[] = {
      {SV_HEART_BEAT, 0}, {0x7777, RESULT_UNKNOWN_COMMAND}, {SV_SET_DISK_INFO, 0}};
  // Answers come in the order the frames were sent. The unknown command gets
  // RESULT_UNKNOWN_COMMAND without the connection closing.
  for (const auto& [command, result] : expected) {
    ASSERT_TRUE(ReadAnswer(fd, &answer));
    EXPECT_EQ(answer.command, command);
    EXPECT_EQ(answer.result, result);
  }
  ::close(fd);
  // The disk report in the batch took effect, so the frame after the unknown one was read from the
  // right offset.
  EXPECT_EQ(Station().disks.size(), 1u);
}

// The stalled connection is never finished or closed by the client, so only the server's idle
// timeout can end it.
TEST_F(CentralTest, AStalledClientNeitherBlocksOthersNorStaysForever) {
  CentralOptions o = Options();
  // Long enough that the other client's logon, on a loaded machine too, is done well
  // before a server held up by the stalled client would get to it.
  o.idleTimeoutMs = 4000;
  StartServer(o);
  // Announces a whole logon but sends only part of it.
  int stalled = Connect();
  ASSERT_GE(stalled, 0);
  Bytes logon = FrameBytes(SV_LOG_ON, LogOnPayload(kEmail, m_hash));
  // Only 100 bytes of the frame go out, so the server holds a partial frame on this connection.
  ASSERT_EQ(platform::SendAll(stalled, logon.data(), 100), 0);

  auto t0 = Clock::now();
  EXPECT_EQ(LogOn(), 0);
  // The other logon must finish within 2500 ms, well under the 4000 ms idle timeout, which shows
  // it was not queued behind the stalled connection.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
            2500);
  // The idle timeout closes the stalled connection within 10000 ms.
  EXPECT_TRUE(ClosedWithin(stalled, 10000));
  ::close(stalled);
}

TEST_F(CentralTest, SurvivesGarbage) {
  StartServer();
  // The fixed seed 7 makes every run send the same junk.
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    Bytes junk(1 + rng() % 300);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // Even rounds write a head with length 70 to 269, constant 6 and a command from 0x1001 to
    // 0x1011, so the server gets past its head checks. Odd rounds stay raw random bytes.
    if (i % 2 == 0) {  // half of them start with a plausible head
      if (junk.size() < 70) junk.resize(70);
      ServerMsgHead{static_cast<uint16_t>(70 + rng() % 200), 6,
                    static_cast<uint16_t>(0x1001 + rng() % 0x11), "X"}
          .Encode(junk.data());
    }
    // The send result is ignored because the server may already have closed on a bad head.
    platform::SendAll(fd, junk.data(), junk.size());
    ::close(fd);
  }
  EXPECT_EQ(LogOn(), 0);
  auto deadline = Clock::now() + std::chrono::seconds(2);
  // Every connection the client closed must also be dropped by the server, within 2 seconds.
  while (m_server->ConnectionCount() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m_server->ConnectionCount(), 0u);
}

// 16 threads each log on and send a heartbeat 10 times under their own id, so 160 successes are
// expected.
TEST_F(CentralTest, ServesManyClientsAtOnce) {
  StartServer();
  constexpr int kClients = 16, kRounds = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      char id[32];
      // Ids differ only in the last byte, 00 through 0F.
      std::snprintf(id, sizeof id, "02-00-00-00-00-%02X", i);
      for (int r = 0; r < kRounds; ++r) {
        if (LogOn(id) == 0 && Request(SV_HEART_BEAT, {}, id) == 0) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kClients * kRounds);
  // Repeated logons of one id reuse its record, giving 16 stations rather than 160.
  EXPECT_EQ(m_server->Stations().Size(), static_cast<size_t>(kClients));
  // Thread 15 sent 10 logons and 10 heartbeats, so its record counts 20 requests.
  EXPECT_EQ(Station("02-00-00-00-00-0F").requests, 2u * kRounds);
}

TEST_F(CentralTest, LimitsConnectionsAndStations) {
  CentralOptions o = Options();
  o.maxConnections = 2;
  o.maxStations = 2;
  StartServer(o);
  int a = Connect(), b = Connect();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto deadline = Clock::now() + std::chrono::seconds(2);
  // This waits until the server holds both connections, so the third connect is the one over the
  // limit.
  while (m_server->ConnectionCount() < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int c = Connect();
  ASSERT_GE(c, 0);
  // The third connection, beyond maxConnections of 2, is closed by the server.
  EXPECT_TRUE(ClosedWithin(c, 2000));
  ::close(c);
  ::close(a);
  ::close(b);
  deadline = Clock::now() + std::chrono::seconds(2);
  // This waits for the server to drop a and b, so the connection limit does not refuse the
  // requests that follow.
  while (m_server->ConnectionCount() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Reports from stations without a logon wait apart up to the limit, the least recently
  // seen making room...
  m_now = 10;
  EXPECT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/1", 1}}), "S1"), RESULT_NOT_LOGGED_ON);
  m_now = 20;
  EXPECT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/2", 1}}), "S2"), RESULT_NOT_LOGGED_ON);
  m_now = 30;
  // With room for two waiting reports, S3 at time 30 evicts S1, the least recently seen at time
  // 10, leaving S2 and S3 waiting.
  EXPECT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/3", 1}}), "S3"), RESULT_NOT_LOGGED_ON);
  EXPECT_EQ(m_server->Stations().ParkedSize(), 2u);
  EXPECT_EQ(m_server->Stations().Size(), 0u);
  // ...and take no place of a station: the first logons take theirs.
  EXPECT_EQ(LogOn("S1"), 0);
  // S1's report was evicted, so its logon starts with no disks, while S3's waiting /3 report is
  // applied.
  EXPECT_TRUE(Station("S1").disks.empty());
  EXPECT_EQ(LogOn("S3"), 0);
  ASSERT_EQ(Station("S3").disks.size(), 1u);
  EXPECT_EQ(Station("S3").disks[0].drive, "/3");
  // A logon makes room by dropping a station that is not logged on.
  EXPECT_EQ(Request(SV_LOG_OUT, AccountPayload(kEmail, m_hash), "S1"), 0);
  // Once S1 has logged out, S4's logon removes S1 to take its place.
  EXPECT_EQ(LogOn("S4"), 0);
  EXPECT_FALSE(m_server->Stations().Find("S1").has_value());
  EXPECT_EQ(LogOn("S5"), RESULT_SERVER_ERROR);  // both places hold logged-on stations
}

TEST_F(CentralTest, WritesTheStateFile) {
  CentralOptions o = Options();
  o.stateFile = m_dir.Sub("state.json");
  o.stateWriteDelayMs = 20;
  StartServer(o);
  ASSERT_EQ(LogOn(), 0);
  ASSERT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/srv", 42}})), 0);

  Json::Value root;
  auto deadline = Clock::now() + std::chrono::seconds(3);
  bool found = false;
  // The file is written after a delay, so it is polled every 20 ms for up to 3 s until it parses
  // with one station and one volume. A partly written or earlier file is just read again on the
  // next round.
  while (!found && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(o.stateFile);
    Json::CharReaderBuilder rb;
    std::string errs;
    if (in && Json::parseFromStream(rb, in, &root, &errs) && root["stations"].size() == 1 &&
        root["stations"][0]["disks"]["volumes"].size() == 1)
      found = true;
  }
  ASSERT_TRUE(found);
  const Json::Value& s = root["stations"][0];
  EXPECT_EQ(s["station"].asString(), kStation);
  EXPECT_TRUE(s["loggedOn"].asBool());
  EXPECT_EQ(s["email"].asString(), kEmail);
  EXPECT_EQ(s["disks"]["volumes"][0]["drive"].asString(), "/srv");
  EXPECT_EQ(s["disks"]["volumes"][0]["freeMiB"].asUInt(), 42u);

  // Stopping writes the latest state.
  ASSERT_EQ(Request(SV_LOG_OUT, AccountPayload(kEmail, m_hash)), 0);
  // Stopping writes the logged-out state right away, so the file is read once with no polling.
  StopServer();
  std::ifstream in(o.stateFile);
  Json::CharReaderBuilder rb;
  std::string errs;
  ASSERT_TRUE(Json::parseFromStream(rb, in, &root, &errs)) << errs;
  EXPECT_FALSE(root["stations"][0]["loggedOn"].asBool());
}

TEST(CentralStart, ReportsWhatKeepsItFromStarting) {
  support::TempDir dir;
  std::string error;
  CentralOptions noDb;
  // Default options name no account database, so Start fails with an error that mentions the
  // account store.
  EXPECT_FALSE(CentralServer(noDb).Start(&error));
  EXPECT_NE(error.find("account store"), std::string::npos) << error;

  CentralOptions badDb;
  // A directory given as the database path also fails in the account store.
  badDb.accountDb = dir.path();  // a folder
  EXPECT_FALSE(CentralServer(badDb).Start(&error));
  EXPECT_NE(error.find("account store"), std::string::npos) << error;

  // A port in use.
  CentralOptions first;
  first.accountDb = dir.Sub("a.db");
  CentralServer one(first);
  ASSERT_TRUE(one.Start(&error)) << error;
  CentralOptions second = first;
  // The second server asks for the port the first is already bound to, so its listen fails.
  second.listenPort = one.Port();
  CentralServer two(second);
  EXPECT_FALSE(two.Start(&error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

}  // namespace
