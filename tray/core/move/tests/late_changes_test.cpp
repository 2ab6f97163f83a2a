// What the user does in the old folder while the move runs, and what the move's notes and
// boxes say of it: a deletion follows into the new folder only where the copy is as the
// move wrote it; new names of one file stay names of one file; links into the old folder
// are named for a rename too; the notes keep any path; a file the tray does not own goes
// only while the service transfers nothing.
#include "move_fixture.h"

#include "move/decision.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace {

using movetest::Contents;
using movetest::LogCapture;

class MoveLateChangesTest : public movetest::DataFolderMoveTest {
 public:
  tray::DataFolderContext Context() { return tray::DataFolderContext{service, *store->get(), files, shell}; }
  // Runs `act` once, at the first step after the copy is in place (before the service is
  // told of it).
  void OnceInPlace(std::function<void()> act) {
    auto done = std::make_shared<bool>(false);
    files.beforeStep = [this, done, act](int) {
      if (*done || !QFileInfo::exists(Path("new/Tirvan"))) return;
      *done = true;
      act();
    };
  }
  // The old folder's notes, once set aside for their removal and before their bytes are
  // read, are saved again by the user (*changed tells it happened).
  void SaveNotesAgainAsTheyAreLookedAt(bool* changed) {
    files.beforeRemove = [changed](const QString& p) {
      if (*changed || !p.contains(QLatin1String("/old/Tirvan/.tirvan-work-"))) return;
      if (tray::RealFileOps().ReadAll(p) != "notes") return;
      *changed = true;
      QFile f(p);
      if (f.open(QIODevice::Append)) f.write(", saved once more");
    };
  }
  static ino_t Inode(const QString& path) {
    struct stat st{};
    return ::lstat(tray::FsBytes(path).constData(), &st) == 0 ? st.st_ino : 0;
  }
};

