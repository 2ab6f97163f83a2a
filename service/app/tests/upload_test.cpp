#include "app/upload.h"

#include <gtest/gtest.h>

#include "upload_fixture.h"

namespace uploadtest {

TEST_F(UploadTest, FreshUploadKeepsResumeFilesThenRenamesAndLogs) {
  const std::string content = "0123456789";
  MsgClient c = Connect();
  Answer a = Announce(c, 5, S("a.txt"), content);
  ASSERT_TRUE(a.allowed);
  EXPECT_EQ(a.offset, 0u);
  EXPECT_EQ(Names(m_share), (std::set<std::string>{"a.txttirvan.rename", "a.txttirvan.renametmp"}));
  // The info: the target padded to 255 bytes, the digest in hexadecimal, a zero.
  std::string info = Read(S("a.txttirvan.renametmp"));
  ASSERT_EQ(info.size(), 288u);
  EXPECT_EQ(info.substr(0, S("a.txt").size()), S("a.txt"));
  EXPECT_EQ(info.substr(S("a.txt").size(), 255 - S("a.txt").size()),
            std::string(255 - S("a.txt").size(), '\0'));
  std::string digest = DigestOf(content);
  EXPECT_EQ(info.substr(255, 32), HexDigest(U8(digest)));
  EXPECT_EQ(info[287], '\0');
  EXPECT_EQ(TransSize(), 1u);

  SendData(c, 5, content.substr(0, 3));
  SendData(c, 5, content.substr(3));
  End(c, 5, 0);
  EXPECT_EQ(Names(m_share), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(Read(S("a.txt")), content);
  std::vector<Row> rows = TransRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type, 0);
  EXPECT_EQ(rows[0].file, S("a.txt"));
  EXPECT_EQ(rows[0].size, 10);
  EXPECT_EQ(TransSize(), 0u);
  std::string log = LogText();
  EXPECT_TRUE(apptest::InOrder(log, {"upload file :" + S("a.txt"), "check dir:" + m_share,
                                     "===File allow send size:0==="}));
}

TEST_F(UploadTest, ResumesAfterGivingUpAndAfterALostConnection) {
  const std::string content = RandomBytes(300000, 1);
  {
    MsgClient c = Connect();
    ASSERT_EQ(Announce(c, 1, S("r.bin"), content).offset, 0u);
    SendData(c, 1, content.substr(0, 4));
    End(c, 1, 1);  // given up: both files stay
    EXPECT_TRUE(PathExists(S("r.bintirvan.rename")));
    EXPECT_TRUE(PathExists(S("r.bintirvan.renametmp")));
  }
  MsgClient c = Connect();
  ASSERT_EQ(Announce(c, 1, S("r.bin"), content).offset, 4u);
  SendData(c, 1, content.substr(4, 100000));
  Sync(c);
  c.Reset();  // the connection drops midway
  ASSERT_TRUE(apptest::WaitFor([] { return TransSize() == 0; }));
  // The close hook logs after it has taken the entries out of the table.
  EXPECT_TRUE(apptest::WaitFor([&] {
    return LogText().find("close tcp file trans, file " + S("r.bin")) != std::string::npos;
  }));

  MsgClient d = Connect();
  Answer again = Announce(d, 9, S("r.bin"), content);
  EXPECT_EQ(again.offset, 100004u);
  SendData(d, 9, content.substr(again.offset));
  End(d, 9, 0);
  EXPECT_TRUE(Read(S("r.bin")) == content);
  EXPECT_EQ(Names(m_share), (std::set<std::string>{"r.bin"}));
  EXPECT_EQ(TransRows().size(), 1u);
}

TEST_F(UploadTest, AlreadyCompleteOpensNothingAndLogsNothing) {
  const std::string content = RandomBytes(70000, 2);
  m_dir.Write("share/same.bin", content);
  // A leftover of an earlier upload of the same file.
  m_dir.Write("share/same.bintirvan.rename", content.substr(0, 100));
  ASSERT_EQ(WriteRenameInfo(S("same.bintirvan.renametmp"), S("same.bin"),
                            HexDigest(U8(DigestOf(content)))),
            0);
  MsgClient c = Connect();
  Answer a = Announce(c, 3, S("same.bin"), content);
  ASSERT_TRUE(a.allowed);
  EXPECT_EQ(a.offset, content.size());
  EXPECT_EQ(TransSize(), 0u);
  EXPECT_EQ(Names(m_share), (std::set<std::string>{"same.bin"}));
  End(c, 3, 0);  // changes nothing
  EXPECT_EQ(Names(m_share), (std::set<std::string>{"same.bin"}));
  EXPECT_TRUE(TransRows().empty());
  // Same size, other content: a fresh upload to a free name.
  std::string other = RandomBytes(70000, 3);
  Answer b = Upload(c, 4, S("same.bin"), other);
  EXPECT_EQ(b.offset, 0u);
  EXPECT_TRUE(Read(S("same.bin.(0).bin")) == other);
  EXPECT_TRUE(Read(S("same.bin")) == content);
}

TEST_F(UploadTest, FreeFinalNames) {
  struct Case {
    std::string target;
    int n;
    std::string expected;
  };
  const Case kCases[] = {
      {"/s/a.txt", -1, "/s/a.txt"},
      {"/s/a.txt", 0, "/s/a.txt.(0).txt"},
      {"/s/a.txt", 1, "/s/a.txt.(1).txt"},
      {"/s/README", 0, "/s/README.(0)"},
      {"/s/my.dir/README", 0, "/s/my.dir/README.(0)"},  // the folder's dot does not count
      {"/s/x.tar.gz", 2, "/s/x.tar.gz.(2).gz"},
  };
  for (const Case& k : kCases) {
    EXPECT_EQ(UpLoadFinalCandidate(k.target, k.n), k.expected) << k.target << " " << k.n;
  }
  EXPECT_EQ(UpLoadDataPath("/s/a.txt", -1), "/s/a.txttirvan.rename");
  EXPECT_EQ(UpLoadDataPath("/s/a.txt", 3), "/s/a.txttirvan.rename.(3).rename");
  EXPECT_EQ(UpLoadInfoPath("/s/a.txttirvan.rename.(3).rename"),
            "/s/a.txttirvan.rename.(3).renametmp");

  // Through the handlers: the same target three times with other content each time.
  m_dir.MakeDir("share/my.dir");
  MsgClient c = Connect();
  const std::string kContents[] = {"first", "second!", "third!!!"};
  uint32_t seq = 10;
  for (const std::string& content : kContents) Upload(c, ++seq, S("a.txt"), content);
  Upload(c, ++seq, S("my.dir/README"), "one");
  Upload(c, ++seq, S("my.dir/README"), "two");
  EXPECT_EQ(Read(S("a.txt")), "first");
  EXPECT_EQ(Read(S("a.txt.(0).txt")), "second!");
  EXPECT_EQ(Read(S("a.txt.(1).txt")), "third!!!");
  EXPECT_EQ(Read(S("my.dir/README.(0)")), "two");
  std::vector<Row> rows = TransRows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].file, S("a.txt.(1).txt"));
  EXPECT_EQ(rows[4].file, S("my.dir/README.(0)"));

  // An empty upload next to an existing target leaves no empty copy and no row.
  Upload(c, ++seq, S("a.txt"), "");
  EXPECT_FALSE(PathExists(S("a.txt.(2).txt")));
  EXPECT_EQ(TransRows().size(), 5u);
  // An empty upload to a new target is an empty file.
  Upload(c, ++seq, S("empty"), "");
  EXPECT_EQ(Read(S("empty")), "");
  EXPECT_EQ(TransRows().size(), 6u);
}

