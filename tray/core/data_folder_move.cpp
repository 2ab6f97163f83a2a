#include "data_folder_move.h"

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "default_folders.h"
#include "ui_data.h"

namespace tray {

namespace {

QString Under(const QString& root, const QString& rel) {
  return rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
}

// True when path is folder or lies inside it (whole components compared).
bool Within(const QString& path, const QString& folder) {
  return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

MoveResult Failed(const FileError& e) {
  if (e.cancelled) return {MoveOutcome::kCancelled, {}};
  return {e.noSpace ? MoveOutcome::kNoSpace : MoveOutcome::kFailed, e.text};
}

int EnvMs(const char* name, int fallback) {
  bool ok = false;
  const int v = qEnvironmentVariableIntValue(name, &ok);
  return ok && v >= 0 ? v : fallback;
}

}  // namespace

MoveTimings MoveTimings::FromEnvironment() {
  MoveTimings t;
  t.quietMs = EnvMs("TIRVAN_MOVE_QUIET_MS", t.quietMs);
  t.settleMs = EnvMs("TIRVAN_MOVE_SETTLE_MS", t.settleMs);
  return t;
}

RootFolderMove::RootFolderMove(QString oldBase, QString newBase, QChar sep, IFileOps& files)
    : m_oldBase(std::move(oldBase)), m_newBase(std::move(newBase)), m_sep(sep), m_files(files) {
  const QString name = QLatin1String(kDataFolderName);
  m_from = JoinFolder(m_oldBase, name, sep);
  m_to = JoinFolder(m_newBase, name, sep);
  m_temp = JoinFolder(m_newBase, QLatin1String(kMoveTempName), sep);
  m_note = JoinFolder(m_newBase, QLatin1String(kMoveNoteName), sep);
  m_recordPath = JoinFolder(m_newBase, QLatin1String(kMoveRecordName), sep);
  m_renamedNote = JoinFolder(m_oldBase, QLatin1String(kMoveRenamedName), sep);
  m_renamedBackNote = JoinFolder(m_newBase, QLatin1String(kMoveRenamedName), sep);
}

void RootFolderMove::SetKeptMark(const QString& mark) {
  m_keptMark = mark.isEmpty() ? QLatin1String(kDefaultKeptMark) : mark;
}

SyncOptions RootFolderMove::Options(MoveCounters* counters, bool recorded) {
  return SyncOptions{recorded ? &m_record : nullptr, counters, m_keptMark};
}

bool RootFolderMove::WaitForNoUpload(MoveCounters& counters, const MoveTimings& timings) {
  if (!m_transferState) return true;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool said = false;
  for (;;) {
    const int state = m_transferState();
    if (state != kMobileUploading) return true;
    if (!said) qInfo("an upload is in progress; the old data folder waits for its end");
    said = true;
    if (counters.abandon || Clock::now() - start >= std::chrono::milliseconds(timings.settleMs)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1, m_uploadPollMs)));
  }
}

namespace {

// Files of `stayed` that only a name taken in the new folder kept back.
bool OnlyClashes(const QStringList& stayed, const QStringList& clashed) {
  return std::all_of(stayed.begin(), stayed.end(), [&](const QString& rel) { return clashed.contains(rel); });
}

}  // namespace

