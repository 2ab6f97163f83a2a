// The data folder's move across file systems, on a file system whose renames of the data
// folder fail as across devices: a program killed before any one step leaves every file
// in the folder the service uses and the next move finishes the job; late arrivals
// follow; times are kept; a full disk, a refusing service and a cancel leave the old
// folder as it was and nothing in the new place. What changed in the new folder meanwhile
// is never overwritten, what cannot be brought over keeps the old folder, and a rename the
// service may have taken stays where the service was told to look.
#include "move_fixture.h"

namespace {

using movetest::Contents;
using movetest::DataFolderMoveTest;
using movetest::Killed;
using movetest::LogCapture;
using movetest::SteppedFiles;
using movetest::Times;

// On a file system that takes the rename flags, and on one that does not (a no-replace
// rename then links and unlinks, and a kill between the two leaves both names: the restart
// clears the move's by the record and keeps the other).
TEST_F(DataFolderMoveTest, AKillBeforeAnyStepLosesNothingAndTheNextMoveFinishes) {
  for (bool noRenameFlags : {false, true}) {
  SCOPED_TRACE(noRenameFlags ? "no rename flags" : "rename flags");
  int total = 0;
  int linked = 0;
  for (int killAt = 1;; ++killAt) {
    SCOPED_TRACE("killed before step " + std::to_string(killAt));
    MakeOldFolder();
    service.setDefShare.clear();
    files = SteppedFiles{};
    files.noRenameFlags = noRenameFlags;
    files.killAt = killAt;
    // A late arrival once the copy is in place, so that its placement's steps are visited too.
    std::map<QString, QByteArray> want = original;
    files.beforeStep = [&](int) {
      if (want.count(QStringLiteral("Music/late.mp3")) || !QFileInfo::exists(Path("new/Tirvan"))) return;
      want[QStringLiteral("Music/late.mp3")] = "late";
      Write("old/Tirvan/Music/late.mp3", "late");
    };
    bool killed = false;
    try {
      Set(Path("old"), Path("new"));
    } catch (const Killed&) {
      killed = true;
    }
    files.beforeStep = nullptr;
    ExpectAllIn(ServiceFolder(), original);
    linked = std::max(linked, files.linkFallbacks);
    if (!killed) {
      total = killAt - 1;
      break;
    }
    // The next move, from the folder the service uses (as it says), to the same place: never refused.
    files.killAt = -1;
    service.defShareResult = tray::kDefShareSet;
    service.defShare = ServiceFolder().toStdString();
    const QString base = tray::BaseOfDataFolder(ServiceFolder(), QLatin1Char('/'));
    tray::DataFolderResult r = Set(base, Path("new"));
    EXPECT_TRUE(r.sent);
    EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
    EXPECT_EQ(ServiceFolder(), Path("new/Tirvan"));
    ExpectAllIn(Path("new/Tirvan"), want);
    EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
    for (const auto& [rel, data] : Contents(Path("new/Tirvan"))) {
      EXPECT_FALSE(rel.contains(QLatin1String(".tirvan-work-")) || rel.contains(QLatin1String("from old folder")))
          << rel.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveTempName));
    EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));
    // No second name of a file is left anywhere in the folder.
    for (const auto& [rel, data] : Contents(Path("new/Tirvan"))) {
      struct stat st{};
      if (data != "/" && !data.startsWith("->") && ::lstat(tray::FsBytes(Path("new/Tirvan/") + rel).constData(), &st) == 0) {
        EXPECT_EQ(st.st_nlink, 1u) << rel.toStdString();
      }
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(total, 15);  // the copy's steps were all visited
  if (noRenameFlags) {
    EXPECT_GT(linked, 0);  // and the fallback's link and unlink
  }
  }
}

