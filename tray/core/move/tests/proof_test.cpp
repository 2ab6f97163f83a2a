// What the move removes, replaces or leaves: only files whose bytes prove them copied go,
// on a disk that stamps times coarsely too; a file another program holds open, a file saved
// into a copy the move made, and a mounted disk stay; any name the file system allows moves
// as it is; a second move finds the copy a stopped first one left.
#include "move_fixture.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdlib>

namespace {

using movetest::Contents;
using movetest::LogCapture;

class MoveProofTest : public movetest::DataFolderMoveTest {
 public:
  void TearDown() override {
    for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it) ::umount2(it->toUtf8().constData(), MNT_DETACH);
    if (m_holder > 0) {
      ::kill(m_holder, SIGKILL);
      ::waitpid(m_holder, nullptr, 0);
    }
    movetest::DataFolderMoveTest::TearDown();
  }
  // Another process that opens path and keeps it open until the test ends.
  void HoldOpen(const QString& path) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const QByteArray at = tray::FsBytes(path);
    m_holder = ::fork();
    if (m_holder == 0) {
      const int fd = ::open(at.constData(), O_RDONLY);
      const char c = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
  }
  // Mounts a disk at path for the test's length (root only; false otherwise).
  bool Mount(const QString& what, const QString& path, const char* type, unsigned long flags) {
    QDir().mkpath(path);
    if (::mount(what.toUtf8().constData(), path.toUtf8().constData(), type, flags, nullptr) != 0) return false;
    m_mounts << path;
    return true;
  }
  void ExpectOldGoneAndAllIn(const std::map<QString, QByteArray>& want) {
    ExpectAllIn(Path("new/Tirvan"), want);
    EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  }

  QStringList m_mounts;
  pid_t m_holder = -1;
};