bool RootFolderMove::ResolvePending(const QString& base, const QString& serviceFolder, MoveCounters* counters,
                                    LeftBehind* left) {
  const QString note = JoinFolder(base, QLatin1String(kMoveNoteName), m_sep);
  std::optional<QString> source = m_files.ReadNote(note);
  if (!source) return true;
  const QString temp = JoinFolder(base, QLatin1String(kMoveTempName), m_sep);
  const QString target = JoinFolder(base, QLatin1String(kDataFolderName), m_sep);
  // What the move wrote, as far as its record was flushed; a note without one (an older
  // version's) is settled by comparing contents.
  MoveRecord record;
  record.path = JoinFolder(base, QLatin1String(kMoveRecordName), m_sep);
  record.Load(m_files);
  const SyncOptions options{&record, counters, m_keptMark};
  QString why;
  FileError error;
  const bool sourceThere = !source->isEmpty() && *source != target && m_files.IsDir(*source);
  const QString service = m_files.Canonical(serviceFolder);
  if (!serviceFolder.isEmpty() && m_files.Canonical(target) == service) {
    // The service took the copy: the old folder's late arrivals follow, then its files go
    // one by one, each only while its bytes are in the new folder.
    MoveCounters none;
    if (!WaitForNoUpload(counters ? *counters : none, MoveTimings{})) {
      qInfo("an upload still runs; the end of the earlier move of %s waits", qUtf8Printable(*source));
      return false;
    }
    const QString aside = JoinFolder(BaseOfDataFolder(*source, m_sep), QLatin1String(kMoveAsideName), m_sep);
    QStringList olds;
    if (!source->isEmpty() && m_files.IsDir(aside)) olds << aside;
    if (sourceThere) olds << *source;
    for (const QString& old : olds) {
      QStringList stayed, clashed;
      if (!BringOverAndRemove(old, target, m_files, options, &stayed, &clashed, &error)) {
        qWarning("cannot finish the earlier move from %s: %s", qUtf8Printable(old), qUtf8Printable(error.text));
        return false;  // the note stays for the next try
      }
      if (stayed.isEmpty()) continue;
      QString kept = old;
      if (old == aside && !m_files.Exists(*source) && m_files.Rename(aside, *source, &why)) kept = *source;
      qWarning("%lld files of %s stay in %s: %s", static_cast<long long>(stayed.size()), qUtf8Printable(old),
               qUtf8Printable(kept), qUtf8Printable(stayed.join(QStringLiteral(", "))));
      if (!left) continue;
      if (!OnlyClashes(stayed, clashed)) left->messageKey = QStringLiteral("MSGBOX_MOVESTAYED");
      if (left->folder.isEmpty()) {
        left->folder = kept;
        left->files += stayed;
      } else {
        for (const QString& rel : stayed) left->files << JoinFolder(kept, rel, QLatin1Char('/'));
      }
    }
    qInfo("finished the earlier move of %s to %s", qUtf8Printable(*source), qUtf8Printable(target));
  } else if (sourceThere && !serviceFolder.isEmpty() && m_files.Canonical(*source) == service) {
    // The service still uses the old folder, as it said: the copy was not in use and goes.
    if (m_files.Exists(target) && !m_files.RemoveTree(target, &why)) {
      qWarning("cannot remove %s: %s", qUtf8Printable(target), qUtf8Printable(why));
      return false;
    }
    qInfo("removed the unfinished copy of %s in %s", qUtf8Printable(*source), qUtf8Printable(base));
  } else if (!sourceThere) {
    qInfo("the old folder of the copy %s is gone; the copy stays", qUtf8Printable(target));
  } else {
    qWarning("the service uses %s, neither %s nor its copy %s; both stay", qUtf8Printable(serviceFolder),
             qUtf8Printable(*source), qUtf8Printable(target));
    return false;
  }
  if (m_files.Exists(temp) && !m_files.RemoveTree(temp, &why)) {
    qWarning("cannot remove %s: %s", qUtf8Printable(temp), qUtf8Printable(why));
  }
  if (!m_files.RemoveFile(record.path, &error) || !m_files.RemoveFile(note, &error)) {
    qWarning("cannot remove %s: %s", qUtf8Printable(note), qUtf8Printable(error.text));
  }
  return true;
}

namespace {

// Nothing but folders (or nothing at all) at path.
bool HoldsNoFiles(const IFileOps& files, const QString& path) {
  if (!files.Exists(path)) return true;
  std::vector<FsEntry> tree;
  FileError error;
  if (!files.ListTree(path, &tree, &error)) return false;
  return std::all_of(tree.begin(), tree.end(), [](const FsEntry& e) { return e.kind == FsEntry::kDir; });
}

}  // namespace

