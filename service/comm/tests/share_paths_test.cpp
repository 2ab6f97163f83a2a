/*
 * Tests the share module's path rules against a real configuration database kept in a temporary
 * folder: whether folders lie in a share or default folder, canonical paths, creating folder
 * trees, folder listings, clearing resume files, deleting by suffix and finding the install root.
 * Each fixture test writes shares with SetShareInfo and default folders with SetDefaultDir before
 * it calls the function under test, because those functions read the global database. Table cases
 * run in order, and each one overwrites the shares and defaults of the one before. Paths are built
 * under the canonical temporary root, so the expected texts match what the code returns after
 * resolving symlinks. TearDown closes the database, clears the test program path and restores the
 * working directory, which some tests change.
 */
#include "comm/share_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comm/config_db.h"
#include "comm/errors.h"
#include "comm/sqlite_db.h"
#include "comm/utils.h"
#include "support/temp_dir.h"
#include "support/source_tree.h"

namespace fs = std::filesystem;

namespace {

// The five default folder texts, in the order SetDefaults stores them: general, pictures, music,
// video, documents. An empty text stands for an unset default, as the macro cases expect.
struct DefaultFolders {
  std::string def, pic, music, video, doc;
};

// Turns every forward slash into a backslash, to make the device-style paths the module must also
// accept; "/x/y" becomes "\x\y".
std::string Backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// True only for an existing directory; stat follows symlinks, so a link to a folder counts.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat so that a dangling symlink still counts as present; the cleaning tests need this to
// see that a link itself was kept.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A real configuration database in a temporary folder, laid out with the shipped schema.
class SharePathsTest : public ::testing::Test {
 protected:
  // Fails at once if the shipped schema lacks the share table, so later failures are not taken for
  // path faults.
  void SetUp() override {
    std::string schema = support::ShippedSchema();
    ASSERT_NE(schema.find("qz_share"), std::string::npos);
    // g_DB is the global database that the functions under test read, so it must be open before
    // any share is set.
    g_DB.OpenFile(m_tmp.Sub("Tirvan.db").c_str());
    // Creates the tables from the schema text, so each test starts with empty shares and defaults.
    g_DB.RunCommand(schema.c_str());
    // Canonical base, so expected texts do not depend on how /tmp is mounted.
    m_root = fs::canonical(m_tmp.path()).string();
    // Saved because the cleaning and suffix tests change into the root, and later tests must not
    // inherit that.
    m_cwd = fs::current_path();
  }
  void TearDown() override {
    // Undoes the global state that SetUp and the tests change, in the reverse order.
    g_DB.CloseFile();
    // An empty text brings back the real program path lookup for the tests that follow.
    SetModulePathForTest("");
    fs::current_path(m_cwd);
  }

  // Stores this list as the shares for the next call. An empty vector leaves no shares, as the
  // no-share cases need.
  void Shares(const std::vector<std::string>& shares) { ASSERT_EQ(SetShareInfo(shares), 0); }

  // strncpy is bounded one byte below each field's size and the record starts zeroed, so an
  // over-long text is cut and still ends in a terminator.
  void SetDefaults(const DefaultFolders& d) {
    DefShareRecord rec {};
    std::strncpy(rec.def, d.def.c_str(), sizeof rec.def - 1);
    std::strncpy(rec.def_pic, d.pic.c_str(), sizeof rec.def_pic - 1);
    std::strncpy(rec.def_music, d.music.c_str(), sizeof rec.def_music - 1);
    std::strncpy(rec.def_video, d.video.c_str(), sizeof rec.def_video - 1);
    std::strncpy(rec.def_doc, d.doc.c_str(), sizeof rec.def_doc - 1);
    ASSERT_EQ(SetDefaultDir(rec), 0);
  }

  // Every test path hangs under the canonical root, so the expected texts are also canonical.
  std::string P(const std::string& rel) const { return m_root + "/" + rel; }
  void Dir(const std::string& rel) const { fs::create_directories(P(rel)); }
  // The default content "x" gives a one-byte file; pass an empty text for a zero-size file.
  void File(const std::string& rel, const std::string& content = "x") const {
    std::ofstream(P(rel), std::ios::binary) << content;
  }
  // The target is stored as given, absolute or relative to the link's own folder; the assert stops
  // the test if the link cannot be made.
  void Link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), P(rel).c_str()), 0) << rel;
  }

  support::TempDir m_tmp;
  std::string m_root;
  fs::path m_cwd;
};

