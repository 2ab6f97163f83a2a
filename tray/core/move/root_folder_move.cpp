#include "move/root_folder_move.h"

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "default_folders.h"
#include "move/decision.h"
#include "move/paths.h"
#include "move/places.h"
#include "ui_data.h"

namespace tray {

namespace {

MoveResult Failed(const FileError& e) {
  if (e.cancelled) return {MoveOutcome::kCancelled, {}};
  return {e.noSpace ? MoveOutcome::kNoSpace : MoveOutcome::kFailed, e.text};
}

int EnvMs(const char* name, int fallback) {
  bool ok = false;
  const int v = qEnvironmentVariableIntValue(name, &ok);
  return ok && v >= 0 ? v : fallback;
}

// Files of `stayed` that only a name taken in the new folder kept back.
bool OnlyClashes(const QStringList& stayed, const QStringList& clashed) {
  return std::all_of(stayed.begin(), stayed.end(), [&](const QString& rel) { return clashed.contains(rel); });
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
  m_copiesNote = JoinFolder(m_oldBase, QLatin1String(kMoveCopiesName), sep);
}

void RootFolderMove::SetKeptMark(const QString& mark) {
  m_keptMark = mark.isEmpty() ? QLatin1String(kDefaultKeptMark) : mark;
}

SyncOptions RootFolderMove::Options(MoveCounters* counters, bool recorded) {
  return SyncOptions{recorded ? &m_record : nullptr, counters, m_keptMark};
}

RemovalOptions RootFolderMove::Removal(MoveRecord* record) {
  RemovalOptions o{record, {}};
  if (m_transferState) {
    std::function<int()> state = m_transferState;
    o.transferIdle = [state] {
      const int s = state();
      return s != kMobileUploading && s != kMobileDownloading;
    };
  }
  return o;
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

// The note beside the old base names each base a copy of it was begun in, so that a later
// move from it finds a copy that was left.
void RootFolderMove::NoteCopy(bool begun) {
  QStringList bases;
  if (std::optional<QString> text = m_files.ReadNote(m_copiesNote)) bases = text->split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  bases.removeAll(m_newBase);
  if (begun) bases << m_newBase;
  FileError error;
  const bool ok = bases.isEmpty() ? m_files.RemoveFile(m_copiesNote, &error)
                                  : m_files.WriteNote(m_copiesNote, bases.join(QLatin1Char('\n')), &error);
  if (!ok) qWarning("cannot write %s: %s", qUtf8Printable(m_copiesNote), qUtf8Printable(error.text));
}

MoveResult RootFolderMove::Place(MoveCounters& counters) {
  counters.stage = MoveCounters::kChecking;
  if (m_oldBase.isEmpty()) return {MoveOutcome::kNothingToMove, {}};
  // A copy an earlier move left beside either base, or begun from the old one elsewhere, is
  // settled first, by the service's word.
  auto unfinished = [](const QString& base) {
    return MoveResult{MoveOutcome::kFailed,
                      QStringLiteral("an earlier move left a copy beside %1 that cannot be settled yet").arg(base)};
  };
  if (!ClearEarlier(m_oldBase)) return unfinished(m_oldBase);
  if (!ClearCopiesBegunFrom(m_oldBase)) return unfinished(m_oldBase);
  if (!m_files.IsDir(m_from)) return {MoveOutcome::kNothingToMove, {}};
  const QString fromReal = m_files.Canonical(m_from);
  const QString newReal = m_files.Canonical(m_newBase);
  if (m_files.Canonical(m_oldBase) == newReal) return {MoveOutcome::kSameBase, {}};
  // By the paths' text, and by the places themselves (a link or a bind mount of a folder
  // of the data folder names it by another path).
  if (TextWithin(newReal, fromReal) || InsideFolder(m_newBase, m_from)) return {MoveOutcome::kTargetInside, {}};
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
  const QString fromCanonical = m_files.Canonical(m_from);
  if (m_files.Rename(m_from, m_to, &error)) {
    m_renamed = true;
    // Links whose text names a place in the old folder point there still.
    m_linksIntoOld.clear();
    std::vector<FsEntry> tree;
    FileError ignored;
    if (m_files.ListTree(m_to, &tree, &ignored)) {
      for (const FsEntry& e : tree) {
        if (e.kind == FsEntry::kLink) NoteLinkIntoOld(e.rel, Under(m_to, e.rel), fromCanonical);
      }
    }
    return {MoveOutcome::kMoved, {}};
  }
  RemoveRenameNotes();
  MoveResult copied = Copy(counters);
  if (copied.outcome != MoveOutcome::kMoved) {
    // The half-made copy goes file by file, each as the move wrote it; the rest stays, named.
    const QStringList stayed = RemoveCopy(m_temp, m_from, m_files, Removal(&m_record));
    if (!stayed.isEmpty()) qWarning("%s stays with %s", qUtf8Printable(m_temp), qUtf8Printable(stayed.join(QStringLiteral(", "))));
    FileError ignored;
    if (stayed.isEmpty()) {
      m_files.RemoveFile(m_recordPath, &ignored);
      m_files.RemoveFile(m_note, &ignored);
      NoteCopy(false);
    }
    if (madeBase) m_files.RemoveEmptyDir(m_newBase, &ignored);
  } else {
    m_copied = true;
  }
  return copied;
}

void RootFolderMove::NoteLinkIntoOld(const QString& rel, const QString& link, const QString& fromCanonical) {
  const std::optional<QString> target = m_files.LinkTarget(link);
  if (!target || !target->startsWith(QLatin1Char('/'))) return;
  const QString canonical = fromCanonical.isEmpty() ? m_files.Canonical(m_from) : fromCanonical;
  if (TextWithin(*target, m_from) || TextWithin(*target, canonical)) {
    m_linksIntoOld << QStringLiteral("%1 -> %2").arg(rel, *target);
  }
}

MoveResult RootFolderMove::Copy(MoveCounters& counters) {
  FileError error;
  std::vector<FsEntry> tree;
  if (!m_files.ListTree(m_from, &tree, &error)) return Failed(error);
  int64_t files = 0, bytes = 0, need = 0;
  for (const FsEntry& e : tree) {
    if (e.kind == FsEntry::kFile) bytes += e.size;
    if (e.kind == FsEntry::kFile || e.kind == FsEntry::kLink) ++files;
    // What the disk gives it: its blocks (a sparse file's holes take none).
    need += std::min((e.size + 4095) / 4096 * 4096, (e.blocks + 4095) / 4096 * 4096) + (e.kind == FsEntry::kDir ? 4096 : 0);
  }
  counters.filesTotal = files;
  counters.bytesTotal = bytes;
  if (std::optional<int64_t> free = m_files.FreeBytes(m_newBase); free && *free < need) {
    return {MoveOutcome::kNoSpace, QStringLiteral("%1 bytes needed, %2 free").arg(need).arg(*free)};
  }
  counters.stage = MoveCounters::kCopying;
  NoteCopy(true);
  if (!m_files.WriteNote(m_note, m_from, &error)) return Failed(error);
  // The record of what is written: a record of a killed earlier try is of a copy that is gone.
  m_record = MoveRecord{};
  m_record.path = m_recordPath;
  if (!m_files.RemoveFile(m_record.path, &error)) return Failed(error);

  // What was copied, as it was copied: a file that grows while it is read (an upload) is
  // checked by the bytes written and brought up to date after the switch.
  std::vector<FsEntry> want;
  auto stopped = [&counters] { return counters.cancel.load() || counters.abandon.load(); };
  const uint64_t rootDev = tree.empty() ? 0 : tree.front().dev;
  // A file of several names inside the folder: its first copy, so that the others become
  // names of it again.
  std::map<std::pair<uint64_t, uint64_t>, QString> firstName;
  m_linksIntoOld.clear();
  std::vector<QString> blocked;
  auto isBlocked = [&blocked](const QString& rel) {
    return std::any_of(blocked.begin(), blocked.end(), [&](const QString& b) { return rel.startsWith(b + QLatin1Char('/')); });
  };
  for (const FsEntry& e : tree) {
    if (stopped()) return {MoveOutcome::kCancelled, {}};
    if (IsResumeName(e.rel) || isBlocked(e.rel)) continue;  // still written, or not crossed: stays in the old folder
    if (!e.rel.isEmpty() && e.kind == FsEntry::kDir && (e.mountPoint || e.dev != rootDev || e.unreadable)) {
      qWarning("%s is not copied: %s", qUtf8Printable(Under(m_from, e.rel)), e.unreadable ? "it cannot be read" : "another disk is mounted there");
      blocked.push_back(e.rel);
      continue;
    }
    const QString from = Under(m_from, e.rel), to = Under(m_temp, e.rel);
    auto wrote = [&counters, &stopped](int64_t n) {
      counters.bytesDone += n;
      return !stopped();
    };
    QByteArray digest;
    bool ok = true;
    switch (e.kind) {
      case FsEntry::kDir: ok = m_files.MakeDir(to, &error); break;
      case FsEntry::kFile: {
        auto named = e.links > 1 ? firstName.find({e.dev, e.ino}) : firstName.end();
        if (named != firstName.end() && m_files.HardLink(Under(m_temp, named->second), to, &error)) {
          digest = m_record.written[named->second].digest;
          break;
        }
        ok = m_files.CopyFile(from, to, wrote, &digest, &error);
        if (ok && e.links > 1) firstName[{e.dev, e.ino}] = e.rel;
        break;
      }
      case FsEntry::kLink: {
        ok = m_files.CopyLink(from, to, &error);
        if (ok) digest = m_files.Digest(to).value_or(QByteArray());
        NoteLinkIntoOld(e.rel, from);
        break;
      }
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
      if (!e.rel.isEmpty() && !error.noSpace && e.kind == FsEntry::kFile && !m_files.Digest(from, 0)) {
        qWarning("%s is not copied: it cannot be read", qUtf8Printable(from));  // it stays, the rest moves
        FileError ignored;
        m_files.RemoveFile(to, &ignored);
        continue;
      }
      return Failed(error);
    }
    // The copy as written (a file that grew or shrank while it was read, with the size it got).
    const std::optional<FsEntry> copy = e.kind == FsEntry::kDir ? std::nullopt : m_files.Stat(to);
    FsEntry done = e;
    if (e.kind == FsEntry::kFile && copy) done.size = copy->size;
    want.push_back(done);
    if (e.kind == FsEntry::kFile || e.kind == FsEntry::kLink) {
      ++counters.filesDone;
      // The source as read (its times proving nothing where it moved since it was listed)
      // and the copy as written, with the digest of the bytes that passed.
      std::optional<FsEntry> read = m_files.Stat(from);
      FsEntry source = read ? *read : e;
      if (!read || !SameFields(*read, e)) source.fresh = true;
      if (copy) m_record.Wrote(e.rel, source, *copy, digest);
    }
  }
  // Each folder's time once its entries are in, deepest first.
  for (auto it = want.rbegin(); it != want.rend(); ++it) {
    if (it->kind != FsEntry::kDir) continue;
    if (!m_files.SetTime(Under(m_temp, it->rel), it->mtimeNs, &error)) return Failed(error);
  }
  // Checked: the copy holds what was copied, with the sizes written.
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
  // Everything written reaches the disk at once (one syncfs), then its record.
  if (!m_files.SyncFileSystem(m_temp, &error) || !m_record.Flush(m_files, &error)) return Failed(error);
  QString why;
  if (!m_files.Rename(m_temp, m_to, &why)) return {MoveOutcome::kFailed, why};
  if (!m_files.SyncDir(m_newBase, &error)) return Failed(error);
  // What arrived while the copy ran, so that the service finds it in the new folder.
  if (!SyncTreeInto(m_from, m_to, m_files, Options(&counters, true), nullptr, &error)) {
    const QStringList stayed = RemoveCopy(m_to, m_from, m_files, Removal(&m_record));
    if (!stayed.isEmpty()) qWarning("%s stays with %s", qUtf8Printable(m_to), qUtf8Printable(stayed.join(QStringLiteral(", "))));
    return Failed(error);
  }
  return {MoveOutcome::kMoved, {}};
}

QStringList RootFolderMove::Undo() {
  QString why;
  FileError error;
  QStringList stayed;
  if (m_renamed) {
    if (!m_files.Rename(m_to, m_from, &why)) {
      // The note stays: the next start puts the folder where the service looks.
      qWarning("cannot move %s back to %s: %s", qUtf8Printable(m_to), qUtf8Printable(m_from), qUtf8Printable(why));
    } else {
      RemoveRenameNotes();
    }
  } else if (m_copied) {
    stayed = RemoveCopy(m_to, m_from, m_files, Removal(&m_record));
    if (stayed.isEmpty()) {
      m_files.RemoveFile(m_recordPath, &error);
      m_files.RemoveFile(m_note, &error);
      NoteCopy(false);
    } else {
      // A file saved into the copy stays with it, and the note with the record: a later
      // move or start names it again.
      qWarning("the copy %s stays with files that are not the move's: %s", qUtf8Printable(m_to),
               qUtf8Printable(stayed.join(QStringLiteral(", "))));
    }
  }
  m_renamed = m_copied = false;
  return stayed;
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
  if (!BringOverAndRemove(m_from, m_to, m_files, Options(&counters, true), Removal(&m_record), &stayed, &clashed, &fe)) {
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
    qWarning("%lld %s could not be brought to %s; %s in %s: %s", static_cast<long long>(stayed.size()),
             stayed.size() == 1 ? "file" : "files", qUtf8Printable(m_to), stayed.size() == 1 ? "it stays" : "they stay",
             qUtf8Printable(m_from), qUtf8Printable(stayed.join(QStringLiteral(", "))));
    m_leftKey = QLatin1String(OnlyClashes(stayed, clashed) ? "MSGBOX_MOVELEFT" : "MSGBOX_MOVESTAYED");
    if (error) *error = m_from;
    if (left) *left = stayed;
    done = false;
  }
  NoteCopy(false);
  if (!m_files.RemoveFile(m_recordPath, &fe) || !m_files.RemoveFile(m_note, &fe) || !m_files.SyncDir(m_newBase, &fe)) {
    qWarning("cannot remove %s: %s", qUtf8Printable(m_note), qUtf8Printable(fe.text));
  }
  m_copied = false;
  return done;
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