void RootFolderMove::ResolveRename(const QString& base, const QString& serviceFolder, LeftBehind* left) {
  // A rename leaves one note beside each base, each naming the other base's data folder.
  const QString note = JoinFolder(base, QLatin1String(kMoveRenamedName), m_sep);
  std::optional<QString> otherEnd = m_files.ReadNote(note);
  if (!otherEnd) return;
  const QString here = JoinFolder(base, QLatin1String(kDataFolderName), m_sep);
  const QString service = m_files.Canonical(serviceFolder);
  QString target, other;
  if (service == m_files.Canonical(here)) {
    target = here;
    other = *otherEnd;
  } else if (!otherEnd->isEmpty() && service == m_files.Canonical(*otherEnd)) {
    target = *otherEnd;
    other = here;
  }
  QString why;
  if (target.isEmpty()) {
    qInfo("the service uses %s; the earlier rename between %s and %s is left as it is", qUtf8Printable(serviceFolder),
          qUtf8Printable(here), qUtf8Printable(*otherEnd));
  } else if (other.isEmpty() || HoldsNoFiles(m_files, other)) {
    qInfo("the service uses %s, where the data folder is", qUtf8Printable(target));
  } else if (!HoldsNoFiles(m_files, target)) {
    // Both ends hold files: neither is touched, and the user learns that the renamed data
    // folder lies outside the folder the service uses.
    qWarning("the service uses %s, which holds files, while the data folder was renamed to %s; both stay",
             qUtf8Printable(target), qUtf8Printable(other));
    if (left) {
      std::vector<FsEntry> tree;
      FileError listError;
      QStringList names;
      if (m_files.ListTree(other, &tree, &listError)) {
        for (const FsEntry& e : tree) {
          if (e.kind != FsEntry::kDir) names << e.rel;
        }
      }
      *left = LeftBehind{other, names, QStringLiteral("MSGBOX_MOVERENAMEDAPART")};
    }
  } else if ((m_files.Exists(target) && !m_files.RemoveTree(target, &why)) || !m_files.Rename(other, target, &why)) {
    qWarning("cannot move %s to %s, where the service looks: %s", qUtf8Printable(other), qUtf8Printable(target),
             qUtf8Printable(why));
    return;  // the notes stay for the next try
  } else {
    qInfo("the service uses %s: the data folder went back there from %s", qUtf8Printable(target),
          qUtf8Printable(other));
  }
  FileError error;
  if (!otherEnd->isEmpty()) {
    const QString partner = JoinFolder(BaseOfDataFolder(*otherEnd, m_sep), QLatin1String(kMoveRenamedName), m_sep);
    if (m_files.ReadNote(partner) == here && !m_files.RemoveFile(partner, &error)) {
      qWarning("cannot remove %s: %s", qUtf8Printable(partner), qUtf8Printable(error.text));
    }
  }
  if (!m_files.RemoveFile(note, &error)) qWarning("cannot remove %s: %s", qUtf8Printable(note), qUtf8Printable(error.text));
}

void RootFolderMove::ResolveEarlier(const QString& base, const QString& serviceFolder, MoveCounters* counters,
                                    LeftBehind* left) {
  LeftBehind renamed;
  ResolveRename(base, serviceFolder, &renamed);
  ResolvePending(base, serviceFolder, counters, left);
  if (left && !renamed.files.isEmpty() && left->files.isEmpty()) *left = renamed;
}

bool RootFolderMove::ClearEarlier(const QString& base) {
  if (!m_files.Exists(JoinFolder(base, QLatin1String(kMoveNoteName), m_sep))) return true;
  // A copy an earlier move left here: what becomes of it depends on the folder the service
  // uses, so the service is asked; without its word nothing is touched.
  std::optional<QString> uses = m_serviceFolder ? m_serviceFolder() : std::nullopt;
  if (!uses) {
    qWarning("an earlier move left a copy beside %s and the service does not say which folder it uses; it stays",
             qUtf8Printable(base));
    return false;
  }
  return ResolvePending(base, *uses);
}

MoveResult RootFolderMove::Place(MoveCounters& counters) {
  counters.stage = MoveCounters::kChecking;
  if (m_oldBase.isEmpty()) return {MoveOutcome::kNothingToMove, {}};
  // A copy an earlier move left beside either base is settled first, by the service's word.
  auto unfinished = [](const QString& base) {
    return MoveResult{MoveOutcome::kFailed,
                      QStringLiteral("an earlier move left a copy beside %1 that cannot be settled yet").arg(base)};
  };
  if (!ClearEarlier(m_oldBase)) return unfinished(m_oldBase);
  if (!m_files.IsDir(m_from)) return {MoveOutcome::kNothingToMove, {}};
  const QString fromReal = m_files.Canonical(m_from);
  const QString newReal = m_files.Canonical(m_newBase);
  if (m_files.Canonical(m_oldBase) == newReal) return {MoveOutcome::kSameBase, {}};
  if (Within(newReal, fromReal)) return {MoveOutcome::kTargetInside, {}};
  if (!ClearEarlier(m_newBase) && m_files.Exists(m_to)) return unfinished(m_newBase);
  // The earlier move to this very place has ended there: the folder is moved already.
  if (!m_files.IsDir(m_from)) return {MoveOutcome::kNothingToMove, {}};
  if (m_files.Exists(m_to)) return {MoveOutcome::kTargetExists, {}};

  QString error;
  FileError noteError;
  const bool madeBase = !m_files.IsDir(m_newBase);
  if (madeBase && !m_files.MakePath(m_newBase, &error)) return {MoveOutcome::kFailed, error};
  // Until the service has taken the renamed folder, a note beside each base names the
  // other end, so that the service's word on its folder, at either end, finds the folder
  // and puts it where the service looks.
  if (!m_files.WriteNote(m_renamedNote, m_to, &noteError) || !m_files.WriteNote(m_renamedBackNote, m_from, &noteError)) {
    RemoveRenameNotes();
    return Failed(noteError);
  }
  if (m_files.Rename(m_from, m_to, &error)) {
    m_renamed = true;
    return {MoveOutcome::kMoved, {}};
  }
  RemoveRenameNotes();
  MoveResult copied = Copy(counters);
  if (copied.outcome != MoveOutcome::kMoved) {
    QString ignored;
    FileError alsoIgnored;
    m_files.RemoveTree(m_temp, &ignored);
    m_files.RemoveFile(m_recordPath, &alsoIgnored);
    m_files.RemoveFile(m_note, &alsoIgnored);
    if (madeBase && m_files.IsEmptyDir(m_newBase)) m_files.RemoveTree(m_newBase, &ignored);
  } else {
    m_copied = true;
  }
  return copied;
}