TEST_F(UploadTest, RefusedAnnouncements) {
  ASSERT_EQ(::symlink(m_dir.Sub("outside").c_str(), S("out").c_str()), 0);
  const std::string kDigest(16, 'd');
  struct Case {
    std::string path;
    uint32_t size;
    uint16_t code;
  };
  const Case kCases[] = {
      {"$DEFAULT_PIC$/a.jpg", 1, 0},  // the default folder is not set
      {m_dir.Sub("outside/new/deeper/x"), 1, ERR_NOT_IN_SHARE},
      {m_share + "/../outside/new/x", 1, ERR_NOT_IN_SHARE},
      {m_share + "/out/new/x", 1, ERR_NOT_IN_SHARE},  // through a link out of the share
      {m_share + "/a/../../outside/new/x", 1, ERR_NOT_IN_SHARE},
      {"relative/x", 1, 0xFFFF},
      {m_share + "/", 1, 0xFFFF},
      {m_share + "/..", 1, 0xFFFF},
      {m_share + "/xtirvan.rename", 1, 0xFFFF},
      {m_share + "/xtirvan.renametmp", 1, 0xFFFF},
      {m_share + "/atirvan.rename/b", 1, 0xFFFF},
      {m_share + "/" + std::string(254 - m_share.size(), 'p'), 1, 0xFFFF},  // 255 bytes
  };
  MsgClient c = Connect();
  uint32_t seq = 0;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.path);
    Answer a = AnnounceAs(c, ++seq, k.path, k.size, kDigest);
    EXPECT_FALSE(a.allowed);
    EXPECT_EQ(a.code, k.code);
  }
  // Nothing was created anywhere.
  EXPECT_TRUE(Names(m_dir.Sub("outside")).empty());
  EXPECT_EQ(Names(m_share), (std::set<std::string>{"out"}));
  EXPECT_EQ(TransSize(), 0u);

  // The longest path that fits is taken.
  std::string longest = m_share + "/" + std::string(253 - m_share.size(), 'p');
  EXPECT_TRUE(AnnounceAs(c, 51, longest, 1, kDigest).allowed);
  // Missing folders inside a share are created.
  EXPECT_TRUE(AnnounceAs(c, 52, S("new/sub/x"), 1, kDigest).allowed);
  EXPECT_TRUE(std::filesystem::is_directory(S("new/sub")));

  // Short records, and a path without its terminating zero.
  std::string rec = Record(1, kDigest, S("x"));
  for (const std::string& body : {rec.substr(0, 30), rec.substr(0, kUpLoadRequestSize - 1),
                                  rec.substr(0, 25) + std::string(355, 'p')}) {
    ASSERT_TRUE(c.Send(OP_REQ_UP_LOAD_FILE, 60, body));
    std::optional<Message> m = c.Recv();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(Decode(m->head, m->body, 60).code, 0xFFFF);
  }
  std::string log = LogText();
  EXPECT_NE(log.find("def share dir is empty."), std::string::npos);
  EXPECT_NE(log.find("Filer " + m_dir.Sub("outside/new/deeper/x") + " not in share list"),
            std::string::npos);
}

