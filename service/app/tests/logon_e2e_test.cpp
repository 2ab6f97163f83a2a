// End to end: tirvan-central with a demo account, tirvan-igd as the home router, and the
// built TirvanClient under the built-in service manager, configured to use both. The
// service logs on at start, reports its addresses, power-on and disks, heartbeats at the
// interval its environment sets, maps its port; a stop logs it out.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_test_util.h"
#include "central/account_store.h"
#include "comm/utils.h"
#include "contract/opcodes.h"
#include "contract/station_binding.h"
#include "contract/wire.h"
#include "platform/net.h"
#include "support/temp_dir.h"
#include "system_harness.h"

namespace {

constexpr const char* kEmail = "demo@tirvan.test";
constexpr const char* kPassword = "demo";

TEST(LogonEndToEndTest, LogsOnReportsHeartbeatsAndLogsOut) {
  support::TempDir tmp;
  // The central server with the demo account.
  systest::Central central(tmp, kEmail, kPassword);
  ASSERT_TRUE(central.Start()) << central.Output();

  // The home router.
  systest::Child gateway({systest::IgdProgram()}, tmp.Sub("igd.out"));
  std::string rootUrl = gateway.WaitLine("root description ", 10000);
  ASSERT_FALSE(rootUrl.empty()) << gateway.Output();

  // The service's install root, pointed at the server, with the account the tray
  // program would have stored.
  systest::ServiceOptions options;
  options.central = &central;
  options.logPriority = 700;
  options.env = {{"TIRVAN_HEARTBEAT_MS", "200"}, {"TIRVAN_UPNP_ROOT_URL", rootUrl}};
  systest::Service service(tmp, options);
  ASSERT_TRUE(service.Start()) << service.Output();

  // Logged on, with its addresses and the mapped port, its power-on and its disks.
  std::optional<Json::Value> pc;
  bool reported = apptest::WaitUntil(
      [&] {
        pc = central.Station();
        return pc && (*pc)["loggedOn"].asBool() && (*pc)["powerOn"]["time"].asInt64() != 0 &&
               (*pc)["disks"]["time"].asInt64() != 0 && (*pc)["lastHeartBeat"].asInt64() != 0;
      },
      20000);
  ASSERT_TRUE(reported) << tmp.Read("central-state.json") << central.Output() << service.Log();
  EXPECT_EQ((*pc)["email"].asString(), kEmail);
  EXPECT_EQ((*pc)["systemType"].asInt(), 2);
  EXPECT_EQ((*pc)["powerOn"]["email"].asString(), kEmail);
  EXPECT_EQ((*pc)["serverInfo"]["externalPort"].asInt(), 61617);
  EXPECT_NE((*pc)["serverInfo"]["localPort"].asInt(), 0);
  EXPECT_FALSE((*pc)["serverInfo"]["hostName"].asString().empty());
  ASSERT_GE((*pc)["disks"]["volumes"].size(), 1u);
  EXPECT_EQ((*pc)["disks"]["volumes"][0]["drive"].asString(), GetDriveRoot(service.root()));
  EXPECT_NE(gateway.Output().find("SOAP AddPortMapping"), std::string::npos) << gateway.Output();
  EXPECT_NE(gateway.Output().find("NewExternalPort=61617"), std::string::npos);

  // The heartbeat goes on at its interval.
  int64_t beat = (*pc)["lastHeartBeat"].asInt64();
  EXPECT_TRUE(apptest::WaitUntil(
      [&] {
        pc = central.Station();
        return pc && (*pc)["lastHeartBeat"].asInt64() > beat;
      },
      10000));

  // A stop logs the PC out.
  EXPECT_TRUE(service.Stop());
  EXPECT_TRUE(apptest::WaitUntil(
      [&] {
        pc = central.Station();
        return pc && !(*pc)["loggedOn"].asBool() && (*pc)["logOutTime"].asInt64() != 0;
      },
      10000))
      << tmp.Read("central-state.json");
  EXPECT_TRUE(apptest::InOrder(central.Output(), {"SV_LOG_ON", "SV_SET_SV_INFO",
                                                  "SV_SET_POWER_ON_INFO", "SV_HEART_BEAT",
                                                  "SV_LOG_OUT"}))
      << central.Output();
}

// One request from source (another loopback address) to the central server: the
// answer's result, or -1.
int FromAddress(const char* source, uint16_t port, uint16_t command,
                const std::vector<uint8_t>& payload, const std::string& station) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &sin.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      platform::ConnectFd(fd, htonl(INADDR_LOOPBACK), port, 5000) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::vector<uint8_t> frame(ServerMsgHead::kSize + payload.size());
  ServerMsgHead{static_cast<uint16_t>(frame.size()), 6, command, station}.Encode(frame.data());
  std::copy(payload.begin(), payload.end(), frame.begin() + ServerMsgHead::kSize);
  uint8_t answer[ServerReplyHead::kSize];
  platform::SetSocketTimeouts(fd, 5000);
  int result = -1;
  if (platform::SendAll(fd, frame.data(), frame.size()) == 0 &&
      platform::RecvAll(fd, answer, sizeof answer) == 0) {
    result = ServerReplyHead::Decode(answer).result;
  }
  ::close(fd);
  return result;
}