// The siblings "shared", "shar" and "Share" test that containment goes by whole path components
// and by case. The "out" link leads from the share to outside, and the "in" link leads from
// outside into it.
TEST_F(SharePathsTest, CheckSharedPathAcceptsOnlyFoldersReallyInsideAShare) {
  Dir("s/share/a/b");
  Dir("s/shared/x");
  Dir("s/shar");
  Dir("s/Share");
  Dir("s/pics/2024");
  Dir("outside");
  File("s/share/f.txt");
  // Lies inside the share by its text but leads outside it.
  Link(P("outside"), "s/share/out");
  // Lies outside the share by its text but leads into it.
  Link(P("s/share/a"), "s/in");
  const std::string S = P("s/share");

  struct Case {
    const char* what;
    std::vector<std::string> shares;
    DefaultFolders defaults;
    std::string folder;
    int want;
  };
  // The results show the order of checks: a file or missing path gets ERR_PATH_NOT_EXIST even with
  // no shares, so being a folder is tested before containment. Containment is judged after '.',
  // '..', symlinks and backslashes are resolved in both the folder and the share text. Default
  // folders count as shares, and empty or relative share texts contain nothing.
  const Case cases[] = {
      {"inside", {S}, {}, S + "/a/b", 0},
      {"the root itself", {S}, {}, S, 0},
      {"the root with a trailing separator", {S}, {}, S + "/", 0},
      {"share stored with a trailing separator", {S + "/"}, {}, S + "/a", 0},
      {"sibling with a common prefix", {S}, {}, P("s/shared/x"), ERR_NOT_IN_SHARE},
      {"the share is a prefix of the folder's name", {P("s/shar")}, {}, S, ERR_NOT_IN_SHARE},
      {"'..' up and out", {S}, {}, S + "/a/../../shared/x", ERR_NOT_IN_SHARE},
      {"'..' that stays inside", {S}, {}, S + "/a/b/..", 0},
      {"'.' components", {S}, {}, S + "/./a/.", 0},
      {"a symlink out", {S}, {}, S + "/out", ERR_NOT_IN_SHARE},
      {"a symlink from outside into the share", {S}, {}, P("s/in"), 0},
      {"a share reached through a symlink", {P("s/in")}, {}, S + "/a/b", 0},
      {"case-sensitive", {S}, {}, P("s/Share"), ERR_NOT_IN_SHARE},
      {"a file", {S}, {}, S + "/f.txt", ERR_PATH_NOT_EXIST},
      {"a missing folder", {S}, {}, S + "/missing", ERR_PATH_NOT_EXIST},
      {"a file, no shares at all", {}, {}, S + "/f.txt", ERR_PATH_NOT_EXIST},
      {"no shares, no default folders", {}, {}, S + "/a", ERR_NOT_IN_SHARE},
      {"empty share and default texts match nothing", {""}, {"", "", "", "", ""}, S + "/a",
       ERR_NOT_IN_SHARE},
      {"a relative share text matches nothing", {"s/share"}, {}, S + "/a", ERR_NOT_IN_SHARE},
      {"inside a default sub-folder", {}, {"", P("s/pics"), "", "", ""}, P("s/pics/2024"), 0},
      {"inside the default folder", {}, {P("s"), "", "", "", ""}, P("s/shared/x"), 0},
      {"backslash device path inside", {S}, {}, Backslashed(S + "/a/b"), 0},
      {"backslash device path outside", {S}, {}, Backslashed(P("s/shared/x")), ERR_NOT_IN_SHARE},
      {"backslash '..' out", {S}, {}, Backslashed(S + "/a/../../shared"), ERR_NOT_IN_SHARE},
      {"backslash share text", {Backslashed(S)}, {}, S + "/a", 0},
  };
  // Shares and defaults are written again for every case, so no case inherits what an earlier one
  // stored.
  for (const Case& c : cases) {
    Shares(c.shares);
    SetDefaults(c.defaults);
    EXPECT_EQ(CheckSharedPath(c.folder), c.want) << c.what << ": " << c.folder;
  }
}

