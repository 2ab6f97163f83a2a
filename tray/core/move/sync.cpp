#include "move/sync.h"

#include <map>
#include <set>
#include <utility>

#include "move/decision.h"
#include "move/paths.h"
#include "move/work_folder.h"

namespace tray {

namespace {

// Whether rel lies inside one of the folders in blocked.
bool Below(const QString& rel, const std::set<QString>& blocked) {
  for (int cut = static_cast<int>(rel.lastIndexOf(QLatin1Char('/'))); cut > 0;
       cut = static_cast<int>(rel.lastIndexOf(QLatin1Char('/'), cut - 1))) {
    if (blocked.count(rel.left(cut))) return true;
  }
  return false;
}

// The file at path (now) against a recorded identity: by its times where they tell, else
// by its bytes against the recorded digest.
Tri AsRecorded(const FsEntry& recorded, const QByteArray& recordedDigest, const FsEntry& now, const QString& path,
               const IFileOps& files) {
  // Equal times skip the read; a size or modification time of its own tells a change; the
  // rest (a change time moved by a rename, times too coarse to tell) the bytes decide.
  const Tri times = Unchanged(recorded, now);
  if (times == Tri::kYes || recordedDigest.isEmpty()) return times;
  if (recorded.kind != now.kind || recorded.size != now.size || recorded.mtimeNs != now.mtimeNs) return Tri::kNo;
  std::optional<QByteArray> digest = files.Digest(path);
  std::optional<FsEntry> after = files.Stat(path);
  if (!digest || !after || !SameFields(*after, now)) return Tri::kUnknown;
  return *digest == recordedDigest ? Tri::kYes : Tri::kNo;
}

}  // namespace

Tri CopyAsWritten(const RecordedFile& recorded, const FsEntry& there, const QString& path, const IFileOps& files) {
  return AsRecorded(recorded.copy, recorded.digest, there, path, files);
}

Tri SourceAsCopied(const RecordedFile& recorded, const FsEntry& now, const QString& path, const IFileOps& files) {
  return AsRecorded(recorded.source, recorded.digest, now, path, files);
}

QString KeptName(const QString& rel, const QString& src, const QString& dst, const QString& mark, const IFileOps& files) {
  const int slash = static_cast<int>(rel.lastIndexOf(QLatin1Char('/')));
  const QString folder = rel.left(slash + 1), name = rel.mid(slash + 1);
  int dot = static_cast<int>(name.lastIndexOf(QLatin1Char('.')));
  if (dot <= 0) dot = static_cast<int>(name.size());  // ".profile" and "README" have no extension
  const QString stem = name.left(dot), ext = name.mid(dot);
  for (int n = 1; n <= 1000; ++n) {
    const QString tag = n == 1 ? mark : QStringLiteral("%1 %2").arg(mark).arg(n);
    const QString candidate = QStringLiteral("%1%2 (%3)%4").arg(folder, stem, tag, ext);
    if (FsBytes(candidate.mid(slash + 1)).size() > 255) return QString();  // the file system takes no longer name
    if (!files.Exists(Under(dst, candidate)) && !files.Exists(Under(src, candidate))) return candidate;
  }
  return QString();
}

void SettlePlacements(const QString& dst, MoveRecord& record, IFileOps& files) {
  const std::map<QString, MoveRecord::Placement> placing = record.placing;
  for (const auto& [rel, placement] : placing) {
    const QString part = Under(dst, placement.part);
    const std::optional<FsEntry> there = files.Stat(part);
    const FsEntry& copy = record.written[rel].copy;
    if (there && there->ino == copy.ino && there->dev == copy.dev) {
      // Still in the work folder under the name the move gave it: never placed.
      FileError ignored;
      files.RemoveFile(part, &ignored);
      record.Unplaced(rel);
      continue;
    }
    record.Placed(rel, std::nullopt);
    if (!there) continue;
    // An exchange put the move's earlier copy there: it goes where its bytes prove it.
    const QByteArray digest = placement.before ? placement.before->digest : QByteArray();
    FileError error;
    const RemoveResult r = files.RemoveIfProven(
        part, [&](const HeldFile& held) { return !digest.isEmpty() && held.digest == digest; }, &error);
    if (r != RemoveResult::kRemoved && r != RemoveResult::kGone) {
      qWarning("%s, which stood for %s in %s, stays there: it is not as the move wrote it", qUtf8Printable(part),
               qUtf8Printable(rel), qUtf8Printable(dst));
    }
  }
  WorkFolder(dst, record, files).ClearUnrecorded();
}

namespace {

class Syncer {
 public:
  Syncer(const QString& src, const QString& dst, IFileOps& files, const SyncOptions& o, SyncResult& out, FileError* error)
      : m_src(src), m_dst(dst), m_files(files), m_record(o.record ? *o.record : m_scratch), m_counters(o.counters),
        m_mark(o.keptMark.isEmpty() ? QLatin1String(kDefaultKeptMark) : o.keptMark), m_out(out), m_error(error),
        m_work(dst, m_record, files), m_srcWork(src, m_record, files) {}

