/*
 * Tests how the default data folder is named under a base folder from language files, how a root
 * "Tirvan" folder is moved between bases with a rename or, across devices, a checked copy, how its
 * subfolders are created and how failures are reported, and how the desktop shell folder is set up
 * and moved. The fixture writes English and Simplified Chinese language files into a temporary
 * folder and points the process-wide language folder and locale override at them. TearDown clears
 * both again so they do not leak into later tests. The fake file operations decide when a rename
 * fails and when a copy fails.
 */
#include "default_folders.h"
#include "move/root_folder_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QUrl>

#include "shell_folder.h"

namespace {

using tray::MoveOutcome;

class DefaultFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    // SHARE_AUDIO is the key the test later reads as the video folder, so it is given the name
    // Videos.
    Write(m_dir.filePath(QStringLiteral("lang/English.qzl")),
          "[DEFAULTSHARE]\nSHARE_PICTURE=Pictures\nSHARE_MUSIC=Music\nSHARE_AUDIO=Videos\n"
          "SHARE_DOCUMENT=Documents\n");
    Write(m_dir.filePath(QStringLiteral("lang/ChineseSimplified.qzl")),
          "[DEFAULTSHARE]\nSHARE_PICTURE=图片\nSHARE_MUSIC=音乐\nSHARE_AUDIO=视频\nSHARE_DOCUMENT=文档\n");
    tray::SetLanguageFolder(m_dir.filePath(QStringLiteral("lang")));
    // With an English locale, a freshly made LanguagesRef yields the English subfolder names that
    // the first checks expect.
    tray::SetSystemLocaleOverride("en_US.UTF-8");
  }
  void TearDown() override {
    tray::SetLanguageFolder(QString());
    tray::SetSystemLocaleOverride(std::nullopt);
  }
  // Creates any missing parent folders first. An ASSERT in this void helper only returns from the
  // helper, so the checks that follow in the test then fail on the file's content.
  static void Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  static QByteArray Read(const QString& path) {
    QFile f(path);
    // An unreadable or missing file reads as "<missing>", so comparing it with expected content
    // fails visibly instead of matching an empty string.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  QString Path(const char* rel) const { return m_dir.filePath(QString::fromUtf8(rel)); }

  QTemporaryDir m_dir;
};