// Unlike CheckSharedPath, these functions accept paths whose tail does not exist yet. Existing
// parts resolve their symlinks and the rest is normalized as text, so S/out/new leads through the
// out link to outside/new and is refused.
TEST_F(SharePathsTest, ContainmentOfFoldersNotYetCreated) {
  Dir("s/share/a");
  Dir("outside");
  Link(P("outside"), "s/share/out");
  const std::string S = P("s/share");
  Shares({S});
  SetDefaults({});

  // "new/.." cancels before it is resolved, so "new" never has to exist: S/new/../a/./x/y becomes
  // S/a/x/y.
  EXPECT_EQ(CanonicalPath(S + "/new/../a/./x/y"), S + "/a/x/y");
  EXPECT_EQ(CanonicalPath(Backslashed(S + "/out/new")), P("outside/new"));
  EXPECT_EQ(CheckPathInShare(S + "/new/deeper"), 0);
  EXPECT_EQ(CheckPathInShare(S + "/new/../../x"), ERR_NOT_IN_SHARE);
  EXPECT_EQ(CheckPathInShare(S + "/out/new"), ERR_NOT_IN_SHARE);
  // Leaves the share and comes back in; only the final resolved path is judged.
  EXPECT_EQ(CheckPathInShare(S + "/a/../../share/a/new"), 0);
  // An empty path is never inside a share.
  EXPECT_EQ(CheckPathInShare(""), ERR_NOT_IN_SHARE);
  // IsPathWithin compares texts by whole components: "sharex" is not in "share", "/" holds
  // everything, and an empty base holds nothing.
  EXPECT_TRUE(IsPathWithin(S + "/new", S));
  EXPECT_FALSE(IsPathWithin(P("s/sharex"), S));
  EXPECT_TRUE(IsPathWithin(P("anything"), "/"));
  EXPECT_FALSE(IsPathWithin(S, ""));
}

// A macro is expanded only when the request begins with it and it is the whole token, so
// "x$DEFAULT$", "$DEFAULT_MUSIC" and "$DEFAULTS$" stay as written. Backslashes in the default and
// the request become slashes. A macro whose default is unset gives an empty result, not half a
// path.
TEST_F(SharePathsTest, ExpandDefaultDirMacro) {
  const DefaultFolders all = {"/d", "/p", "/m", "/v", "/doc"};
  // Leaves the general, picture and video defaults unset, and gives music a drive-letter text with
  // a backslash.
  const DefaultFolders someUnset = {"", "", "E:\\m", "", "/doc"};
  struct Case {
    const DefaultFolders* defaults;
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {&someUnset, "$DEFAULT_MUSIC$\\a", "E:/m/a"},
      {&all, "$DEFAULT_MUSIC$/a/b", "/m/a/b"},
      {&all, "$DEFAULT$", "/d"},
      {&all, "$DEFAULT$\\sub\\x.jpg", "/d/sub/x.jpg"},
      {&all, "$DEFAULT_PIC$", "/p"},
      {&all, "$DEFAULT_VIDEO$\\v", "/v/v"},
      {&all, "$DEFAULT_DOC$", "/doc"},
      {&someUnset, "$DEFAULT$", ""},
      {&someUnset, "$DEFAULT$\\a", ""},
      {&someUnset, "$DEFAULT_PIC$/a", ""},
      {&all, "x$DEFAULT$", "x$DEFAULT$"},
      {&all, "/a/$DEFAULT_PIC$", "/a/$DEFAULT_PIC$"},
      {&all, "$DEFAULT$/a/$DEFAULT$", "/d/a/d"},
      {&all, "$DEFAULT_PIC$/a$DEFAULT$", "/p/a$DEFAULT$"},
      {&all, "$DEFAULT_MUSIC", "$DEFAULT_MUSIC"},
      {&all, "$DEFAULTS$", "$DEFAULTS$"},
      {&all, "\\home\\u\\x", "/home/u/x"},
      {&all, "", ""},
  };
  // The defaults are written before each case, because both tables share the database.
  for (const Case& c : cases) {
    SetDefaults(*c.defaults);
    EXPECT_EQ(ExpandDefaultDirMacro(c.request), c.want) << c.request;
  }
}

