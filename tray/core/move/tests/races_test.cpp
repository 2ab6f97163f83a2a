// The data folder's move while files change around it: each case acts at the worst moment
// between two of the move's steps, and checks that nothing the move did not write is
// removed, replaced or brought back, and that two files count as identical only when their
// bytes are.
#include "move_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

using movetest::Contents;
using movetest::LogCapture;

class DataFolderMoveRaceTest : public movetest::DataFolderMoveTest {
 public:
  // Until every entry's change time is old enough to prove something (a few ms).
  void WaitSettled(const QString& root) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    tray::RealFileOps real;
    for (;;) {
      std::vector<tray::FsEntry> tree;
      tray::FileError e;
      ASSERT_TRUE(real.ListTree(root, &tree, &e));
      if (std::none_of(tree.begin(), tree.end(), [](const tray::FsEntry& x) { return x.fresh; })) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
  }
  void Append(const QString& rel, const QByteArray& data) {
    QFile f(Path(rel));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(data);
  }
  // Rewrites a file in place (its inode kept) and sets its modification time back, as
  // `touch -r` does.
  void RewriteKeepingTime(const QString& rel, const QByteArray& data) {
    const QString p = Path(rel);
    struct stat st{};
    ASSERT_EQ(::stat(p.toUtf8().constData(), &st), 0);
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.write(data);
    f.close();
    const timespec t[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.toUtf8().constData(), t, 0), 0);
  }
  tray::DataFolderContext Context() { return tray::DataFolderContext{service, *store->get(), files, shell}; }
  // The service's answer to which folder it uses.
  void ServiceSays(const QString& rel) {
    service.defShareResult = tray::kDefShareSet;
    service.defShare = Path(rel).toStdString();
  }
};

// An old-folder file saved again at the same size with its time set back, after its copy:
// the times alone would call the two identical; the move brings the new bytes over.
TEST_F(DataFolderMoveRaceTest, ASameSizeChangeWithTheSameTimeIsNotTakenForTheCopy) {
  FreshCase();
  WaitSettled(Path("old/Tirvan"));
  bool changed = false;
  files.beforeStep = [&](int) {
    if (changed || service.setDefShare.empty()) return;
    changed = true;
    RewriteKeepingTime("old/Tirvan/Documents/notes.txt", "NOTES");
  };
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
  EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Documents/notes.txt")], "NOTES");
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
}

// The user saves into the new folder while the old folder's changed version is being copied
// over the move's own copy: the save stays, the old version goes beside it.
TEST_F(DataFolderMoveRaceTest, ASaveInTheNewFolderDuringTheCopyOverItStays) {
  FreshCase();
  bool edited = false, saved = false;
  files.beforeStep = [&](int) {
    if (!edited && !service.setDefShare.empty()) {
      edited = true;
      Write("old/Tirvan/Documents/notes.txt", "old, edited");
    } else if (edited && !saved && files.copying.endsWith(QLatin1String("Documents/notes.txt"))) {
      saved = true;  // read from the old folder, not yet in place
      Write("new/Tirvan/Documents/notes.txt", "the user's save");
    }
  };
  LogCapture log;
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_TRUE(saved);
  std::map<QString, QByteArray> now = Contents(Path("new/Tirvan"));
  EXPECT_EQ(now[QStringLiteral("Documents/notes.txt")], "the user's save");
  EXPECT_EQ(now[QStringLiteral("Documents/notes (from old folder).txt")], "old, edited");
  EXPECT_TRUE(log.Text().contains(QLatin1String("Documents/notes (from old folder).txt"))) << log.Text().toStdString();
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
}

// A copy left by a move the service did not answer, which the service took meanwhile and a
// photo arrived in: the next move asks the service first and never removes it.
TEST_F(DataFolderMoveRaceTest, ANewMoveAsksTheServiceBeforeItTouchesAnEarlierCopy) {
  struct Case {
    const char* name;
    bool serviceAnswers;
    const char* key;
  };
  const Case cases[] = {
      {"the service says it uses the copy", true, ""},
      {"the service does not answer", false, "MSGBOX_MOVEFAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCase();
    service.setDefShareResult = -1;
    service.defShareResult = tray::kDefShareNoReply;
    tray::DataFolderResult r = Set(Path("old"), Path("new"));
    ASSERT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVECOPYUNANSWERED"));
    ASSERT_TRUE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));
    Write("new/Tirvan/Pictures/photo.jpg", "uploaded after the service switched");

    service = traytest::FakeService{};
    service.AcceptAll();
    if (c.serviceAnswers) ServiceSays("new/Tirvan");
    r = Set(Path("old"), Path("new"));
    EXPECT_EQ(r.messageKey, QString::fromLatin1(c.key));
    EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Pictures/photo.jpg")], "uploaded after the service switched");
    ExpectAllIn(Path("new/Tirvan"), original);
    EXPECT_EQ(QFileInfo::exists(Path("old/Tirvan")), !c.serviceAnswers);
  }
}

