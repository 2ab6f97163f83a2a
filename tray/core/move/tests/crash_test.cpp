// The data folder's move killed with SIGKILL at chosen points (a child process runs it and
// is killed there; the next start or move finishes it), and the move under a writer that
// keeps creating, changing, appending to and deleting files in both folders meanwhile.
#include "move_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <set>

namespace {

using movetest::Contents;
using movetest::SteppedFiles;

class DataFolderMoveCrashTest : public movetest::DataFolderMoveTest {
 public:
  // Runs a move from old to new in a child process that is killed with SIGKILL once
  // `killHere` says so before a step. False when the move ended before that point.
  bool MoveKilledWhere(const std::function<bool(const SteppedFiles&)>& killHere) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      files.beforeStep = [&](int) {
        if (!killHere(files)) return;
        const char k = 'k';
        if (::write(fds[1], &k, 1) != 1) ::_exit(2);
        for (;;) ::pause();  // killed here
      };
      Set(Path("old"), Path("new"));
      ::_exit(3);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char got = 0;
    const bool reached = ::poll(&p, 1, 60000) == 1 && ::read(fds[0], &got, 1) == 1 && got == 'k';
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return reached;
  }
};

// The record's first flush during the copy, an exchange over the move's own copy, the
// first file set aside for removal, and one in the middle of the old folder's removal.
TEST_F(DataFolderMoveCrashTest, AKillNineAtEachInjectedPointLosesNothing) {
  struct Point {
    const char* name;
    bool serviceTold;  // the service has the new folder when the program dies
    std::function<bool(const SteppedFiles&)> here;
  };
  const Point points[] = {
      {"the record's first flush", false, [](const SteppedFiles& f) { return f.appends == 1; }},
      {"an exchange over the move's copy", true, [](const SteppedFiles& f) { return f.exchanges == 1; }},
      {"the first file set aside for its removal", true,
       [](const SteppedFiles& f) {
         return f.renamingTo.contains(QLatin1String("/old/Tirvan/.tirvan-work-"));
       }},
      {"the old folder's removal half done", true, [](const SteppedFiles& f) { return f.proofs == 3; }},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    FreshCase();
    std::map<QString, QByteArray> want = original;
    // A file changed after the copy, so that its copy is replaced (in the child).
    bool edited = false;
    const QString edit = Path("old/Tirvan/Documents/notes.txt");
    std::function<bool(const SteppedFiles&)> here = [&](const SteppedFiles& f) {
      if (!edited && f.renaming.endsWith(QLatin1String("Tirvan.moving"))) {
        edited = true;  // the copy is whole: the file changes before the service is told
        QFile out(edit);
        if (out.open(QIODevice::Append)) out.write(" and more");
      }
      return point.here(f);
    };
    ASSERT_TRUE(MoveKilledWhere(here));
    // Its latest bytes: in the old folder, or gone from there with the removal.
    const std::map<QString, QByteArray> left = Contents(Path("old/Tirvan"));
    const auto notes = left.find(QStringLiteral("Documents/notes.txt"));
    want[QStringLiteral("Documents/notes.txt")] = notes != left.end() ? notes->second : QByteArray("notes and more");

    // The next start, told by the service which folder it uses.
    files = SteppedFiles{};
    service = traytest::FakeService{};
    service.AcceptAll();
    tray::DataFolderContext context{service, *store->get(), files, shell};
    if (point.serviceTold) {
      tray::DataFolderResult r = tray::ResolveEarlierMove(context, Path("new/Tirvan"));
      EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString() << " " << r.left.join(',').toStdString();
    } else {
      service.defShareResult = tray::kDefShareSet;
      service.defShare = Path("old/Tirvan").toStdString();
      tray::DataFolderResult r = Set(Path("old"), Path("new"));
      EXPECT_TRUE(r.sent);
      EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
    }
    ExpectAllIn(Path("new/Tirvan"), want);
    for (const auto& [rel, data] : Contents(Path("new/Tirvan"))) {
      EXPECT_FALSE(rel.contains(QLatin1String("from old folder")) || rel.contains(QLatin1String(".tirvan-work")))
          << rel.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
    EXPECT_FALSE(tray::EarlierMovePending(Path("new"), QLatin1Char('/'), files));
    EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveRecordName));
  }
}