// CreateDirTree makes each missing folder along the path. It returns 0 when the folder already
// exists or the text ends in a separator, and -1 for a text with no separator, an empty text, a
// file in the way, a '..' component, or a failure part-way.
TEST_F(SharePathsTest, CreateDirTree) {
  Dir("a");
  File("a/file.txt");

  EXPECT_EQ(CreateDirTree(P("a/b/c")), 0);
  EXPECT_TRUE(IsDirectory(P("a/b")));
  EXPECT_TRUE(IsDirectory(P("a/b/c")));
  struct stat st {};
  ASSERT_EQ(::stat(P("a/b/c").c_str(), &st), 0);
  // Only the owner bits are checked, because the group and other bits depend on the umask.
  EXPECT_EQ(st.st_mode & 0700, 0700u);

  EXPECT_EQ(CreateDirTree(P("a/b/c")), 0) << "existing";
  EXPECT_EQ(CreateDirTree(P("a/b/c/")), 0) << "trailing separator";

  EXPECT_EQ(CreateDirTree(Backslashed(P("a/w1/w2"))), 0);
  EXPECT_TRUE(IsDirectory(P("a/w1/w2")));
  // The backslashes acted as separators and did not become part of one long name.
  EXPECT_FALSE(Exists(Backslashed(P("a/w1/w2"))));

  EXPECT_EQ(CreateDirTree("nosep"), -1);
  EXPECT_EQ(CreateDirTree(""), -1);
  EXPECT_EQ(CreateDirTree(P("a/file.txt/x")), -1) << "a file in the way";

  // A path with '..' is refused outright, and nothing is made where it would lead.
  EXPECT_EQ(CreateDirTree(P("a/b/../escape")), -1);
  EXPECT_FALSE(Exists(P("a/escape")));

  // Fails part-way: the last name is longer than any file system allows.
  std::string tooLong(300, 'n');
  // The folders before the too-long name are made first and are not removed when the last step
  // fails.
  EXPECT_EQ(CreateDirTree(P("a/made/" + tooLong)), -1);
  EXPECT_TRUE(IsDirectory(P("a/made"))) << "folders made before the failure stay";
}