TEST_F(UploadTest, ANameWithoutRoomForTheResumeSuffixIsRefused) {
  // A share with a short path, so that a 240-byte name fits the 254-byte path.
  std::string shortShare = "/tmp/uXXXXXX";
  ASSERT_NE(::mkdtemp(shortShare.data()), nullptr);
  struct Removal {
    std::string path;
    ~Removal() { std::filesystem::remove_all(path); }
  } removal{shortShare};
  ASSERT_EQ(SetShareInfo({m_share, shortShare}), 0);
  MsgClient c = Connect();
  const std::string kDigest(16, 'd');
  EXPECT_EQ(AnnounceAs(c, 1, shortShare + "/" + std::string(240, 'n'), 1, kDigest).code, 0xFFFF);
  EXPECT_TRUE(AnnounceAs(c, 2, shortShare + "/" + std::string(239, 'n'), 1, kDigest).allowed);
  TransTableClear();
}

TEST_F(UploadTest, FreeSpaceCountsTheWholeDeclaredSize) {
  MsgClient c = Connect();
  const std::string kDigest(16, 'e');
  g_freeKB = 1024;
  Answer a = AnnounceAs(c, 1, S("big"), 1048576, kDigest);
  EXPECT_EQ(a.code, 0xFFFF);
  EXPECT_NE(LogText().find("not have enough size for save file " + S("big") + "."),
            std::string::npos);
  g_freeKB = 1025;
  EXPECT_TRUE(AnnounceAs(c, 2, S("big"), 1048576, kDigest).allowed);
  // A size of 4 GiB - 1 is compared without wrapping.
  g_freeKB = 4194303;
  EXPECT_EQ(AnnounceAs(c, 3, S("huge"), 0xFFFFFFFFu, kDigest).code, 0xFFFF);
  g_freeKB = 1ull << 33;
  EXPECT_TRUE(AnnounceAs(c, 4, S("huge"), 0xFFFFFFFFu, kDigest).allowed);
  // An unreadable free space refuses.
  SetUpLoadFreeSpaceForTest([](const std::string&, uint64_t*) { return -1; });
  EXPECT_EQ(AnnounceAs(c, 5, S("small"), 1, kDigest).code, 0xFFFF);
}

