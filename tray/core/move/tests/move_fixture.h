// The data folder move's test fixture: the real file system behind a seam that counts
// every step that changes it (a step can "kill" the program or let a test act between
// two steps), a service fake, and helpers that read whole trees.
#pragma once

#include "data_folder.h"
#include "move/root_folder_move.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <map>
#include <memory>

#include "fake_service.h"
#include "no_shell_folder.h"
#include "share_names_language.h"

namespace movetest {

struct Killed {};

// The real file system, with every step that changes it counted: the program "dies"
// before step killAt. A rename of one "Tirvan" folder to another fails as across devices.
struct SteppedFiles final : tray::RealFileOps {
  int killAt = -1;
  int steps = 0;
  bool sameDisk = false;  // renames of the data folder work
  std::function<void(int)> beforeStep;
  std::optional<int64_t> freeBytes;
  int noSpaceAtCopy = -1;  // the nth file copy fails as on a full disk
  int copies = 0;
  QString copying;  // the source of the copy under way
  QString renaming;  // the source of the rename under way
  bool noExchange = false;  // the file system refuses to exchange two files
  QString renamingTo;       // the target of the no-replace rename under way
  QString removing;         // the file whose removal is under way
  int appends = 0;          // the record's flushes so far
  int exchanges = 0;
  int proofs = 0;  // files looked at for their removal
  std::function<void(const QString&)> beforeRemove;  // told each file or tree about to be removed or replaced
  std::function<void(const QString&)> beforePlace;   // told each place a file is about to be put into
  // Every change time is read as too recent to prove anything, as on a fast disk where the
  // move reads a file in the tick it was written in.
  bool everyTimeFresh = false;

  QString unreadable;  // a file the move may not read, as one of another user without rights
  std::optional<QByteArray> Digest(const QString& p, int64_t length = -1) const override {
    if (p == unreadable) return std::nullopt;
    return RealFileOps::Digest(p, length);
  }
  // Every time read is cut to this tick (0: as the disk gives it), as on a disk that stamps
  // times coarsely; freshness is then judged on the cut change time, as the clock would.
  int64_t timeTickNs = 0;

  void Coarse(tray::FsEntry& entry) const {
    if (everyTimeFresh) entry.fresh = true;
    if (timeTickNs <= 0) return;
    entry.mtimeNs -= entry.mtimeNs % timeTickNs;
    entry.ctimeNs -= entry.ctimeNs % timeTickNs;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    entry.fresh = everyTimeFresh || !entry.hasCtime || nowNs - entry.ctimeNs < tray::FreshTimeNs();
  }
  bool ListTree(const QString& root, std::vector<tray::FsEntry>* out, tray::FileError* e) const override {
    const bool ok = RealFileOps::ListTree(root, out, e);
    for (tray::FsEntry& entry : *out) Coarse(entry);
    return ok;
  }
  std::optional<tray::FsEntry> Stat(const QString& path) const override {
    std::optional<tray::FsEntry> entry = RealFileOps::Stat(path);
    if (entry) Coarse(*entry);
    return entry;
  }