// A file the user deleted in the old folder after its copy: its copy goes from the new folder
// where it is as the move wrote it (at once and at the next start); changed there, it stays
// and is named.
TEST_F(MoveLateChangesTest, ADeletionInTheOldFolderFollowsOnlyWhereTheCopyIsAsWritten) {
  const QString rel = QStringLiteral("Documents/notes.txt");
  struct Case {
    const char* name;
    bool nextStart;
    const char* changedInNew;  // the copy's new bytes, or null
  };
  const Case cases[] = {
      {"as the move wrote it", false, nullptr},
      {"as the move wrote it, at the next start", true, nullptr},
      {"changed in the new folder", false, "my own notes"},
      {"changed in the new folder, at the next start", true, "my own notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCase();
    LogCapture log;
    auto act = [&] {
      ASSERT_TRUE(QFile::remove(Path("old/Tirvan/") + rel));
      if (c.changedInNew) Write("new/Tirvan/" + rel, c.changedInNew);
    };
    tray::DataFolderResult r;
    if (c.nextStart) {
      tray::DataFolderContext context = Context();
      ASSERT_NO_FATAL_FAILURE(LeaveAMoveAtTheProgramsEnd(context));
      act();
      r = tray::ResolveEarlierMove(context, Path("new/Tirvan"));
    } else {
      OnceInPlace(act);
      r = Set(Path("old"), Path("new"));
    }
    std::map<QString, QByteArray> want = original;
    want.erase(rel);
    ExpectAllIn(Path("new/Tirvan"), want);
    EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
    const std::map<QString, QByteArray> now = Contents(Path("new/Tirvan"));
    if (!c.changedInNew) {
      EXPECT_EQ(now.count(rel), 0u);
      EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
      continue;
    }
    ASSERT_EQ(now.count(rel), 1u);
    EXPECT_EQ(now.at(rel), c.changedInNew);
    EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVESTAYED"));
    EXPECT_TRUE(std::any_of(r.left.begin(), r.left.end(), [&](const QString& l) { return l.endsWith(rel); }))
        << r.left.join(',').toStdString();
    EXPECT_TRUE(log.Text().contains(rel + " stays in " + Path("new/Tirvan"))) << log.Text().toStdString();
  }
}

// The user deletes a copy in the new folder just as the move, following a deletion in the
// old folder, is about to take it, and saves the file anew in the old folder: the deletion
// in the new folder stands, and the new version is kept beside the deleted name.
TEST_F(MoveLateChangesTest, ACopyTheUserDeletesAsTheMoveTakesItStaysDeleted) {
  FreshCase();
  const QString rel = QStringLiteral("Documents/notes.txt");
  OnceInPlace([&] { ASSERT_TRUE(QFile::remove(Path("old/Tirvan/") + rel)); });
  bool acted = false;
  files.beforePlace = [&](const QString& to) {
    if (acted || files.renaming != Path("new/Tirvan/") + rel || !to.contains(QLatin1String("/.tirvan-work-"))) return;
    acted = true;
    Write("old/Tirvan/" + rel, "saved anew");
    ASSERT_TRUE(QFile::remove(Path("new/Tirvan/") + rel));
  };
  const tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_TRUE(acted);
  const std::map<QString, QByteArray> now = Contents(Path("new/Tirvan"));
  EXPECT_EQ(now.count(rel), 0u) << "deleted in the new folder, back";
  const QString kept = QStringLiteral("Documents/notes (from old folder).txt");
  ASSERT_EQ(now.count(kept), 1u) << r.left.join(',').toStdString();
  EXPECT_EQ(now.at(kept), "saved anew");
}

// Files that arrive in the old folder while the move runs as two names of one file, or as a
// new name of a file already copied, stay names of one file in the new folder.
TEST_F(MoveLateChangesTest, NamesOfOneFileArrivingLateStayNamesOfOneFile) {
  FreshCase();
  OnceInPlace([&] {
    Write("old/Tirvan/Music/late.mp3", "late song");
    ASSERT_EQ(::link(Path("old/Tirvan/Music/late.mp3").toUtf8().constData(),
                     Path("old/Tirvan/Videos/late-too.mp3").toUtf8().constData()), 0);
    ASSERT_EQ(::link(Path("old/Tirvan/Music/Album/01.mp3").toUtf8().constData(),
                     Path("old/Tirvan/Music/again.mp3").toUtf8().constData()), 0);
  });
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
  std::map<QString, QByteArray> want = original;
  want[QStringLiteral("Music/late.mp3")] = want[QStringLiteral("Videos/late-too.mp3")] = "late song";
  want[QStringLiteral("Music/again.mp3")] = "song one";
  ExpectAllIn(Path("new/Tirvan"), want);
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  EXPECT_EQ(Inode(Path("new/Tirvan/Music/late.mp3")), Inode(Path("new/Tirvan/Videos/late-too.mp3")));
  EXPECT_EQ(Inode(Path("new/Tirvan/Music/again.mp3")), Inode(Path("new/Tirvan/Music/Album/01.mp3")));
}

// A link whose text names a place in the old folder is named in the box, whether the folder
// was copied or renamed.
TEST_F(MoveLateChangesTest, LinksIntoTheOldFolderAreNamedForACopyAndARename) {
  for (bool sameDisk : {false, true}) {
    SCOPED_TRACE(sameDisk ? "renamed" : "copied");
    FreshCase();
    files.sameDisk = sameDisk;
    const QString target = Path("old/Tirvan/Documents/notes.txt");
    ASSERT_TRUE(QFile::link(target, Path("old/Tirvan/Documents/absolute")));
    tray::DataFolderResult r = Set(Path("old"), Path("new"));
    EXPECT_TRUE(r.sent);
    EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVELINKS"));
    EXPECT_EQ(r.detail, Path("new/Tirvan"));
    EXPECT_EQ(r.left, QStringList{QStringLiteral("Documents/absolute -> ") + target});
    EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  }
}

// The move's notes keep a path that is not UTF-8 byte for byte, and a note written as UTF-8
// text by an earlier version reads as it did.
TEST_F(MoveLateChangesTest, TheNotesKeepAnyPath) {
  dir = std::make_unique<QTemporaryDir>();
  tray::RealFileOps real;
  const QString note = Path("note");
  for (const QByteArray& bytes : {QByteArray("/data/caf\xc3\xa9/Tirvan"), QByteArray("/data/caf\xe9/Tirvan"),
                                  QByteArray("/a\xff\xfe/b\x80/Tirvan")}) {
    const QString path = tray::FromFsBytes(bytes);
    tray::FileError e;
    ASSERT_TRUE(real.WriteNote(note, path, &e)) << e.text.toStdString();
    EXPECT_EQ(real.ReadAll(note), bytes);
    EXPECT_EQ(real.ReadNote(note), path);
  }

  // A move from a base whose name is not UTF-8, left at the program's end (its note beside
  // the target names the old folder), and a rename the service did not answer (its notes
  // name both ends): the next start finds the old folder by the notes.
  for (bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "an unanswered rename" : "a copy left at the program's end");
    FreshCase();
    const QByteArray oldBytes = tray::FsBytes(Path("old")) + "\xff\xfe";
    ASSERT_EQ(::rename(tray::FsBytes(Path("old")).constData(), oldBytes.constData()), 0);
    const QString oldBase = tray::FromFsBytes(oldBytes);
    tray::DataFolderContext context = Context();
    if (renamed) {
      service.setDefShareResult = -1;
      service.defShareResult = tray::kDefShareNoReply;
      files.sameDisk = true;
      ASSERT_TRUE(Set(oldBase, Path("new")).unanswered);
    } else {
      tray::DataFolderChange change(context, oldBase, Path("new"));
      tray::MoveCounters counters;
      ASSERT_TRUE(change.Place(counters));
      ASSERT_TRUE(change.Tell());
      counters.abandon = true;
      change.Finish(counters, tray::MoveTimings{60000, 600000});
      ASSERT_TRUE(real.Exists(oldBase + "/Tirvan"));
    }
    tray::ResolveEarlierMove(context, Path("new/Tirvan"));
    ExpectAllIn(Path("new/Tirvan"), original);
    EXPECT_FALSE(real.Exists(oldBase + "/Tirvan"));
    EXPECT_FALSE(real.Exists(oldBase + "/" + tray::kMoveRenamedName));
    EXPECT_FALSE(real.Exists(Path("new/") + tray::kMoveRenamedName));
    EXPECT_FALSE(tray::EarlierMovePending(Path("new"), QLatin1Char('/'), files));
  }
}