// A write into an old-folder file in the moment before it is removed (its last look before
// the unlink, or the old folder's removal as a whole): the write is not lost.
TEST_F(DataFolderMoveRaceTest, AWriteJustBeforeTheRemovalIsNotLost) {
  FreshCase();
  const QByteArray full = "notes, and the rest of an upload";
  bool written = false;
  auto write = [&] {
    if (written || service.setDefShare.empty()) return;
    written = true;
    for (const QString& p : {Path("old/Tirvan/Documents/notes.txt"), Path("old/.Tirvan.removing/Documents/notes.txt")}) {
      QFile f(p);
      if (f.exists() && f.open(QIODevice::Append)) f.write(", and the rest of an upload");
    }
  };
  files.beforePlace = [&](const QString& to) {
    if (to.startsWith(Path("old/Tirvan/Documents/notes.txt"))) write();
  };
  files.beforeRemove = [&](const QString& path) {
    if (path.startsWith(Path("old/"))) write();
  };
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_TRUE(written);
  const std::map<QString, QByteArray> now = Contents(Path("new/Tirvan"));
  const bool inNew = now.count(QStringLiteral("Documents/notes.txt")) && now.at(QStringLiteral("Documents/notes.txt")) == full;
  const bool toldInOld = Contents(Path("old/Tirvan"))[QStringLiteral("Documents/notes.txt")] == full &&
                         r.left.contains(QStringLiteral("Documents/notes.txt"));
  EXPECT_TRUE(inNew || toldInOld);
}

// A file and a folder the move copied and the user then deleted in the new folder stay deleted,
// when the move finishes at once and when the next start finishes it.
TEST_F(DataFolderMoveRaceTest, ADeletionInTheNewFolderStands) {
  for (bool nextStart : {false, true}) {
    SCOPED_TRACE(nextStart ? "at the next start" : "while the move finishes");
    FreshCase();
    WaitSettled(Path("old/Tirvan"));
    tray::DataFolderContext context = Context();
    if (nextStart) {
      ASSERT_NO_FATAL_FAILURE(LeaveAMoveAtTheProgramsEnd(context));
      ASSERT_TRUE(QFile::remove(Path("new/Tirvan/Documents/notes.txt")));
      ASSERT_TRUE(QDir(Path("new/Tirvan/Pictures")).removeRecursively());
      tray::ResolveEarlierMove(context, Path("new/Tirvan"));
    } else {
      bool deleted = false;
      files.beforeStep = [&](int) {
        if (deleted || service.setDefShare.empty()) return;
        deleted = true;
        ASSERT_TRUE(QFile::remove(Path("new/Tirvan/Documents/notes.txt")));
        ASSERT_TRUE(QDir(Path("new/Tirvan/Pictures")).removeRecursively());
      };
      Set(Path("old"), Path("new"));
      ASSERT_TRUE(deleted);
    }
    const std::map<QString, QByteArray> now = Contents(Path("new/Tirvan"));
    EXPECT_EQ(now.count(QStringLiteral("Documents/notes.txt")), 0u);
    EXPECT_EQ(now.count(QStringLiteral("Documents/notes (from old folder).txt")), 0u);
    EXPECT_EQ(now.count(QStringLiteral("Pictures")), 0u);
    EXPECT_EQ(now.count(QStringLiteral("Pictures/IMG_0001.JPG")), 0u);
    EXPECT_EQ(now.at(QStringLiteral("Music/Album/01.mp3")), "song one");
    EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));
  }
}