// An old file saved again at the same size, its time set back, once the service took the
// new folder: wherever its times cannot tell (a disk that stamps to the second, one whose
// times seem never to move), its bytes do, and the save arrives in the new folder.
TEST_F(MoveProofTest, ASaveTheTimesCannotTellIsNeverRemoved) {
  struct Case {
    const char* name;
    int64_t tick;
  };
  const Case cases[] = {{"times to the nanosecond", 0},
                        {"times to the second", 1'000'000'000},
                        {"times that never move", 4'000'000'000'000'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCase();
    files.timeTickNs = c.tick;
    bool saved = false;
    files.beforeStep = [&](int) {
      if (saved || service.setDefShare.empty()) return;
      saved = true;
      const QString p = Path("old/Tirvan/Documents/notes.txt");
      struct stat st{};
      ASSERT_EQ(::stat(p.toUtf8().constData(), &st), 0);
      Write("old/Tirvan/Documents/notes.txt", "NOTES");
      const timespec t[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.toUtf8().constData(), t, 0), 0);
    };
    tray::DataFolderResult r = Set(Path("old"), Path("new"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString() << " " << r.left.join(',').toStdString();
    std::map<QString, QByteArray> want = original;
    want[QStringLiteral("Documents/notes.txt")] = "NOTES";
    ExpectOldGoneAndAllIn(want);
  }
}

// A file another program has open when the old folder goes stays there, named; the rest goes.
TEST_F(MoveProofTest, AFileAnotherProgramHoldsOpenStays) {
  FreshCase();
  bool held = false;
  files.beforeStep = [&](int) {
    if (held || service.setDefShare.empty()) return;
    held = true;
    HoldOpen(Path("old/Tirvan/Music/Album/01.mp3"));
  };
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_TRUE(held);
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVESTAYED"));
  EXPECT_EQ(r.left, QStringList{QStringLiteral("Music/Album/01.mp3")});
  EXPECT_EQ(Contents(Path("old/Tirvan"))[QStringLiteral("Music/Album/01.mp3")], "song one");
  ExpectAllIn(Path("new/Tirvan"), original);
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan/Documents/notes.txt")));
}

// Names the file system allows, whatever they look like: the longest, names like the move's
// own work, bytes that are not UTF-8. Each arrives under its own name, the record keeps it.
TEST_F(MoveProofTest, AnyNameTheFileSystemAllowsMovesAsItIs) {
  const QString longName = QString(246, QLatin1Char('n')) + QStringLiteral(".txt");  // 250 bytes
  const QByteArray latin1 = QByteArray("caf\xE9 ") + QByteArray(1, '\xff') + ".txt";  // not UTF-8
  const QString notUtf8 = tray::FromFsBytes(latin1);
  const QString names[] = {longName, QStringLiteral("notes.tirvan-removing"), QStringLiteral("a.mp3.tirvan-part"),
                           QStringLiteral(".tirvan-work-00000000"), notUtf8};
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "arriving after the switch" : "in the folder from the start");
    FreshCase();
    std::map<QString, QByteArray> want = original;
    auto writeAll = [&] {
      for (const QString& name : names) {
        const QString rel = QStringLiteral("Documents/") + name;
        tray::RealFileOps real;
        tray::FileError e;
        ASSERT_TRUE(real.AppendDurably(Path("old/Tirvan/") + rel, tray::FsBytes(name), &e)) << e.text.toStdString();
        want[rel] = tray::FsBytes(name);
      }
    };
    bool wrote = false;
    if (late) {
      files.beforeStep = [&](int) {
        if (wrote || service.setDefShare.empty()) return;
        wrote = true;
        writeAll();
      };
    } else {
      writeAll();
    }
    tray::DataFolderResult r = Set(Path("old"), Path("new"));
    EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString() << " " << r.left.join(',').toStdString();
    ExpectOldGoneAndAllIn(want);
    EXPECT_EQ(Contents(Path("new/Tirvan")).count(QStringLiteral("Documents/notes")), 0u);
  }
}

// A copy the service did not take is removed file by file: what the user saved into it
// meanwhile stays, at the undo and at the retry that finds the copy.
TEST_F(MoveProofTest, AFileSavedIntoAnUntakenCopyStays) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "the retry finds the copy" : "the service refuses: undo");
    FreshCase();
    service.setDefShareResult = -1;
    service.defShareResult = retry ? tray::kDefShareNoReply : tray::kDefShareSet;
    service.defShare = Path("old/Tirvan").toStdString();
    bool saved = false;
    files.beforeStep = [&](int) {
      if (saved || !QFileInfo::exists(Path("new/Tirvan/Pictures"))) return;
      saved = true;  // the copy is in place: somebody saves into it
      Write("new/Tirvan/Pictures/mine.jpg", "saved into the copy");
    };
    tray::DataFolderResult r = Set(Path("old"), Path("new"));
    ASSERT_TRUE(saved);
    if (retry) {
      // No word from the service: both folders stay until the next move asks again.
      EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVECOPYUNANSWERED"));
      service = traytest::FakeService{};
      service.AcceptAll();
      service.defShareResult = tray::kDefShareSet;
      service.defShare = Path("old/Tirvan").toStdString();
      files.beforeStep = nullptr;
      r = Set(Path("old"), Path("new"));
      // The saved file keeps the copy's folder: the place holds a data folder.
      EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVEEXISTS"));
    } else {
      EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVECOPYSTAYED"));
      EXPECT_EQ(r.detail, Path("new/Tirvan"));
      EXPECT_EQ(r.left, QStringList{QStringLiteral("Pictures/mine.jpg")});
    }
    EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Pictures/mine.jpg")], "saved into the copy");
    EXPECT_EQ(Contents(Path("new/Tirvan")).count(QStringLiteral("Music/Album/01.mp3")), 0u);
    EXPECT_EQ(Contents(Path("old/Tirvan")), original);
  }
}

// A move from old to b that was stopped with its copy in place (the service did not
// answer), then a move from old to c: the copy in b goes by the same rule, c gets the folder.
TEST_F(MoveProofTest, ASecondMoveFindsTheCopyAStoppedFirstMoveLeft) {
  FreshCase();
  service.setDefShareResult = -1;
  service.defShareResult = tray::kDefShareNoReply;
  ASSERT_EQ(Set(Path("old"), Path("b")).messageKey, QStringLiteral("MSGBOX_MOVECOPYUNANSWERED"));
  ASSERT_TRUE(QFileInfo::exists(Path("b/Tirvan/Documents/notes.txt")));

  service = traytest::FakeService{};
  service.AcceptAll();
  service.defShareResult = tray::kDefShareSet;
  service.defShare = Path("old/Tirvan").toStdString();
  tray::DataFolderResult r = Set(Path("old"), Path("c"));
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
  ExpectAllIn(Path("c/Tirvan"), original);
  EXPECT_FALSE(QFileInfo::exists(Path("b/Tirvan")));
  EXPECT_FALSE(QFileInfo::exists(Path("b/") + tray::kMoveNoteName));
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  EXPECT_FALSE(QFileInfo::exists(Path("old/") + tray::kMoveCopiesName));
}

