#include "data_folder_move.h"

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "default_folders.h"

namespace tray {

namespace {

constexpr const char* kPartSuffix = ".tirvan-part";
// Times on the target may be coarser than on the source (two seconds on some disks).
constexpr int64_t kTimeSlackNs = 2'000'000'000;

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

namespace {

// Two entries that hold the same: one kind, one size, and times as close as the disks keep them.
bool Same(const FsEntry& a, const FsEntry& b) {
  return a.kind == b.kind && a.size == b.size && std::llabs(a.mtimeNs - b.mtimeNs) <= kTimeSlackNs;
}

// Whether rel lies inside one of the folders in blocked.
bool Below(const QString& rel, const std::set<QString>& blocked) {
  for (int cut = rel.lastIndexOf(QLatin1Char('/')); cut > 0; cut = rel.lastIndexOf(QLatin1Char('/'), cut - 1)) {
    if (blocked.count(rel.left(cut))) return true;
  }
  return false;
}

}  // namespace

QString KeptName(const QString& rel, const QString& src, const QString& dst, const QString& mark, const IFileOps& files) {
  const int slash = rel.lastIndexOf(QLatin1Char('/'));
  const QString folder = rel.left(slash + 1), name = rel.mid(slash + 1);
  int dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0) dot = static_cast<int>(name.size());  // ".profile" and "README" have no extension
  const QString stem = name.left(dot), ext = name.mid(dot);
  for (int n = 1; n <= 1000; ++n) {
    const QString tag = n == 1 ? mark : QStringLiteral("%1 %2").arg(mark).arg(n);
    const QString candidate = QStringLiteral("%1%2 (%3)%4").arg(folder, stem, tag, ext);
    if (!files.Exists(Under(dst, candidate)) && !files.Exists(Under(src, candidate)) &&
        !files.Exists(Under(dst, candidate) + QLatin1String(kPartSuffix))) {
      return candidate;
    }
  }
  return QString();
}

bool SyncTreeInto(const QString& src, const QString& dst, IFileOps& files, const SyncOptions& options,
                  SyncResult* result, FileError* error) {
  MoveRecord scratch;
  MoveRecord& record = options.record ? *options.record : scratch;
  MoveCounters* counters = options.counters;
  const QString mark = options.keptMark.isEmpty() ? QLatin1String(kDefaultKeptMark) : options.keptMark;
  SyncResult ignored;
  SyncResult& out = result ? *result : ignored;
  std::vector<FsEntry> tree;
  if (!files.ListTree(src, &tree, error)) return false;
  std::set<QString> touched;  // folders of dst whose entries changed
  std::set<QString> blocked;  // folders of src whose place in dst holds something else
  std::vector<const FsEntry*> made;
  auto parentOf = [](const QString& rel) {
    const int cut = rel.lastIndexOf(QLatin1Char('/'));
    return cut < 0 ? QString() : rel.left(cut);
  };
  auto leave = [&](const QString& rel, const char* why) {
    qWarning("%s stays in %s: %s in %s", qUtf8Printable(rel), qUtf8Printable(src), why, qUtf8Printable(dst));
    out.left.push_back(rel);
  };
  for (const FsEntry& e : tree) {
    if (e.rel.isEmpty() || e.rel.endsWith(QLatin1String(kPartSuffix))) continue;
    if (counters && counters->abandon) {
      if (error) *error = FileError{QStringLiteral("stopped"), false, true};
      return false;
    }
    const QString from = Under(src, e.rel);
    if (Below(e.rel, blocked)) {
      if (e.kind == FsEntry::kFile || e.kind == FsEntry::kLink) out.left.push_back(e.rel);
      continue;
    }
    // What went from src since it was listed (an upload's part renamed to its name, say) is
    // not copied; what took its place comes with the next sync.
    auto gone = [&] {
      if (files.Stat(from)) return false;
      qInfo("%s went while it was copied", qUtf8Printable(from));
      return true;
    };
    if (e.kind == FsEntry::kDir) {
      const QString to = Under(dst, e.rel);
      std::optional<FsEntry> there = files.Stat(to);
      if (!there) {
        if (!files.MakeDir(to, error)) return false;
        made.push_back(&e);
        touched.insert(parentOf(e.rel));
      } else if (there->kind != FsEntry::kDir) {
        qWarning("%s is not a folder in %s; its files stay in %s", qUtf8Printable(e.rel), qUtf8Printable(dst),
                 qUtf8Printable(src));
        blocked.insert(e.rel);
      }
      continue;
    }
    if (e.kind == FsEntry::kOther) {
      qInfo("%s is no file or folder; not copied", qUtf8Printable(from));
      continue;
    }
    // A file or link: into its own name, or, where dst's changed too, into the name its
    // version was kept under.
    QString rel = e.rel;
    bool settled = false;
    for (int round = 0; round < 3 && !settled; ++round) {
      const QString to = Under(dst, rel);
      std::optional<FsEntry> there = files.Stat(to);
      bool write = !there;
      if (there && there->kind == FsEntry::kDir) {
        leave(e.rel, "a folder of that name is");
        settled = true;
        break;
      }
      if (there && Same(*there, e)) {  // an identical copy
        settled = true;
        break;
      }
      if (there) {
        auto rec = record.written.find(rel);
        const bool asWritten = rec != record.written.end() && rec->second.kind == there->kind &&
                               rec->second.size == there->size && rec->second.mtimeNs == there->mtimeNs;
        const bool srcAsCopied = rec != record.written.end() && Same(e, rec->second);
        if (asWritten) {
          write = true;  // the move's own copy, changed in src since
        } else if (srcAsCopied) {
          qInfo("%s changed in %s since it was copied; the old folder's earlier version is not kept",
                qUtf8Printable(rel), qUtf8Printable(dst));
          settled = true;
          break;
        } else {
          // Both sides changed, or dst holds a file the move did not write.
          auto kept = record.keptAs.find(e.rel);
          if (kept != record.keptAs.end() && kept->second != rel) {
            rel = kept->second;
            continue;
          }
          const QString name = KeptName(e.rel, src, dst, mark, files);
          if (name.isEmpty()) {
            leave(e.rel, "no free name beside the changed copy");
            settled = true;
            break;
          }
          qWarning("%s changed both in %s and in %s; the old folder's version is kept as %s",
                   qUtf8Printable(e.rel), qUtf8Printable(src), qUtf8Printable(dst), qUtf8Printable(name));
          record.keptAs[e.rel] = name;
          rel = name;
          continue;
        }
      }
      settled = true;
      if (!write) break;
      bool ok = true;
      if (e.kind == FsEntry::kFile) {
        const QString part = to + QLatin1String(kPartSuffix);
        auto count = [counters](int64_t n) {
          if (!counters) return true;
          counters->bytesDone += n;
          return !counters->abandon.load();
        };
        if (!files.CopyFile(from, part, count, error)) {
          FileError alsoIgnored;
          files.RemoveFile(part, &alsoIgnored);
          if (!(error && error->cancelled) && gone()) break;
          return false;
        }
        QString why;
        if (!files.Rename(part, to, &why)) {
          if (error) error->text = why;
          return false;
        }
      } else {
        if (there && !files.RemoveFile(to, error)) return false;
        ok = files.CopyLink(from, to, error);
        if (!ok) {
          if (gone()) break;
          return false;
        }
      }
      if (std::optional<FsEntry> now = files.Stat(to)) record.written[rel] = *now;
      if (counters) ++counters->filesDone;
      ++out.copied;
      touched.insert(parentOf(rel));
      break;
    }
    if (!settled) leave(e.rel, "no place was found for it");
  }
  // Folders made here get their source's time once their entries are in; every folder
  // whose entries changed is flushed.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (!files.SetTime(Under(dst, (*it)->rel), (*it)->mtimeNs, error)) return false;
    touched.insert((*it)->rel);
  }
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    if (!files.SyncDir(Under(dst, *it), error)) return false;
  }
  return true;
}