// A copying move of a few thousand small files while a writer keeps creating, changing (at
// the same size with the time set back, and not), appending to and deleting files in both
// folders. At the end each path's last finished version that was not deleted afterwards is
// in the new folder (under its name or a kept name) or in the old folder the user was told
// of, and nothing deleted in the new folder is back under its own name.
// The disk the soak runs on.
enum class Disk {
  kOrdinary,          // the test folder's, times to the nanosecond
  kCutToTheSecond,    // the same, every time read cut to the second
  kLoopSecondTimes,   // a loop-mounted ext4 with 128-byte inodes: times to the second (root)
};

class MoveSoakTest : public DataFolderMoveCrashTest, public ::testing::WithParamInterface<Disk> {
 public:
  void TearDown() override {
    if (!m_mounted.isEmpty()) ::umount2(m_mounted.toUtf8().constData(), MNT_DETACH);
    DataFolderMoveCrashTest::TearDown();
  }
  // The test folder on the disk of the case; false (and skipped) where it cannot be had.
  bool MakeDisk(Disk disk) {
    dir = std::make_unique<QTemporaryDir>();
    if (disk != Disk::kLoopSecondTimes) return true;
    if (::geteuid() != 0) return false;
    const QString image = m_images.filePath(QStringLiteral("disk.ext4"));
    const QString make = QStringLiteral("truncate -s 256M '%1' && mkfs.ext4 -q -I 128 '%1' 2>/dev/null && mount -o loop '%1' '%2'")
                             .arg(image, dir->path());
    if (std::system(make.toUtf8().constData()) != 0) return false;
    m_mounted = dir->path();
    return true;
  }

 private:
  QTemporaryDir m_images;
  QString m_mounted;
};