// ListDirEntries appends the folder's entries and leaves out dot names and upload work files.
// Folders come first, then files, each sorted by byte order, so "A.txt" comes before "dangling".
// The kind is 0 for a folder and 1 for a file, a folder's size is 0, and the time is the local
// modification time as text.
TEST_F(SharePathsTest, ListDirEntriesFoldersFirstWithoutHiddenOrResumeFiles) {
  const std::string F = P("list");
  Shares({F});
  Dir("list/b_dir");
  Dir("list/a_dir");
  Dir("list/.hdir");
  File("list/z.txt", "abc");
  File("list/m.txt", "");
  File("list/A.txt", "12345");
  File("list/.hidden");
  File("list/x.txttirvan.rename");
  File("list/x.txttirvan.renametmp");
  File("list/x.txttirvan.rename.(0).rename");
  // Its missing target would lie inside the shared folder, so it is still listed, as a file of
  // size 0.
  Link(P("list/missing-target"), "list/dangling");

  // tm_year counts from 1900 and tm_mon from 0, so this is March 4th; tm_isdst -1 lets mktime
  // choose daylight saving, so the text reads back as 2021-03-04 05:06:07 in any zone.
  tm when {};
  when.tm_year = 2021 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 4;
  when.tm_hour = 5;
  when.tm_min = 6;
  when.tm_sec = 7;
  when.tm_isdst = -1;
  const time_t stamp = std::mktime(&when);
  // The access and modification times are both set to the stamp, with no nanoseconds.
  timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("list/z.txt").c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, P("list/a_dir").c_str(), times, 0), 0);

  // Three spellings of one folder must give the same six entries.
  for (const std::string& folder : {F, F + "/", Backslashed(F)}) {
    std::vector<DirEntry> list;
    // The dangling link is given the current time, so the call is bracketed by clock readings.
    int64_t before = std::time(nullptr);
    ListDirEntries(folder, list);
    int64_t after = std::time(nullptr);
    ASSERT_EQ(list.size(), 6u) << folder;
    const char* names[] = {"a_dir", "b_dir", "A.txt", "dangling", "m.txt", "z.txt"};
    const int32_t kinds[] = {0, 0, 1, 1, 1, 1};
    const int64_t sizes[] = {0, 0, 5, 0, 0, 3};
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].name, names[i]) << i;
      EXPECT_EQ(list[i].kind, kinds[i]) << names[i];
      EXPECT_EQ(list[i].size, sizes[i]) << names[i];
    }
    EXPECT_EQ(list[0].time, "2021-03-04 05:06:07");
    EXPECT_EQ(list[5].time, "2021-03-04 05:06:07");
    // The dangling symlink cannot be examined: now and 0.
    int64_t dangling = StrToTime(list[3].time);
    EXPECT_GE(dangling, before);
    EXPECT_LE(dangling, after);
  }

  // The list holds one element already, and 1 + 6 = 7 shows the call appends and does not clear.
  std::vector<DirEntry> appended(1);
  ListDirEntries(F, appended);
  EXPECT_EQ(appended.size(), 7u) << "appends to what the list holds";

  // A missing folder and an empty text add nothing.
  std::vector<DirEntry> none;
  ListDirEntries(P("no-such-folder"), none);
  ListDirEntries("", none);
  EXPECT_TRUE(none.empty());
}

// Symlinks are listed only when they lead to a place within a share, the same share or
// another; the rest cannot be opened and are not shown.
TEST_F(SharePathsTest, ListDirEntriesLeavesOutLinksThatLeadOutOfTheShares) {
  // The links below cover each case: to-a, to-sub and to-other-share lead into a share; to-secret,
  // relative-out, to-outside-folder and to-root lead outside; dangling-in and dangling-out point
  // at missing places inside and outside.
  Dir("s/sub");
  Dir("t");
  Dir("outside/deep");
  File("s/a.txt", "12345");
  File("t/b.txt", "123");
  File("outside/secret.txt", "0123456789");
  Shares({P("s"), P("t")});
  Link(P("s/a.txt"), "s/to-a");
  Link("sub", "s/to-sub");
  Link(P("t/b.txt"), "s/to-other-share");
  Link(P("outside/secret.txt"), "s/to-secret");
  Link("../outside/secret.txt", "s/relative-out");
  Link(P("outside/deep"), "s/to-outside-folder");
  Link("/", "s/to-root");
  Link(P("s/missing"), "s/dangling-in");
  Link(P("outside/missing"), "s/dangling-out");
  Link("../../outside/gone", "s/sub/dangling-climb");
  // A link that points to itself is left out, though its own path lies in the share, unlike
  // dangling-in.
  Link("s-loop", "s/s-loop");

  std::vector<DirEntry> list;
  ListDirEntries(P("s"), list);
  std::vector<std::string> names;
  for (const DirEntry& e : list) names.push_back(e.name);
  // to-sub is placed among the folders because its target is one, and each link reports its
  // target's size.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "to-sub", "a.txt", "dangling-in", "to-a",
                                             "to-other-share"}));
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[4].size, 5);
  EXPECT_EQ(list[5].size, 3);
  // The folder holds only a link whose relative target climbs out of both shares, so nothing is
  // listed.
  std::vector<DirEntry> sub;
  ListDirEntries(P("s/sub"), sub);
  EXPECT_TRUE(sub.empty());
}

