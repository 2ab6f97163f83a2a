// Relayed downloads against the scripted central server: the real download handlers
// hand over to the jobs, which send frame by frame, wait while the server is full,
// reconnect, stop when asked, and run at most eight at once.
#include "app/relay_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_transfer_fixture.h"

namespace relaytest {

// ---- Downloads

TEST_F(RelayTransferTest, DownloadGoesFrameByFrameAndEndsWithItsLogRow) {
  // Each data frame is 154 bytes of overhead plus up to 1000 data bytes.
  struct Case {
    size_t size;
    uint32_t offset;
    std::vector<size_t> lengths;  // of the data frames
    uint32_t firstPackage;
  };
  // 2500 bytes become 1000, 1000, 500, hence 1154, 1154, 654. An empty file still sends one empty
  // frame of 154, and 2000 bytes end with one as well. Offset 1500 of 2500 sends from package 2.
  const Case cases[] = {
      {2500, 0, {1154, 1154, 654}, 1},
      {2000, 0, {1154, 1154, 154}, 1},
      {0, 0, {154}, 1},
      {1, 0, {155}, 1},
      {1001, 0, {1154, 155}, 1},
      {2500, 1500, {1154, 154}, 2},
  };
  // Distinct numbers and seeds, so no case reuses an earlier entry or file.
  uint32_t seq = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    SCOPED_TRACE(k.offset);
    ++seq;
    const std::string content = RandomBytes(k.size, seq);
    const std::string name = "f" + std::to_string(seq);
    Announce(name, content, seq);
    // Frames of earlier cases are skipped.
    size_t before = m_server.Frames().size();
    Call c = Start(seq, k.offset);
    EXPECT_EQ(c.result, 0);
    // The answer goes to the device over the server, not in the handler's reply.
    EXPECT_TRUE(c.reply.empty());
    ASSERT_TRUE(JobsEnd());

    std::vector<Frame> frames = m_server.Frames();
    frames.erase(frames.begin(), frames.begin() + static_cast<ptrdiff_t>(before));
    ASSERT_EQ(frames.size(), k.lengths.size() + 1);
    std::string data;
    for (size_t i = 0; i < k.lengths.size(); ++i) {
      const Frame& f = frames[i];
      ASSERT_EQ(f.bytes.size(), k.lengths[i]);
      EXPECT_EQ(wire::GetU16(f.bytes.data()), k.lengths[i]);
      EXPECT_EQ(wire::GetU16(f.bytes.data() + 2), 6);
      EXPECT_EQ(f.Command(), SV_INTER_LINE_DOWN_LOAD);
      EXPECT_EQ(f.Id(), kStation);
      EXPECT_EQ(f.Target(), kDevice);
      MsgHead inner = MsgHead::Decode(f.Inner());
      // The inner length excludes the 134 bytes in front of it.
      EXPECT_EQ(inner.length, k.lengths[i] - 134);
      EXPECT_EQ(inner.opcode, OP_DOWN_LOAD_DATA);
      EXPECT_EQ(inner.seq, seq);
      EXPECT_EQ(f.Package(), k.firstPackage + i);
      EXPECT_EQ(wire::GetU64(f.Inner() + 12), 0u);
      data += f.Data();
    }
    // The min keeps substr inside the content if the offset were past the end.
    EXPECT_EQ(data, content.substr(std::min<size_t>(k.offset, content.size())));
    const Frame& end = frames.back();
    ASSERT_TRUE(end.IsEnd());
    EXPECT_EQ(wire::GetU16(end.bytes.data()), kInterOverFrameSize);
    EXPECT_EQ(end.Target(), kDevice);
    MsgHead over = MsgHead::Decode(end.Inner());
    EXPECT_EQ(over.length, 12);
    EXPECT_EQ(over.opcode, OP_DOWN_LOAD_OVER);
    EXPECT_EQ(over.seq, seq);
    EXPECT_EQ(end.Status(), '0');
    EXPECT_EQ(end.conn, frames.front().conn);  // one connection per download

    std::vector<TransLogRow> rows = Rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().type, TRANS_LOG_DOWNLOAD);
    EXPECT_EQ(std::string(rows.back().file), m_share + "/" + name);
    EXPECT_EQ(rows.back().size, k.size);
  }
  EXPECT_EQ(TransSize(), 0u);
  // f106 is the sixth case, started at offset 1500.
  EXPECT_NE(LogText().find("begain download file " + m_share + "/f106 using interline, "
                           "package count 1."),
            std::string::npos);
}