TEST_F(DataFolderMoveTest, TimesAreKeptAndLateArrivalsFollowBeforeTheOldFolderGoes) {
  MakeOldFolder();
  const std::map<QString, int64_t> times = Times(Path("old/Tirvan"));
  bool duringCopy = false, afterTell = false;
  files.beforeStep = [&](int) {
    if (!duringCopy && QFileInfo::exists(Path("new/") + tray::kMoveTempName + "/Pictures")) {
      duringCopy = true;  // a phone's upload while the copy runs
      Write("old/Tirvan/Pictures/IMG_0002.JPG", "during");
    }
    if (!afterTell && !service.setDefShare.empty()) {
      afterTell = true;  // and one that lands in the old folder after the switch
      Write("old/Tirvan/Music/late.mp3", "after");
    }
  };
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_TRUE(duringCopy && afterTell);
  EXPECT_TRUE(r.sent);
  EXPECT_EQ(r.move, tray::MoveOutcome::kMoved);
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
  ExpectAllIn(Path("new/Tirvan"), original);
  EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Pictures/IMG_0002.JPG")], "during");
  EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Music/late.mp3")], "after");
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));
  const std::map<QString, int64_t> moved = Times(Path("new/Tirvan"));
  for (const char* rel : {"Pictures/IMG_0001.JPG", "Music/Album/01.mp3", "Documents/notes.txt", "Music/Album", "Videos"}) {
    EXPECT_EQ(moved.at(QString::fromLatin1(rel)), times.at(QString::fromLatin1(rel))) << rel;
  }
}

TEST_F(DataFolderMoveTest, FilesThatGrowOrGoWhileTheCopyRunsDoNotFailTheMove) {
  MakeOldFolder();
  bool changed = false;
  files.beforeStep = [&](int) {
    if (changed || !QFileInfo::exists(Path("new/") + tray::kMoveTempName)) return;
    changed = true;  // listed already, not yet copied: one upload grows, one file is deleted
    QFile grow(Path("old/Tirvan/Pictures/IMG_0001.JPG"));
    ASSERT_TRUE(grow.open(QIODevice::Append));
    grow.write("more");
    grow.close();
    ASSERT_TRUE(QFile::remove(Path("old/Tirvan/Documents/notes.txt")));
  };
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString() << " " << r.detail.toStdString();
  EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Pictures/IMG_0001.JPG")], QByteArray(200000, 'p') + "more");
  EXPECT_FALSE(QFileInfo::exists(Path("new/Tirvan/Documents/notes.txt")));
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
}

// An upload that ends while what arrived during the copy is brought over: its part is
// listed, then renamed to the file's name before it is copied. The part is not copied,
// the file follows, and the move goes on.
TEST_F(DataFolderMoveTest, AnUploadThatEndsWhileLateArrivalsAreCopiedDoesNotFailTheMove) {
  MakeOldFolder();
  const QString part = Path("old/Tirvan/VID_1.MP4tirvan.rename");
  const QString done = Path("old/Tirvan/VID_1.MP4");
  bool arrived = false, renamed = false;
  files.beforeStep = [&](int) {
    if (!QFileInfo::exists(Path("new/Tirvan"))) return;
    if (!arrived) {  // the copy is in place; the sync of late arrivals lists next
      arrived = true;
      QFile f(part);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(5000, 'v'));
    } else if (!renamed) {  // listed and left as still written: the upload ends
      renamed = true;
      ASSERT_TRUE(QFile::rename(part, done));
    }
  };
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString() << " " << r.detail.toStdString();
  const auto copied = Contents(Path("new/Tirvan"));
  EXPECT_EQ(copied.count(QStringLiteral("VID_1.MP4tirvan.rename")), 0u);
  EXPECT_EQ(copied.count(QStringLiteral("VID_1.MP4tirvan.rename.tirvan-part")), 0u);
  EXPECT_EQ(copied.at(QStringLiteral("VID_1.MP4")), QByteArray(5000, 'v'));
}