  bool Run();

 private:
  enum class Placed { kDone, kQueued, kTaken, kRefused, kGone, kFailed };
  // A part readied in the work folder, its entry recorded, waiting for its batch's flush.
  struct Pending {
    const FsEntry* entry;
    QString rel, part;
    int round;
  };
  bool File(const FsEntry& e, int firstRound = 0);
  Placed Write(const FsEntry& e, const QString& rel, bool exchange, int round);
  Placed Ready(const FsEntry& e, const QString& rel, QString* part, bool durable);
  bool LinkToSibling(const FsEntry& e, const QString& at, QByteArray* digest);
  bool PlacePending();
  void Counted(const QString& rel) {
    m_record.Placed(rel, m_files.Stat(Under(m_dst, rel)));
    ++m_out.copied;
    if (m_counters) ++m_counters->filesDone;
  }
  FileState StateOf(const FsEntry& e, const QString& rel, const std::optional<FsEntry>& there) const;
  void Leave(const QString& rel, Reason why) {
    qWarning("%s stays in %s: %s", qUtf8Printable(rel), qUtf8Printable(m_src), ReasonText(why));
    m_out.left.push_back(rel);
  }
  // What was written reaches the disk (one syncfs), then the record's entries.
  bool Durable() {
    if (m_written && !m_files.SyncFileSystem(m_dst, m_error)) return false;
    m_written = false;
    return m_record.Flush(m_files, m_error);
  }

