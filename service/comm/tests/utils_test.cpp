/*
 * Tests the general helpers: local time texts, number texts, splitting, cutting the last path
 * part, hidden-name rules tied to the upload work names, existence and removal of files and
 * folders, folder listings, mount roots, free space, the host name and charset conversion. Most
 * tests loop over a table of cases. Output vectors and strings start as "left over" to show that
 * each helper clears them before filling them. The time tests run under a fixed TZ that the
 * fixture sets and then restores, because the helpers use local time.
 */
#include "comm/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "contract/upload_names.h"
#include "support/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;

// Runs each test in a zone with daylight-saving time (Central European rules).
class TimeTextTest : public ::testing::Test {
 protected:
  // The old TZ is kept so TearDown can restore it. tzset makes the C library read the new zone, or
  // localtime could keep using the previous one.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    m_hadTz = old != nullptr;
    if (m_hadTz) m_oldTz = old;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  // Restores the old zone, or removes TZ again, and calls tzset so later tests see the zone they
  // started with.
  void TearDown() override {
    if (m_hadTz) {
      ::setenv("TZ", m_oldTz.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Kept apart from the text, because an unset TZ and an empty one are not the same.
  bool m_hadTz = false;
  std::string m_oldTz;
};

TEST_F(TimeTextTest, LocalTextsInAndOutOfDaylightSavingTime) {
  EXPECT_EQ(StrToTime("2013-07-05 12:30:45"), 1373020245);  // 10:30:45 UTC, summer time
  EXPECT_EQ(StrToTime("2013-01-05 12:00:00"), 1357383600);  // 11:00:00 UTC, winter time
  EXPECT_EQ(TimeToStr(1373020245), "2013-07-05 12:30:45");
  EXPECT_EQ(TimeToStr(1357383600), "2013-01-05 12:00:00");
  // Round trips include 0, which is 1970-01-01 01:00:00 in this zone.
  for (int64_t t : {int64_t{0}, int64_t{1373020245}, int64_t{1357383600}, int64_t{1700000000}}) {
    EXPECT_EQ(StrToTime(TimeToStr(t)), t) << t;
  }
}

// StrToTime reads loosely. Missing time fields count as zero, one-digit fields are accepted, and a
// month that is not a number reads as 0, which normalizes to December of the year before.
TEST_F(TimeTextTest, LooseReading) {
  struct Case {
    const char* text;
    const char* expected;  // TimeToStr of the result
  };
  const Case cases[] = {
      {"2013-01-05", "2013-01-05 00:00:00"},
      {"2013-1-5 7:8", "2013-01-05 07:08:00"},
      {"2013-01-05 07", "2013-01-05 07:00:00"},
      {"2013-xx-05", "2012-12-05 00:00:00"},  // month 0 is December before
  };
  for (const Case& c : cases) EXPECT_EQ(TimeToStr(StrToTime(c.text)), c.expected) << c.text;
  // A text without year, month and day, or without dashes between them, gives 0.
  EXPECT_EQ(StrToTime("2013-01"), 0);
  EXPECT_EQ(StrToTime(""), 0);
  EXPECT_EQ(StrToTime("20130105 10:00:00"), 0);
}

// INT_MIN is printed in full, and UIntToStr reaches 2^32-1 without a sign.
TEST(NumberTextTest, SignedAndUnsigned) {
  EXPECT_EQ(IntToStr(-5), "-5");
  EXPECT_EQ(IntToStr(INT_MIN), "-2147483648");
  EXPECT_EQ(UIntToStr(4294967295u), "4294967295");
}

// SplitString clears the output first. An empty text or an empty separator gives no pieces.
// Otherwise every separator splits, so a leading or trailing one yields an empty piece, and a
// multi-character separator matches only as a whole.
TEST(SplitStringTest, Pieces) {
  struct Case {
    std::string text;
    std::string sep;
    Strings expected;
  };
  const Case cases[] = {
      {"", ";", {}},
      {"abc", "", {}},
      {"abc", ";", {"abc"}},
      {"a,b,", ",", {"a", "b", ""}},
      {",a", ",", {"", "a"}},
      {"a||b||", "||", {"a", "b", ""}},
      {"/s/one|/s/two", "|", {"/s/one", "/s/two"}},
  };
  for (const Case& c : cases) {
    Strings out = {"left over"};
    SplitString(c.text, c.sep, out);
    EXPECT_EQ(out, c.expected) << "'" << c.text << "' at '" << c.sep << "'";
  }
}

// StripLastPathPart drops trailing separators first and then the last component with its
// separator, so "C:\a\b\" becomes "C:\a". It returns true but keeps the text when the only
// separator is the first character or there is none. It returns false for "/" and "". The
// 260-character text is refused and kept whole, while the 259-character one passes the length
// check and is kept only because its one separator is first.
TEST(StripLastPathPartTest, Cuts) {
  struct Case {
    std::string path;
    bool result;
    std::string expected;
  };
  const Case cases[] = {
      {"C:\\a\\b\\", true, "C:\\a"},
      {"C:\\a", true, "C:"},
      {"\\a", true, "\\a"},
      {"/a", true, "/a"},
      {"/srv/share/a.txt", true, "/srv/share"},
      {"/srv/share/", true, "/srv"},
      {"ab", true, "ab"},
      {"/", false, "/"},
      {"", false, ""},
      {"/" + std::string(258, 'x'), true, "/" + std::string(258, 'x')},
      {"/a/" + std::string(257, 'x'), false, "/a/" + std::string(257, 'x')},  // refused, not cut
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    EXPECT_EQ(StripLastPathPart(path), c.result) << c.path;
    EXPECT_EQ(path, c.expected) << c.path;
  }
}

// Hidden: a dot name, or an unfinished upload's file by the rule the tray program's move
// shares (contract/upload_names.h).
TEST(HiddenNameTest, DotNamesAndUploadWorkFiles) {
  struct Case {
    const char* name;
    bool work;  // an upload's data or info file
    bool hidden;
  };
  // A work name is the rename suffix, optionally followed by ".(digits)", with ".rename" or
  // ".renametmp" after the counter, or the data suffix followed by "tmp". Empty or non-digit
  // counters and any other tail do not match. A dot name is hidden too, and an empty name is not.
  const Case cases[] = {
      {".git", false, true},
      {".", false, true},
      {".Tirvan.move", false, true},
      {"a.txttirvan.rename", true, true},
      {"a.txttirvan.renametmp", true, true},
      {"a.txttirvan.rename.(0).rename", true, true},
      {"a.txttirvan.rename.(12).rename", true, true},
      {"a.txttirvan.rename.(0).renametmp", true, true},
      {"a.txttirvan.rename.(12).renametmp", true, true},
      {"READMEtirvan.rename.(3)", true, true},
      {"tirvan.rename", true, true},
      {"a tirvan.rename b.txttirvan.rename.(7).rename", true, true},
      {"a.txt", false, false},
      {"", false, false},
      {"a.txt.(0).txt", false, false},
      {"tirvan.rename.txt", false, false},
      {"a.txttirvan.rename.(x).rename", false, false},
      {"a.txttirvan.rename.().rename", false, false},
      {"a.txttirvan.rename.(1).jpg", false, false},
      {"a.txttirvan.rename.(1).renamed", false, false},
      {"a.txttirvan.renametmptmp", false, false},
      {"a.txttirvan.renamed", false, false},
      {"a.rename", false, false},
      {"a.renametmp", false, false},
  };
  // Both predicates are checked for each name, so a name is hidden exactly when it is a dot name
  // or a work name.
  for (const Case& c : cases) {
    EXPECT_EQ(upload_names::IsUploadWorkName(c.name), c.work) << c.name;
    EXPECT_EQ(IsHiddenName(c.name), c.hidden) << c.name;
  }
}

// Every name the upload builds for a target is a work name, whatever the target's own
// name holds; the targets themselves are not.
TEST(HiddenNameTest, NamesTheUploadBuildsAreWorkNames) {
  // The targets include look-alike suffixes, an unusual byte sequence and a long name, since a
  // work name must be recognized whatever comes before the suffix.
  const std::string kTargets[] = {"a.txt", "README", "notes.rename", "x.(3).rename", "a.renametmp",
                                  "\xff\xfe.bin", std::string(230, 'n') + ".jpg", "rename (2).txt"};
  for (const std::string& target : kTargets) {
    EXPECT_FALSE(upload_names::IsUploadWorkName(target)) << target;
    // A counter of -1 gives the plain data name, as the check below shows; 0 and above add
    // ".(n).rename".
    for (int n : {-1, 0, 9, 123456}) {
      const std::string data = upload_names::DataName(target, n);
      EXPECT_TRUE(upload_names::IsUploadWorkName(data)) << data;
      EXPECT_TRUE(upload_names::IsUploadWorkName(upload_names::InfoName(data))) << data;
      EXPECT_TRUE(IsHiddenName(data)) << data;
    }
  }
  // DataName keeps the folder part and only appends to the name.
  EXPECT_EQ(upload_names::DataName("/s/a.txt", -1), "/s/a.txttirvan.rename");
  EXPECT_EQ(upload_names::DataName("a.txt", 3), "a.txttirvan.rename.(3).rename");
  EXPECT_EQ(upload_names::InfoName("a.txttirvan.rename"), "a.txttirvan.renametmp");
}

// FileExists gives 0 for files and folders, and -1 for missing paths or an empty text. RemoveFile
// counts a missing path as removed, even under a missing parent, and removes files and empty
// folders. It gives -1 for a folder with contents and leaves them in place.
TEST(FileHelpersTest, ExistsAndRemove) {
  support::TempDir dir;
  dir.Write("f.txt", "x");
  dir.MakeDir("empty");
  dir.MakeDir("full/inner");

  EXPECT_EQ(FileExists(dir.Sub("f.txt")), 0);
  EXPECT_EQ(FileExists(dir.Sub("empty")), 0);
  EXPECT_EQ(FileExists(dir.Sub("missing")), -1);
  EXPECT_EQ(FileExists(""), -1);

  EXPECT_EQ(RemoveFile(dir.Sub("missing")), 0);
  EXPECT_EQ(RemoveFile(dir.Sub("missing/deeper")), 0);
  EXPECT_EQ(RemoveFile(dir.Sub("f.txt")), 0);
  EXPECT_EQ(FileExists(dir.Sub("f.txt")), -1);
  EXPECT_EQ(RemoveFile(dir.Sub("empty")), 0);
  EXPECT_EQ(FileExists(dir.Sub("empty")), -1);
  EXPECT_EQ(RemoveFile(dir.Sub("full")), -1);
  EXPECT_EQ(FileExists(dir.Sub("full/inner")), 0);
}

// DirExists accepts a trailing slash or backslash and gives -1 for a file.
TEST(FileHelpersTest, DirExists) {
  support::TempDir dir;
  dir.Write("f.txt", "x");
  dir.MakeDir("d");
  EXPECT_EQ(DirExists(dir.Sub("d")), 0);
  EXPECT_EQ(DirExists(dir.Sub("d/")), 0);
  EXPECT_EQ(DirExists(dir.Sub("d\\")), 0);
  EXPECT_EQ(DirExists("/"), 0);
  EXPECT_EQ(DirExists(dir.Sub("f.txt")), -1);
  EXPECT_EQ(DirExists(dir.Sub("missing")), -1);
  EXPECT_EQ(DirExists(""), -1);

  // A folder whose path is exactly the limit long exists; a longer path that begins with
  // it is refused instead of being taken as that folder.
  std::string deep = dir.path();
  // Adds 101-character components while one more still leaves room. The last name then has
  // kMaxPathLen minus the current length minus 1 characters, so with its '/' the path is exactly
  // kMaxPathLen long.
  while (deep.size() + 1 + 100 < kMaxPathLen) {
    deep += "/" + std::string(100, 'd');
    ::mkdir(deep.c_str(), 0755);
  }
  deep += "/" + std::string(kMaxPathLen - deep.size() - 1, 'e');
  ::mkdir(deep.c_str(), 0755);
  ASSERT_EQ(deep.size(), kMaxPathLen);
  EXPECT_EQ(DirExists(deep), 0);
  // Both longer texts are refused rather than cut back to the folder at the limit.
  EXPECT_EQ(DirExists(deep + "/x"), -1);
  EXPECT_EQ(DirExists(deep + "x"), -1);
}

// Holds plain subfolders and files, dot entries, upload work entries (one of them a folder), a
// link to a folder, a dangling link and a FIFO.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir.MakeDir("top/sub1");
    m_dir.MakeDir("top/sub2");
    m_dir.MakeDir("top/.hiddendir");
    m_dir.MakeDir("top/a.txttirvan.rename.(0)");  // even a folder with such a name stays out
    m_dir.Write("top/f1.txt", "1");
    m_dir.Write("top/f2 with blank", "2");
    m_dir.Write("top/.dotfile", "x");
    m_dir.Write("top/a.txttirvan.rename", "partial");
    m_dir.Write("top/a.txttirvan.renametmp", "info");
    m_dir.Write("top/a.txttirvan.rename.(0).rename", "partial");
    ::symlink(m_dir.Sub("top/sub1").c_str(), m_dir.Sub("top/linkdir").c_str());
    ::symlink(m_dir.Sub("gone").c_str(), m_dir.Sub("top/dangling").c_str());
    ::mkfifo(m_dir.Sub("top/pipe").c_str(), 0644);
  }

  // Sorted because the listing order is not part of what is checked.
  static Strings Sorted(Strings names) {
    std::sort(names.begin(), names.end());
    return names;
  }

  support::TempDir m_dir;
};

// ListSubDirs counts a link to a folder as a folder. ListFiles lists the dangling link and leaves
// out the FIFO. Both skip dot names and work names.
TEST_F(ListingTest, SubDirsAndFilesWithoutHiddenEntries) {
  Strings out = {"left over"};
  EXPECT_EQ(ListSubDirs(m_dir.Sub("top"), out), 0);
  EXPECT_EQ(Sorted(out), (Strings{"linkdir", "sub1", "sub2"}));

  out = {"left over"};
  EXPECT_EQ(ListFiles(m_dir.Sub("top"), out), 0);
  EXPECT_EQ(Sorted(out), (Strings{"dangling", "f1.txt", "f2 with blank"}));

  // A trailing separator is accepted.
  EXPECT_EQ(ListFiles(m_dir.Sub("top/"), out), 0);
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(ListingTest, MissingOrUnreadableFolder) {
  Strings out = {"left over"};
  // On failure, the output is cleared and -1 returned; a file's path is not a folder.
  EXPECT_EQ(ListSubDirs(m_dir.Sub("missing"), out), -1);
  EXPECT_TRUE(out.empty());
  out = {"left over"};
  EXPECT_EQ(ListFiles(m_dir.Sub("top/f1.txt"), out), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ListFiles("", out), -1);
}

// GetDriveRoot gives the mount point holding the path, and empty text for an empty path. The check
// compares device numbers rather than texts, because the temporary folder's mount point differs
// between machines.
TEST(DriveTest, RootIsTheMountPointHoldingThePath) {
  support::TempDir dir;
  EXPECT_EQ(GetDriveRoot(""), "");
  EXPECT_EQ(GetDriveRoot("/"), "/");
  EXPECT_EQ(GetDriveRoot("/proc/self/status"), "/proc");

  std::string root = GetDriveRoot(dir.path());
  ASSERT_FALSE(root.empty());
  struct stat inside;
  struct stat top;
  ASSERT_EQ(::stat(dir.path().c_str(), &inside), 0);
  ASSERT_EQ(::stat(root.c_str(), &top), 0);
  EXPECT_EQ(inside.st_dev, top.st_dev);
  // A path that does not exist yet belongs to the volume of its nearest existing folder.
  EXPECT_EQ(GetDriveRoot(dir.Sub("not/yet/there.txt")), root);
}

// GetDiskFreeKB gives -1 and leaves kb untouched for an empty path. The expected value uses
// f_bfree, free blocks including reserved ones, and allows 64 MiB of drift because other programs
// write meanwhile.
TEST(DriveTest, FreeSpace) {
  support::TempDir dir;
  uint32_t kb = 12345;
  EXPECT_EQ(GetDiskFreeKB("", kb), -1);
  EXPECT_EQ(kb, 12345u);

  ASSERT_EQ(GetDiskFreeKB(dir.Sub("new/file.bin"), kb), 0);
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  uint32_t expected = FreeBytesToKB(static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize);
  EXPECT_NEAR(static_cast<double>(kb), static_cast<double>(expected), 64.0 * 1024);

  // 5 TiB free: the low 32 bits of the KiB count.
  EXPECT_EQ(FreeBytesToKB(uint64_t{5} << 40), uint32_t{1} << 30);
  // 5 TiB is 5·2^30 KiB, and its low 32 bits are 2^30. 3·1024+1023 more bytes add 3 KiB plus a
  // remainder below 1 KiB, which is dropped, giving +3.
  EXPECT_EQ(FreeBytesToKB((uint64_t{5} << 40) + 3 * 1024 + 1023), (uint32_t{1} << 30) + 3);
}

// The buffer is zeroed and passed one byte short, so the text stays terminated even if the name is
// cut.
TEST(HostNameTest, ClearedAndFilled) {
  std::string name = "left over";
  ASSERT_EQ(GetHostName(name), 0);
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(name, buf);
}

// ConvertCharset takes the source and target code names and the text. With "//IGNORE", characters
// the target cannot hold are dropped. An unknown code gives an empty text, and the input is read
// only up to its first NUL byte.
TEST(ConvertCharsetTest, ServiceCodeNames) {
  const std::string gb = "\xD6\xD0\xCE\xC4";  // "中文" in GB2312
  EXPECT_EQ(ConvertCharset("gb2312", "utf-8", gb), "中文");
  EXPECT_EQ(ConvertCharset("utf-8", "gb2312//IGNORE", "中\xF0\x9F\x98\x80文"), gb);
  EXPECT_EQ(ConvertCharset("utf-8", "no-such-code", "abc"), "");
  EXPECT_EQ(ConvertCharset("utf-8", "gb2312", std::string("ab\0cd", 5)), "ab");
}

}  // namespace