// An old folder that never settles keeps the move's note, so the next start finishes it:
// what arrived after the last look is brought over then.
TEST_F(DataFolderMoveRaceTest, AnOldFolderThatNeverSettlesKeepsItsNoteForTheNextStart) {
  FreshCase();
  std::atomic<bool> stop{false};
  std::thread writer([&] {  // an upload that goes on through the whole move
    for (int i = 0; !stop; ++i) {
      QFile f(Path("old/Tirvan/Music/growing.bin"));
      if (f.open(QIODevice::Append)) f.write(QByteArray(100, static_cast<char>('a' + i % 26)));
      f.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  tray::DataFolderResult r = Set(Path("old"), Path("new"), tray::MoveTimings{300, 400});
  stop = true;
  writer.join();
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVEOLDKEPT"));
  EXPECT_TRUE(tray::EarlierMovePending(Path("new"), QLatin1Char('/'), files));

  const QByteArray last = Contents(Path("old/Tirvan"))[QStringLiteral("Music/growing.bin")];
  tray::DataFolderContext context = Context();
  r = tray::ResolveEarlierMove(context, Path("new/Tirvan"));
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
  EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Music/growing.bin")], last);
  ExpectAllIn(Path("new/Tirvan"), original);
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  EXPECT_FALSE(tray::EarlierMovePending(Path("new"), QLatin1Char('/'), files));
}

// A rename the service did not confirm, with files at both ends once the service names the
// old one: nothing moves, and the user is told where the renamed folder lies.
TEST_F(DataFolderMoveRaceTest, AnUnconfirmedRenameWithFilesAtBothEndsIsTold) {
  ASSERT_NO_FATAL_FAILURE(LeaveAnUnansweredRename());
  Write("old/Tirvan/Pictures/new.jpg", "arrived");
  tray::DataFolderContext context = Context();
  tray::DataFolderResult r = tray::ResolveEarlierMove(context, Path("old/Tirvan"));
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVERENAMEDAPART"));
  EXPECT_EQ(r.detail, Path("new/Tirvan"));
  EXPECT_TRUE(r.left.contains(QStringLiteral("Documents/notes.txt"))) << r.left.join(',').toStdString();
  EXPECT_EQ(Contents(Path("new/Tirvan")), original);
  EXPECT_EQ(Contents(Path("old/Tirvan"))[QStringLiteral("Pictures/new.jpg")], "arrived");
}

// What the sync cannot copy (an upload's resume files, FIFOs and sockets) arriving late
// stays in the old folder, which stays with it, and is named; a user's file that only looks
// like the move's own work moves as any other.
TEST_F(DataFolderMoveRaceTest, LateFilesTheSyncCannotCopyStayAndAreNamed) {
  FreshCase();
  int sock = -1;
  bool arrived = false;
  files.beforeStep = [&](int) {
    if (arrived || service.setDefShare.empty()) return;
    arrived = true;
    Write("old/Tirvan/Music/a.mp3.tirvan-part", "a part");
    Write("old/Tirvan/Music/v.mp4tirvan.rename", "resume");
    Write("old/Tirvan/Music/v.mp4tirvan.renametmp", "resume too");
    ASSERT_EQ(::mkfifo(Path("old/Tirvan/Music/fifo").toUtf8().constData(), 0600), 0);
    sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray at = Path("old/Tirvan/Music/sock").toUtf8();
    ASSERT_LT(static_cast<size_t>(at.size()), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, at.constData(), static_cast<size_t>(at.size()));
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  };
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  if (sock >= 0) ::close(sock);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVESTAYED"));
  EXPECT_EQ(r.detail, Path("old/Tirvan"));
  QStringList left = r.left;
  left.sort();
  EXPECT_EQ(left, QStringList({QStringLiteral("Music/fifo"), QStringLiteral("Music/sock"), QStringLiteral("Music/v.mp4tirvan.rename"),
                               QStringLiteral("Music/v.mp4tirvan.renametmp")}));
  for (const QString& rel : left) {
    EXPECT_TRUE(QFileInfo::exists(Path("old/Tirvan/") + rel)) << rel.toStdString();
  }
  ExpectAllIn(Path("new/Tirvan"), original);
  EXPECT_EQ(Contents(Path("new/Tirvan")).count(QStringLiteral("Music/fifo")), 0u);
  EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Music/a.mp3.tirvan-part")], "a part");
}

// The next start finishes a move whose files in the new folder were written anew with the
// same bytes (the folder set-up rewrites some): with the record, with a record of the
// earlier format (no version line, digests of another kind: its files are compared whole),
// or with a note of the previous version and none, no byte-identical "(from old folder)"
// copy appears.
TEST_F(DataFolderMoveRaceTest, TheNextStartMakesNoByteIdenticalDuplicates) {
  enum Record { kRecord, kEarlierRecord, kNone };
  for (Record record : {kRecord, kEarlierRecord, kNone}) {
    SCOPED_TRACE(record == kRecord ? "with the record" : record == kEarlierRecord ? "an earlier record" : "no record");
    FreshCase();
    Write("old/Tirvan/.directory", "[Desktop Entry]\nIcon=tirvan\n", 1000000000);
    tray::DataFolderContext context = Context();
    ASSERT_NO_FATAL_FAILURE(LeaveAMoveAtTheProgramsEnd(context));
    const QString recordPath = Path("new/") + tray::kMoveRecordName;
    if (record == kNone) {
      ASSERT_TRUE(QFile::remove(recordPath));
    }
    if (record == kEarlierRecord) {
      tray::RealFileOps real;
      QByteArray text = real.ReadAll(recordPath).value_or(QByteArray());
      ASSERT_TRUE(text.startsWith("tirvan-move-record "));
      text = text.mid(text.indexOf('\n') + 1);
      QByteArrayList lines = text.split('\n');
      for (QByteArray& line : lines) {
        QByteArrayList f = line.split('\t');
        if (f.size() == 5 && f[0] == "W") f[4] = QByteArray(64, 'a');  // a digest of the earlier kind
        line = f.join('\t');
      }
      QFile out(recordPath);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
      out.write(lines.join('\n'));
    }
    Write("new/Tirvan/.directory", "[Desktop Entry]\nIcon=tirvan\n");  // the same bytes, a new time
    Write("new/Tirvan/Documents/notes.txt", "notes");
    tray::DataFolderResult r = tray::ResolveEarlierMove(context, Path("new/Tirvan"));
    EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
    for (const auto& [rel, data] : Contents(Path("new/Tirvan"))) {
      EXPECT_FALSE(rel.contains(QLatin1String("from old folder"))) << rel.toStdString();
    }
    ExpectAllIn(Path("new/Tirvan"), original);
    EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  }
}

// A file system that refuses to exchange two files (exFAT, network file systems): the old
// folder's newer version goes beside the move's copy rather than replace it.
TEST_F(DataFolderMoveRaceTest, WithoutExchangeBothVersionsAreKept) {
  FreshCase();
  files.noExchange = true;
  bool edited = false;
  files.beforeStep = [&](int) {
    if (edited || service.setDefShare.empty()) return;
    edited = true;
    Write("old/Tirvan/Music/Album/01.mp3", "song one, longer");
  };
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_TRUE(edited);
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
  const std::map<QString, QByteArray> now = Contents(Path("new/Tirvan"));
  EXPECT_EQ(now.at(QStringLiteral("Music/Album/01.mp3")), "song one");
  EXPECT_EQ(now.at(QStringLiteral("Music/Album/01 (from old folder).mp3")), "song one, longer");
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
}

// While the service reports an upload, nothing of the old folder goes: past the wait the
// move's note stays, and the next start finishes once the service reports none.
TEST_F(DataFolderMoveRaceTest, TheOldFolderWaitsWhileTheServiceReportsAnUpload) {
  FreshCase();
  service.mobile = tray::kMobileUploading;
  tray::DataFolderResult r = Set(Path("old"), Path("new"), tray::MoveTimings{0, 300});
  EXPECT_TRUE(r.sent);
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVEOLDKEPT"));
  EXPECT_EQ(Contents(Path("old/Tirvan")), original);
  EXPECT_TRUE(tray::EarlierMovePending(Path("new"), QLatin1Char('/'), files));

  service.mobile = tray::kMobileIdle;
  tray::DataFolderContext context = Context();
  r = tray::ResolveEarlierMove(context, Path("new/Tirvan"));
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
  ExpectAllIn(Path("new/Tirvan"), original);
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  EXPECT_FALSE(tray::EarlierMovePending(Path("new"), QLatin1Char('/'), files));
}

// Through the seam: whenever a file of the old folder is removed or one in the new folder
// replaced, the record on disk already names what the move wrote there.
TEST_F(DataFolderMoveRaceTest, TheRecordIsOnDiskBeforeEachRemovalOrReplacement) {
  FreshCase();
  const QString record = Path("new/") + tray::kMoveRecordName;
  const QString oldRoot = Path("old/Tirvan/"), newRoot = Path("new/Tirvan/");
  int checked = 0;
  bool edited = false;
  files.beforeStep = [&](int) {
    if (edited || service.setDefShare.empty()) return;
    edited = true;  // one file changes after the copy: its copy is replaced by an exchange
    Write("old/Tirvan/Music/Album/01.mp3", "song one, longer");
  };
  files.beforeRemove = [&](const QString& path) {
    tray::RealFileOps real;
    const QByteArray onDisk = real.ReadAll(record).value_or(QByteArray());
    QString rel;
    if (path.startsWith(oldRoot + ".tirvan-work-")) {
      // An old file set aside: the record names what it stands for.
      const QByteArray aside = "A\t" + tray::EncodePath(path) + '\t';
      const qsizetype at = onDisk.lastIndexOf(aside);
      ASSERT_GE(at, 0) << path.toStdString();
      const qsizetype end = onDisk.indexOf('\n', at);
      rel = tray::DecodePath(onDisk.mid(at + aside.size(), end - at - aside.size()));
    } else if (path.startsWith(newRoot) && !path.contains(QLatin1String("/.tirvan-work-"))) {
      rel = path.mid(newRoot.size());  // replaced (the move's own parts aside)
    }
    if (rel.isEmpty()) return;
    ++checked;
    EXPECT_TRUE(onDisk.contains("W\t" + tray::EncodePath(rel) + '\t')) << rel.toStdString();
  };
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
  EXPECT_GE(checked, 4);  // every file of the old folder, and the replaced one
  EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Music/Album/01.mp3")], "song one, longer");
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
}

}  // namespace