MoveResult RootFolderMove::Copy(MoveCounters& counters) {
  FileError error;
  std::vector<FsEntry> tree;
  if (!m_files.ListTree(m_from, &tree, &error)) return Failed(error);
  int64_t files = 0, bytes = 0, need = 0;
  for (const FsEntry& e : tree) {
    if (e.kind == FsEntry::kFile) bytes += e.size;
    if (e.kind == FsEntry::kFile || e.kind == FsEntry::kLink) ++files;
    need += (e.size + 4095) / 4096 * 4096 + (e.kind == FsEntry::kDir ? 4096 : 0);
  }
  counters.filesTotal = files;
  counters.bytesTotal = bytes;
  if (std::optional<int64_t> free = m_files.FreeBytes(m_newBase); free && *free < need) {
    return {MoveOutcome::kNoSpace, QStringLiteral("%1 bytes needed, %2 free").arg(need).arg(*free)};
  }
  counters.stage = MoveCounters::kCopying;
  if (!m_files.WriteNote(m_note, m_from, &error)) return Failed(error);
  // The record of what is written: a record of a killed earlier try is of a copy that is gone.
  m_record = MoveRecord{};
  m_record.path = m_recordPath;
  if (!m_files.RemoveFile(m_record.path, &error)) return Failed(error);

  // What was copied, as it was copied: a file that grows while it is read (an upload) is
  // checked by the bytes written and brought up to date after the switch.
  std::vector<FsEntry> want;
  auto stopped = [&counters] { return counters.cancel.load() || counters.abandon.load(); };
  for (const FsEntry& e : tree) {
    if (stopped()) return {MoveOutcome::kCancelled, {}};
    if (IsPartName(e.rel) || IsResumeName(e.rel)) continue;  // still written; stays in the old folder
    const QString from = Under(m_from, e.rel), to = Under(m_temp, e.rel);
    int64_t written = 0;
    auto wrote = [&counters, &written, &stopped](int64_t n) {
      written += n;
      counters.bytesDone += n;
      return !stopped();
    };
    bool ok = true;
    switch (e.kind) {
      case FsEntry::kDir: ok = m_files.MakeDir(to, &error); break;
      case FsEntry::kFile: ok = m_files.CopyFile(from, to, wrote, &error); break;
      case FsEntry::kLink: ok = m_files.CopyLink(from, to, &error); break;
      case FsEntry::kOther: qWarning("%s is no file or folder; not copied", qUtf8Printable(from)); continue;
    }
    if (!ok) {
      if (error.cancelled) return {MoveOutcome::kCancelled, {}};
      if (!e.rel.isEmpty() && !m_files.Stat(from)) {
        // Removed from the old folder while the copy ran: not copied.
        qInfo("%s went while the data folder was copied", qUtf8Printable(from));
        FileError ignored;
        if (e.kind != FsEntry::kDir) m_files.RemoveFile(to, &ignored);
        continue;
      }
      return Failed(error);
    }
    FsEntry done = e;
    if (e.kind == FsEntry::kFile && written != e.size) done.size = written;
    want.push_back(done);
    if (e.kind == FsEntry::kFile || e.kind == FsEntry::kLink) {
      ++counters.filesDone;
      // The source as read (proving nothing where it moved since it was listed) and the copy.
      // A source gone since proves nothing, but the copy is recorded all the same.
      std::optional<FsEntry> read = m_files.Stat(from), copy = m_files.Stat(to);
      FsEntry source = read ? *read : e;
      if (!read || !SameFields(*read, e)) source.fresh = true;
      if (copy) m_record.Wrote(e.rel, source, *copy, to, m_files);
      if (m_record.Pending() >= kRecordBatch && !m_record.Flush(m_files, &error)) return Failed(error);
    }
  }
  // Each folder's time once its entries are in, deepest first; then each is flushed.
  for (auto it = want.rbegin(); it != want.rend(); ++it) {
    if (it->kind != FsEntry::kDir) continue;
    const QString dir = Under(m_temp, it->rel);
    if (!m_files.SetTime(dir, it->mtimeNs, &error) || !m_files.SyncDir(dir, &error)) return Failed(error);
  }
  // Verified: the copy holds what was copied, with the sizes written and the times kept.
  std::vector<FsEntry> copy;
  if (!m_files.ListTree(m_temp, &copy, &error)) return Failed(error);
  auto key = [](const FsEntry& a, const FsEntry& b) { return a.rel < b.rel; };
  std::sort(want.begin(), want.end(), key);
  std::sort(copy.begin(), copy.end(), key);
  if (want.size() != copy.size()) return {MoveOutcome::kFailed, QStringLiteral("the copy in %1 is not whole").arg(m_temp)};
  for (size_t i = 0; i < want.size(); ++i) {
    const FsEntry& a = want[i];
    const FsEntry& b = copy[i];
    if (a.rel != b.rel || a.kind != b.kind || a.size != b.size) {
      return {MoveOutcome::kFailed, QStringLiteral("%1 did not arrive whole").arg(Under(m_to, a.rel))};
    }
  }
  if (!m_record.Flush(m_files, &error)) return Failed(error);
  QString why;
  if (!m_files.Rename(m_temp, m_to, &why)) return {MoveOutcome::kFailed, why};
  if (!m_files.SyncDir(m_newBase, &error)) return Failed(error);
  // What arrived while the copy ran, so that the service finds it in the new folder.
  if (!SyncTreeInto(m_from, m_to, m_files, Options(&counters, true), nullptr, &error)) {
    QString ignored;
    m_files.RemoveTree(m_to, &ignored);
    return Failed(error);
  }
  return {MoveOutcome::kMoved, {}};
}

