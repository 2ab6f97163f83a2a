// Hostile clients against the running central server: one host that tries to take every
// connection, and hosts that report for a station they are not.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "central_fixture.h"

namespace {

using namespace central_test;

constexpr const char* kAttacker = "127.0.0.2";

size_t CountLines(const std::vector<std::string>& lines, const std::string& a,
                  const std::string& b = "") {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
  }));
}

// True once the peer has closed fd (without waiting).
bool ClosedNow(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Many connections from one address, each beginning the longest frame and trickling one
// more byte now and then: the address gets its share of places and no more, everybody
// else is served meanwhile, and the trickled frames are closed at their own time limit
// although every byte would restart the idle limit.
TEST_F(CentralTest, OneAddressTricklingFramesCannotShutOthersOut) {
  CentralOptions o = Options();
  o.maxConnections = 12;
  o.maxConnectionsPerAddress = 4;
  o.frameTimeoutMs = 1500;
  o.idleTimeoutMs = 60000;
  StartServer(o);

  Bytes start(80, 0);
  ServerMsgHead{0xFFFF, 6, SV_SET_DISK_INFO, kStation}.Encode(start.data());
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    int fd = ConnectFrom(kAttacker);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::SendAll(fd, start.data(), start.size()), 0);
    held.push_back(fd);
    if (i == 3) {  // the first four are in before the others come
      auto deadline = Clock::now() + std::chrono::seconds(5);
      while (m_server->ConnectionCount() < 4 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(m_server->ConnectionCount(), 4u);
    }
  }
  // The address's excess is closed at once...
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(ClosedWithin(held[i], 3000)) << i;
  EXPECT_EQ(m_server->ConnectionCount(), 4u);
  // ...and the PC, from its own address, is served while the attack goes on.
  EXPECT_EQ(LogOn(), 0);
  EXPECT_EQ(Request(SV_HEART_BEAT, {}), 0);

  // One byte per connection every 100 ms, well inside the idle limit.
  std::vector<bool> closed(4, false);
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (std::count(closed.begin(), closed.end(), true) < 4 && Clock::now() < deadline) {
    for (int i = 0; i < 4; ++i) {
      if (closed[i]) continue;
      if (ClosedNow(held[i])) {
        closed[i] = true;
        continue;
      }
      uint8_t b = 0;
      (void)::send(held[i], &b, 1, MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(closed[i]) << i;
  for (int fd : held) ::close(fd);

  auto lines = LogLines();
  EXPECT_GE(CountLines(lines, "refused: 4 connections already open from 127.0.0.2"), 1u);
  EXPECT_EQ(CountLines(lines, "127.0.0.2", "a frame not whole within 1500 ms"), 4u);
  EXPECT_EQ(CountLines(lines, "idle"), 0u);
  // The address has its places again.
  EXPECT_EQ(RequestFrom(kAttacker, SV_HEART_BEAT, {}, "AB-AB-AB-AB-AB-AB"), RESULT_NOT_LOGGED_ON);
}

// The frame limit runs per frame: whole frames further apart than it, and a frame in
// pieces that completes within it, are served.
TEST_F(CentralTest, FrameLimitLeavesSlowButWholeFramesAlone) {
  CentralOptions o = Options();
  o.frameTimeoutMs = 400;
  StartServer(o);
  ASSERT_EQ(LogOn(), 0);
  int fd = Connect();
  ASSERT_GE(fd, 0);
  Bytes beat = FrameBytes(SV_HEART_BEAT, {});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(platform::SendAll(fd, beat.data(), 30), 0);
    ASSERT_EQ(platform::SendAll(fd, beat.data() + 30, beat.size() - 30), 0);
    ServerReplyHead answer;
    ASSERT_TRUE(ReadAnswer(fd, &answer));
    EXPECT_EQ(answer.result, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // longer than the limit
  }
  EXPECT_FALSE(ClosedNow(fd));
  ::close(fd);
}

// Another host names a logged-on station in every report, and tries a wrong logon:
// each is refused with its own result and a log line, and the station's record stays as
// its PC left it. A logon from the new address moves the station there.
TEST_F(CentralTest, ReportsCountOnlyFromTheAddressOfTheLogOn) {
  StartServer();
  ASSERT_EQ(LogOn(), 0);
  const uint8_t ip[4] = {192, 168, 1, 20};
  ASSERT_EQ(Request(SV_SET_SV_INFO, SvInfoPayload(ip, 61636, 15002, "studio-pc")), 0);
  ASSERT_EQ(Request(SV_SET_POWER_ON_INFO, PowerOnPayload(kEmail, "studio-pc")), 0);
  ASSERT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/", 1024}})), 0);
  ASSERT_EQ(Request(SV_HEART_BEAT, {}), 0);
  const StationState before = Station();

  m_now = 5'000'000;
  const uint8_t evilIp[4] = {10, 6, 6, 6};
  struct Case {
    const char* name;
    uint16_t command;
    Bytes payload;
    int result;
  } cases[] = {
      {"heartbeat", SV_HEART_BEAT, {}, RESULT_NOT_LOGON_ADDRESS},
      {"server info", SV_SET_SV_INFO, SvInfoPayload(evilIp, 1, 2, "evil"), RESULT_NOT_LOGON_ADDRESS},
      {"power-on", SV_SET_POWER_ON_INFO, PowerOnPayload(kEmail, "evil"), RESULT_NOT_LOGON_ADDRESS},
      {"disks", SV_SET_DISK_INFO, DiskPayload({{"/evil", 1}}), RESULT_NOT_LOGON_ADDRESS},
      {"wrong hash", SV_LOG_ON, LogOnPayload(kEmail, "guess"), RESULT_WRONG_PASSWORD},
      {"unknown account", SV_LOG_ON, LogOnPayload("x@example.com", "guess"), RESULT_UNKNOWN_ACCOUNT},
      {"logout with a wrong hash", SV_LOG_OUT, AccountPayload(kEmail, "guess"),
       RESULT_WRONG_PASSWORD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestFrom(kAttacker, c.command, c.payload), c.result);
  }
  StationState after = Station();
  EXPECT_TRUE(after.loggedOn);
  EXPECT_EQ(after.logOnAddress, "127.0.0.1");
  EXPECT_EQ(after.peerAddress, before.peerAddress);
  EXPECT_EQ(after.lastSeen, before.lastSeen);
  EXPECT_EQ(after.lastHeartBeat, before.lastHeartBeat);
  EXPECT_EQ(after.requests, before.requests);
  EXPECT_EQ(after.localIp, "192.168.1.20");
  EXPECT_EQ(after.externalPort, 61636);
  EXPECT_EQ(after.hostName, "studio-pc");
  EXPECT_EQ(after.powerOnHostName, "studio-pc");
  ASSERT_EQ(after.disks.size(), 1u);
  EXPECT_EQ(after.disks[0].drive, "/");
  EXPECT_EQ(CountLines(LogLines(), "127.0.0.2:", "-> 0x100B (not the address of its logon)"), 4u);

  // What the other host reports for a station that has not logged on yet makes no station,
  // and that station's first logon, from its own address, does not take it.
  const std::string fresh = "0A-0B-0C-0D-0E-0F";
  EXPECT_EQ(RequestFrom(kAttacker, SV_SET_DISK_INFO, DiskPayload({{"/evil", 1}}), fresh),
            RESULT_NOT_LOGGED_ON);
  EXPECT_FALSE(m_server->Stations().Find(fresh).has_value());
  ASSERT_EQ(LogOn(fresh), 0);
  EXPECT_TRUE(Station(fresh).disks.empty());

  // The PC logs on from a new address: its reports count from there, not from the old one.
  ASSERT_EQ(RequestFrom(kAttacker, SV_LOG_ON, LogOnPayload(kEmail, m_hash)), 0);
  EXPECT_EQ(Station().logOnAddress, "127.0.0.2");
  EXPECT_EQ(RequestFrom(kAttacker, SV_HEART_BEAT, {}), 0);
  EXPECT_EQ(RequestFrom(kAttacker, SV_SET_DISK_INFO, DiskPayload({{"/moved", 3}})), 0);
  EXPECT_EQ(Request(SV_HEART_BEAT, {}), RESULT_NOT_LOGON_ADDRESS);
  EXPECT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/old", 4}})), RESULT_NOT_LOGON_ADDRESS);
  ASSERT_EQ(Station().disks.size(), 1u);
  EXPECT_EQ(Station().disks[0].drive, "/moved");
  // Logged out, the station still takes reports only from there.
  ASSERT_EQ(RequestFrom(kAttacker, SV_LOG_OUT, AccountPayload(kEmail, m_hash)), 0);
  EXPECT_EQ(RequestFrom(kAttacker, SV_SET_DISK_INFO, DiskPayload({{"/late", 5}})),
            RESULT_NOT_LOGGED_ON);
  EXPECT_EQ(Request(SV_SET_DISK_INFO, DiskPayload({{"/old", 4}})), RESULT_NOT_LOGON_ADDRESS);
  EXPECT_EQ(Station().disks[0].drive, "/late");
}

// Another account names a station that is logged on: its logon is refused and changes
// nothing, from any address, as long as the station's session lives (a logon or a
// heartbeat within the time-out). The station passes on at its own address only after a
// logout or once the session has lapsed; its own account continues it from anywhere.
TEST_F(CentralTest, AStationStaysWithTheAccountWhoseSessionHoldsIt) {
  const std::string other = "other@example.com";
  const std::string otherHash = HashPassword("other");
  ASSERT_NO_FATAL_FAILURE(AddAccount(other, otherHash));
  CentralOptions o = Options();
  o.sessionTimeoutMs = 180000;
  StartServer(o);
  ASSERT_EQ(LogOn(), 0);
  const StationState before = Station();

  auto hijack = [&](const char* from) {
    return RequestFrom(from, SV_LOG_ON, LogOnPayload(other, otherHash));
  };
  for (const char* from : {kAttacker, "127.0.0.1"}) {
    SCOPED_TRACE(from);
    EXPECT_EQ(hijack(from), RESULT_STATION_HELD);
    EXPECT_EQ(RequestFrom(from, SV_LOG_OUT, AccountPayload(other, otherHash)), RESULT_NOT_LOGGED_ON);
  }
  StationState after = Station();
  EXPECT_EQ(after.email, kEmail);
  EXPECT_EQ(after.logOnAddress, "127.0.0.1");
  EXPECT_EQ(after.session, before.session);
  EXPECT_EQ(after.requests, before.requests);
  EXPECT_GE(CountLines(LogLines(), "email=other@example.com",
                       "-> 0x100D (held by another account)"), 2u);

  // Heartbeats keep the session alive well past the time-out since the logon.
  for (int i = 0; i < 4; ++i) {
    m_now += 100000;
    ASSERT_EQ(Request(SV_HEART_BEAT, {}), 0);
    EXPECT_EQ(hijack(kAttacker), RESULT_STATION_HELD) << i;
  }
  // The account's own logon from a new address continues the session there.
  ASSERT_EQ(RequestFrom(kAttacker, SV_LOG_ON, LogOnPayload(kEmail, m_hash)), 0);
  EXPECT_EQ(Station().session, before.session);
  EXPECT_EQ(Station().logOnAddress, kAttacker);
  EXPECT_EQ(hijack("127.0.0.1"), RESULT_STATION_HELD);

  // Lapsed: nothing for the whole time-out. The other account takes it at the address it
  // last logged on from, in a new session.
  m_now += 180000;
  EXPECT_EQ(hijack("127.0.0.1"), RESULT_STATION_HELD);
  ASSERT_EQ(hijack(kAttacker), 0);
  EXPECT_EQ(Station().email, other);
  EXPECT_NE(Station().session, before.session);
  EXPECT_EQ(RequestFrom(kAttacker, SV_LOG_ON, LogOnPayload(kEmail, m_hash)), RESULT_STATION_HELD);
  // A logout frees it at once, there.
  ASSERT_EQ(RequestFrom(kAttacker, SV_LOG_OUT, AccountPayload(other, otherHash)), 0);
  EXPECT_EQ(RequestFrom(kAttacker, SV_LOG_ON, LogOnPayload(kEmail, m_hash)), 0);
  EXPECT_EQ(Station().email, kEmail);
}

// Once a station has logged on with an account it stays with it, in the account store,
// beyond its logouts, lapsed sessions and the server's restarts: another account takes it
// only from the address it last logged on from, or once it has not been heard from for
// the keep time; every other logon is refused with its own answer and changes nothing.
// The same account takes it at once from anywhere; a new station goes to the first account.
TEST_F(CentralTest, AStationStaysBoundToItsAccountUntilHandedOverWhereItLives) {
  const std::string other = "other@example.com";
  const std::string otherHash = HashPassword("other");
  ASSERT_NO_FATAL_FAILURE(AddAccount(other, otherHash));
  CentralOptions o = Options();
  o.sessionTimeoutMs = 180000;
  o.stationKeepDays = 7;
  constexpr int64_t kDay = 86400000;
  StartServer(o);
  auto logOn = [&](const char* from, const std::string& email, const std::string& hash,
                   const std::string& id = kStation) {
    return RequestFrom(from, SV_LOG_ON, LogOnPayload(email, hash, "Linux", id), id);
  };
  auto theirs = [&](const char* from) { return logOn(from, other, otherHash); };
  auto mine = [&](const char* from) { return logOn(from, kEmail, m_hash); };

  ASSERT_EQ(mine("127.0.0.1"), 0);
  ASSERT_EQ(RequestFrom("127.0.0.1", SV_LOG_OUT, AccountPayload(kEmail, m_hash)), 0);
  const StationState pc = Station();
  // Logged out, lapsed, and after a restart of the server: the other account's logons from
  // elsewhere are refused, and its heartbeats and reports do not count.
  struct Step {
    const char* name;
    std::function<void()> before;
    bool recordKept;  // the server's record of the station outlives this step (not a restart)
  } steps[] = {
      {"logged out", [] {}, true},
      {"lapsed", [&] { m_now += 200000; }, true},
      {"six days later", [&] { m_now += 6 * kDay; }, true},
      {"restarted", [&] { StopServer(); StartServer(o); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    EXPECT_EQ(theirs(kAttacker), RESULT_STATION_HELD);
    EXPECT_NE(RequestFrom(kAttacker, SV_HEART_BEAT, {}), 0);
    EXPECT_NE(RequestFrom(kAttacker, SV_SET_DISK_INFO, DiskPayload({{"/evil", 1}})), 0);
    // The station stays its owner's: bound to its account, and its record (while the
    // server runs) still its owner's, from its own address, with nothing of the attacker's.
    bool failed = false;
    const auto bound = m_server->Bindings().Find(kStation, &failed);
    ASSERT_FALSE(failed);
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(bound->email, kEmail);
    EXPECT_EQ(bound->address, "127.0.0.1");
    const auto s = m_server->Stations().Find(kStation);
    ASSERT_EQ(s.has_value(), step.recordKept);
    if (s) {
      EXPECT_EQ(s->email, kEmail);
      EXPECT_EQ(s->logOnAddress, "127.0.0.1");
      EXPECT_EQ(s->logOnTime, pc.logOnTime);
      EXPECT_TRUE(s->disks.empty());
    }
  }
  EXPECT_GE(CountLines(LogLines(), "email=other@example.com", "the station is held by another account: free from"), 1u);

  // Its own account takes it at once, from a new address too.
  ASSERT_EQ(mine("127.0.0.3"), 0);
  EXPECT_EQ(Station().logOnAddress, "127.0.0.3");
  EXPECT_EQ(Station().email, kEmail);
  EXPECT_NE(Station().logOnTime, pc.logOnTime);
  ASSERT_EQ(RequestFrom("127.0.0.3", SV_LOG_OUT, AccountPayload(kEmail, m_hash)), 0);
  // At the address it last logged on from, another account takes it over...
  EXPECT_EQ(theirs("127.0.0.1"), RESULT_STATION_HELD);
  ASSERT_EQ(theirs("127.0.0.3"), 0);
  EXPECT_EQ(Station().email, other);
  ASSERT_EQ(RequestFrom("127.0.0.3", SV_LOG_OUT, AccountPayload(other, otherHash)), 0);
  // ...and holds it from then on; heartbeats of its session count as heard.
  m_now += 200000;
  EXPECT_EQ(mine("127.0.0.1"), RESULT_STATION_HELD);
  ASSERT_EQ(theirs("127.0.0.3"), 0);
  for (int day = 0; day < 6; ++day) {
    m_now += kDay;
    ASSERT_EQ(RequestFrom("127.0.0.3", SV_HEART_BEAT, {}), 0);
  }
  m_now += o.sessionTimeoutMs;
  StopServer();
  StartServer(o);
  m_now += 6 * kDay;
  EXPECT_EQ(mine("127.0.0.1"), RESULT_STATION_HELD);
  // Not heard from for the keep time: free to anyone.
  m_now += kDay;
  ASSERT_EQ(mine("127.0.0.1"), 0);
  EXPECT_EQ(Station().email, kEmail);

  // A station never seen goes to the first account that logs it on.
  const std::string fresh = "0A-0B-0C-0D-0E-0F";
  ASSERT_EQ(logOn(kAttacker, other, otherHash, fresh), 0);
  EXPECT_EQ(logOn("127.0.0.1", kEmail, m_hash, fresh), RESULT_STATION_HELD);
  EXPECT_EQ(Station(fresh).email, other);

  // Without its table the server cannot tell who holds a station: logons are refused as a
  // server error and change nothing, and the server goes on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE station_bindings", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const StationState held = Station();
  EXPECT_EQ(mine("127.0.0.1"), RESULT_SERVER_ERROR);
  EXPECT_EQ(Station().logOnTime, held.logOnTime);
  EXPECT_GE(CountLines(LogLines(), "(the station table failed)"), 1u);
  EXPECT_EQ(RequestFrom("127.0.0.1", SV_HEART_BEAT, {}), 0);
}

// What one account may hold: stations bound to it, volumes of a disk report. Bindings not
// heard from for the keep time are released at its next logon of a new station.
TEST_F(CentralTest, AnAccountHoldsABoundedNumberOfStationsAndVolumes) {
  CentralOptions o = Options();
  o.maxStationsPerAccount = 3;
  o.maxVolumesPerStation = 5;
  o.stationKeepDays = 7;
  StartServer(o);
  bool failed = false;
  for (const char* id : {"S1", "S2", "S3"}) ASSERT_EQ(LogOn(id), 0) << id;
  EXPECT_EQ(LogOn("S4"), RESULT_SERVER_ERROR);
  EXPECT_FALSE(m_server->Stations().Find("S4").has_value());
  EXPECT_FALSE(m_server->Bindings().Find("S4", &failed).has_value());
  EXPECT_EQ(LogOn("S2"), 0);  // one it holds logs on again
  ASSERT_EQ(Request(SV_LOG_OUT, AccountPayload(kEmail, m_hash), "S1"), 0);
  EXPECT_EQ(LogOn("S4"), 0);
  EXPECT_FALSE(m_server->Bindings().Find("S1", &failed).has_value());
  EXPECT_EQ(CountLines(LogLines(), "station=S4", "releases S1, heard from longest ago"), 1u);
  EXPECT_FALSE(Station("S1").loggedOn);


  std::vector<std::pair<std::string, uint32_t>> volumes;
  for (int i = 0; i < 9; ++i) volumes.emplace_back("/v" + std::to_string(i), 1);
  ASSERT_EQ(Request(SV_SET_DISK_INFO, DiskPayload(volumes), "S2"), 0);
  StationState s = Station("S2");
  ASSERT_EQ(s.disks.size(), 5u);
  EXPECT_EQ(s.disks[4].drive, "/v4");
  EXPECT_EQ(CountLines(LogLines(), "volumes=9", "(the first 5 kept)"), 1u);

  // Eight days later its three bindings are outdated: a new station releases them all.
  m_now += 8 * 86400000LL;
  ASSERT_EQ(LogOn("S5"), 0);
  EXPECT_EQ(m_server->Bindings().CountOf(kEmail, &failed), 1u);
  EXPECT_EQ(CountLines(LogLines(), "station=S5", "releases S2, S3, S4, not heard from for 7 days"), 1u);
  EXPECT_EQ(Request(SV_HEART_BEAT, {}, "S2"), RESULT_NOT_LOGGED_ON);
}

// Reports of stations that never log on are held within a byte bound, and one address
// cannot take all of it: a flood from one address drops its own oldest sets first, and
// what another address parked waits for its station's logon.
TEST_F(CentralTest, ParkedReportsStayWithinTheirBoundsOldestFirst) {
  CentralOptions o = Options();
  o.park.maxBytes = 400000;
  o.park.maxBytesPerAddress = 150000;
  o.maxVolumesPerStation = 221;
  StartServer(o);
  std::vector<std::pair<std::string, uint32_t>> volumes;
  for (int i = 0; i < 221; ++i) volumes.emplace_back(std::string(250, 'a' + i % 26), 1);
  const Bytes full = DiskPayload(volumes);
  ASSERT_EQ(full.size() + 70, 65486u);

  ASSERT_EQ(RequestFrom(kAttacker, SV_SET_DISK_INFO, DiskPayload({{"/mine", 7}}), "AA-AA-AA-AA-AA-AA"),
            RESULT_NOT_LOGGED_ON);
  int fd = Connect();
  ASSERT_GE(fd, 0);
  auto id = [](int i) { return "F-" + std::to_string(i); };
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Exchange(fd, SV_SET_DISK_INFO, full, id(i)), RESULT_NOT_LOGGED_ON) << i;
  ::close(fd);
  EXPECT_LE(m_server->Stations().ParkedBytesFrom("127.0.0.1"), o.park.maxBytesPerAddress);
  EXPECT_LE(m_server->Stations().ParkedBytes(), o.park.maxBytes);
  EXPECT_GE(m_server->Stations().ParkedBytesFrom("127.0.0.1"), 60000u);  // the newest stay

  ASSERT_EQ(LogOn(id(59)), 0);
  EXPECT_EQ(Station(id(59)).disks.size(), 221u);
  ASSERT_EQ(LogOn(id(0)), 0);
  EXPECT_TRUE(Station(id(0)).disks.empty());
  ASSERT_EQ(RequestFrom(kAttacker, SV_LOG_ON, LogOnPayload(kEmail, m_hash), "AA-AA-AA-AA-AA-AA"), 0);
  ASSERT_EQ(Station("AA-AA-AA-AA-AA-AA").disks.size(), 1u);
  EXPECT_EQ(Station("AA-AA-AA-AA-AA-AA").disks[0].drive, "/mine");
}

// Many addresses fill a full server with connections that never log on, and keep
// connecting: those are what makes room, the oldest of the address holding the most of
// them, while eight PCs behind one NAT address, which holds more connections than any
// other, keep every one of theirs; a new PC still logs on.
TEST_F(CentralTest, AFullServerClosesConnectionsWithoutALiveSessionFirst) {
  CentralOptions o = Options();
  o.maxConnections = 48;
  o.maxConnectionsPerAddress = 64;
  StartServer(o);
  constexpr const char* kNat = "127.0.0.5";
  struct Held {
    int fd;
    uint16_t command;
    std::string station;
  };
  std::vector<Held> nat;
  for (int pc = 0; pc < 8; ++pc) {
    const std::string id = "NAT-PC-" + std::to_string(pc);
    ASSERT_EQ(RequestFrom(kNat, SV_LOG_ON, LogOnPayload(kEmail, m_hash, "Linux", id), id), 0);
    // Its relay connection and two on which it reported.
    for (uint16_t command : {SV_INTER_LINE_REQ, SV_HEART_BEAT, SV_HEART_BEAT}) {
      int fd = ConnectFrom(kNat);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(Exchange(fd, command, {}, id), 0) << id;
      nat.push_back({fd, command, id});
    }
  }
  ASSERT_EQ(m_server->ConnectionCount(), 24u);

  std::vector<int> attack;
  for (int a = 0; a < 100; ++a) {
    const std::string from = "127.1." + std::to_string(a / 50) + "." + std::to_string(1 + a % 50);
    for (int k = 0; k < 3; ++k) {
      // Connects outrun the accepts here: one whose SYN finds the queue full is retried.
      int fd = ConnectFromTo(from.c_str(), m_server->Port(), 10000);
      ASSERT_GE(fd, 0) << from << " " << std::strerror(errno);
      attack.push_back(fd);
    }
  }
  ASSERT_TRUE(WaitFor([&] { return m_server->ConnectionCount() == o.maxConnections; }, 5000));

  for (const Held& h : nat) {
    SCOPED_TRACE(h.station);
    EXPECT_FALSE(ClosedNow(h.fd));
    EXPECT_EQ(Exchange(h.fd, h.command, {}, h.station), 0);
  }
  EXPECT_EQ(RequestFrom("127.0.0.9", SV_LOG_ON, LogOnPayload(kEmail, m_hash, "Linux", "NEW-PC"),
                        "NEW-PC"),
            0);
  EXPECT_EQ(RequestFrom(kNat, SV_LOG_ON, LogOnPayload(kEmail, m_hash, "Linux", "NAT-PC-0"),
                        "NAT-PC-0"),
            0);
  const auto lines = LogLines();
  EXPECT_GE(CountLines(lines, "connections without a live session from 127.1."), 1u);
  EXPECT_EQ(CountLines(lines, "from 127.0.0.5 makes room"), 0u);
  for (const Held& h : nat) ::close(h.fd);
  for (int fd : attack) ::close(fd);
}

}  // namespace
