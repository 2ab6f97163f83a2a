// The upload handler against short, long, lost and failing data: what stays for a resume
// and what starts again.
#include "app/upload.h"

#include <gtest/gtest.h>

#include "upload_fixture.h"

namespace uploadtest {

TEST_F(UploadTest, DataPastTheSizeAndShortEndsKeepTheFilesForAResume) {
  const std::string content = RandomBytes(1000, 8);
  MsgClient c = Connect();
  ASSERT_TRUE(Announce(c, 1, S("s.bin"), content).allowed);
  SendData(c, 1, content.substr(0, 600));
  SendData(c, 1, RandomBytes(500, 9));  // would pass the size: refused, the upload ends
  // The device is told, once, with the upload's number.
  std::optional<Message> refused = c.Recv();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->head.opcode, OP_UP_LOAD_ERROR);
  EXPECT_EQ(refused->head.seq, 1u);
  EXPECT_EQ(wire::GetU16(reinterpret_cast<const uint8_t*>(refused->body.data())), 0xFFFF);
  SendData(c, 1, RandomBytes(100, 9));  // so nothing after it is appended
  End(c, 1, 0);
  EXPECT_FALSE(PathExists(S("s.bin")));
  EXPECT_EQ(Read(S("s.bintirvan.rename")), content.substr(0, 600));
  EXPECT_TRUE(PathExists(S("s.bintirvan.renametmp")));
  EXPECT_TRUE(TransRows().empty());
  EXPECT_EQ(TransSize(), 0u);

  Answer again = Announce(c, 2, S("s.bin"), content);
  EXPECT_EQ(again.offset, 600u);
  SendData(c, 2, content.substr(600));
  End(c, 2, 0);
  EXPECT_TRUE(Read(S("s.bin")) == content);
}

TEST_F(UploadTest, AnUploadThatLostAMessageEndsAndResumes) {
  const std::string content = RandomBytes(10000, 17);
  Call c = Invoke(ReqUpLoadFile, OP_REQ_UP_LOAD_FILE, 6,
                  Record(10000, DigestOf(content), S("gap.bin")), 4, 1);
  ASSERT_TRUE(Decode(c.head, c.reply, 6).allowed);
  Invoke(UpLoadFile, OP_UP_LOAD_FILE, 6, DataBody(content.substr(0, 2028)), 4, 1);
  EXPECT_FALSE(AbortUpLoad(6, TransOrigin::Udt(5)));  // not that peer's upload
  EXPECT_TRUE(AbortUpLoad(6, TransOrigin::Udt(4)));
  Invoke(UpLoadFile, OP_UP_LOAD_FILE, 6, DataBody(content.substr(4056, 2028)), 4, 1);
  EXPECT_EQ(Read(S("gap.bintirvan.rename")), content.substr(0, 2028));
  Call again = Invoke(ReqUpLoadFile, OP_REQ_UP_LOAD_FILE, 7,
                      Record(10000, DigestOf(content), S("gap.bin")), 4, 1);
  EXPECT_EQ(Decode(again.head, again.reply, 7).offset, 2028u);
}

TEST_F(UploadTest, ADataFileLongerThanTheSizeStartsAgain) {
  const std::string content = RandomBytes(100, 10);
  m_dir.Write("share/l.bintirvan.rename", RandomBytes(150, 11));
  ASSERT_EQ(WriteRenameInfo(S("l.bintirvan.renametmp"), S("l.bin"),
                            HexDigest(U8(DigestOf(content)))),
            0);
  MsgClient c = Connect();
  EXPECT_EQ(Upload(c, 1, S("l.bin"), content).offset, 0u);
  EXPECT_TRUE(Read(S("l.bin")) == content);
}

TEST_F(UploadTest, AFailedRenameKeepsTheFilesAndLogsNothing) {
  const std::string content = RandomBytes(2000, 12);
  SetUpLoadRenameForTest(FailingRename);
  MsgClient c = Connect();
  Upload(c, 1, S("n.bin"), content);
  EXPECT_FALSE(PathExists(S("n.bin")));
  EXPECT_TRUE(Read(S("n.bintirvan.rename")) == content);
  EXPECT_TRUE(PathExists(S("n.bintirvan.renametmp")));
  EXPECT_TRUE(TransRows().empty());
  EXPECT_NE(LogText().find("kept for a resume"), std::string::npos);
  // Announced again, the whole file is there: only the end is needed.
  SetUpLoadRenameForTest(nullptr);
  EXPECT_EQ(Upload(c, 2, S("n.bin"), content).offset, content.size());
  EXPECT_TRUE(Read(S("n.bin")) == content);
  EXPECT_EQ(TransRows().size(), 1u);
}

TEST_F(UploadTest, AnOpenFailureIsAnswered) {
  SetUpLoadOpenForTest(FailingOpen);
  MsgClient c = Connect();
  EXPECT_EQ(Announce(c, 1, S("o.bin"), "data").code, 0xFFFF);
  EXPECT_EQ(TransSize(), 0u);
  EXPECT_TRUE(Names(m_share).empty());
  EXPECT_NE(LogText().find("open file " + S("o.bintirvan.rename") + " error."),
            std::string::npos);
}