void RootFolderMove::Undo() {
  QString why;
  FileError error;
  if (m_renamed) {
    if (!m_files.Rename(m_to, m_from, &why)) {
      // The note stays: the next start puts the folder where the service looks.
      qWarning("cannot move %s back to %s: %s", qUtf8Printable(m_to), qUtf8Printable(m_from), qUtf8Printable(why));
    } else {
      RemoveRenameNotes();
    }
  } else if (m_copied) {
    if (!m_files.RemoveTree(m_to, &why)) qWarning("cannot remove the copy %s: %s", qUtf8Printable(m_to), qUtf8Printable(why));
    m_files.RemoveFile(m_recordPath, &error);
    m_files.RemoveFile(m_note, &error);
  }
  m_renamed = m_copied = false;
}

void RootFolderMove::Taken() {
  if (m_renamed) RemoveRenameNotes();
}

void RootFolderMove::RemoveRenameNotes() {
  for (const QString& note : {m_renamedNote, m_renamedBackNote}) {
    FileError error;
    if (!m_files.RemoveFile(note, &error)) qWarning("cannot remove %s: %s", qUtf8Printable(note), qUtf8Printable(error.text));
  }
}

bool RootFolderMove::Finish(MoveCounters& counters, const MoveTimings& timings, QString* error, QStringList* left) {
  if (!m_copied) return true;
  counters.stage = MoveCounters::kFinishing;
  FileError fe;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto quietSince = start;
  std::vector<FsEntry> last, now;
  if (!m_files.ListTree(m_from, &last, &fe)) last.clear();
  bool settled = timings.quietMs == 0;
  auto same = [](const std::vector<FsEntry>& a, const std::vector<FsEntry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const FsEntry& x, const FsEntry& y) { return x.rel == y.rel && SameFields(x, y); });
  };
  auto leftToNextStart = [&] {
    // The program ends: the note stays, and the next start finishes the move.
    qInfo("the end of the move from %s is left to the next start", qUtf8Printable(m_from));
    if (error) *error = m_from;
    return false;
  };
  while (!settled) {
    if (counters.abandon) return leftToNextStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timings.quietMs, 100)));
    if (!m_files.ListTree(m_from, &now, &fe)) now.clear();
    const auto t = Clock::now();
    if (!same(now, last)) {
      last.swap(now);
      quietSince = t;
    }
    if (t - quietSince >= std::chrono::milliseconds(timings.quietMs)) settled = true;
    if (!settled && t - start >= std::chrono::milliseconds(timings.settleMs)) break;
  }
  // What arrived comes over in any case, so that the service finds it.
  SyncResult synced;
  if (!SyncTreeInto(m_from, m_to, m_files, Options(&counters, true), &synced, &fe)) {
    if (counters.abandon) return leftToNextStart();
    if (error) *error = fe.text;
    qWarning("cannot copy what arrived in %s: %s; it stays", qUtf8Printable(m_from), qUtf8Printable(fe.text));
    return false;  // the note stays: the next start finishes it
  }
  if (!settled || !WaitForNoUpload(counters, timings)) {
    if (counters.abandon) return leftToNextStart();
    // The note stays: the next start copies what arrived since and removes the old folder.
    qWarning("%s is still in use; it stays until the next start", qUtf8Printable(m_from));
    if (error) *error = m_from;
    m_copied = false;
    return false;
  }
  QStringList stayed, clashed;
  if (!BringOverAndRemove(m_from, m_to, m_files, Options(&counters, true), &stayed, &clashed, &fe)) {
    if (counters.abandon) return leftToNextStart();
    if (error) *error = QStringLiteral("%1: %2").arg(m_from, fe.text);
    qWarning("cannot remove %s: %s; the next start tries again", qUtf8Printable(m_from), qUtf8Printable(fe.text));
    m_copied = false;
    return false;
  }
  if (!m_files.SyncDir(m_oldBase, &fe)) qWarning("cannot flush %s: %s", qUtf8Printable(m_oldBase), qUtf8Printable(fe.text));
  bool done = true;
  if (!stayed.isEmpty()) {
    // The move has ended: what stays is named, in the log and to the user.
    qWarning("%lld files could not be brought to %s; they stay in %s: %s", static_cast<long long>(stayed.size()),
             qUtf8Printable(m_to), qUtf8Printable(m_from), qUtf8Printable(stayed.join(QStringLiteral(", "))));
    m_leftKey = QLatin1String(OnlyClashes(stayed, clashed) ? "MSGBOX_MOVELEFT" : "MSGBOX_MOVESTAYED");
    if (error) *error = m_from;
    if (left) *left = stayed;
    done = false;
  }
  if (!m_files.RemoveFile(m_recordPath, &fe) || !m_files.RemoveFile(m_note, &fe) || !m_files.SyncDir(m_newBase, &fe)) {
    qWarning("cannot remove %s: %s", qUtf8Printable(m_note), qUtf8Printable(fe.text));
  }
  m_copied = false;
  return done;
}

