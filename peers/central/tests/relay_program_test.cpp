// The relay with the built programs: tirvan-central, TirvanClient under the built-in
// service manager (configured for that server, with the account stored), and
// tirvan-device reaching the PC through the server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "central/account_store.h"
#include "central_fixture.h"
#include "contract/station_binding.h"
#include "support/temp_dir.h"
#include "system_harness.h"

namespace {

using systest::WaitUntil;

TEST(RelayProgramTest, DeviceListsTheSharesOfARunningServiceThroughTheServer) {
  support::TempDir tmp;
  systest::Central central(tmp, "relay@tirvan.test", "relay");
  ASSERT_TRUE(central.Start()) << central.Output();

  const std::string share = tmp.Sub("share");
  tmp.MakeDir("share");
  tmp.Write("share/hello.txt", "hello");
  systest::ServiceOptions options;
  options.shares = {share};
  options.central = &central;
  options.logPriority = 700;
  systest::Service service(tmp, options);
  ASSERT_TRUE(service.Start()) << service.Output();

  std::string station;
  ASSERT_TRUE(WaitUntil([&] { return !(station = central.LoggedOnStation()).empty(); }, 20000,
                        20))
      << tmp.Read("central-state.json") << central.Output();

  auto device = [&](const std::vector<std::string>& args, const std::string& psw) {
    std::vector<std::string> argv{systest::DeviceProgram(), "--relay", central.Address(),
                                  "--account", central.email(), "--hash", psw, "--station",
                                  station, "--timeout", "5000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::RunCommand(argv, 30000);
  };
  // The relay connection comes up right after the start.
  ASSERT_TRUE(service.WaitRelay(central, 15000)) << central.Output();
  platform::CommandResult shares = device({"shares"}, central.hash());
  ASSERT_EQ(shares.exitCode, 0) << shares.out << shares.err << central.Output();
  // The share, then the default folder.
  EXPECT_EQ(shares.out, share + "\n" + service.DefaultFolder() + "\n");

  platform::CommandResult ls = device({"ls", share}, central.hash());
  ASSERT_EQ(ls.exitCode, 0) << ls.out << ls.err;
  EXPECT_NE(ls.out.find("hello.txt"), std::string::npos) << ls.out;

  platform::CommandResult wrong = device({"shares"}, central::HashPassword("guess"));
  EXPECT_NE(wrong.exitCode, 0);
  EXPECT_NE(wrong.err.find("wrong password"), std::string::npos) << wrong.err;

  std::string log = central.Output();
  EXPECT_NE(log.find("relay station=" + station), std::string::npos) << log;
  EXPECT_NE(log.find("logged on for station=" + station), std::string::npos) << log;
}

// A running service with one share, logged on to the server with the server's account,
// its relay connection up.
struct RelayedPc {
  explicit RelayedPc(support::TempDir& tmp, systest::Central& central) {
    tmp.MakeDir("share");
    tmp.Write("share/hello.txt", "hello");
    share = tmp.Sub("share");
    systest::ServiceOptions options;
    options.shares = {share};
    options.central = &central;
    options.logPriority = 700;
    service = std::make_unique<systest::Service>(tmp, options);
  }
  // Starts it and waits for its logon and relay.
  ::testing::AssertionResult Start(const support::TempDir& tmp, const systest::Central& central) {
    if (!service->Start()) return ::testing::AssertionFailure() << service->Output();
    if (!WaitUntil([&] { return !(station = central.LoggedOnStation()).empty(); }, 30000, 20))
      return ::testing::AssertionFailure() << "no logon\n" << tmp.Read("central-state.json") << central.Output();
    if (!service->WaitRelay(central, 30000))
      return ::testing::AssertionFailure() << "no relay\n" << central.Output();
    return ::testing::AssertionSuccess();
  }
  // The shares a new device of the account lists through the relay.
  std::vector<std::string> Shares(const systest::Central& central, const std::string& name) const {
    std::vector<std::string> shares;
    auto device = service->Relay(central, name, 5000);
    if (!device || !device->GetShares(shares)) return {"(failed)"};
    return shares;
  }

  std::string share, station;
  std::unique_ptr<systest::Service> service;
};

// Another account names the PC's station id in its logon, from another address, and
// keeps a relay connection for it going there, once and then again and again: the logon
// is refused and changes nothing, the relay connection is never taken, and the PC's
// devices, connected before and new ones, keep working through the relay throughout.
TEST(RelayProgramTest, AnotherAccountCannotTakeOverThePcOnTheRelay) {
  support::TempDir tmp;
  systest::Central central(tmp, "relay@tirvan.test", "relay");
  ASSERT_TRUE(central.AddAccount("intruder@tirvan.test", "intruder"));
  ASSERT_TRUE(central.Start()) << central.Output();
  RelayedPc pc(tmp, central);
  ASSERT_TRUE(pc.Start(tmp, central));
  const std::vector<std::string> expected{pc.share, pc.service->DefaultFolder()};
  auto phone = pc.service->Relay(central, "phone", 5000);
  ASSERT_TRUE(phone);

  const std::string hash = central::HashPassword("intruder");
  const central_test::Bytes logOn =
      central_test::LogOnPayload("intruder@tirvan.test", hash, "Linux", pc.station);
  int relay = central_test::ConnectFromTo("127.0.0.2", central.port());
  ASSERT_GE(relay, 0);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int fd = central_test::ConnectFromTo("127.0.0.2", central.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(central_test::Exchange(fd, SV_LOG_ON, logOn, pc.station), SV_RESULT_STATION_HELD);
    ::close(fd);
    EXPECT_EQ(central_test::Exchange(relay, SV_INTER_LINE_REQ, {}, pc.station), 0x1002);
    std::vector<std::string> shares;
    EXPECT_TRUE(phone->GetShares(shares));
    EXPECT_EQ(shares, expected);
    if (round % 5 == 0) {
      EXPECT_EQ(pc.Shares(central, "tablet"), expected);
    }
  }
  ::close(relay);
  auto record = central.Station();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["email"].asString(), "relay@tirvan.test");
  const std::string log = central.Output();
  EXPECT_NE(log.find("email=intruder@tirvan.test psw=*** os=Linux (the station is held by another "
                     "account's session) -> 0x100D"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("replaces the relay connection"), std::string::npos) << log;
}

// Four addresses hold every place the server has, and take back any place that comes
// free: the service still logs on and keeps its relay connection, and a device lists
// its shares through the relay.
TEST(RelayProgramTest, AServerFullOfFourAddressesStillTakesInTheServiceAndItsDevices) {
  support::TempDir tmp;
  systest::Central central(tmp, "relay@tirvan.test", "relay");
  constexpr int kPerAddress = 16;
  ASSERT_TRUE(central.Start({"--max-connections", std::to_string(4 * kPerAddress),
                             "--max-connections-per-address", std::to_string(kPerAddress)}))
      << central.Output();
  const std::vector<std::string> attackers{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  // Each place is taken by a connection the server has answered a heartbeat on.
  auto take = [&](const std::string& from) {
    int fd = central_test::ConnectFromTo(from.c_str(), central.port());
    if (fd >= 0 &&
        central_test::Exchange(fd, SV_HEART_BEAT, {}, "AB-AB-AB-AB-AB-AB", 2000) == 0x1002)
      return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  };
  std::vector<std::vector<int>> held(attackers.size());
  for (size_t a = 0; a < attackers.size(); ++a) {
    for (int i = 0; i < kPerAddress; ++i) {
      int fd = take(attackers[a]);
      ASSERT_GE(fd, 0) << attackers[a] << " " << i;
      held[a].push_back(fd);
    }
  }
  // From now on, every place of theirs that is closed is taken again at once, and each
  // connection sends a heartbeat now and then.
  std::atomic<bool> stop{false};
  std::thread attack([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stop && std::chrono::steady_clock::now() < end) {
      for (size_t a = 0; a < attackers.size(); ++a) {
        for (int& fd : held[a]) {
          if (fd >= 0 && central_test::Exchange(fd, SV_HEART_BEAT, {}, "AB-AB-AB-AB-AB-AB", 2000) ==
                             0x1002)
            continue;
          if (fd >= 0) ::close(fd);
          fd = take(attackers[a]);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  RelayedPc pc(tmp, central);
  ::testing::AssertionResult started = pc.Start(tmp, central);
  std::vector<std::string> shares = pc.Shares(central, "phone");
  stop = true;
  attack.join();
  size_t still = 0;
  for (auto& list : held) {
    for (int fd : list) {
      if (fd < 0) continue;
      ++still;
      ::close(fd);
    }
  }
  ASSERT_TRUE(started);
  EXPECT_EQ(shares, (std::vector<std::string>{pc.share, pc.service->DefaultFolder()}));
  EXPECT_GT(still, 40u);  // the attack held on to most of its places
  const std::string log = central.Output();
  EXPECT_NE(log.find("closed: every place taken; the oldest of the 16 connections without a live "
                     "session from 127.0.0."),
            std::string::npos)
      << log;
}

}  // namespace