TEST_F(UploadTest, EachDataFileKeepsItsOwnInfo) {
  // A is interrupted, then B (other content, same target) is interrupted: B writes to a
  // variant with its own info, and each resumes its own bytes.
  const std::string a = RandomBytes(80000, 13);
  const std::string b = RandomBytes(90000, 14);
  MsgClient c = Connect();
  ASSERT_EQ(Announce(c, 1, S("t.bin"), a).offset, 0u);
  SendData(c, 1, a.substr(0, 30000));
  End(c, 1, 1);
  ASSERT_EQ(Announce(c, 2, S("t.bin"), b).offset, 0u);
  SendData(c, 2, b.substr(0, 40000));
  End(c, 2, 1);
  EXPECT_TRUE(PathExists(S("t.bintirvan.rename.(0).rename")));
  EXPECT_TRUE(CheckRenameInfo(S("t.bintirvan.rename.(0).renametmp"), S("t.bin"),
                              HexDigest(U8(DigestOf(b)))));
  // The info of A's data file is still A's.
  EXPECT_TRUE(CheckRenameInfo(S("t.bintirvan.renametmp"), S("t.bin"), HexDigest(U8(DigestOf(a)))));

  Answer rb = Announce(c, 3, S("t.bin"), b);
  EXPECT_EQ(rb.offset, 40000u);
  SendData(c, 3, b.substr(40000));
  End(c, 3, 0);
  Answer ra = Announce(c, 4, S("t.bin"), a);
  EXPECT_EQ(ra.offset, 30000u);
  SendData(c, 4, a.substr(30000));
  End(c, 4, 0);
  EXPECT_TRUE(Read(S("t.bin")) == b);
  EXPECT_TRUE(Read(S("t.bin.(0).bin")) == a);
  EXPECT_EQ(Names(m_share), (std::set<std::string>{"t.bin", "t.bin.(0).bin"}));

  // An info left without its data file is replaced by a fresh upload's own.
  m_dir.Write("share/u.bintirvan.renametmp", std::string(288, 'x'));
  Answer fresh = Announce(c, 5, S("u.bin"), a);
  EXPECT_EQ(fresh.offset, 0u);
  EXPECT_TRUE(CheckRenameInfo(S("u.bintirvan.renametmp"), S("u.bin"), HexDigest(U8(DigestOf(a)))));
}

TEST_F(UploadTest, ADigestStartingWithZeroNeverResumes) {
  std::string digest(16, 'z');
  digest[0] = '\0';
  MsgClient c = Connect();
  ASSERT_EQ(AnnounceAs(c, 1, S("z.bin"), 10, digest).offset, 0u);
  EXPECT_EQ(Names(m_share), (std::set<std::string>{"z.bintirvan.rename"}));
  SendData(c, 1, "abcd");
  Sync(c);
  c.Reset();  // the data file stays, without info
  ASSERT_TRUE(apptest::WaitFor([] { return TransSize() == 0; }));
  MsgClient d = Connect();
  ASSERT_EQ(AnnounceAs(d, 2, S("z.bin"), 10, digest).offset, 0u);
  EXPECT_EQ(Read(S("z.bintirvan.rename")), "");  // the old data is gone
  SendData(d, 2, "0123");
  End(d, 2, 1);  // given up without info: the data file goes
  EXPECT_TRUE(Names(m_share).empty());
  ASSERT_EQ(AnnounceAs(d, 3, S("z.bin"), 10, digest).offset, 0u);
  SendData(d, 3, "0123456789");
  End(d, 3, 0);
  EXPECT_EQ(Read(S("z.bin")), "0123456789");
}

TEST_F(UploadTest, RelayedUploadsTakeTheirDataFromThePoller) {
  const std::string content = RandomBytes(5000, 15);
  const std::string rec = Record(5000, DigestOf(content), S("relayed.bin"));
  std::string announce = RelayPrefix("device-1", OP_REQ_UP_LOAD_FILE, 7, 8 + rec.size()) + rec;
  Call c = Invoke(ReqUpLoadFile, OP_REQ_UP_LOAD_FILE, 7, announce, -1, 0);
  ASSERT_EQ(c.rc, ERR_OK);
  Answer a = Decode(c.head, c.reply, 7);
  ASSERT_TRUE(a.allowed);
  EXPECT_TRUE(a.wellFormed);
  // Another device through the relay with the same number is refused.
  std::string other = RelayPrefix("device-2", OP_REQ_UP_LOAD_FILE, 7, 8 + rec.size()) + rec;
  Call refused = Invoke(ReqUpLoadFile, OP_REQ_UP_LOAD_FILE, 7, other, -1, 0);
  EXPECT_EQ(Decode(refused.head, refused.reply, 7).code, 0xFFFF);

  // Data on the relay connection itself is ignored.
  std::string relayed = RelayPrefix("device-1", OP_UP_LOAD_FILE, 7, 20 + 100) +
                        DataBody(content.substr(0, 100));
  Invoke(UpLoadFile, OP_UP_LOAD_FILE, 7, relayed, -1, 0);
  EXPECT_EQ(Read(S("relayed.bintirvan.rename")), "");
  // Polled data is appended, and the polled end completes the upload.
  Invoke(UpLoadFile, OP_UP_LOAD_FILE, 7, DataBody(content.substr(0, 3000)), -1, 1);
  // A UDT peer using the number does not feed it.
  Invoke(UpLoadFile, OP_UP_LOAD_FILE, 7, DataBody(content.substr(3000)), 5, 1);
  Invoke(UpLoadFile, OP_UP_LOAD_FILE, 7, DataBody(content.substr(3000)), -1, 1);
  Invoke(OverUpLoadFile, OP_OVER_UP_LOAD_FILE, 7, std::string(1, '\0'), -1, 0);  // relay: ignored
  EXPECT_EQ(TransSize(), 1u);
  Invoke(OverUpLoadFile, OP_OVER_UP_LOAD_FILE, 7, std::string(1, '\0'), -1, 1);
  EXPECT_TRUE(Read(S("relayed.bin")) == content);
  EXPECT_EQ(TransSize(), 0u);
}