TEST_F(DataFolderMoveTest, AFullDiskARefusingServiceAndACancelLeaveTheOldFolderAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(DataFolderMoveTest&)> arrange;
    const char* key;
  };
  const Case cases[] = {
      {"too little free space", [](DataFolderMoveTest& t) { t.files.freeBytes = 1000; }, "MSGBOX_MOVENOSPACE"},
      {"too little free space in a folder still to be made",
       [](DataFolderMoveTest& t) {
         t.files.freeBytes = 1000;
         t.newBase = t.Path("new/deeper");
       },
       "MSGBOX_MOVENOSPACE"},
      {"the disk fills during the copy", [](DataFolderMoveTest& t) { t.files.noSpaceAtCopy = 2; }, "MSGBOX_MOVENOSPACE"},
      {"the service refuses",
       [](DataFolderMoveTest& t) {
         t.service.setDefShareResult = -1;
         t.service.defShareResult = tray::kDefShareSet;
         t.service.defShare = t.Path("old/Tirvan").toStdString();
       },
       "MSGBOX_MOVENOTTAKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCase();
    QDir().mkpath(Path("new"));
    newBase = Path("new");
    c.arrange(*this);
    tray::DataFolderResult r = Set(Path("old"), newBase);
    EXPECT_FALSE(r.sent);
    EXPECT_EQ(r.messageKey, QString::fromLatin1(c.key));
    EXPECT_EQ(Contents(Path("old/Tirvan")), original);
    ExpectNothingLeftIn(Path("new"));
    EXPECT_FALSE(QFileInfo::exists(Path("new/deeper")));
  }

  // Cancel in the middle of the copy.
  FreshCase();
  tray::DataFolderContext context{service, *store->get(), files, shell};
  tray::DataFolderChange change(context, Path("old"), Path("new"));
  tray::MoveCounters counters;
  files.beforeStep = [&](int) {
    if (counters.filesDone >= 1) counters.cancel = true;
  };
  EXPECT_FALSE(change.Place(counters));
  EXPECT_EQ(change.Result().move, tray::MoveOutcome::kCancelled);
  EXPECT_TRUE(service.setDefShare.empty());
  EXPECT_EQ(Contents(Path("old/Tirvan")), original);
  ExpectNothingLeftIn(Path("new"));
}

TEST_F(DataFolderMoveTest, ACopyTheServiceMayHaveTakenStaysUntilTheNextMoveKnows) {
  MakeOldFolder();
  service.setDefShareResult = -1;
  service.defShareResult = tray::kDefShareNoReply;  // no answer at all
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  EXPECT_FALSE(r.sent);
  // Not "did not take": which folder it uses is not known, and both stay.
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVECOPYUNANSWERED"));
  EXPECT_TRUE(r.unknown);
  EXPECT_EQ(Contents(Path("old/Tirvan")), original);
  ExpectAllIn(Path("new/Tirvan"), original);  // kept: the service might use it
  EXPECT_TRUE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));

  // The service answers again and still uses the old folder: the retry is not refused.
  service = traytest::FakeService{};
  service.AcceptAll();
  service.defShareResult = tray::kDefShareSet;
  service.defShare = Path("old/Tirvan").toStdString();
  r = Set(Path("old"), Path("new"));
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
  ExpectAllIn(Path("new/Tirvan"), original);
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));
}