TEST_F(UploadTest, ASequenceNumberBelongsToOneUploadAndItsOrigin) {
  const std::string first = RandomBytes(5000, 4);
  const std::string second = RandomBytes(6000, 5);
  MsgClient a = Connect();
  MsgClient b = Connect();
  ASSERT_TRUE(Announce(a, 1, S("a.bin"), first).allowed);
  // Another device using the same number is refused and writes nowhere.
  EXPECT_EQ(Announce(b, 1, S("b.bin"), second).code, 0xFFFF);
  // Data and end messages of the number from b do not reach a's upload.
  SendData(b, 1, second);
  End(b, 1, 0);
  // The same origin reusing the number for another file is refused as well.
  EXPECT_EQ(Announce(a, 1, S("c.bin"), second).code, 0xFFFF);
  SendData(a, 1, first);
  End(a, 1, 0);
  EXPECT_TRUE(Read(S("a.bin")) == first);
  EXPECT_EQ(Names(m_share), (std::set<std::string>{"a.bin"}));
  // Once ended, the number is free for b.
  Upload(b, 1, S("b.bin"), second);
  EXPECT_TRUE(Read(S("b.bin")) == second);
}

TEST_F(UploadTest, AnnouncingAgainClosesTheOlderEntryBeforeMeasuring) {
  const std::string content = RandomBytes(400000, 6);
  MsgClient a = Connect();
  ASSERT_EQ(Announce(a, 1, S("f.bin"), content).offset, 0u);
  SendData(a, 1, content.substr(0, 200000));
  // b announces while a's data may still be in flight: the offset is what a wrote,
  // measured after a's entry is closed, so no byte is written twice.
  MsgClient b = Connect();
  Answer again = Announce(b, 2, S("f.bin"), content);
  ASSERT_TRUE(again.allowed);
  EXPECT_LE(again.offset, 200000u);
  EXPECT_TRUE(apptest::WaitFor([] { return TransSize() == 1; }));
  EXPECT_NE(LogText().find("close file trans, file " + S("f.bin")), std::string::npos);
  // a hears at once that its upload has ended.
  std::optional<Message> told = a.Recv();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->head.opcode, OP_UP_LOAD_ERROR);
  EXPECT_EQ(told->head.seq, 1u);
  ASSERT_GE(told->body.size(), 2u);
  EXPECT_EQ(wire::GetU16(U8(told->body)), 0xFFFF);
  EXPECT_NE(LogText().find("upload 1 of " + S("f.bin") + " taken over by upload 2"),
            std::string::npos);
  SendData(a, 1, content.substr(200000));  // a's entry is gone: dropped
  Sync(a);
  SendData(b, 2, content.substr(again.offset));
  End(b, 2, 0);
  EXPECT_TRUE(Read(S("f.bin")) == content);
  End(a, 1, 0);  // no entry any more
  EXPECT_EQ(TransRows().size(), 1u);
}