// 5 GiB + 7 is 5368709127, above 32 bits. Taking its low 32 bits would give 1 GiB + 7, so
// DirEntryWireSize clamps it to 0xFFFFFFFF instead. 3 GiB, 3221225472, fits and is sent as it is.
TEST_F(SharePathsTest, SizesBeyondFourGiBAreExactInsideAndClampedOnTheWire) {
  Dir("big");
  const int64_t huge = (5LL << 30) + 7;
  const int64_t large = 3LL << 30;
  File("big/huge.bin", "");
  File("big/large.bin", "");
  // truncate only sets the length, so on most file systems the files take little real disk space.
  ASSERT_EQ(::truncate(P("big/huge.bin").c_str(), huge), 0);
  ASSERT_EQ(::truncate(P("big/large.bin").c_str(), large), 0);
  std::vector<DirEntry> list;
  ListDirEntries(P("big"), list);
  // "huge.bin" sorts before "large.bin", which fixes the indexes used below.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "huge.bin");
  EXPECT_EQ(list[0].size, huge);
  EXPECT_EQ(DirEntryWireSize(list[0]), 0xFFFFFFFFu) << "clamped, not wrapped to 1 GiB";
  EXPECT_EQ(list[1].size, large);
  EXPECT_EQ(DirEntryWireSize(list[1]), 3221225472u);

  DirEntry e;
  e.size = 0xFFFFFFFFLL;
  EXPECT_EQ(DirEntryWireSize(e), 0xFFFFFFFFu);
  e.size = 0xFFFFFFFELL;
  EXPECT_EQ(DirEntryWireSize(e), 0xFFFFFFFEu);
  // A negative size clamps to 0.
  e.size = -1;
  EXPECT_EQ(DirEntryWireSize(e), 0u);
}

// CleanRenameTempFiles deletes the regular files directly inside the picture, video, music and
// document default folders whose names end in the rename data or info suffix. It leaves the
// general default folder, subfolders, folders and symlinks alone. The document folder's name and
// some file names hold command syntax, and the PWNED marks would appear only if such a text were
// run as a command.
TEST_F(SharePathsTest, CleanRenameTempFilesDeletesOnlyResumeFilesWithoutAShell) {
  // Folder names full of characters a command interpreter would act on.
  const std::string doc = "docs; touch PWNED1 $(touch PWNED2) `touch PWNED3` 'q' \"dq\" & x";
  const std::string kinds[] = {doc, "pic", "video", "music"};
  Dir("def");
  for (const std::string& k : kinds) Dir("def/" + k);
  SetDefaults({P("def"), P("def/pic"), P("def/music"), P("def/video"), P("def/" + doc)});

  // These cover both suffixes, the bare suffix alone, and names with blanks, quotes, semicolons
  // and $( ).
  const std::string doomed[] = {
      "a b.jpgtirvan.rename",
      "a b.jpgtirvan.renametmp",
      "it's \"quoted\"; rm -rf ..tirvan.rename",
      "$(touch PWNED4)tirvan.renametmp",
      "tirvan.rename",
  };
  // The suffix in the middle of a name, or followed by more characters, is not a match.
  const std::string kept[] = {"keep.txt", "x.tirvan.rename.bak", "tirvan.renamex"};
  for (const std::string& k : kinds) {
    for (const std::string& n : doomed) File("def/" + k + "/" + n);
    for (const std::string& n : kept) File("def/" + k + "/" + n);
    Dir("def/" + k + "/sub");
    File("def/" + k + "/sub/y.jpgtirvan.rename");
    Dir("def/" + k + "/folder.tirvan.rename");
  }
  File("def/root.jpgtirvan.rename");
  File("target.txt", "precious");
  // A link with a matching name must survive, and its target outside must keep its content.
  Link(P("target.txt"), "def/pic/link.tirvan.rename");

  // Makes the root the working directory, so a command run by mistake would leave its marks where
  // the checks below look.
  fs::current_path(m_root);
  CleanRenameTempFiles();

  for (const std::string& k : kinds) {
    for (const std::string& n : doomed) EXPECT_FALSE(Exists(P("def/" + k + "/" + n))) << k << n;
    for (const std::string& n : kept) EXPECT_TRUE(Exists(P("def/" + k + "/" + n))) << k << n;
    EXPECT_TRUE(Exists(P("def/" + k + "/sub/y.jpgtirvan.rename"))) << "not recursive";
    EXPECT_TRUE(IsDirectory(P("def/" + k + "/folder.tirvan.rename"))) << "folders stay";
  }
  EXPECT_TRUE(Exists(P("def/root.jpgtirvan.rename"))) << "the default folder itself is not cleaned";
  EXPECT_TRUE(Exists(P("def/pic/link.tirvan.rename"))) << "only regular files";
  EXPECT_EQ(m_tmp.Read("target.txt"), "precious");
  // Each mark is looked for in the working directory and in the document folder.
  for (const char* mark : {"PWNED1", "PWNED2", "PWNED3", "PWNED4"}) {
    EXPECT_FALSE(Exists(P(mark))) << mark;
    EXPECT_FALSE(Exists(P("def/" + doc + "/" + mark))) << mark;
  }
}

