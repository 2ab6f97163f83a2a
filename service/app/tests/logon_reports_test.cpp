// The reports that run on their own: the disk report's volumes and bytes at its
// interval, and the heartbeat that logs on anew, beats and reports the server info.
#include "app/logon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logon_fixture.h"

namespace logontest {

// ---- The disk report.

class DiskTest : public LogonTest {
 protected:
  void SetUp() override {
    LogonTest::SetUp();
    ServerReportOptions o = GetServerReportOptions();
    // Folders name their volume by their first path part: /C/x is on volume "C".
    o.driveRoot = [](const std::string& folder) {
      return folder.size() > 1 ? folder.substr(1, folder.find('/', 1) - 1) : std::string();
    };
    o.diskFree = [this](const std::string& root, uint64_t* bytes) {
      auto it = m_free.find(root);
      if (it == m_free.end()) return -1;
      *bytes = it->second;
      return 0;
    };
    SetServerReportOptions(o);
  }
  static void SetDefault(const std::string& def) {
    DefShareRecord dirs{};
    std::strncpy(dirs.def, def.c_str(), sizeof dirs.def - 1);
    ASSERT_EQ(SetDefaultDir(dirs), 0);
  }
  std::map<std::string, uint64_t> m_free;
};

// Shares /C/A and /C/B and the default folder /D/C: C then D. 7 TiB of free space does
// not wrap; an unreadable volume reports 0, not the previous one's figure.
TEST_F(DiskTest, VolumesOnceInFirstSeenOrder) {
  ASSERT_EQ(SetShareInfo({"/C/A", "/C/B"}), 0);
  SetDefault("/D/C");
  m_free["C"] = uint64_t{7} << 40;

  std::vector<DiskInfoRecord> records;
  CollectDiskInfo(records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].drive, "C");
  EXPECT_EQ(records[0].freeMiB, 7u << 20);
  EXPECT_EQ(records[1].drive, "D");
  EXPECT_EQ(records[1].freeMiB, 0u);

  // A volume larger than the field holds reports the field's maximum.
  m_free["D"] = uint64_t{1} << 60;
  CollectDiskInfo(records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].freeMiB, UINT32_MAX);
}

// The report at once and again after each interval, the same bytes each time; the stop
// flag ends the sleep.
TEST_F(DiskTest, ReportsAtStartAndEveryInterval) {
  const std::string station(40, 'M');
  std::strncpy(g_MacBuf, station.c_str(), sizeof g_MacBuf - 1);
  ASSERT_EQ(SetShareInfo({"/C/A", "/C/B"}), 0);
  SetDefault("/D/C");
  m_free["C"] = uint64_t{123} << 20;
  m_free["D"] = uint64_t{5} << 20;
  SetIntervals(60000, 30);

  WorkItem item(SetDiskInfo);
  ASSERT_TRUE(WaitFor([&] { return m_server.frames().size() >= 3; }));
  EXPECT_LT(item.Stop(), std::chrono::milliseconds(1000));

  Bytes expected = HeadBytes(70 + 2 * 296, 0x1011, station);
  for (auto [drive, mib] : {std::pair<std::string, uint32_t>{"C", 123}, {"D", 5}}) {
    Bytes r(296, 0);
    wire::PutU16(r.data(), 2);  // big-endian, unlike the other reports
    wire::PutU32(r.data() + 4, mib);
    PutRaw(r, 8, station.substr(0, 31));
    PutRaw(r, 40, drive);
    expected = Concat(expected, r);
  }
  for (const Bytes& f : m_server.frames()) EXPECT_EQ(f, expected);
}

TEST_F(DiskTest, NoFoldersNoReport) {
  SetIntervals(60000, 10);
  WorkItem item(SetDiskInfo);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  item.Stop();
  EXPECT_EQ(m_server.accepted(), 0);
}

// More volumes than a 16-bit length holds: the report keeps the first 221.
TEST_F(DiskTest, CapsTheNumberOfVolumes) {
  std::vector<std::string> shares;
  for (int i = 0; i < 300; ++i) shares.push_back("/V" + std::to_string(i) + "/x");
  ASSERT_EQ(SetShareInfo(shares), 0);
  SetIntervals(60000, 60000);

  WorkItem item(SetDiskInfo);
  ASSERT_TRUE(WaitFor([&] { return m_server.frames().size() == 1; }));
  item.Stop();
  Bytes f = m_server.frames()[0];
  ASSERT_EQ(kMaxDiskRecords, 221u);
  EXPECT_EQ(wire::GetU16(f.data()), 70 + 221 * 296);
  EXPECT_EQ(f.size(), 70u + 221 * 296);
  EXPECT_EQ(wire::GetText(f.data() + 70 + 220 * 296 + 40, 256), "V220");
}

// The real volumes: the mount points of a share and of the default folder; unset
// default folders name none.
TEST_F(LogonTest, RealVolumes) {
  ASSERT_EQ(SetShareInfo({m_dir.path(), "/proc/self"}), 0);
  std::vector<DiskInfoRecord> records;
  CollectDiskInfo(records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].drive, GetDriveRoot(m_dir.path()));
  EXPECT_EQ(records[1].drive, "/proc");
  EXPECT_EQ(records[1].freeMiB, 0u);
  EXPECT_EQ(records[0].stationId, kStation);
  EXPECT_EQ(records[0].sysType, 2);
}

// ---- The heartbeat.

TEST_F(LogonTest, HeartBeatLogsOnAnewThenBeatsThenReports) {
  HostProvider provider;
  provider.resolve = [](const std::string&, std::vector<uint32_t>& out) {
    out = {::inet_addr("10.9.8.7")};
    return 0;
  };
  SetHostProvider(provider);
  m_server.On(SV_LOG_ON, m_server.Reply(0x1001));
  SetIntervals(20, 60000);

  WorkItem item(HeartBeat);
  ASSERT_TRUE(WaitFor([&] { return m_server.frames().size() >= 6; }));
  item.Stop();

  std::vector<uint16_t> commands = m_server.commands();
  commands.resize(commands.size() - commands.size() % 3);
  for (size_t i = 0; i < commands.size(); i += 3) {
    EXPECT_EQ(commands[i], SV_LOG_ON) << i;
    EXPECT_EQ(commands[i + 1], SV_HEART_BEAT) << i;
    EXPECT_EQ(commands[i + 2], SV_SET_SV_INFO) << i;
  }
  // The server's refusal is the logon state, so no port is mapped; the refreshed
  // address is reported.
  EXPECT_EQ(g_LogOnRtn.load(), 0x1001);
  EXPECT_EQ(m_upnpCalls, 0);
  EXPECT_EQ(g_LocalIp.Get(), "10.9.8.7");
  Bytes info = m_server.frames()[2];
  EXPECT_EQ(Bytes(info.begin() + 78, info.begin() + 82), (Bytes{10, 9, 8, 7}));
}

// The first heartbeat waits a whole interval; a stop ends the wait at once.
TEST_F(LogonTest, HeartBeatWaitsItsIntervalAndStopsAtOnce) {
  SetIntervals(60000, 60000);
  WorkItem item(HeartBeat);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(item.Stop(), std::chrono::milliseconds(1000));
  EXPECT_EQ(m_server.accepted(), 0);
}

}  // namespace logontest