TEST_F(UploadTest, ReannouncingDuringAppendsWritesNoByteTwice) {
  // A UDT peer keeps appending while a second peer announces the same file.
  const std::string content = RandomBytes(2028 * 5000, 30);
  const std::string rec =
      Record(static_cast<uint32_t>(content.size()), DigestOf(content), S("race.bin"));
  Call first = Invoke(ReqUpLoadFile, OP_REQ_UP_LOAD_FILE, 1, rec, 1, 1);
  ASSERT_TRUE(Decode(first.head, first.reply, 1).allowed);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (size_t at = 0; at < content.size() && !stop; at += 2028) {
      Invoke(UpLoadFile, OP_UP_LOAD_FILE, 1, DataBody(content.substr(at, 2028)), 1, 1);
    }
  });
  const std::string data = S("race.bintirvan.rename");
  ASSERT_TRUE(apptest::WaitFor([&] {
    struct stat st {};
    return ::stat(data.c_str(), &st) == 0 && st.st_size > (1 << 20);
  }));
  Call second = Invoke(ReqUpLoadFile, OP_REQ_UP_LOAD_FILE, 2, rec, 2, 1);
  Answer a = Decode(second.head, second.reply, 2);
  stop = true;
  sender.join();
  ASSERT_TRUE(a.allowed);
  EXPECT_GT(a.offset, 1u << 20);
  for (size_t at = a.offset; at < content.size(); at += 2028) {
    Invoke(UpLoadFile, OP_UP_LOAD_FILE, 2, DataBody(content.substr(at, 2028)), 2, 1);
  }
  Invoke(OverUpLoadFile, OP_OVER_UP_LOAD_FILE, 2, std::string(1, '\0'), 2, 1);
  EXPECT_TRUE(Read(S("race.bin")) == content);
}

TEST_F(UploadTest, TheSameContentToTwoTargetsAtOnce) {
  const std::string content = RandomBytes(100000, 7);
  m_dir.MakeDir("share/x");
  m_dir.MakeDir("share/y");
  MsgClient a = Connect();
  MsgClient b = Connect();
  ASSERT_TRUE(Announce(a, 1, S("x/p.jpg"), content).allowed);
  ASSERT_TRUE(Announce(b, 2, S("y/p.jpg"), content).allowed);
  EXPECT_EQ(TransSize(), 2u);
  SendData(a, 1, content.substr(0, 50000));
  SendData(b, 2, content);
  SendData(a, 1, content.substr(50000));
  End(a, 1, 0);
  End(b, 2, 0);
  EXPECT_TRUE(Read(S("x/p.jpg")) == content);
  EXPECT_TRUE(Read(S("y/p.jpg")) == content);
}

// The service runs as root under the system's service manager: what an upload makes in a
// share of another user (the resume files, the file, the folders on the way) belongs to
// the owner and group of the folder it lands in, never to root.
TEST_F(UploadTest, WhatAnUploadMakesBelongsToTheOwnerOfItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a share to another user";
  ASSERT_EQ(::chown(m_share.c_str(), 4242, 4243), 0);
  m_dir.MakeDir("share/theirs");
  ASSERT_EQ(::chown(S("theirs").c_str(), 4244, 4245), 0);
  auto owner = [](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("missing");
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  };
  const std::string user = "4242:4243";
  const std::string whole = RandomBytes(5000, 30);
  const std::string resumed = RandomBytes(300000, 31);
  MsgClient c = Connect();
  ASSERT_EQ(Upload(c, 1, S("whole.bin"), whole).offset, 0u);
  ASSERT_EQ(Announce(c, 2, S("resumed.bin"), resumed).offset, 0u);
  SendData(c, 2, resumed.substr(0, 1000));
  End(c, 2, 1);  // given up: the resume files wait for the next announcement
  EXPECT_EQ(owner(S("resumed.bintirvan.rename")), user);
  EXPECT_EQ(owner(S("resumed.bintirvan.renametmp")), user);
  ASSERT_EQ(Upload(c, 3, S("resumed.bin"), resumed).offset, 1000u);
  ASSERT_EQ(Upload(c, 4, S("new/deeper/x.bin"), whole).offset, 0u);
  ASSERT_EQ(Upload(c, 5, S("theirs/made/y.bin"), whole).offset, 0u);

  const struct {
    const char* path;
    std::string owner;
  } made[] = {
      {"whole.bin", user},          {"resumed.bin", user},       {"new", user},
      {"new/deeper", user},         {"new/deeper/x.bin", user},  {"theirs/made", "4244:4245"},
      {"theirs/made/y.bin", "4244:4245"},
  };
  for (const auto& m : made) EXPECT_EQ(owner(S(m.path)), m.owner) << m.path;
  EXPECT_TRUE(Read(S("resumed.bin")) == resumed);
  EXPECT_TRUE(Read(S("new/deeper/x.bin")) == whole);
  EXPECT_EQ(Names(m_share), (std::set<std::string>{"whole.bin", "resumed.bin", "new", "theirs"}));
}

}  // namespace uploadtest