// Files the tray does not own (no lease, as for the service's): while the service transfers,
// they stay and are named; with no transfer they go, each only once its bytes, read again as
// it goes, are in the new folder.
TEST_F(MoveLateChangesTest, AFileTheTrayDoesNotOwnGoesOnlyWhileNoTransferRuns) {
  const QString rel = QStringLiteral("Documents/notes.txt");
  struct Case {
    const char* name;
    int mobile;
    bool changedAsItGoes;  // written to once set aside, before its bytes are read
  };
  const Case cases[] = {
      {"the service downloads", tray::kMobileDownloading, false},
      {"no transfer", tray::kMobileIdle, false},
      {"no transfer, changed as it is looked at", tray::kMobileIdle, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCase();
    LogCapture log;
    files.notOwned = true;
    service.mobile = c.mobile;
    bool changed = false;
    if (c.changedAsItGoes) {
      SaveNotesAgainAsTheyAreLookedAt(&changed);
    }
    tray::DataFolderResult r = Set(Path("old"), Path("new"));
    EXPECT_TRUE(r.sent);
    ExpectAllIn(Path("new/Tirvan"), c.changedAsItGoes ? std::map<QString, QByteArray>{} : original);
    if (c.mobile == tray::kMobileDownloading) {
      // Its files (a link is no file anybody holds open, and an empty folder none: they went).
      std::map<QString, QByteArray> plain;
      for (const auto& [path, data] : original) {
        if (data != "/" && !data.startsWith("->")) plain[path] = data;
      }
      ExpectAllIn(Path("old/Tirvan"), plain);
      EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVESTAYED"));
      EXPECT_TRUE(r.left.contains(rel)) << r.left.join(',').toStdString();
      EXPECT_TRUE(log.Text().contains(QString::fromLatin1(tray::ReasonText(tray::Reason::kTransferRunning))));
      continue;
    }
    EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString() << r.left.join(',').toStdString();
    EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
    if (c.changedAsItGoes) {
      EXPECT_TRUE(changed);
      // Its save was no copy's: it was put back, brought over, and only then went.
      std::map<QString, QByteArray> now = Contents(Path("new/Tirvan"));
      const bool there = (now.count(rel) && now.at(rel) == "notes, saved once more") ||
                         now[QStringLiteral("Documents/notes (from old folder).txt")] == "notes, saved once more";
      EXPECT_TRUE(there);
    }
  }
}

// On a file system that takes no rename flags, a file of the old folder changed as it was
// looked at for its removal goes back under its name by a link and an unlink; a kill
// between the two leaves it with both names. The restart drops the work folder's name (the
// record says it is the move's) and keeps the file once, under its own name.
TEST_F(MoveLateChangesTest, AKillInTheLinkFallbackOfAPutBackLeavesOneFile) {
  const QString rel = QStringLiteral("Documents/notes.txt");
  FreshCase();
  files.noRenameFlags = true;
  bool changed = false;
  SaveNotesAgainAsTheyAreLookedAt(&changed);
  files.beforeStep = [&](int) {
    if (changed && files.linkedTo == Path("old/Tirvan/") + rel) throw movetest::Killed{};
  };
  EXPECT_THROW(Set(Path("old"), Path("new")), movetest::Killed);
  ASSERT_TRUE(changed);

  files = movetest::SteppedFiles{};
  files.noRenameFlags = true;
  service.defShareResult = tray::kDefShareSet;
  service.defShare = Path("new/Tirvan").toStdString();
  tray::DataFolderContext context = Context();
  tray::DataFolderResult r = tray::ResolveEarlierMove(context, Path("new/Tirvan"));
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString() << " " << r.left.join(',').toStdString();
  std::map<QString, QByteArray> want = original;
  want.erase(rel);
  ExpectAllIn(Path("new/Tirvan"), want);
  // The save once, beside the move's copy (no exchange on this file system), no name twice.
  std::map<QString, QByteArray> now = Contents(Path("new/Tirvan"));
  EXPECT_EQ(now[rel], "notes");
  EXPECT_EQ(now[QStringLiteral("Documents/notes (from old folder).txt")], "notes, saved once more");
  for (const auto& [path, data] : now) {
    EXPECT_FALSE(path.contains(QLatin1String("(from old folder 2)")) || path.contains(QLatin1String(".tirvan-work-")))
        << path.toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  EXPECT_FALSE(tray::EarlierMovePending(Path("new"), QLatin1Char('/'), files));
}

}  // namespace