TEST_F(DefaultFoldersTest, RecordFollowsBaseSeparatorAndLanguage) {
  tray::LanguagesRef store;
  tray::DefShare s = tray::BuildDefShare(QStringLiteral("/data"), QLatin1Char('/'), *store.get());
  EXPECT_EQ(s.def, QStringLiteral("/data/Tirvan"));
  EXPECT_EQ(s.pic, QStringLiteral("/data/Tirvan/Pictures"));
  EXPECT_EQ(s.music, QStringLiteral("/data/Tirvan/Music"));
  EXPECT_EQ(s.video, QStringLiteral("/data/Tirvan/Videos"));  // from SHARE_AUDIO
  EXPECT_EQ(s.doc, QStringLiteral("/data/Tirvan/Documents"));
  // A root base gets no doubled separator: "/" gives "/Tirvan", not "//Tirvan".
  EXPECT_EQ(tray::BuildDefShare(QStringLiteral("/"), QLatin1Char('/'), *store.get()).def, QStringLiteral("/Tirvan"));
  EXPECT_EQ(tray::BuildDefShare(QStringLiteral("E:\\"), QLatin1Char('\\'), *store.get()).pic,
            QStringLiteral("E:\\Tirvan\\Pictures"));
  // Changing the language changes only the subfolder names; the "Tirvan" folder itself keeps its
  // name.
  store->SetLanguage(tray::kLanguageChineseSimplified);
  EXPECT_EQ(tray::BuildDefShare(QStringLiteral("/data"), QLatin1Char('/'), *store.get()).pic,
            QStringLiteral("/data/Tirvan/图片"));

  struct Case {
    const char* def;
    const char* base;
  };
  // BaseOfDataFolder undoes BuildDefShare: a trailing separator is ignored, "/Tirvan" gives the
  // root "/", and an empty path gives an empty base.
  const Case cases[] = {{"/home/u/Tirvan", "/home/u"}, {"/home/u/Tirvan/", "/home/u"},
                        {"/Tirvan", "/"},              {"", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(tray::BaseOfDataFolder(QString::fromUtf8(c.def), QLatin1Char('/')), QString::fromUtf8(c.base)) << c.def;
  }
  // A drive root keeps its trailing backslash, which matches the "E:\\" base used above.
  EXPECT_EQ(tray::BaseOfDataFolder(QStringLiteral("E:\\Tirvan"), QLatin1Char('\\')), QStringLiteral("E:\\"));
}

TEST_F(DefaultFoldersTest, MoveRenamesAndRefusesWhatWouldMergeOrNest) {
  tray::RealFileOps files;
  const QChar sep = QLatin1Char('/');
  Write(Path("a/Tirvan/Pictures/p.jpg"), "photo");
  // Both an empty source base and a base with no Tirvan folder give kNothingToMove, not a failure.
  EXPECT_EQ(tray::MoveRootFolder(QString(), Path("b"), sep, files).outcome, MoveOutcome::kNothingToMove);
  EXPECT_EQ(tray::MoveRootFolder(Path("none"), Path("b"), sep, files).outcome, MoveOutcome::kNothingToMove);
  EXPECT_EQ(tray::MoveRootFolder(Path("a"), Path("a"), sep, files).outcome, MoveOutcome::kSameBase);
  EXPECT_EQ(tray::MoveRootFolder(Path("a"), Path("a/Tirvan/Pictures"), sep, files).outcome,
            MoveOutcome::kTargetInside);
  // An existing Tirvan folder at the target is refused rather than merged, and the next two reads
  // prove that neither side was touched.
  Write(Path("c/Tirvan/mine.txt"), "user's");
  EXPECT_EQ(tray::MoveRootFolder(Path("a"), Path("c"), sep, files).outcome, MoveOutcome::kTargetExists);
  EXPECT_EQ(Read(Path("c/Tirvan/mine.txt")), "user's");
  EXPECT_EQ(Read(Path("a/Tirvan/Pictures/p.jpg")), "photo");

  // The target base "b/new" does not exist yet; the move creates it and the old Tirvan folder is
  // gone afterwards.
  EXPECT_EQ(tray::MoveRootFolder(Path("a"), Path("b/new"), sep, files).outcome, MoveOutcome::kMoved);
  EXPECT_EQ(Read(Path("b/new/Tirvan/Pictures/p.jpg")), "photo");
  EXPECT_FALSE(QFileInfo::exists(Path("a/Tirvan")));
}

// A file system on which renames cross devices, so the move copies.
struct CopyingFileOps final : tray::RealFileOps {
  // When set, each copy really writes its bytes and then reports a failure, so a partial copy lies
  // on disk and the move must remove it.
  bool failCopy = false;
  // Only a rename of one "Tirvan" folder onto another fails, which forces the copying path; any
  // other rename goes through to the real file system.
  bool Rename(const QString& from, const QString& to, QString* e) override {
    if (QFileInfo(from).fileName() == QStringLiteral("Tirvan") && QFileInfo(to).fileName() == QStringLiteral("Tirvan")) {
      *e = QStringLiteral("Invalid cross-device link");
      return false;
    }
    return RealFileOps::Rename(from, to, e);
  }
  bool CopyFile(const QString& from, const QString& to, const std::function<bool(int64_t)>& wrote,
                QByteArray* digest, tray::FileError* e) override {
    if (!RealFileOps::CopyFile(from, to, wrote, digest, e)) return false;
    if (failCopy) e->text = QStringLiteral("No space left on device");
    return !failCopy;
  }
};

TEST_F(DefaultFoldersTest, MoveAcrossFileSystemsCopiesVerifiesAndKeepsTheOldOnFailure) {
  CopyingFileOps files;
  Write(Path("a/Tirvan/Music/m.mp3"), "song");
  files.failCopy = true;
  // A failed copy gives kFailed with an error text, keeps the source, and removes the partly
  // written b/Tirvan.
  tray::MoveResult failed = tray::MoveRootFolder(Path("a"), Path("b"), QLatin1Char('/'), files);
  EXPECT_EQ(failed.outcome, MoveOutcome::kFailed);
  EXPECT_FALSE(failed.error.isEmpty());
  EXPECT_EQ(Read(Path("a/Tirvan/Music/m.mp3")), "song");
  EXPECT_FALSE(QFileInfo::exists(Path("b/Tirvan")));  // the partial copy went

  files.failCopy = false;
  // The same object is reused after the failure, so this success also shows that the failed
  // attempt left nothing at the target that would block the move.
  EXPECT_EQ(tray::MoveRootFolder(Path("a"), Path("b"), QLatin1Char('/'), files).outcome, MoveOutcome::kMoved);
  EXPECT_EQ(Read(Path("b/Tirvan/Music/m.mp3")), "song");
  EXPECT_FALSE(QFileInfo::exists(Path("a/Tirvan")));
}

TEST_F(DefaultFoldersTest, FolderCreationFailuresAreReported) {
  tray::RealFileOps files;
  tray::LanguagesRef store;
  tray::DefShare ok = tray::BuildDefShare(Path("base"), QLatin1Char('/'), *store.get());
  EXPECT_TRUE(tray::CreateDefShareFolders(ok, files).isEmpty());
  EXPECT_TRUE(QFileInfo(ok.video).isDir() && QFileInfo(ok.pic).isDir());
  // A plain file named Tirvan stands where the data folder should be, so the folders beneath it
  // cannot be made and the test expects four reported failures.
  Write(Path("blocked/Tirvan"), "a file where the folder should be");
  tray::DefShare bad = tray::BuildDefShare(Path("blocked"), QLatin1Char('/'), *store.get());
  EXPECT_EQ(tray::CreateDefShareFolders(bad, files).size(), 4);
}

TEST_F(DefaultFoldersTest, ShellFolderKeepsUsersFilesAndFollowsMoves) {
  Write(Path("program/Instructions for Tirvan.pdf"), "%PDF english");
  Write(Path("program/Tirvan帮助说明.pdf"), "%PDF simplified");
  Write(Path("program/Tirvan幫助說明.pdf"), "%PDF traditional");
  // The arguments are the icon path, the program folder that holds the help PDFs, and the
  // bookmarks file.
  tray::DesktopShellFolder shell(Path("program/tirvan.png"), Path("program"), Path("config/bookmarks"));
  Write(Path("config/bookmarks"), "file:///home/u/Music\n");

  const QString data = Path("one/Tirvan");
  QDir().mkpath(data);
  // This file has the same bytes as the program's copy, so it counts as ours and an English setup
  // removes it; the next file differs from the program's copy and is kept.
  Write(data + QStringLiteral("/Tirvan帮助说明.pdf"), "%PDF simplified");          // ours: replaced
  Write(data + QStringLiteral("/Tirvan幫助說明.pdf"), "the user's own notes");      // not ours: kept
  shell.Setup(data, tray::kLanguageEnglish, QStringLiteral("Tirvan Cloud"));
  EXPECT_EQ(Read(data + QStringLiteral("/Instructions for Tirvan.pdf")), "%PDF english");
  EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/Tirvan帮助说明.pdf")));
  EXPECT_EQ(Read(data + QStringLiteral("/Tirvan幫助說明.pdf")), "the user's own notes");
  EXPECT_TRUE(Read(data + QStringLiteral("/.directory")).contains("Icon=" + Path("program/tirvan.png").toUtf8()));

  const QByteArray oneUrl = QUrl::fromLocalFile(data).toEncoded();
  // The bookmark is appended after the existing line as the encoded URL, a space and the label.
  EXPECT_EQ(Read(Path("config/bookmarks")), "file:///home/u/Music\n" + oneUrl + " Tirvan Cloud\n");
  shell.Setup(data, tray::kLanguageEnglish, QStringLiteral("Tirvan Cloud"));  // no second line
  EXPECT_EQ(Read(Path("config/bookmarks")).count(oneUrl), 1);

  const QString moved = Path("two/Tirvan");
  // Forget is called before Setup at the new place, so the old URL line goes, the new one is added
  // and the user's own first line stays first.
  shell.Forget(data);
  shell.Setup(moved, tray::kLanguageEnglish, QStringLiteral("Tirvan Cloud"));
  QByteArray bookmarks = Read(Path("config/bookmarks"));
  EXPECT_FALSE(bookmarks.contains(oneUrl));
  EXPECT_TRUE(bookmarks.contains(QUrl::fromLocalFile(moved).toEncoded()));
  EXPECT_TRUE(bookmarks.startsWith("file:///home/u/Music\n"));
}

TEST_F(DefaultFoldersTest, ShellFolderSetUpAgainLeavesFilesThatAreAlreadyRight) {
  Write(Path("program/Instructions for Tirvan.pdf"), "%PDF english");
  tray::DesktopShellFolder shell(Path("program/tirvan.png"), Path("program"), Path("config/bookmarks"));
  const QString data = Path("one/Tirvan");
  QDir().mkpath(data);
  shell.Setup(data, tray::kLanguageEnglish, QStringLiteral("Tirvan Cloud"));

  // An old time stamp and the inode recorded below show whether a second Setup rewrote or replaced
  // any of these files, even with the same contents.
  const QDateTime old = QDateTime::fromSecsSinceEpoch(1'000'000'000);
  const QStringList kept = {data + QStringLiteral("/.directory"), data + QStringLiteral("/Instructions for Tirvan.pdf"),
                            Path("config/bookmarks")};
  QMap<QString, quint64> inodes;
  for (const QString& path : kept) {
    QFile f(path);
    // ReadWrite is needed because setFileTime only works on an open file.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << path.toStdString();
    ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    inodes[path] = st.st_ino;
  }
  shell.Setup(data, tray::kLanguageEnglish, QStringLiteral("Tirvan Cloud"));
  for (const QString& path : kept) {
    SCOPED_TRACE(path.toStdString());
    EXPECT_EQ(QFileInfo(path).lastModified(), old);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // A file replaced through a rename would keep its contents but get a new inode, so this check
    // also rules out a silent replacement.
    EXPECT_EQ(st.st_ino, inodes[path]);
  }

  // A stale icon line is still brought up to date.
  Write(data + QStringLiteral("/.directory"), "[Desktop Entry]\nIcon=/elsewhere.png\n");
  // Only a file that is out of date is rewritten: the stale Icon line is brought back to the
  // program's icon.
  shell.Setup(data, tray::kLanguageEnglish, QStringLiteral("Tirvan Cloud"));
  EXPECT_TRUE(Read(data + QStringLiteral("/.directory")).contains("Icon=" + Path("program/tirvan.png").toUtf8()));
}

}  // namespace