TEST_F(DataFolderMoveTest, AnOldFolderStillWrittenToGoesOnlyOnceItIsQuiet) {
  MakeOldFolder();
  std::thread upload;
  constexpr int kWrites = 10;
  files.beforeStep = [&](int) {
    // An upload into the old folder that starts as the copy is in place and goes on
    // writing after the switch.
    if (!QFileInfo::exists(Path("new/Tirvan")) || upload.joinable()) return;
    const QString path = Path("old/Tirvan/Pictures/slow.mov");
    upload = std::thread([path] {
      QFile f(path);
      if (!f.open(QIODevice::WriteOnly)) return;
      for (int i = 0; i < kWrites; ++i) {
        f.write(QByteArray(1000, 'v'));
        f.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  };
  tray::DataFolderResult r = Set(Path("old"), Path("new"), tray::MoveTimings{300, 20000});
  ASSERT_TRUE(upload.joinable());
  upload.join();
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.messageKey.isEmpty());
  EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Pictures/slow.mov")], QByteArray(kWrites * 1000, 'v'));
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
}

// The old folder's copy never replaces a file the phone changed in the new folder after
// the switch; where the old folder's changed too, both stay, the old one under a marked
// name that takes no other file's place.
TEST_F(DataFolderMoveTest, AFileChangedInTheNewFolderIsNeverReplacedByTheOldFolders) {
  struct Case {
    const char* name;
    bool oldChanged;
    bool timesProveNothing;  // every change time read too recent: the bytes must tell
    std::map<QString, QByteArray> want;  // in the new folder
  };
  const Case cases[] = {
      {"only the new folder's copy changed", false, false,
       {{"a.txt", "newer!!"}, {"a (from old folder).txt", "user's own"}}},
      {"only the new folder's copy changed, times too recent", false, true,
       {{"a.txt", "newer!!"}, {"a (from old folder).txt", "user's own"}}},
      {"both changed", true, false,
       {{"a.txt", "newer!!"}, {"a (from old folder).txt", "user's own"}, {"a (from old folder 2).txt", "old, edited"}}},
      {"both changed, times too recent", true, true,
       {{"a.txt", "newer!!"}, {"a (from old folder).txt", "user's own"}, {"a (from old folder 2).txt", "old, edited"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCase();
    files.everyTimeFresh = c.timesProveNothing;
    const int64_t hourAgo = static_cast<int64_t>(::time(nullptr)) - 3600;
    Write("old/Tirvan/a.txt", "old", hourAgo);
    Write("old/Tirvan/a (from old folder).txt", "user's own", hourAgo);  // the name the mark would take
    bool changed = false;
    files.beforeStep = [&](int) {
      if (changed || service.setDefShare.empty()) return;
      changed = true;  // the service took the new folder: the phone writes there (and an upload into the old one)
      Write("new/Tirvan/a.txt", "newer!!");
      if (c.oldChanged) Write("old/Tirvan/a.txt", "old, edited");
    };
    LogCapture log;
    tray::DataFolderResult r = Set(Path("old"), Path("new"));
    ASSERT_TRUE(changed);
    EXPECT_TRUE(r.sent);
    EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString() << " " << r.detail.toStdString();
    std::map<QString, QByteArray> have = Contents(Path("new/Tirvan"));
    for (const auto& [rel, data] : c.want) EXPECT_EQ(have[rel], data) << rel.toStdString();
    EXPECT_EQ(have.count(QStringLiteral("a (from old folder 2).txt")), c.oldChanged ? 1u : 0u);
    EXPECT_EQ(log.Text().contains(QLatin1String("kept as a (from old folder 2).txt")), c.oldChanged)
        << log.Text().toStdString();
    ExpectAllIn(Path("new/Tirvan"), original);
    EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  }
}

// A file of the old folder where the new folder has a folder of that name (and a folder
// where it has a file): the old folder stays with them, and the log and the result name them.
TEST_F(DataFolderMoveTest, FilesThatCannotBeBroughtOverKeepTheOldFolderAndAreNamed) {
  MakeOldFolder();
  bool clashed = false;
  files.beforeStep = [&](int) {
    if (clashed || service.setDefShare.empty()) return;
    clashed = true;  // late uploads into the old folder; the phone made their names otherwise in the new one
    Write("old/Tirvan/Music/mix", "a late file");
    Write("new/Tirvan/Music/mix/track.mp3", "the phone's folder");
    Write("old/Tirvan/Documents/Scans/s1.pdf", "a late folder");
    Write("new/Tirvan/Documents/Scans", "the phone's file");
  };
  LogCapture log;
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_TRUE(clashed);
  EXPECT_TRUE(r.sent);
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVELEFT"));
  EXPECT_EQ(r.detail, Path("old/Tirvan"));
  QStringList left = r.left;
  left.sort();
  EXPECT_EQ(left, QStringList({QStringLiteral("Documents/Scans/s1.pdf"), QStringLiteral("Music/mix")}));
  std::map<QString, QByteArray> old = Contents(Path("old/Tirvan"));
  EXPECT_EQ(old[QStringLiteral("Music/mix")], "a late file");
  EXPECT_EQ(old[QStringLiteral("Documents/Scans/s1.pdf")], "a late folder");
  std::map<QString, QByteArray> now = Contents(Path("new/Tirvan"));
  EXPECT_EQ(now[QStringLiteral("Music/mix/track.mp3")], "the phone's folder");
  EXPECT_EQ(now[QStringLiteral("Documents/Scans")], "the phone's file");
  ExpectAllIn(Path("new/Tirvan"), original);
  for (const char* rel : {"Music/mix", "Documents/Scans/s1.pdf"}) {
    EXPECT_TRUE(log.Text().contains(QLatin1String(rel))) << rel << "\n" << log.Text().toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(Path("old/") + tray::kMoveAsideName));
  EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));
}

// A rename on one file system that the service answers nothing about stays where the
// service was told to look; the service's word at the next start decides: the folder goes
// back only where the service looks in the old place and nothing else lies there.
TEST_F(DataFolderMoveTest, ARenameGoesBackOnlyWhereTheServiceSaysItLooks) {
  struct Case {
    const char* name;
    std::function<void(DataFolderMoveTest&)> meanwhile;
    const char* serviceUses;  // below the test folder
    const char* filesIn;      // where the data folder's files are at the end
  };
  const Case cases[] = {
      {"the service took the new folder", [](DataFolderMoveTest&) {}, "new/Tirvan", "new/Tirvan"},
      {"the service kept the old folder and laid it out anew",
       [](DataFolderMoveTest& t) { QDir().mkpath(t.Path("old/Tirvan/Pictures")); }, "old/Tirvan", "old/Tirvan"},
      {"the service kept the old folder, where a file arrived",
       [](DataFolderMoveTest& t) { t.Write("old/Tirvan/Pictures/new.jpg", "arrived"); }, "old/Tirvan", "new/Tirvan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCase();
    service.setDefShareResult = -1;
    service.defShareResult = tray::kDefShareNoReply;  // no answer to either request
    files.sameDisk = true;
    tray::DataFolderResult r = Set(Path("old"), Path("new"));
    EXPECT_FALSE(r.sent);
    EXPECT_TRUE(r.unanswered);
    EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVEUNANSWERED"));
    EXPECT_EQ(r.detail, Path("new/Tirvan"));
    EXPECT_EQ(Contents(Path("new/Tirvan")), original);  // where the service was told to look
    EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
    EXPECT_TRUE(QFileInfo::exists(Path("old/") + tray::kMoveRenamedName));
    EXPECT_TRUE(QFileInfo::exists(Path("new/") + tray::kMoveRenamedName));

    c.meanwhile(*this);
    tray::DataFolderContext context{service, *store->get(), files, shell};
    tray::ResolveEarlierMove(context, Path(QString::fromLatin1(c.serviceUses)));
    ExpectAllIn(Path(QString::fromLatin1(c.filesIn)), original);
    EXPECT_FALSE(QFileInfo::exists(Path("old/") + tray::kMoveRenamedName));
    EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveRenamedName));
  }

  // The service answers that it still uses the old folder: the rename goes back at once.
  FreshCase();
  service.setDefShareResult = -1;
  service.defShareResult = tray::kDefShareSet;
  service.defShare = Path("old/Tirvan").toStdString();
  files.sameDisk = true;
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVENOTTAKEN"));
  EXPECT_EQ(Contents(Path("old/Tirvan")), original);
  ExpectNothingLeftIn(Path("new"));
  EXPECT_FALSE(QFileInfo::exists(Path("old/") + tray::kMoveRenamedName));
  EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveRenamedName));
}