RootFolderMove::RootFolderMove(QString oldBase, QString newBase, QChar sep, IFileOps& files)
    : m_oldBase(std::move(oldBase)), m_newBase(std::move(newBase)), m_sep(sep), m_files(files) {
  const QString name = QLatin1String(kDataFolderName);
  m_from = JoinFolder(m_oldBase, name, sep);
  m_to = JoinFolder(m_newBase, name, sep);
  m_temp = JoinFolder(m_newBase, QLatin1String(kMoveTempName), sep);
  m_note = JoinFolder(m_newBase, QLatin1String(kMoveNoteName), sep);
  m_renamedNote = JoinFolder(m_oldBase, QLatin1String(kMoveRenamedName), sep);
  m_renamedBackNote = JoinFolder(m_newBase, QLatin1String(kMoveRenamedName), sep);
}

void RootFolderMove::SetKeptMark(const QString& mark) {
  m_keptMark = mark.isEmpty() ? QLatin1String(kDefaultKeptMark) : mark;
}

SyncOptions RootFolderMove::Options(MoveCounters* counters, bool recorded) {
  return SyncOptions{recorded ? &m_record : nullptr, counters, m_keptMark};
}

void RootFolderMove::ResolvePending(const QString& base, const QString& serviceFolder, MoveCounters* counters,
                                    LeftBehind* left) {
  const QString note = JoinFolder(base, QLatin1String(kMoveNoteName), m_sep);
  std::optional<QString> source = m_files.ReadNote(note);
  if (!source) return;
  const QString temp = JoinFolder(base, QLatin1String(kMoveTempName), m_sep);
  const QString target = JoinFolder(base, QLatin1String(kDataFolderName), m_sep);
  QString why;
  FileError error;
  const bool sourceThere = !source->isEmpty() && *source != target && m_files.IsDir(*source);
  if (m_files.Canonical(target) == m_files.Canonical(serviceFolder)) {
    // The service took the copy: the old folder's late arrivals follow, then it goes. Which
    // copies were the earlier move's own is not known: where a file differs, both stay (the
    // record holds only what is written here).
    const QString aside = JoinFolder(BaseOfDataFolder(*source, m_sep), QLatin1String(kMoveAsideName), m_sep);
    QStringList olds;
    if (!source->isEmpty() && m_files.IsDir(aside)) olds << aside;
    if (sourceThere) olds << *source;
    for (const QString& old : olds) {
      // Twice: what the second pass still finds to copy was being written (an upload the
      // service began there before it switched), and the old folder waits for the next try.
      SyncResult synced, again;
      if (!SyncTreeInto(old, target, m_files, Options(counters, true), &synced, &error) ||
          !SyncTreeInto(old, target, m_files, Options(counters, true), &again, &error)) {
        qWarning("cannot finish the earlier move from %s: %s", qUtf8Printable(old), qUtf8Printable(error.text));
        return;  // the note stays for the next try
      }
      if (again.copied > 0) {
        qWarning("%s is still written to; the earlier move ends later", qUtf8Printable(old));
        return;
      }
      if (!synced.left.isEmpty()) {
        QString kept = old;
        if (old == aside && !m_files.Exists(*source) && m_files.Rename(aside, *source, &why)) kept = *source;
        qWarning("%lld files of %s could not be brought to %s; they stay in %s: %s",
                 static_cast<long long>(synced.left.size()), qUtf8Printable(old), qUtf8Printable(target),
                 qUtf8Printable(kept), qUtf8Printable(synced.left.join(QStringLiteral(", "))));
        if (left && left->folder.isEmpty()) {
          left->folder = kept;
          left->files += synced.left;
        } else if (left) {
          for (const QString& rel : synced.left) left->files << Under(kept, rel);
        }
        continue;
      }
      if (!m_files.RemoveTree(old, &why)) qWarning("cannot remove %s: %s", qUtf8Printable(old), qUtf8Printable(why));
    }
    qInfo("finished the earlier move of %s to %s", qUtf8Printable(*source), qUtf8Printable(target));
  } else {
    // The service still uses the old folder: the copy was not in use and goes.
    if (m_files.Exists(target) && sourceThere) {
      if (!m_files.RemoveTree(target, &why)) qWarning("cannot remove %s: %s", qUtf8Printable(target), qUtf8Printable(why));
    }
    qInfo("removed the unfinished copy of %s in %s", qUtf8Printable(*source), qUtf8Printable(base));
  }
  if (m_files.Exists(temp) && !m_files.RemoveTree(temp, &why)) {
    qWarning("cannot remove %s: %s", qUtf8Printable(temp), qUtf8Printable(why));
  }
  if (!m_files.RemoveFile(note, &error)) qWarning("cannot remove %s: %s", qUtf8Printable(note), qUtf8Printable(error.text));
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

void RootFolderMove::ResolveRename(const QString& base, const QString& serviceFolder) {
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
    qWarning("the service uses %s, which holds files, while the data folder was renamed to %s; both stay",
             qUtf8Printable(target), qUtf8Printable(other));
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
  ResolveRename(base, serviceFolder);
  ResolvePending(base, serviceFolder, counters, left);
}

MoveResult RootFolderMove::Place(MoveCounters& counters) {
  counters.stage = MoveCounters::kChecking;
  if (m_oldBase.isEmpty()) return {MoveOutcome::kNothingToMove, {}};
  // The service uses m_from: a note beside it is of a copy the service took.
  ResolvePending(m_oldBase, m_from);
  if (!m_files.IsDir(m_from)) return {MoveOutcome::kNothingToMove, {}};
  const QString fromReal = m_files.Canonical(m_from);
  const QString newReal = m_files.Canonical(m_newBase);
  if (m_files.Canonical(m_oldBase) == newReal) return {MoveOutcome::kSameBase, {}};
  if (Within(newReal, fromReal)) return {MoveOutcome::kTargetInside, {}};
  ResolvePending(m_newBase, m_from);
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

  // What was copied, as it was copied: a file that grows while it is read (an upload) is
  // checked by the bytes written and brought up to date after the switch.
  std::vector<FsEntry> want;
  std::set<QString> grew;
  auto stopped = [&counters] { return counters.cancel.load() || counters.abandon.load(); };
  for (const FsEntry& e : tree) {
    if (stopped()) return {MoveOutcome::kCancelled, {}};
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
    if (e.kind == FsEntry::kFile && written != e.size) {
      done.size = written;
      grew.insert(e.rel);
    }
    want.push_back(done);
    if (e.kind == FsEntry::kFile || e.kind == FsEntry::kLink) ++counters.filesDone;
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
  m_record = MoveRecord{};
  for (size_t i = 0; i < want.size(); ++i) {
    const FsEntry& a = want[i];
    const FsEntry& b = copy[i];
    const bool timeOk = a.kind == FsEntry::kLink || grew.count(a.rel) || std::llabs(a.mtimeNs - b.mtimeNs) <= kTimeSlackNs;
    if (a.rel != b.rel || a.kind != b.kind || a.size != b.size || !timeOk) {
      return {MoveOutcome::kFailed, QStringLiteral("%1 did not arrive whole").arg(Under(m_to, a.rel))};
    }
    // The files as the copy wrote them: later syncs replace only these.
    if (b.kind == FsEntry::kFile || b.kind == FsEntry::kLink) m_record.written[b.rel] = b;
  }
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
  while (!settled) {
    if (counters.abandon) {
      // The program ends: the note stays, and the next start copies what is left and
      // removes the old folder.
      qInfo("the end of the move from %s is left to the next start", qUtf8Printable(m_from));
      if (error) *error = m_from;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timings.quietMs, 100)));
    if (!m_files.ListTree(m_from, &now, &fe)) now.clear();
    const auto t = Clock::now();
    if (now != last) {
      last.swap(now);
      quietSince = t;
    }
    if (t - quietSince >= std::chrono::milliseconds(timings.quietMs)) settled = true;
    if (!settled && t - start >= std::chrono::milliseconds(timings.settleMs)) break;
  }
  if (!SyncTreeInto(m_from, m_to, m_files, Options(&counters, true), nullptr, &fe)) {
    if (error) *error = fe.text;
    qWarning("cannot copy what arrived in %s: %s; it stays", qUtf8Printable(m_from), qUtf8Printable(fe.text));
    return false;  // the note stays: the next start finishes it
  }
  bool done = settled;
  if (settled) {
    // Out of the way first, so that nothing lands in it unseen between the last copy and
    // the removal; what did land meanwhile is copied from there.
    const QString aside = JoinFolder(m_oldBase, QLatin1String(kMoveAsideName), m_sep);
    QString why;
    const bool moved = m_files.Rename(m_from, aside, &why);
    QString old = moved ? aside : m_from;
    // Then a last look: what was still written into it while it was copied (an upload that
    // paused longer than the quiet time) comes over again, and the folder counts as in use.
    SyncResult synced, again;
    if (!SyncTreeInto(old, m_to, m_files, Options(&counters, true), &synced, &fe) ||
        (synced.left.isEmpty() && !SyncTreeInto(old, m_to, m_files, Options(&counters, true), &again, &fe))) {
      if (error) *error = fe.text;
      qWarning("cannot copy what arrived in %s: %s; it stays", qUtf8Printable(old), qUtf8Printable(fe.text));
      return false;
    }
    if (again.copied > 0) {
      if (moved && m_files.Rename(aside, m_from, &why)) old = m_from;
      qWarning("%s was still written to while it was copied; it stays", qUtf8Printable(old));
      if (error) *error = old;
      done = false;
    } else if (!synced.left.isEmpty()) {
      // Files without a copy in the new folder: the old folder stays, under its own name.
      if (moved && m_files.Rename(aside, m_from, &why)) old = m_from;
      qWarning("%lld files could not be brought to %s; they stay in %s: %s",
               static_cast<long long>(synced.left.size()), qUtf8Printable(m_to), qUtf8Printable(old),
               qUtf8Printable(synced.left.join(QStringLiteral(", "))));
      if (error) *error = old;
      if (left) *left = synced.left;
      done = false;
    } else if (!m_files.RemoveTree(old, &why)) {
      if (error) *error = QStringLiteral("%1: %2").arg(old, why);
      done = false;
    } else if (!m_files.SyncDir(m_oldBase, &fe)) {
      qWarning("cannot flush %s: %s", qUtf8Printable(m_oldBase), qUtf8Printable(fe.text));
    }
  } else if (error) {
    *error = m_from;
    qWarning("%s is still in use; it stays", qUtf8Printable(m_from));
  }
  if (!m_files.RemoveFile(m_note, &fe) || !m_files.SyncDir(m_newBase, &fe)) {
    qWarning("cannot remove %s: %s", qUtf8Printable(m_note), qUtf8Printable(fe.text));
  }
  m_copied = false;
  return done;
}

LeftBehind ResolveEarlierMove(const QString& base, const QString& serviceFolder, QChar sep, IFileOps& files,
                              const QString& keptMark, MoveCounters* counters) {
  RootFolderMove move(QString(), base, sep, files);
  move.SetKeptMark(keptMark);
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