// Another account from another address logs on with the PC's station id (no secret) and
// sends heartbeats, over and over, once the PC's session has lapsed (the PC switched off):
// the station stays with the PC's account and the PC's own log-ons succeed. Where the
// other account does hold the station (a server that keeps stations for no day), the
// refusal reaches the service's log and the logon state the tray program reads.
TEST(LogonEndToEndTest, AnotherAccountDoesNotTakeThePcsStationWhileItIsOff) {
  constexpr const char* kIntruder = "intruder@tirvan.test";
  constexpr const char* kFrom = "127.0.0.2";
  support::TempDir tmp;
  systest::Central central(tmp, kEmail, kPassword);
  ASSERT_TRUE(central.AddAccount(kIntruder, "intruder"));
  ASSERT_TRUE(central.Start({"--session-timeout", "1000"})) << central.Output();
  systest::ServiceOptions options;
  options.central = &central;
  options.logPriority = 700;
  options.env = {{"TIRVAN_HEARTBEAT_MS", "200"}};
  systest::Service service(tmp, options);
  ASSERT_TRUE(service.Start()) << service.Output();
  std::string station;
  ASSERT_TRUE(apptest::WaitUntil([&] { return !(station = central.LoggedOnStation()).empty(); }, 20000))
      << central.Output() << service.Log();

  std::vector<uint8_t> logOn(132);
  wire::PutText(logOn.data(), 32, kIntruder);
  wire::PutText(logOn.data() + 32, 32, central::HashPassword("intruder"));
  logOn[64] = 2;
  wire::PutText(logOn.data() + 100, 32, station);
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0}, tries{0};
  auto intrude = [&] {
    while (!stop) {
      ++tries;
      if (FromAddress(kFrom, central.port(), SV_LOG_ON, logOn, station) == 0) ++taken;
      if (FromAddress(kFrom, central.port(), SV_HEART_BEAT, {}, station) == 0) ++taken;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };

  // Switched off: the session lapses while the other account tries.
  std::optional<Json::Value> pc = central.Station();
  ASSERT_TRUE(pc);
  const int64_t before = (*pc)["logOnTime"].asInt64();
  ASSERT_TRUE(service.Kill());
  std::thread attacker(intrude);
  ASSERT_TRUE(apptest::WaitUntil([&] { return tries > 40; }, 20000));  // past the time-out
  ASSERT_TRUE(service.Start()) << service.Output();
  EXPECT_TRUE(apptest::WaitUntil(
      [&] {
        pc = central.Station();
        return pc && (*pc)["email"].asString() == kEmail &&
               (*pc)["logOnTime"].asInt64() > before + 1000 && service.LogOnResult() == 0 &&
               tries > 80;
      },
      20000))
      << central.Output();
  stop = true;
  attacker.join();
  EXPECT_EQ(taken, 0);
  EXPECT_NE(central.Output().find("the station is held by another account"), std::string::npos);

  // A server that keeps stations only for their sessions: once the PC is off, the other
  // account takes its station and keeps it; the PC's log-ons are refused, every minute,
  // and the service says why.
  ASSERT_TRUE(service.Kill());
  central.Kill();
  ASSERT_TRUE(central.Start({"--session-timeout", "1000", "--station-keep-days", "0"}));
  stop = false;
  std::thread holder(intrude);
  ASSERT_TRUE(apptest::WaitUntil([&] { return taken > 2; }, 20000)) << central.Output();
  ASSERT_TRUE(service.Start()) << service.Output();
  EXPECT_TRUE(apptest::WaitUntil(
      [&] {
        return service.LogOnResult() == SV_RESULT_STATION_HELD &&
               service.Log().find("the central server holds this PC") != std::string::npos;
      },
      20000))
      << service.LogOnResult() << service.Log();
  stop = true;
  holder.join();
}

}  // namespace