// A 64-character id arrives as 63 characters followed by a zero at byte 70 + 63.
TEST_F(RelayTransferTest, IdsAreCutToSixtyThreeCharacters) {
  const std::string longDevice(64, 'x');
  Announce("a", "abc", 5, longDevice);
  EXPECT_EQ(Start(5, 0, longDevice).result, 0);
  ASSERT_TRUE(JobsEnd());
  std::vector<Frame> frames = m_server.Frames();
  ASSERT_EQ(frames.size(), 2u);
  for (const Frame& f : frames) {
    EXPECT_EQ(f.Target(), std::string(63, 'x'));
    EXPECT_EQ(f.bytes[70 + 63], 0);
  }
  EXPECT_EQ(frames.back().Status(), '0');
}

TEST_F(RelayTransferTest, FullServerGetsTheSameFrameAgain) {
  int full = 3;
  m_server.SetScript([&](const Frame& f) {
    // Package 2 is answered full three times, then accepted.
    if (f.Package() == 2 && !f.IsEnd() && full > 0) {
      --full;
      return Action::Result(ERR_SERVER_CASH_FULL);
    }
    return Action::Result(0);
  });
  const std::string content = RandomBytes(2500, 1);
  Announce("a", content, 9);
  Start(9);
  ASSERT_TRUE(JobsEnd());
  std::vector<Frame> frames = m_server.Frames();
  // Package 1, package 2 four times in identical bytes, package 3, then the end.
  ASSERT_EQ(frames.size(), 4u + 3u);  // package 2 four times
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(frames[i].bytes, frames[1].bytes);
  EXPECT_EQ(frames[5].Package(), 3u);
  EXPECT_EQ(frames.back().Status(), '0');
  // One line per full answer; the third carries its count.
  EXPECT_EQ(LogCount("server cash is full. time: "), 3u);
  EXPECT_NE(LogText().find("server cash is full. time: 3, file "), std::string::npos);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(RelayTransferTest, FullServerForTooLongOrAnotherResultEndsWithOne) {
  // 4116 for ever: the frame goes once and again after each of 300 waits; the 301st
  // wait passes the limit.
  m_server.SetScript([](const Frame& f) {
    return Action::Result(f.IsEnd() ? 0 : ERR_SERVER_CASH_FULL);
  });
  Announce("a", RandomBytes(10, 2), 1);
  Start(1);
  ASSERT_TRUE(JobsEnd());
  std::vector<Frame> frames = m_server.Frames();
  // 301 sends of the one data frame (once plus after each of 300 waits) and the end frame with
  // status '1'.
  ASSERT_EQ(frames.size(), 302u);
  EXPECT_EQ(frames.back().Status(), '1');
  EXPECT_EQ(LogCount("server cash is full. time: "), 301u);
  EXPECT_NE(LogText().find("download file " + m_share + "/a time out."), std::string::npos);

  // Any other result ends the download at once.
  m_server.SetScript([](const Frame& f) { return Action::Result(f.IsEnd() ? 0 : 0x1009); });
  Announce("b", RandomBytes(3000, 3), 2);
  Start(2);
  ASSERT_TRUE(JobsEnd());
  std::vector<Frame> second = m_server.FramesOf(2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].Package(), 1u);
  EXPECT_EQ(second[1].Status(), '1');
  // Failed downloads leave no transfer log row.
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RelayTransferTest, ASendFailureReconnectsAndSendsTheSameFrame) {
  // Package 2 is answered 4116 and the connection reset while the job waits; the next
  // send fails, and the frame goes again on a new connection.
  m_config.fullWaitMs = 150;
  SetRelayTransferConfig(m_config);
  m_server.SetScript([](const Frame& f) {
    if (f.conn == 1 && f.Package() == 2) return Action{Action::Reset, ERR_SERVER_CASH_FULL, 0, 30};
    return Action::Result(0);
  });
  const std::string content = RandomBytes(3500, 4);
  Announce("a", content, 3);
  Start(3);
  ASSERT_TRUE(JobsEnd());
  std::vector<Frame> first = m_server.FramesOf(1);
  std::vector<Frame> second = m_server.FramesOf(2);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 4u);  // packages 2, 3, 4 and the end
  // The retried frame is byte for byte the one that was answered full.
  EXPECT_EQ(second[0].bytes, first[1].bytes);
  std::string data = first[0].Data();
  for (size_t i = 0; i + 1 < second.size(); ++i) data += second[i].Data();
  EXPECT_EQ(data, content);
  EXPECT_EQ(second.back().Status(), '0');
  EXPECT_TRUE(apptest::InOrder(LogText(), {"send error reconnect.", "send error reconnect ok."}));
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(RelayTransferTest, AnUnreachableServerEndsTheDownloadWithoutEndFrame) {
  // After the reset nothing listens any more: 16 failed reconnects of 5 ms pass 75 ms.
  m_server.SetScript([this](const Frame&) {
    m_server.StopListening();
    return Action{Action::Reset, ERR_SERVER_CASH_FULL, 0, 0};
  });
  m_config.fullWaitMs = 50;
  SetRelayTransferConfig(m_config);
  Announce("a", RandomBytes(1500, 5), 4);
  Start(4);
  ASSERT_TRUE(JobsEnd());
  // Only the first frame went out; with nothing listening, no end frame can be sent.
  EXPECT_EQ(m_server.Frames().size(), 1u);
  EXPECT_EQ(m_server.EndFrames(), 0u);
  EXPECT_EQ(LogCount("send error reconnect."), 16u);
  EXPECT_EQ(LogCount("send error reconnect ok."), 0u);
  EXPECT_NE(LogText().find("download file " + m_share + "/a time out."), std::string::npos);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RelayTransferTest, StartWithoutEntryOrServer) {
  // A number nobody announced, and a start too short for its offset: "1" from the job.
  EXPECT_EQ(Start(77).result, 0);
  Announce("a", "abc", 78);
  std::string shortStart = Relayed(kDevice, OP_ALLOW_DOWN_LOAD_FILE, 78, "");
  EXPECT_EQ(CallRelayed(AllowDownLoadFile, OP_ALLOW_DOWN_LOAD_FILE, 78, shortStart).result, 0);
  ASSERT_TRUE(JobsEnd());
  std::vector<Frame> frames = m_server.Frames();
  ASSERT_EQ(frames.size(), 2u);
  for (const Frame& f : frames) {
    EXPECT_TRUE(f.IsEnd());
    EXPECT_EQ(f.Status(), '1');
  }
  // The announcement of 78 is still there, since the short start did not take it.
  EXPECT_EQ(TransSize(), 1u);  // the short start took nothing

  // Another device cannot start this device's download.
  EXPECT_EQ(Start(78, 0, "d9:other").result, 0);
  ASSERT_TRUE(JobsEnd());
  EXPECT_EQ(m_server.Frames().back().Status(), '1');
  EXPECT_EQ(TransSize(), 1u);

  // No server: the job ends silently and leaves no entry behind.
  m_server.StopListening();
  // With the listener gone the job cannot connect, so no end frame is added, yet the entry is
  // removed.
  EXPECT_EQ(Start(78).result, 0);
  ASSERT_TRUE(JobsEnd());
  EXPECT_EQ(TransSize(), 0u);
  EXPECT_EQ(m_server.Frames().size(), 3u);
  EXPECT_EQ(GetDownLoadCount(), 0);
}