LeftBehind ResolveEarlierMove(const QString& base, const QString& serviceFolder, QChar sep, IFileOps& files,
                              const QString& keptMark, MoveCounters* counters, std::function<int()> transferState) {
  RootFolderMove move(QString(), base, sep, files);
  move.SetKeptMark(keptMark);
  move.SetTransferState(std::move(transferState));
  LeftBehind left;
  move.ResolveEarlier(base, serviceFolder, counters, &left);
  return left;
}

bool EarlierMovePending(const QString& base, QChar sep, const IFileOps& files) {
  return files.Exists(JoinFolder(base, QLatin1String(kMoveNoteName), sep)) ||
         files.Exists(JoinFolder(base, QLatin1String(kMoveRenamedName), sep));
}

MoveResult MoveRootFolder(const QString& oldBase, const QString& newBase, QChar sep, IFileOps& files) {
  MoveCounters counters;
  RootFolderMove move(oldBase, newBase, sep, files);
  MoveResult r = move.Place(counters);
  if (r.outcome == MoveOutcome::kMoved) move.Taken();
  if (r.outcome == MoveOutcome::kMoved && move.Copied()) {
    QString error;
    if (!move.Finish(counters, MoveTimings{0, 0}, &error)) {
      qWarning("moved the data folder to %s but could not remove %s: %s", qUtf8Printable(move.To()),
               qUtf8Printable(move.From()), qUtf8Printable(error));
    }
  }
  return r;
}

}  // namespace tray