  void Step() {
    ++steps;
    if (beforeStep) beforeStep(steps);
    if (steps == killAt) throw Killed{};
  }
  bool MakePath(const QString& p, QString* e) override { Step(); return RealFileOps::MakePath(p, e); }
  bool Rename(const QString& from, const QString& to, QString* e) override {
    renaming = from;
    Step();
    if (!sameDisk && QFileInfo(from).fileName() == QStringLiteral("Tirvan") &&
        QFileInfo(to).fileName() == QStringLiteral("Tirvan")) {
      *e = QStringLiteral("Invalid cross-device link");
      return false;
    }
    return RealFileOps::Rename(from, to, e);
  }
  bool CopyFile(const QString& from, const QString& to, const std::function<bool(int64_t)>& wrote,
                QByteArray* digest, tray::FileError* e) override {
    copying = from;
    Step();
    if (from == unreadable) {
      e->text = from + QStringLiteral(": Permission denied");
      return false;
    }
    if (++copies == noSpaceAtCopy) {
      QFile(to).open(QIODevice::WriteOnly);  // a part was written before the disk filled
      e->text = QStringLiteral("No space left on device");
      e->noSpace = true;
      return false;
    }
    return RealFileOps::CopyFile(from, to, wrote, digest, e);
  }
  bool CopyLink(const QString& from, const QString& to, tray::FileError* e) override {
    Step();
    return RealFileOps::CopyLink(from, to, e);
  }
  bool MakeDir(const QString& p, tray::FileError* e) override { Step(); return RealFileOps::MakeDir(p, e); }
  bool SetTime(const QString& p, int64_t t, tray::FileError* e) override { Step(); return RealFileOps::SetTime(p, t, e); }
  bool SyncDir(const QString& p, tray::FileError* e) override { Step(); return RealFileOps::SyncDir(p, e); }
  bool WriteNote(const QString& p, const QString& t, tray::FileError* e) override {
    Step();
    return RealFileOps::WriteNote(p, t, e);
  }
  bool RemoveFile(const QString& p, tray::FileError* e) override {
    removing = p;
    Step();
    if (beforeRemove) beforeRemove(p);
    return RealFileOps::RemoveFile(p, e);
  }
  tray::RenameResult Exchange(const QString& a, const QString& b, tray::FileError* e) override {
    renaming = a;
    ++exchanges;
    Step();
    if (noExchange) return tray::RenameResult::kUnsupported;
    if (beforeRemove) beforeRemove(b);  // what is replaced counts as removed
    return RealFileOps::Exchange(a, b, e);
  }
  tray::RenameResult RenameNoReplace(const QString& from, const QString& to, tray::FileError* e) override {
    renaming = from;
    renamingTo = to;
    Step();
    if (beforePlace) beforePlace(to);
    return RealFileOps::RenameNoReplace(from, to, e);
  }
  bool AppendDurably(const QString& p, const QByteArray& data, tray::FileError* e, bool withFolder) override {
    ++appends;
    Step();
    return RealFileOps::AppendDurably(p, data, e, withFolder);
  }
  bool RemoveEmptyDir(const QString& p, tray::FileError* e) override { Step(); return RealFileOps::RemoveEmptyDir(p, e); }
  bool SyncFileSystem(const QString& p, tray::FileError* e) override { Step(); return RealFileOps::SyncFileSystem(p, e); }
  // The unlink is one step; beforeHeld acts between the look and the unlink (the file is
  // held then), beforeRemove before the look.
  std::function<void(const QString&)> beforeHeld;
  tray::RemoveResult RemoveIfProven(const QString& p, const std::function<bool(const tray::HeldFile&)>& mayGo,
                                    tray::FileError* e) override {
    removing = p;
    ++proofs;
    Step();
    if (beforeRemove) beforeRemove(p);
    return RealFileOps::RemoveIfProven(
        p,
        [&](const tray::HeldFile& held) {
          if (beforeHeld) beforeHeld(p);
          return mayGo(held);
        },
        e);
  }
  std::optional<int64_t> FreeBytes(const QString& p) const override {
    return freeBytes ? freeBytes : RealFileOps::FreeBytes(p);
  }

  // Below the file interface: a file system that takes no rename flags (the no-replace
  // rename then links and unlinks, each a step of its own), and files the tray does not
  // own (no lease for them, as for the service's).
  bool noRenameFlags = false;
  bool notOwned = false;
  int linkFallbacks = 0;  // no-replace renames that linked
  QString linkedTo;       // the last one's target
  int RenameWithFlags(const QString& from, const QString& to, unsigned flags) override {
    if (noRenameFlags && flags != 0) return EINVAL;
    return RealFileOps::RenameWithFlags(from, to, flags);
  }
  void Linked(const QString&, const QString& to) override {
    ++linkFallbacks;
    linkedTo = to;
    Step();
  }
  int TakeLease(int fd) override { return notOwned ? EACCES : RealFileOps::TakeLease(fd); }
};

// Every entry below root: files with their content, folders with "/", links with "->".
inline std::map<QString, QByteArray> Contents(const QString& root) {
  std::map<QString, QByteArray> out;
  tray::RealFileOps real;
  std::vector<tray::FsEntry> tree;
  tray::FileError e;
  if (!real.ListTree(root, &tree, &e)) return out;
  for (const tray::FsEntry& entry : tree) {
    if (entry.rel.isEmpty()) continue;
    QByteArray v = entry.kind == tray::FsEntry::kDir ? QByteArray("/") : QByteArray();
    if (entry.kind == tray::FsEntry::kLink) {
      char target[4096] = {};
      ssize_t n = ::readlink(tray::FsBytes(root + "/" + entry.rel).constData(), target, sizeof target - 1);
      v = "->" + QByteArray(target, n < 0 ? 0 : static_cast<int>(n));
    }
    if (entry.kind == tray::FsEntry::kFile) v = real.ReadAll(root + "/" + entry.rel).value_or(QByteArray());
    out[entry.rel] = v;
  }
  return out;
}

// The warnings logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    s_self = this;
    m_previous = qInstallMessageHandler(&LogCapture::Handle);
  }
  ~LogCapture() {
    qInstallMessageHandler(m_previous);
    s_self = nullptr;
  }
  QString Text() {
    QMutexLocker lock(&m_mutex);
    return m_text;
  }

 private:
  static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
      QMutexLocker lock(&s_self->m_mutex);
      s_self->m_text += message + QLatin1Char('\n');
    }
    if (s_self->m_previous) s_self->m_previous(type, context, message);
  }
  static inline LogCapture* s_self = nullptr;
  QtMessageHandler m_previous = nullptr;
  QMutex m_mutex;
  QString m_text;
};

inline std::map<QString, int64_t> Times(const QString& root) {
  std::map<QString, int64_t> out;
  tray::RealFileOps real;
  std::vector<tray::FsEntry> tree;
  tray::FileError e;
  real.ListTree(root, &tree, &e);
  for (const tray::FsEntry& entry : tree) out[entry.rel] = entry.mtimeNs;
  return out;
}