// The program ends while the old folder is waited for: the next start, told the service's
// folder, brings over what arrived and removes the old folder.
TEST_F(DataFolderMoveTest, AFinishLeftAtTheProgramsEndIsDoneAtTheNextStart) {
  MakeOldFolder();
  tray::DataFolderContext context{service, *store->get(), files, shell};
  ASSERT_NO_FATAL_FAILURE(LeaveAMoveAtTheProgramsEnd(context));
  EXPECT_TRUE(QFileInfo::exists(Path("old/Tirvan")));
  EXPECT_TRUE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));
  Write("old/Tirvan/Music/late.mp3", "after");

  EXPECT_TRUE(tray::EarlierMovePending(Path("new"), QLatin1Char('/'), files));
  tray::DataFolderResult r = tray::ResolveEarlierMove(context, Path("new/Tirvan"));
  EXPECT_TRUE(r.messageKey.isEmpty()) << r.messageKey.toStdString();
  ExpectAllIn(Path("new/Tirvan"), original);
  EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Music/late.mp3")], "after");
  EXPECT_FALSE(QFileInfo::exists(Path("old/Tirvan")));
  EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));
  EXPECT_FALSE(tray::EarlierMovePending(Path("new"), QLatin1Char('/'), files));
}

// The next start finishes an earlier move whose old folder holds a file where the new one
// has a folder of that name: the old folder stays, and the result names it and the file for
// the user's message; a stop at the program's end leaves the note for the start after.
TEST_F(DataFolderMoveTest, WhatTheNextStartCannotBringOverIsNamedForTheUser) {
  MakeOldFolder();
  tray::DataFolderContext context{service, *store->get(), files, shell};
  ASSERT_NO_FATAL_FAILURE(LeaveAMoveAtTheProgramsEnd(context));
  Write("old/Tirvan/Music/mix", "a late file");
  Write("new/Tirvan/Music/mix/track.mp3", "the phone's folder");

  tray::MoveCounters stopped;
  stopped.abandon = true;
  tray::DataFolderResult r = tray::ResolveEarlierMove(context, Path("new/Tirvan"), &stopped);
  EXPECT_TRUE(r.messageKey.isEmpty());
  EXPECT_TRUE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));  // left for the next try

  tray::MoveCounters counted;
  r = tray::ResolveEarlierMove(context, Path("new/Tirvan"), &counted);
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVELEFT"));
  EXPECT_EQ(r.detail, Path("old/Tirvan"));
  EXPECT_EQ(r.left, QStringList{QStringLiteral("Music/mix")});
  EXPECT_EQ(Contents(Path("old/Tirvan"))[QStringLiteral("Music/mix")], "a late file");
  EXPECT_EQ(Contents(Path("new/Tirvan"))[QStringLiteral("Music/mix/track.mp3")], "the phone's folder");
  ExpectAllIn(Path("new/Tirvan"), original);
  EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));
}