// DeleteFilesBySuffix deletes the files in a folder whose names end with the suffix. The folder
// text may use either separator and may end in one. A text with no separator at all, or an empty
// suffix, deletes nothing, and a missing folder is passed over.
TEST_F(SharePathsTest, DeleteFilesBySuffixAcceptsEitherSeparatorAndNeedsOne) {
  Dir("d");
  File("d/one.tmpx");
  File("d/two.tmpx");
  File("d/three.tmpx");
  DeleteFilesBySuffix(P("d"), ".tmpx");
  EXPECT_FALSE(Exists(P("d/one.tmpx")));
  File("d/one.tmpx");
  // The suffix "two.tmpx" matches only two.tmpx, so the recreated one.tmpx must survive.
  DeleteFilesBySuffix(Backslashed(P("d")) + "\\", "two.tmpx");
  EXPECT_FALSE(Exists(P("d/two.tmpx")));
  EXPECT_TRUE(Exists(P("d/one.tmpx")));

  fs::current_path(m_root);
  // "d" exists in the working directory, yet a folder text with no separator is not acted on.
  DeleteFilesBySuffix("d", ".tmpx");
  EXPECT_TRUE(Exists(P("d/one.tmpx"))) << "a folder text without separator deletes nothing";
  DeleteFilesBySuffix(P("d"), "");
  EXPECT_TRUE(Exists(P("d/one.tmpx"))) << "an empty suffix deletes nothing";
  // There is nothing to check here beyond the call returning.
  DeleteFilesBySuffix(P("missing"), ".tmpx");
}

// GetModuleDir gives the folder holding the program path, and GetInstallRoot gives that folder's
// parent. A bare name fails both. A program at "/" gives module "/" but no root, because "/" has
// no parent. On failure, both outputs are set to empty text.
TEST_F(SharePathsTest, InstallRootFromTheProgramPath) {
  struct Case {
    std::string exe;
    int moduleRc;
    std::string module;
    int rootRc;
    std::string root;
  };
  const Case cases[] = {
      {"/opt/tirvan/bin/TirvanClient", 0, "/opt/tirvan/bin", 0, "/opt/tirvan"},
      {"/opt/my tirvan/bin/TirvanClient", 0, "/opt/my tirvan/bin", 0, "/opt/my tirvan"},
      {"/bin/TirvanClient", 0, "/bin", 0, "/"},
      {"/TirvanClient", 0, "/", -1, ""},
      {"TirvanClient", -1, "", -1, ""},
  };
  for (const Case& c : cases) {
    SetModulePathForTest(c.exe);
    // The "stale" starting values show that each output is overwritten even when the call fails.
    std::string module = "stale", root = "stale";
    EXPECT_EQ(GetModuleDir(module), c.moduleRc) << c.exe;
    EXPECT_EQ(module, c.module) << c.exe;
    EXPECT_EQ(GetInstallRoot(root), c.rootRc) << c.exe;
    EXPECT_EQ(root, c.root) << c.exe;
  }

  // An empty test path brings back the real lookup, which is expected to match the parent of the
  // canonical /proc/self/exe.
  SetModulePathForTest("");
  std::string module, root;
  ASSERT_EQ(GetModuleDir(module), 0);
  EXPECT_EQ(module, fs::canonical("/proc/self/exe").parent_path().string());
  ASSERT_EQ(GetInstallRoot(root), 0);
  EXPECT_EQ(root, fs::path(module).parent_path().string());
}

}  // namespace