  const QString& m_src;
  const QString& m_dst;
  IFileOps& m_files;
  MoveRecord m_scratch;
  MoveRecord& m_record;
  MoveCounters* m_counters;
  QString m_mark;
  SyncResult& m_out;
  FileError* m_error;
  WorkFolder m_work, m_srcWork;
  uint64_t m_rootDev = 0;
  bool m_exchangeRefused = false;
  bool m_written = false;
  std::set<QString> m_blocked;
  std::vector<Pending> m_pending;
  // Where the copy of a source file (device, inode) lies in dst, for its other names.
  std::map<std::pair<uint64_t, uint64_t>, QString> m_copyOf;
  bool m_siblingsIndexed = false;
};

FileState Syncer::StateOf(const FsEntry& e, const QString& rel, const std::optional<FsEntry>& there) const {
  FileState s;
  s.srcKind = e.kind;
  s.srcIsWork = IsResumeName(e.rel);
  s.mountPoint = e.kind == FsEntry::kDir && (e.dev != m_rootDev || e.mountPoint);
  s.unreadable = e.unreadable;
  if (there) s.dstKind = there->kind;
  s.exchangeRefused = m_exchangeRefused;
  auto rec = m_record.written.find(rel);
  if (rec != m_record.written.end()) {
    s.recorded = true;
    s.srcUnchanged = SourceAsCopied(rec->second, e, Under(m_src, e.rel), m_files);
    // Only asked where the source changed: a copy of this very version stands whatever it is.
    if (s.srcUnchanged != Tri::kYes) {
      s.dstAsWritten = there ? CopyAsWritten(rec->second, *there, Under(m_dst, rel), m_files) : Tri::kNo;
    }
  }
  return s;
}

// src's entry e copied into the new folder's work folder (part, a path below dst) and
// recorded, with its digest, as about to be placed at rel; the record is flushed.
Syncer::Placed Syncer::Ready(const FsEntry& e, const QString& rel, QString* part, bool durable) {
  const QString from = Under(m_src, e.rel), to = Under(m_dst, rel);
  const std::optional<FsEntry> before = m_files.Stat(from);
  if (!before) return Placed::kGone;
  *part = m_work.NextPath(m_error);
  if (part->isEmpty()) return Placed::kFailed;
  const QString at = Under(m_dst, *part);
  FileError ignored;
  QByteArray digest;
  bool ok;
  if (e.kind == FsEntry::kFile && LinkToSibling(e, at, &digest)) {
    ok = true;
  } else if (e.kind == FsEntry::kFile) {
    auto count = [this](int64_t n) {
      if (!m_counters) return true;
      m_counters->bytesDone += n;
      return !m_counters->abandon.load();
    };
    ok = m_files.CopyFile(from, at, count, &digest, m_error);
  } else {
    ok = m_files.CopyLink(from, at, m_error);
    if (ok) digest = m_files.Digest(at).value_or(QByteArray());
  }
  if (!ok) {
    m_files.RemoveFile(at, &ignored);
    if (!(m_error && m_error->cancelled) && (!m_files.Stat(from) || !m_files.Stat(ParentOf(to)))) return Placed::kGone;
    return Placed::kFailed;
  }
  m_written = true;
  // The source as read: its times prove nothing where it moved while it was read.
  std::optional<FsEntry> after = m_files.Stat(from);
  FsEntry source = after ? *after : *before;
  if (!after || !SameFields(*after, *before)) source.fresh = true;
  const std::optional<FsEntry> written = m_files.Stat(at);
  if (!written) return Placed::kFailed;
  m_record.Placing(rel, *part, source, *written, digest);
  if (e.kind == FsEntry::kFile && e.links > 1) m_copyOf[{source.dev, source.ino}] = rel;
  if (durable && !Durable()) {
    m_files.RemoveFile(at, &ignored);
    m_record.Unplaced(rel);
    return Placed::kFailed;
  }
  return Placed::kDone;
}

// A file of several names whose other name the move copied already: at (in the work
// folder) becomes a second name of that copy, where the copy is still as the move wrote it
// and the source's bytes are still those it was copied from.
bool Syncer::LinkToSibling(const FsEntry& e, const QString& at, QByteArray* digest) {
  if (e.links < 2 || e.ino == 0) return false;
  if (!m_siblingsIndexed) {
    m_siblingsIndexed = true;
    for (const auto& [rel, rec] : m_record.written) {
      if (rec.source.kind == FsEntry::kFile && rec.source.ino != 0) m_copyOf.emplace(std::pair{rec.source.dev, rec.source.ino}, rel);
    }
  }
  auto sibling = m_copyOf.find({e.dev, e.ino});
  if (sibling == m_copyOf.end()) return false;
  auto rec = m_record.written.find(sibling->second);
  if (rec == m_record.written.end() || rec->second.digest.isEmpty()) return false;
  auto placing = m_record.placing.find(sibling->second);
  const QString copy = Under(m_dst, placing != m_record.placing.end() ? placing->second.part : sibling->second);
  const std::optional<FsEntry> there = m_files.Stat(copy);
  if (!there || there->kind != FsEntry::kFile) return false;
  if (SourceAsCopied(rec->second, e, Under(m_src, e.rel), m_files) != Tri::kYes) return false;
  if (CopyAsWritten(rec->second, *there, copy, m_files) != Tri::kYes) return false;
  FileError ignored;
  if (!m_files.HardLink(copy, at, &ignored)) return false;
  *digest = rec->second.digest;
  return true;
}

// src's entry e readied and put at rel: with no-replace where nothing is there, else
// exchanged with what is there, which goes only while its bytes are the move's own copy's
// and is otherwise kept under the kept name.
Syncer::Placed Syncer::Write(const FsEntry& e, const QString& rel, bool exchange, int round) {
  const QString to = Under(m_dst, rel);
  std::optional<RecordedFile> was;
  if (exchange) {
    auto rec = m_record.written.find(rel);
    if (rec == m_record.written.end()) return Placed::kTaken;
    was = rec->second;
  }
  QString part;
  const Placed readied = Ready(e, rel, &part, exchange);
  if (readied != Placed::kDone) return readied;
  if (!exchange) {
    // Placed with its batch, once the batch's entries are on disk.
    m_pending.push_back(Pending{&e, rel, part, round});
    if (static_cast<int>(m_pending.size()) >= kRecordBatch && !PlacePending()) return Placed::kFailed;
    return Placed::kQueued;
  }
  const QString at = Under(m_dst, part);
  FileError ignored;
  auto undo = [&] {
    m_files.RemoveFile(at, &ignored);
    m_record.Unplaced(rel);
  };
  // Looked at again just before: still the move's own copy (times or digest; its bytes
  // decide again once it is out of the way).
  const std::optional<FsEntry> pre = m_files.Stat(to);
  if (!pre || CopyAsWritten(*was, *pre, to, m_files) != Tri::kYes) {
    undo();
    return Placed::kTaken;
  }
  const RenameResult r = m_files.Exchange(at, to, m_error);
  if (r != RenameResult::kDone) {
    undo();
    if (r == RenameResult::kFailed && !m_files.Stat(to)) return Placed::kTaken;  // deleted meanwhile: decided again
    if (r == RenameResult::kUnsupported) m_exchangeRefused = true;
    return r == RenameResult::kUnsupported ? Placed::kRefused : Placed::kFailed;
  }
  Counted(rel);
  // The work folder now holds what was at `to`: it goes only where its bytes are the copy
  // the move wrote (and nobody has it open); anything else is kept beside.
  const RemoveResult removed = m_files.RemoveIfProven(
      at,
      [&](const HeldFile& held) {
        FileState s;
        s.stage = Stage::kRemoveCopy;
        s.srcKind = held.entry ? held.entry->kind : FsEntry::kOther;
        s.unreadable = held.unreadable;
        s.heldOpen = held.heldOpen;
        s.sameBytes = !held.digest || was->digest.isEmpty() ? Tri::kNo
                      : *held.digest == was->digest         ? Tri::kYes
                                                            : Tri::kNo;
        return Decide(s).action == FileAction::kRemove;
      },
      m_error);
  if (removed == RemoveResult::kRemoved || removed == RemoveResult::kGone) return Placed::kDone;
  const QString kept = KeptName(rel, m_src, m_dst, m_mark, m_files);
  if (!kept.isEmpty() && m_files.RenameNoReplace(at, Under(m_dst, kept), &ignored) == RenameResult::kDone) {
    qWarning("%s was changed in %s as the old folder's version replaced it; that change is kept as %s",
             qUtf8Printable(rel), qUtf8Printable(m_dst), qUtf8Printable(kept));
  } else {
    qWarning("%s was changed in %s as the old folder's version replaced it; that change stays as %s",
             qUtf8Printable(rel), qUtf8Printable(m_dst), qUtf8Printable(at));
  }
  return Placed::kDone;
}

bool Syncer::PlacePending() {
  while (!m_pending.empty()) {
    if (!Durable()) return false;  // the batch's bytes, then its entries, are on disk
    std::vector<Pending> batch;
    batch.swap(m_pending);
    for (const Pending& p : batch) {
      const QString at = Under(m_dst, p.part), to = Under(m_dst, p.rel);
      const RenameResult r = m_files.RenameNoReplace(at, to, m_error);
      if (r == RenameResult::kDone) {
        Counted(p.rel);
        continue;
      }
      FileError ignored;
      m_files.RemoveFile(at, &ignored);
      m_record.Unplaced(p.rel);
      if (r == RenameResult::kFailed && !m_files.Stat(ParentOf(to))) continue;  // its folder went meanwhile
      if (r == RenameResult::kFailed) return false;
      if (r == RenameResult::kUnsupported) {
        Leave(p.entry->rel, Reason::kNoExchange);
        continue;
      }
      // Something arrived there meanwhile: decided again.
      if (!File(*p.entry, p.round + 1)) return false;
    }
  }
  return true;
}

bool Syncer::File(const FsEntry& e, int firstRound) {
  QString rel = e.rel;
  bool onKept = false;
  for (int round = firstRound; round < 4; ++round) {
    const QString to = Under(m_dst, rel);
    std::optional<FsEntry> there = m_files.Stat(to);
    FileState s = StateOf(e, rel, there);
    if (onKept && !there) s.recorded = false;  // the kept copy went: a fresh one is written
    Decision d = Decide(s);
    if (d.action == FileAction::kCompare) {
      const QString from = Under(m_src, e.rel);
      std::optional<bool> same = m_files.SameContents(from, to);
      s.sameBytes = same && *same ? Tri::kYes : Tri::kNo;
      d = Decide(s);
    }
    Placed placed = Placed::kDone;
    switch (d.action) {
      case FileAction::kSkip:
      case FileAction::kMakeDir:
      case FileAction::kCompare:
      case FileAction::kRemove:
        return true;
      case FileAction::kLeave:
        if (d.reason == Reason::kStillWritten || d.reason == Reason::kNotPlain) {
          // Not copied; the old folder's removal names it where it stays.
          qInfo("%s is not copied: %s", qUtf8Printable(e.rel), ReasonText(d.reason));
          return true;
        }
        Leave(e.rel, d.reason);
        return true;
      case FileAction::kCopy:
        placed = Write(e, rel, false, round);
        break;
      case FileAction::kReplace:
        placed = Write(e, rel, true, round);
        break;
      case FileAction::kKeepBoth: {
        auto kept = m_record.keptAs.find(e.rel);
        if (!onKept && kept != m_record.keptAs.end() && kept->second != rel) {
          rel = kept->second;  // where its version was kept before
          onKept = true;
          continue;
        }
        const QString name = KeptName(e.rel, m_src, m_dst, m_mark, m_files);
        if (name.isEmpty()) {
          Leave(e.rel, Reason::kChangedBoth);
          return true;
        }
        qWarning("%s changed both in %s and in %s (or was deleted there); the old folder's version is kept as %s",
                 qUtf8Printable(e.rel), qUtf8Printable(m_src), qUtf8Printable(m_dst), qUtf8Printable(name));
        m_record.Kept(e.rel, name);
        rel = name;
        onKept = true;
        placed = Write(e, rel, false, round);
        break;
      }
    }
    switch (placed) {
      case Placed::kDone:
      case Placed::kQueued:
      case Placed::kGone:
        return true;
      case Placed::kFailed:
        if (m_error && !m_error->cancelled && !m_error->noSpace && !m_files.Digest(Under(m_src, e.rel), 0)) {
          // The rest moves; the removal names it where it stays.
          qWarning("%s is not copied: %s", qUtf8Printable(e.rel), ReasonText(Reason::kUnreadable));
          return true;
        }
        return false;
      case Placed::kRefused:
        if (d.action == FileAction::kReplace) continue;  // decided again: both are kept
        Leave(e.rel, Reason::kNoExchange);
        return true;
      case Placed::kTaken:
        continue;  // something arrived meanwhile: decided again
    }
  }
  Leave(e.rel, Reason::kChangedBoth);
  return true;
}

bool Syncer::Run() {
  std::vector<FsEntry> tree;
  if (!m_files.ListTree(m_src, &tree, m_error)) return false;
  m_rootDev = tree.empty() ? 0 : tree.front().dev;
  SettlePlacements(m_dst, m_record, m_files);
  std::vector<const FsEntry*> made;
  for (const FsEntry& e : tree) {
    if (e.rel.isEmpty() || m_srcWork.Holds(e.rel)) continue;
    if (m_counters && m_counters->abandon) {
      if (m_error) *m_error = FileError{QStringLiteral("stopped"), false, true};
      return false;
    }
    if (Below(e.rel, m_blocked)) {
      if (e.kind != FsEntry::kDir) m_out.left.push_back(e.rel);
      continue;
    }
    if (e.kind == FsEntry::kDir) {
      const QString to = Under(m_dst, e.rel);
      std::optional<FsEntry> there = m_files.Stat(to);
      const Decision d = Decide(StateOf(e, e.rel, there));
      // A folder the move filled and the user deleted in the new folder stays deleted.
      const QString inside = e.rel + QLatin1Char('/');
      auto written = m_record.written.lower_bound(inside);
      if (d.action == FileAction::kMakeDir && written != m_record.written.end() && written->first.startsWith(inside)) {
        qInfo("%s was deleted in %s; it is not made again", qUtf8Printable(e.rel), qUtf8Printable(m_dst));
        continue;
      }
      if (d.action == FileAction::kMakeDir) {
        if (!m_files.MakeDir(to, m_error)) return false;
        made.push_back(&e);
        m_written = true;
      } else if (d.action == FileAction::kLeave) {
        qWarning("%s: its files stay in %s: %s", qUtf8Printable(e.rel), qUtf8Printable(m_src), ReasonText(d.reason));
        // A mounted disk or unreadable folder is named by the removal; files below a folder
        // in the way are clashes.
        if (d.reason != Reason::kMountPoint && d.reason != Reason::kUnreadable) m_blocked.insert(e.rel);
      }
      continue;
    }
    if (!File(e)) return false;
  }
  if (!PlacePending()) return false;
  // Folders made here get their source's time once their entries are in; then it all
  // reaches the disk, then the record.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (!m_files.SetTime(Under(m_dst, (*it)->rel), (*it)->mtimeNs, m_error)) return false;
  }
  m_work.RemoveIfEmpty();
  return Durable();
}

}  // namespace

bool SyncTreeInto(const QString& src, const QString& dst, IFileOps& files, const SyncOptions& options,
                  SyncResult* result, FileError* error) {
  SyncResult ignored;
  return Syncer(src, dst, files, options, result ? *result : ignored, error).Run();
}

}  // namespace tray