TEST_F(RelayTransferTest, StopReachesTheJobOfItsDeviceDuringAWait) {
  // The server stays full, with long pauses: only a stop ends the job early.
  m_config.fullWaitMs = 20000;
  m_config.fullLimitMs = 60000;
  SetRelayTransferConfig(m_config);
  m_server.SetScript([](const Frame&) { return Action::Result(ERR_SERVER_CASH_FULL); });
  Announce("a", RandomBytes(5000, 6), 12);
  Start(12);
  ASSERT_TRUE(apptest::WaitFor([&] { return m_server.Frames().size() == 1; }));
  ASSERT_TRUE(apptest::WaitFor([] { return GetDownLoadCount() == 1; }));

  // The same number from another device stops nothing.
  Call other = Stop(12, "d9:other");
  // The other device still gets a stop reply of the usual size.
  EXPECT_EQ(other.reply.size(), kStopDownLoadReplySize);
  EXPECT_EQ(InterDownLoadJobCount(), 1u);
  EXPECT_EQ(LogCount("stop download OK 12"), 0u);

  auto started = Clock::now();
  Call stop = Stop(12);
  EXPECT_EQ(stop.result, 0);
  ASSERT_EQ(stop.reply.size(), kStopDownLoadReplySize);
  // The status byte follows the reply's 8-byte head.
  EXPECT_EQ(stop.reply[8], '0');
  ASSERT_TRUE(JobsEnd(10000));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));  // not the 20 s pause
  EXPECT_EQ(m_server.Frames().size(), 1u);
  EXPECT_EQ(m_server.EndFrames(), 0u);
  EXPECT_EQ(GetDownLoadCount(), 0);
  EXPECT_EQ(LogCount("get cmd to stop download OK 12"), 1u);
  // Both the request and the stopped job write this line.
  EXPECT_EQ(LogCount("stop download OK 12"), 2u);  // the job's line and the request's
  // The job removes its stop request once it has ended.
  std::lock_guard<std::mutex> lock(g_StopDownLoadMutex);
  EXPECT_TRUE(g_StopDownLoadList.empty());
}