// A disk mounted inside the data folder (another file system, or a bind mount of the same
// one) is not crossed: its files are neither copied nor removed, and it is named.
TEST_F(MoveProofTest, AMountInsideTheFolderIsNotCrossed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Case {
    const char* name;
    bool bind;
  };
  for (const Case& c : {Case{"a disk of its own", false}, Case{"a bind mount of the same disk", true}}) {
    SCOPED_TRACE(c.name);
    FreshCase();
    Write("elsewhere/kept.bin", "on the mounted disk");
    const QString at = Path("old/Tirvan/Disk");
    if (c.bind) {
      ASSERT_TRUE(Mount(Path("elsewhere"), at, nullptr, MS_BIND)) << std::strerror(errno);
    } else {
      ASSERT_TRUE(Mount(QStringLiteral("tmpfs"), at, "tmpfs", 0)) << std::strerror(errno);
      Write("old/Tirvan/Disk/kept.bin", "on the mounted disk");
    }
    LogCapture log;
    tray::DataFolderResult r = Set(Path("old"), Path("new"));
    EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVESTAYED"));
    EXPECT_TRUE(r.left.contains(QStringLiteral("Disk"))) << r.left.join(',').toStdString();
    EXPECT_EQ(Contents(at)[QStringLiteral("kept.bin")], "on the mounted disk");
    EXPECT_EQ(Contents(Path("new/Tirvan")).count(QStringLiteral("Disk/kept.bin")), 0u);
    EXPECT_TRUE(log.Text().contains(QLatin1String("another disk is mounted there"))) << log.Text().toStdString();
    ExpectAllIn(Path("new/Tirvan"), original);
    ::umount2(at.toUtf8().constData(), MNT_DETACH);
    m_mounts.removeAll(at);
  }
}

// A file the move cannot read stays, named, while the rest moves.
TEST_F(MoveProofTest, AnUnreadableFileStaysWhileTheRestMoves) {
  FreshCase();
  files.unreadable = Path("old/Tirvan/Documents/notes.txt");
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVESTAYED"));
  EXPECT_EQ(r.left, QStringList{QStringLiteral("Documents/notes.txt")});
  EXPECT_EQ(Contents(Path("old/Tirvan"))[QStringLiteral("Documents/notes.txt")], "notes");
  std::map<QString, QByteArray> want = original;
  want.erase(QStringLiteral("Documents/notes.txt"));
  ExpectAllIn(Path("new/Tirvan"), want);
}