// A file of the old folder written to on and on once it has been copied (an upload that
// pauses longer than the quiet time): after a few rounds it stays in the old folder, which
// stays with it, and the user is told; its latest bytes are never removed.
TEST_F(DataFolderMoveTest, AnOldFolderStillWrittenToAfterItsCopiesStaysAndIsNamed) {
  MakeOldFolder();
  const QString late = Path("old/Tirvan/Music/late.mp3");
  bool arrived = false;
  int appended = 0;
  files.beforeStep = [&](int) {
    if (!arrived && !service.setDefShare.empty()) {
      arrived = true;
      Write("old/Tirvan/Music/late.mp3", "after");
    } else if (files.copying == late) {
      // Once it has been copied, the upload writes on into the file it has open at every
      // step (not while the removal holds it aside, where nobody opens it by name).
      QFile f(late);
      if (!f.open(QIODevice::Append | QIODevice::ExistingOnly)) return;
      ++appended;
      f.write("more");
    }
  };
  tray::DataFolderResult r = Set(Path("old"), Path("new"));
  ASSERT_GE(appended, 2);
  EXPECT_TRUE(r.sent);
  EXPECT_EQ(r.messageKey, QStringLiteral("MSGBOX_MOVESTAYED"));
  EXPECT_EQ(r.detail, Path("old/Tirvan"));
  EXPECT_EQ(r.left, QStringList{QStringLiteral("Music/late.mp3")});
  const QByteArray latest = "after" + QByteArray("more").repeated(appended);
  EXPECT_EQ(Contents(Path("old/Tirvan"))[QStringLiteral("Music/late.mp3")], latest);
  EXPECT_NE(Contents(Path("new/Tirvan"))[QStringLiteral("Music/late.mp3")], latest);
  ExpectAllIn(Path("new/Tirvan"), original);
  EXPECT_FALSE(QFileInfo::exists(Path("new/") + tray::kMoveNoteName));
}

}  // namespace