class DataFolderMoveTest : public ::testing::Test {
 public:
  void SetUp() override {
    service.AcceptAll();
    traytest::UseShareNamesLanguage(m_lang.path());
    store = std::make_unique<tray::LanguagesRef>();
  }
  void TearDown() override {
    store.reset();
    tray::SetLanguageFolder(QString());
    tray::SetSystemLocaleOverride(std::nullopt);
  }

  QString Path(const QString& rel) const { return dir->filePath(rel); }
  void Write(const QString& rel, const QByteArray& data, int64_t mtimeSec = 0) {
    const QString p = Path(rel);
    QDir().mkpath(QFileInfo(p).path());
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.close();
    if (mtimeSec) {
      struct timespec t[2] = {{mtimeSec, 0}, {mtimeSec, 123456789}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.toUtf8().constData(), t, 0), 0);
    }
  }
  // A data folder with nested folders, an empty one, old times and a link.
  void MakeOldFolder() {
    dir = std::make_unique<QTemporaryDir>();
    Write("old/Tirvan/Pictures/IMG_0001.JPG", QByteArray(200000, 'p'), 1000000000);
    Write("old/Tirvan/Music/Album/01.mp3", "song one", 1100000000);
    Write("old/Tirvan/Documents/notes.txt", "notes", 1200000000);
    QDir().mkpath(Path("old/Tirvan/Videos"));
    QFile::link(QStringLiteral("Documents/notes.txt"), Path("old/Tirvan/notes-link"));
    for (const char* d : {"old/Tirvan/Music/Album", "old/Tirvan/Music", "old/Tirvan/Videos"}) {
      struct timespec t[2] = {{1300000000, 0}, {1300000000, 5}};
      ::utimensat(AT_FDCWD, Path(QString::fromLatin1(d)).toUtf8().constData(), t, 0);
    }
    original = Contents(Path("old/Tirvan"));
  }
  // A case of its own: a fresh old folder, a service that takes everything, plain files.
  void FreshCase() {
    MakeOldFolder();
    service = traytest::FakeService{};
    service.AcceptAll();
    files = SteppedFiles{};
  }
  // A move from old to new that the program's end stopped while the old folder was waited
  // for: the service has the new folder, the old one and the move's note stay.
  void LeaveAMoveAtTheProgramsEnd(tray::DataFolderContext& context) {
    tray::DataFolderChange change(context, Path("old"), Path("new"));
    tray::MoveCounters counters;
    ASSERT_TRUE(change.Place(counters));
    ASSERT_TRUE(change.Tell());
    counters.abandon = true;
    change.Finish(counters, tray::MoveTimings{60000, 600000});
  }
  // A fresh case renamed from old to new on one disk, the service answering nothing: the
  // rename stays where the service was told to look, with its notes.
  void LeaveAnUnansweredRename() {
    FreshCase();
    service.setDefShareResult = -1;
    service.defShareResult = tray::kDefShareNoReply;
    files.sameDisk = true;
    ASSERT_TRUE(Set(Path("old"), Path("new")).unanswered);
  }
  tray::DataFolderResult Set(const QString& current, const QString& next, tray::MoveTimings t = {0, 0}) {
    tray::DataFolderContext c{service, *store->get(), files, shell};
    // A fake that answers nothing stands for a service that is not running.
    c.asking.gone = [this] { return !service.getDefShare && service.defShareResult == tray::kDefShareNoReply; };
    return tray::SetDataFolderBase(c, current, next, t);
  }
  // The folder the service uses: the last one it took, else the old one.
  QString ServiceFolder() const {
    return service.setDefShare.empty() ? Path("old/Tirvan") : QString::fromStdString(service.setDefShare.back().root);
  }
  // Every file of the old folder, as it was, in `folder` (the new sub-folders aside).
  void ExpectAllIn(const QString& folder, const std::map<QString, QByteArray>& want) {
    std::map<QString, QByteArray> have = Contents(folder);
    for (const auto& [rel, data] : want) {
      auto it = have.find(rel);
      ASSERT_NE(it, have.end()) << rel.toStdString() << " missing in " << folder.toStdString();
      EXPECT_EQ(it->second, data) << rel.toStdString();
    }
  }
  void ExpectNothingLeftIn(const QString& base) {
    EXPECT_FALSE(QFileInfo::exists(base + "/Tirvan"));
    EXPECT_FALSE(QFileInfo::exists(base + "/" + tray::kMoveTempName));
    EXPECT_FALSE(QFileInfo::exists(base + "/" + tray::kMoveNoteName));
  }

  QTemporaryDir m_lang;
  std::unique_ptr<QTemporaryDir> dir;
  std::unique_ptr<tray::LanguagesRef> store;
  traytest::FakeService service;
  traytest::NoShellFolder shell;
  SteppedFiles files;
  std::map<QString, QByteArray> original;
  QString newBase;
};

}  // namespace movetest