// Two names of one file stay two names of one file, a file with holes keeps them (and the
// space check counts what it takes, not its size), a link is copied as its text and one
// that points into the old folder is named.
TEST_F(MoveProofTest, LinksNamesAndHolesAreKept) {
  FreshCase();
  ASSERT_EQ(::link(Path("old/Tirvan/Music/Album/01.mp3").toUtf8().constData(),
                   Path("old/Tirvan/Music/same.mp3").toUtf8().constData()), 0);
  const QString target = Path("old/Tirvan/Documents/notes.txt");
  ASSERT_TRUE(QFile::link(target, Path("old/Tirvan/Documents/absolute")));
  constexpr off_t kHoles = 64 << 20;
  {
    const int fd = ::open(Path("old/Tirvan/Videos/holes.bin").toUtf8().constData(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, kHoles), 3);
    ::close(fd);
  }
  files.freeBytes = 16 << 20;  // less than the file with holes is long
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVELINKS")) << r.detail.toStdString();
  EXPECT_EQ(r.left, QStringList{QStringLiteral("Documents/absolute -> ") + target});
  ExpectAllIn(Path("new/Tirvan"), original);
  struct stat a{}, b{}, holes{};
  ASSERT_EQ(::stat(Path("new/Tirvan/Music/Album/01.mp3").toUtf8().constData(), &a), 0);
  ASSERT_EQ(::stat(Path("new/Tirvan/Music/same.mp3").toUtf8().constData(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(::stat(Path("new/Tirvan/Videos/holes.bin").toUtf8().constData(), &holes), 0);
  EXPECT_EQ(holes.st_size, kHoles + 3);
  EXPECT_LT(static_cast<int64_t>(holes.st_blocks) * 512, int64_t{1} << 20);
  QFile f(Path("new/Tirvan/Videos/holes.bin"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.seek(kHoles - 3));
  EXPECT_EQ(f.read(6), QByteArray(3, '\0') + "end");
  char target2[4096] = {};
  ASSERT_GT(::readlink(Path("new/Tirvan/Documents/absolute").toUtf8().constData(), target2, sizeof target2 - 1), 0);
  EXPECT_EQ(QString::fromUtf8(target2), target);
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
}

// A file the tray may not remove (immutable, which binds root too) stays, named, while the
// rest of the old folder goes.
TEST_F(MoveProofTest, AFileTheTrayMayNotRemoveStaysWhileTheRestGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file immutable needs root";
  FreshCase();
  const QString fixed = Path("old/Tirvan/Music/Album/01.mp3");
  const QString chattr = QStringLiteral("chattr +i '%1' 2>/dev/null").arg(fixed);
  if (std::system(chattr.toUtf8().constData()) != 0) GTEST_SKIP() << "the test folder's disk takes no immutable files";
  struct Unfix {
    QString path;
    ~Unfix() { (void)std::system(QStringLiteral("chattr -i '%1'").arg(path).toUtf8().constData()); }
  } unfix{fixed};
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVESTAYED"));
  EXPECT_EQ(r.left, QStringList{QStringLiteral("Music/Album/01.mp3")});
  ExpectAllIn(Path("new/Tirvan"), original);
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan/Documents/notes.txt")));
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan/Pictures")));
}

// A rename the service did not confirm goes back onto the service's folder only while that
// is empty: a file that lands there as it is emptied stays, and so do both folders.
TEST_F(MoveProofTest, AFileThatLandsWhereARenameGoesBackStays) {
  ASSERT_NO_FATAL_FAILURE(LeaveAnUnansweredRename());
  QDir().mkpath(Path("old/Tirvan/Pictures"));  // the service laid its old folder out anew
  bool landed = false;
  files.beforeStep = [&](int) {
    if (landed) return;
    landed = true;  // the first step of the way back: an upload lands in the service's folder
    Write("old/Tirvan/Pictures/landed.jpg", "uploaded");
  };
  tray::DataFolderContext context{service, *store->get(), files, shell};
  tray::ResolveEarlierMove(context, Path("old/Tirvan"));
  ASSERT_TRUE(landed);
  EXPECT_EQ(Contents(Path("old/Tirvan"))[QStringLiteral("Pictures/landed.jpg")], "uploaded");
  EXPECT_EQ(Contents(Path("new/Tirvan")), original);
}

// A program that opens an old file in the moment between its last look and its unlink
// breaks the tray's lease: the tray is told (its signal handled, so it lives on) and the
// file stays, named.
TEST_F(MoveProofTest, AFileOpenedAsItIsRemovedStays) {
  FreshCase();
  bool opened = false;
  files.beforeHeld = [&](const QString& path) {
    if (opened || !path.contains(QLatin1String("/old/Tirvan/.tirvan-work-"))) return;
    opened = true;
    const QByteArray at = tray::FsBytes(path);
    m_holder = ::fork();
    if (m_holder == 0) {
      ::open(at.constData(), O_RDONLY);  // waits until the tray lets go of its lease
      for (;;) ::pause();
    }
    // Until the kernel marks the lease as breaking.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      QFile locks(QStringLiteral("/proc/locks"));
      if (locks.open(QIODevice::ReadOnly) && locks.readAll().contains("BREAK")) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the lease was never broken";
      std::this_thread::yield();
    }
  };
  LogCapture log;
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVESTAYED"));
  ASSERT_EQ(r.left.size(), 1);
  EXPECT_TRUE(QFileInfo::exists(Path("old/Tirvan/") + r.left.front())) << r.left.front().toStdString();
  EXPECT_TRUE(log.Text().contains(QLatin1String("another program has it open"))) << log.Text().toStdString();
  ExpectAllIn(Path("new/Tirvan"), original);
}

}  // namespace
