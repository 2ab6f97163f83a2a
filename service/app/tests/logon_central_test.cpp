// Logon and the reports against tirvan-central's own server, with UPnP through the
// test gateway: refused accounts, a whole session, and the heartbeat logging on anew.
#include "app/logon.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "central/central_server.h"
#include "igd/igd_emulator.h"
#include "logon_fixture.h"

namespace logontest {

// ---- Against tirvan-central.

class CentralLogonTest : public LogonTest {
 protected:
  void SetUp() override {
    LogonTest::SetUp();
    central::AccountStore store;
    std::string error;
    ASSERT_TRUE(store.Open(m_dir.Sub("central.db"), &error)) << error;
    ASSERT_TRUE(store.Add(kEmail, m_hash, &error)) << error;
    store.Close();

    central::CentralOptions o;
    o.accountDb = m_dir.Sub("central.db");
    m_central = std::make_unique<central::CentralServer>(o);
    ASSERT_TRUE(m_central->Start(&error)) << error;
    m_loop = std::thread([this] { m_central->Run(); });
    SetServerPort(m_central->Port());
    SetAccount(kEmail, m_hash);
  }
  void TearDown() override {
    if (m_central) {
      m_central->Stop();
      m_loop.join();
    }
    LogonTest::TearDown();
  }
  central::StationState Station() {
    auto s = m_central->Stations().Find(kStation);
    EXPECT_TRUE(s.has_value());
    return s.value_or(central::StationState{});
  }

  std::string m_hash = central::HashPassword("secret");
  std::unique_ptr<central::CentralServer> m_central;
  std::thread m_loop;
};

TEST_F(CentralLogonTest, RefusedAccounts) {
  SetAccount("nobody@example.com", m_hash);
  EXPECT_EQ(LogOn(), 0x1000);
  SetAccount(kEmail, central::HashPassword("wrong"));
  EXPECT_EQ(LogOn(), 0x1001);
  EXPECT_EQ(LogOut(), 0x1001);
  EXPECT_FALSE(m_central->Stations().Find(kStation).has_value());
}

// A whole session: logon, server info with the mapped port, power-on, disks, logout.
TEST_F(CentralLogonTest, Session) {
  igd::Emulator gateway{igd::EmulatorOptions{}};
  std::string error;
  ASSERT_TRUE(gateway.Start(&error)) << error;
  SetIgdClientFactory(nullptr);
  SetUPnPOptions(UPnPOptions{gateway.RootUrl(), 1000});
  ASSERT_EQ(SetShareInfo({m_dir.path()}), 0);

  g_LogOnRtn = LogOn();
  ASSERT_EQ(g_LogOnRtn.load(), 0);
  central::StationState s = Station();
  EXPECT_TRUE(s.loggedOn);
  EXPECT_EQ(s.email, kEmail);
  EXPECT_EQ(s.osName, kOsName);
  EXPECT_EQ(s.systemType, 2);

  EXPECT_EQ(SetSVInfo(), 0);
  SetPowerOnInfo();
  SetIntervals(60000, 60000);
  {
    WorkItem disks(SetDiskInfo);
    ASSERT_TRUE(WaitFor([&] { return Station().disksTime != 0; }));
  }
  s = Station();
  EXPECT_EQ(s.localIp, "10.1.2.3");
  EXPECT_EQ(s.externalPort, 61617);
  EXPECT_EQ(s.localPort, 15002);
  EXPECT_EQ(s.hostName, HostName().substr(0, 63));
  EXPECT_EQ(s.powerOnEmail, kEmail);
  EXPECT_EQ(s.powerOnHostName, HostName().substr(0, 63));
  ASSERT_EQ(s.disks.size(), 1u);
  EXPECT_EQ(s.disks[0].drive, GetDriveRoot(m_dir.path()));
  EXPECT_EQ(s.disks[0].systemType, 2);
  EXPECT_EQ(s.disks[0].station, kStation);
  EXPECT_TRUE(gateway.Find("TCP", "61617").has_value());

  EXPECT_EQ(LogOut(), 0);
  EXPECT_FALSE(Station().loggedOn);
}

// The heartbeat logs on anew each round: a wrong account is refused until it is
// mended, then the PC is logged on, beating and reporting.
TEST_F(CentralLogonTest, HeartBeatLogsOnAnew) {
  SetAccount(kEmail, central::HashPassword("wrong"));
  SetIntervals(20, 60000);
  WorkItem item(HeartBeat);
  ASSERT_TRUE(WaitFor([] { return g_LogOnRtn.load() == 0x1001; }));
  SetAccount(kEmail, m_hash);
  ASSERT_TRUE(WaitFor([] { return g_LogOnRtn.load() == 0; }));
  ASSERT_TRUE(WaitFor([&] {
    auto st = m_central->Stations().Find(kStation);
    return st && st->loggedOn && st->lastHeartBeat != 0 &&
           st->serverInfoTime >= st->lastHeartBeat;
  }));
  item.Stop();
  central::StationState s = Station();
  EXPECT_TRUE(s.loggedOn);
  EXPECT_EQ(s.localPort, 15002);
  EXPECT_GT(m_upnpCalls, 0);  // logged on: the mapping was tried
}

}  // namespace logontest