TEST_P(MoveSoakTest, AWriterInBothFoldersLosesNothingAndGetsNothingBack) {
  constexpr int kDirs = 20, kPerDir = 100;
  if (!MakeDisk(GetParam())) GTEST_SKIP() << "a loop-mounted disk needs root (and mkfs.ext4)";
  for (int d = 0; d < kDirs; ++d) {
    QDir().mkpath(Path(QStringLiteral("old/Tirvan/d%1").arg(d)));
    for (int f = 0; f < kPerDir; ++f) {
      Write(QStringLiteral("old/Tirvan/d%1/f%2.txt").arg(d).arg(f), QByteArray("original ") + QByteArray::number(d * 1000 + f),
            1000000000 + f);
    }
  }
  service = traytest::FakeService{};
  service.AcceptAll();
  files = SteppedFiles{};
  if (GetParam() == Disk::kCutToTheSecond) files.timeTickNs = 1'000'000'000;

  struct Event {
    int folder;  // 0 old, 1 new
    QString rel;
    QByteArray data;  // empty: deleted
  };
  std::vector<Event> events;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 rng(20261212);
    const QString roots[2] = {Path("old/Tirvan/"), Path("new/Tirvan/")};
    std::set<QString> dead;  // deleted in the new folder: never touched again
    for (int seq = 0; !done; ++seq) {
      // A user's pace, about a thousand changes a second: the move keeps up with it.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      const int folder = static_cast<int>(rng() % 2);
      const QString d = QStringLiteral("d%1").arg(rng() % kDirs);
      if (!QFileInfo(roots[folder] + d).isDir()) {
        std::this_thread::yield();
        continue;  // the folder is not there (yet, or any more): nothing is made
      }
      // New names differ by folder: in the new folder the user makes or changes only files
      // of its own, never one the move has yet to bring.
      const bool fresh = rng() % 4 == 0;
      const QString rel = fresh ? QStringLiteral("%1/%2%3.txt").arg(d, folder ? QStringLiteral("n") : QStringLiteral("w")).arg(seq)
                                : QStringLiteral("%1/f%2.txt").arg(d).arg(rng() % kPerDir);
      if (folder == 1 && !fresh && !QFileInfo::exists(roots[folder] + rel)) continue;
      if (dead.count(rel)) continue;
      const QString path = roots[folder] + rel;
      const QByteArray data = QByteArray("version ") + QByteArray::number(seq);
      QFile f(path);
      switch (rng() % 5) {
        case 0:  // deleted
          if (QFile::remove(path)) {
            events.push_back({folder, rel, {}});
            if (folder == 1) dead.insert(rel);
          }
          break;
        case 1: {  // appended to; read and written through one descriptor, so that the
                   // event holds what the file holds even where the move renames it meanwhile
          if (!f.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) break;
          QByteArray grown = f.readAll() + " +" + QByteArray::number(seq);
          f.write(grown.right(grown.size() - f.pos()));
          f.close();
          events.push_back({folder, rel, grown});
          break;
        }
        case 2: {  // the same size, the time set back
          struct stat st{};
          if (::stat(path.toUtf8().constData(), &st) != 0 || st.st_size < 4 || !f.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) break;
          QByteArray same = f.readAll();
          const QByteArray mark = QByteArray::number(seq % 10000).rightJustified(4, '0');
          same.replace(0, 4, mark);
          f.seek(0);
          f.write(same);
          f.close();
          const timespec t[2] = {st.st_atim, st.st_mtim};
          ::utimensat(AT_FDCWD, path.toUtf8().constData(), t, 0);
          events.push_back({folder, rel, same});
          break;
        }
        default:  // written anew
          if (!f.open(QIODevice::WriteOnly)) break;
          f.write(data);
          f.close();
          events.push_back({folder, rel, data});
          break;
      }
    }
  });
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  done = true;
  writer.join();
  ASSERT_TRUE(r.sent);
  ASSERT_GT(events.size(), 100u) << "the writer did too little to tell anything";

  const std::map<QString, QByteArray> now = Contents(Path("new/Tirvan"));
  const std::map<QString, QByteArray> old = Contents(Path("old/Tirvan"));
  const bool told = !r.left.isEmpty() && r.detail == Path("old/Tirvan");
  // Each path's last event, and whether it was a deletion in the new folder.
  std::map<QString, const Event*> last;
  for (const Event& e : events) last[e.rel] = &e;
  std::map<QString, QByteArray> originals;
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kPerDir; ++f) {
      originals[QStringLiteral("d%1/f%2.txt").arg(d).arg(f)] = QByteArray("original ") + QByteArray::number(d * 1000 + f);
    }
  }
  auto foundInNew = [&](const QString& rel, const QByteArray& data) {
    const int dot = static_cast<int>(rel.lastIndexOf(QLatin1Char('.')));
    const QString kept = rel.left(dot) + QStringLiteral(" (from old folder");
    for (auto it = now.lower_bound(rel.left(dot)); it != now.end() && it->first.startsWith(rel.left(dot)); ++it) {
      if ((it->first == rel || it->first.startsWith(kept)) && it->second == data) return true;
    }
    return false;
  };
  // Where a path's versions are, for a failure's message.
  auto where = [&](const QString& rel) {
    std::string at;
    for (const auto& [name, folder] : {std::pair{"old", &old}, std::pair{"new", &now}}) {
      for (const auto& [path, bytes] : *folder) {
        const QString stem = rel.left(static_cast<int>(rel.lastIndexOf(QLatin1Char('.'))));
        if (path == rel || path.startsWith(stem + QStringLiteral(" (from old folder"))) {
          at += std::string("; ") + name + " " + path.toStdString() + ": " + bytes.toStdString();
        }
      }
    }
    return at.empty() ? std::string("; in neither folder") : at;
  };
  int checked = 0;
  for (const auto& [rel, data] : originals) {
    if (!last.count(rel)) {
      ++checked;
      EXPECT_TRUE(foundInNew(rel, data)) << rel.toStdString() << " untouched, lost" << where(rel);
    }
  }
  for (const auto& [rel, e] : last) {
    if (e->data.isEmpty()) {
      if (e->folder == 1) {
        EXPECT_EQ(now.count(rel), 0u) << rel.toStdString() << " deleted in the new folder, back" << where(rel);
      }
      continue;
    }
    ++checked;
    const bool inOld = old.count(rel) && old.at(rel) == e->data && told;
    EXPECT_TRUE(foundInNew(rel, e->data) || inOld) << rel.toStdString() << " lost: " << e->data.toStdString() << where(rel);
  }
  EXPECT_GT(checked, kDirs * kPerDir / 2);
}

INSTANTIATE_TEST_SUITE_P(Disks, MoveSoakTest,
                         ::testing::Values(Disk::kOrdinary, Disk::kCutToTheSecond, Disk::kLoopSecondTimes),
                         [](const ::testing::TestParamInfo<Disk>& disk) {
                           switch (disk.param) {
                             case Disk::kOrdinary: return "Ordinary";
                             case Disk::kCutToTheSecond: return "TimesCutToTheSecond";
                             case Disk::kLoopSecondTimes: return "LoopDiskWithSecondTimes";
                           }
                           return "";
                         });

}  // namespace