TEST_F(RelayTransferTest, StopHeardLateStillEndsTheJobBeforeItsNextFrame) {
  // The answer to package 2 comes only after the stop request has stopped waiting.
  m_server.SetScript([](const Frame& f) {
    // The 300 ms hold on package 2 outlasts the stop request's wait, so only the job sees the
    // stop, before it sends package 3.
    return Action{Action::Answer, 0, f.Package() == 2 ? 300 : 0, 0};
  });
  Announce("a", RandomBytes(5000, 7), 13);
  Start(13);
  ASSERT_TRUE(apptest::WaitFor([&] { return m_server.Frames().size() == 2; }));
  Call stop = Stop(13);
  EXPECT_EQ(stop.reply.size(), kStopDownLoadReplySize);
  ASSERT_TRUE(JobsEnd());
  EXPECT_EQ(m_server.Frames().size(), 2u);
  EXPECT_EQ(m_server.EndFrames(), 0u);
  EXPECT_EQ(LogCount("get cmd to stop download OK 13"), 1u);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RelayTransferTest, AtMostEightDownloadsSendAtOnce) {
  // With every answer held, each running job waits on its first frame and its own connection.
  m_server.Hold();
  for (uint32_t seq = 1; seq <= 10; ++seq) {
    Announce("f" + std::to_string(seq), RandomBytes(1500, seq), seq);
    EXPECT_EQ(Start(seq).result, 0);
  }
  ASSERT_TRUE(apptest::WaitFor([&] { return m_server.Frames().size() == 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(m_server.Connections(), 8);
  EXPECT_EQ(m_server.Frames().size(), 8u);
  // Two of the ten jobs wait for a turn and have not connected yet.
  EXPECT_EQ(InterDownLoadRunningCount(), 8u);
  EXPECT_EQ(InterDownLoadJobCount(), 10u);
  EXPECT_EQ(GetDownLoadCount(), 8);

  m_server.Release();
  ASSERT_TRUE(JobsEnd());
  EXPECT_EQ(m_server.Connections(), 10);
  EXPECT_EQ(m_server.EndFrames(), 10u);
  for (const Frame& f : m_server.Frames()) {
    if (f.IsEnd()) {
      EXPECT_EQ(f.Status(), '0');
    }
  }
  EXPECT_EQ(Rows().size(), 10u);
  EXPECT_EQ(InterDownLoadRunningCount(), 0u);
}

TEST_F(RelayTransferTest, AWaitingDownloadCanBeStoppedAndServiceStopEndsJobs) {
  // One job at a time, so job 2 queues behind job 1.
  m_config.maxJobs = 1;
  SetRelayTransferConfig(m_config);
  m_server.Hold();
  Announce("a", RandomBytes(1500, 1), 1);
  Announce("b", RandomBytes(1500, 2), 2);
  Start(1);
  Start(2);
  ASSERT_TRUE(apptest::WaitFor([&] { return m_server.Frames().size() == 1; }));
  EXPECT_EQ(InterDownLoadJobCount(), 2u);
  // Stopped while queued, job 2 never connects, hence one connection.
  Stop(2);  // still waiting for its turn
  m_server.Release();
  ASSERT_TRUE(JobsEnd());
  EXPECT_EQ(m_server.Connections(), 1);
  EXPECT_EQ(LogCount("get cmd to stop download OK 2"), 1u);

  // The service's stop ends a job that pauses.
  m_config.fullWaitMs = 20000;
  m_config.fullLimitMs = 60000;
  SetRelayTransferConfig(m_config);
  m_server.SetScript([](const Frame&) { return Action::Result(ERR_SERVER_CASH_FULL); });
  Announce("c", RandomBytes(1500, 3), 3);
  Start(3);
  // Job a's three frames plus job c's first frame.
  ASSERT_TRUE(apptest::WaitFor([&] { return m_server.Frames().size() == 4; }));
  OS_SetStopFlag();
  EXPECT_TRUE(JobsEnd(10000));  // not the 20 s pause
  OS_ClearStopFlag();
  // Only job a's end frame; c is stopped without one.
  EXPECT_EQ(m_server.EndFrames(), 1u);
}

}  // namespace relaytest