TEST_F(UploadTest, DataLengthComesFromTheBytesThatArrived) {
  const std::string content = RandomBytes(2028 * 3 + 5, 16);
  Call c = Invoke(ReqUpLoadFile, OP_REQ_UP_LOAD_FILE, 4,
                  Record(static_cast<uint32_t>(content.size()), DigestOf(content), S("u.bin")), 3, 1);
  ASSERT_TRUE(Decode(c.head, c.reply, 4).allowed);
  // Full UDT messages of 2,048 bytes carry 2,028 data bytes.
  for (size_t at = 0; at < 2028 * 3; at += 2028) {
    Invoke(UpLoadFile, OP_UP_LOAD_FILE, 4, DataBody(content.substr(at, 2028)), 3, 1);
  }
  // A head claiming more than arrived appends only what arrived; one claiming less
  // appends only what it claims; a message without data bytes appends nothing.
  Invoke(UpLoadFile, OP_UP_LOAD_FILE, 4, DataBody(content.substr(2028 * 3, 2)), 3, 1, 2000);
  Invoke(UpLoadFile, OP_UP_LOAD_FILE, 4, DataBody(content.substr(2028 * 3 + 2) + "junk"), 3, 1,
         20 + 3);
  EXPECT_EQ(Invoke(UpLoadFile, OP_UP_LOAD_FILE, 4, std::string(5, '\0'), 3, 1).rc, ERR_ALLOC);
  Invoke(UpLoadFile, OP_UP_LOAD_FILE, 4, DataBody(""), 3, 1);
  Invoke(OverUpLoadFile, OP_OVER_UP_LOAD_FILE, 4, std::string(1, '\0'), 3, 1);
  EXPECT_TRUE(Read(S("u.bin")) == content);
  EXPECT_EQ(Invoke(UpLoadFile, OP_UP_LOAD_FILE, 4, "", 3, 1).rc, ERR_NULL_MSG);
  EXPECT_EQ(Invoke(OverUpLoadFile, OP_OVER_UP_LOAD_FILE, 4, "", 3, 1).rc, ERR_NULL_MSG);
  EXPECT_EQ(Invoke(ReqUpLoadFile, OP_REQ_UP_LOAD_FILE, 4, "", 3, 1).rc, ERR_NULL_MSG);
}

TEST_F(UploadTest, ConcurrentAnnouncementsForOneTargetGetTheirOwnFiles) {
  constexpr int kUploads = 8;
  std::vector<std::string> contents;
  for (int i = 0; i < kUploads; ++i) contents.push_back(RandomBytes(30000 + i, 20 + i));
  std::vector<std::thread> threads;
  std::atomic<int> allowed{0};
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      const std::string& content = contents[static_cast<size_t>(i)];
      auto seq = static_cast<uint32_t>(100 + i);
      int32_t sock = 10 + i;  // each a UDT peer of its own
      Call c = Invoke(ReqUpLoadFile, OP_REQ_UP_LOAD_FILE, seq,
                      Record(static_cast<uint32_t>(content.size()), DigestOf(content), S("c.bin")),
                      sock, 1);
      if (!Decode(c.head, c.reply, seq).allowed) return;
      ++allowed;
      for (size_t at = 0; at < content.size(); at += 2028) {
        Invoke(UpLoadFile, OP_UP_LOAD_FILE, seq, DataBody(content.substr(at, 2028)), sock, 1);
      }
      Invoke(OverUpLoadFile, OP_OVER_UP_LOAD_FILE, seq, std::string(1, '\0'), sock, 1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(allowed.load(), kUploads);
  std::set<std::string> names = Names(m_share);
  EXPECT_EQ(names.size(), static_cast<size_t>(kUploads));
  std::multiset<std::string> found;
  for (const std::string& name : names) found.insert(Read(S(name)));
  EXPECT_TRUE(found == std::multiset<std::string>(contents.begin(), contents.end()));
  EXPECT_EQ(TransRows().size(), static_cast<size_t>(kUploads));
}

}  // namespace uploadtest
