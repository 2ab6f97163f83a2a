// The file-by-file work of the data folder's move: the record of what the move wrote, the
// decision for one file, the sync of one tree into another and the old folder's removal.
#include "data_folder_move.h"

#include <QByteArrayList>

#include <set>
#include <thread>

namespace tray {

namespace {

constexpr const char* kPartSuffix = ".tirvan-part";
constexpr const char* kRemovingSuffix = ".tirvan-removing";  // an old file between its last look and its unlink

QString Under(const QString& root, const QString& rel) {
  return rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
}

QString ParentOf(const QString& rel) {
  const int cut = rel.lastIndexOf(QLatin1Char('/'));
  return cut < 0 ? QString() : rel.left(cut);
}

// Whether rel lies inside one of the folders in blocked.
bool Below(const QString& rel, const std::set<QString>& blocked) {
  for (int cut = rel.lastIndexOf(QLatin1Char('/')); cut > 0; cut = rel.lastIndexOf(QLatin1Char('/'), cut - 1)) {
    if (blocked.count(rel.left(cut))) return true;
  }
  return false;
}

QByteArray EncodeEntry(const FsEntry& e) {
  return QByteArray::number(static_cast<int>(e.kind)) + ',' + QByteArray::number(static_cast<qlonglong>(e.size)) + ',' +
         QByteArray::number(static_cast<qlonglong>(e.mtimeNs)) + ',' + QByteArray::number(static_cast<qlonglong>(e.ctimeNs)) +
         ',' + QByteArray::number(static_cast<qulonglong>(e.dev)) + ',' + QByteArray::number(static_cast<qulonglong>(e.ino)) +
         ',' + (e.hasCtime ? '1' : '0') + (e.fresh ? '1' : '0');
}

std::optional<FsEntry> DecodeEntry(const QByteArray& text) {
  const QByteArrayList f = text.split(',');
  if (f.size() != 7 || f[6].size() != 2) return std::nullopt;
  bool ok[6] = {};
  FsEntry e;
  const int kind = f[0].toInt(&ok[0]);
  e.size = f[1].toLongLong(&ok[1]);
  e.mtimeNs = f[2].toLongLong(&ok[2]);
  e.ctimeNs = f[3].toLongLong(&ok[3]);
  e.dev = f[4].toULongLong(&ok[4]);
  e.ino = f[5].toULongLong(&ok[5]);
  for (bool b : ok) {
    if (!b) return std::nullopt;
  }
  if (kind < FsEntry::kFile || kind > FsEntry::kOther) return std::nullopt;
  e.kind = static_cast<FsEntry::Kind>(kind);
  e.hasCtime = f[6][0] == '1';
  e.fresh = f[6][1] == '1';
  return e;
}

QByteArray EncodePath(const QString& rel) { return rel.toUtf8().toPercentEncoding("/ "); }

}  // namespace

// ---- The record.

void MoveRecord::Wrote(const QString& rel, const FsEntry& source, const FsEntry& copy, const QString& copyPath,
                       const IFileOps& files) {
  RecordedFile r{source, copy, {}};
  // The copy's last change (its time set, its rename) came in a later tick than the time it
  // carries: a write after it would move that time, so the times prove it unchanged. In the
  // same tick they would not, and its bytes are remembered by their digest.
  r.copy.fresh = !(copy.hasCtime && copy.ctimeNs != copy.mtimeNs);
  // The same digest stands for the source as it was read where its own times cannot prove
  // it unchanged later (its change time too recent when read, or moved while it was read).
  if (r.copy.fresh || source.fresh || !source.hasCtime) {
    std::optional<FsEntry> before = files.Stat(copyPath);
    std::optional<QByteArray> digest = files.Digest(copyPath);
    std::optional<FsEntry> after = files.Stat(copyPath);
    if (digest && before && after && SameFields(*before, copy) && SameFields(*after, copy)) r.digest = *digest;
  }
  written[rel] = r;
  if (path.isEmpty()) return;
  m_pending += "W\t" + EncodePath(rel) + '\t' + EncodeEntry(source) + '\t' + EncodeEntry(r.copy) + '\t' +
               r.digest.toHex() + '\n';
  ++m_lines;
}

namespace {

// The file at path (now) against a recorded identity: by its times where they tell, else
// by its bytes against the recorded digest of what the move copied.
Tri AsRecorded(const FsEntry& recorded, const QByteArray& recordedDigest, const FsEntry& now, const QString& path,
               const IFileOps& files) {
  const Tri times = Unchanged(recorded, now);
  if (times != Tri::kUnknown || recordedDigest.isEmpty()) return times;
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

void MoveRecord::Proven(const QString& rel, const FsEntry& source) {
  auto it = written.find(rel);
  if (it == written.end()) return;
  it->second.source = source;
  if (path.isEmpty()) return;
  m_pending += "W\t" + EncodePath(rel) + '\t' + EncodeEntry(source) + '\t' + EncodeEntry(it->second.copy) + '\t' +
               it->second.digest.toHex() + '\n';
  ++m_lines;
}

void MoveRecord::Kept(const QString& oldRel, const QString& keptRel) {
  keptAs[oldRel] = keptRel;
  if (path.isEmpty()) return;
  m_pending += "K\t" + EncodePath(oldRel) + '\t' + EncodePath(keptRel) + '\n';
  ++m_lines;
}

bool MoveRecord::Flush(IFileOps& files, FileError* error) {
  if (path.isEmpty() || m_pending.isEmpty()) return true;
  if (!files.AppendDurably(path, m_pending, error)) return false;
  m_pending.clear();
  m_lines = 0;
  return true;
}

void MoveRecord::Load(const IFileOps& files) {
  if (path.isEmpty()) return;
  std::optional<QByteArray> data = files.ReadAll(path);
  if (!data) return;
  const int end = static_cast<int>(data->lastIndexOf('\n'));
  if (end < 0) return;
  for (const QByteArray& line : data->left(end).split('\n')) {
    const QByteArrayList f = line.split('\t');
    if (f.size() == 5 && f[0] == "W") {
      std::optional<FsEntry> source = DecodeEntry(f[2]), copy = DecodeEntry(f[3]);
      if (source && copy) {
        written[QString::fromUtf8(QByteArray::fromPercentEncoding(f[1]))] =
            RecordedFile{*source, *copy, QByteArray::fromHex(f[4])};
      }
    } else if (f.size() == 3 && f[0] == "K") {
      keptAs[QString::fromUtf8(QByteArray::fromPercentEncoding(f[1]))] = QString::fromUtf8(QByteArray::fromPercentEncoding(f[2]));
    }
  }
}

// ---- The decision for one file.

bool IsPartName(const QString& rel) {
  return rel.endsWith(QLatin1String(kPartSuffix)) || rel.endsWith(QLatin1String(kRemovingSuffix));
}

bool IsResumeName(const QString& rel) {
  return rel.endsWith(QLatin1String("tirvan.rename")) || rel.endsWith(QLatin1String("tirvan.renametmp"));
}

Tri Unchanged(const FsEntry& recorded, const FsEntry& now) {
  if (SameIdentity(recorded, now)) return Tri::kYes;
  if (recorded.kind != now.kind || recorded.size != now.size || recorded.mtimeNs != now.mtimeNs) return Tri::kNo;
  if (recorded.dev == now.dev && recorded.ino == now.ino && recorded.hasCtime && now.hasCtime &&
      recorded.ctimeNs != now.ctimeNs) {
    return Tri::kNo;
  }
  return Tri::kUnknown;
}

FileAction DecideFile(const FileState& s) {
  if (s.srcKind == FsEntry::kDir) {
    if (!s.dstKind) return FileAction::kMakeDir;
    return *s.dstKind == FsEntry::kDir ? FileAction::kSkip : FileAction::kLeave;
  }
  if (s.srcIsPart || s.srcIsResume || s.srcKind == FsEntry::kOther) return FileAction::kLeave;
  if (!s.dstKind) {
    // A copy the move wrote and the user deleted stays deleted, unless the old folder's
    // version changed since (or cannot be told unchanged): that comes beside, not back.
    if (!s.recorded) return FileAction::kCopy;
    return s.srcUnchanged == Tri::kYes ? FileAction::kSkip : FileAction::kKeepBoth;
  }
  if (*s.dstKind == FsEntry::kDir || *s.dstKind == FsEntry::kOther) return FileAction::kLeave;
  if (s.sameBytes == Tri::kYes) return FileAction::kSkip;
  // The copy was of this very version: whatever the new folder holds now is newer or the same.
  if (s.recorded && s.srcUnchanged == Tri::kYes) return FileAction::kSkip;
  if (s.sameBytes == Tri::kUnknown) return FileAction::kCompare;
  if (s.recorded && s.dstAsWritten == Tri::kYes) return s.exchangeRefused ? FileAction::kKeepBoth : FileAction::kReplace;
  return FileAction::kKeepBoth;
}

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

// ---- The sync.

namespace {

class Syncer {
 public:
  Syncer(const QString& src, const QString& dst, IFileOps& files, const SyncOptions& o, SyncResult& out, FileError* error)
      : m_src(src), m_dst(dst), m_files(files), m_record(o.record ? *o.record : m_scratch), m_counters(o.counters),
        m_mark(o.keptMark.isEmpty() ? QLatin1String(kDefaultKeptMark) : o.keptMark), m_out(out), m_error(error) {}

  bool Run();

 private:
  enum class Placed { kDone, kTaken, kRefused, kGone, kFailed };
  bool File(const FsEntry& e);
  Placed Write(const FsEntry& e, const QString& rel, bool exchange);
  FileState StateOf(const FsEntry& e, const QString& rel, const std::optional<FsEntry>& there) const;
  void Leave(const QString& rel, const char* why) {
    qWarning("%s stays in %s: %s", qUtf8Printable(rel), qUtf8Printable(m_src), why);
    m_out.left.push_back(rel);
  }
  bool Fail(const QString& text) {
    if (m_error) m_error->text = text;
    return false;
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
  bool m_exchangeRefused = false;
  std::set<QString> m_touched, m_blocked;
  // The record is flushed only once the folders its entries lie in are: an entry must never
  // outlive (a power loss) the copy it names.
  bool Durable() {
    for (auto it = m_touched.rbegin(); it != m_touched.rend(); ++it) {
      if (!m_files.SyncDir(Under(m_dst, *it), m_error)) return false;
    }
    m_touched.clear();
    return m_record.Flush(m_files, m_error);
  }
};

FileState Syncer::StateOf(const FsEntry& e, const QString& rel, const std::optional<FsEntry>& there) const {
  FileState s;
  s.srcKind = e.kind;
  s.srcIsPart = IsPartName(e.rel);
  s.srcIsResume = IsResumeName(e.rel);
  if (there) s.dstKind = there->kind;
  s.exchangeRefused = m_exchangeRefused;
  auto rec = m_record.written.find(rel);
  if (rec != m_record.written.end()) {
    s.recorded = true;
    s.srcUnchanged = SourceAsCopied(rec->second, e, Under(m_src, e.rel), m_files);
    s.dstAsWritten = there ? CopyAsWritten(rec->second, *there, Under(m_dst, rel), m_files) : Tri::kNo;
  }
  return s;
}

// src's entry e readied beside dst's rel and put in its place: with no-replace where nothing
// is there, else exchanged with what is there, which goes only while it is the move's own
// unchanged copy and is otherwise kept under the kept name.
Syncer::Placed Syncer::Write(const FsEntry& e, const QString& rel, bool exchange) {
  const QString from = Under(m_src, e.rel), to = Under(m_dst, rel);
  const QString part = to + QLatin1String(kPartSuffix);
  FileError ignored;
  m_files.RemoveFile(part, &ignored);  // a part left by a killed move
  const std::optional<FsEntry> before = m_files.Stat(from);
  if (!before) return Placed::kGone;
  bool ok;
  if (e.kind == FsEntry::kFile) {
    auto count = [this](int64_t n) {
      if (!m_counters) return true;
      m_counters->bytesDone += n;
      return !m_counters->abandon.load();
    };
    ok = m_files.CopyFile(from, part, count, m_error);
  } else {
    ok = m_files.CopyLink(from, part, m_error);
  }
  if (!ok) {
    m_files.RemoveFile(part, &ignored);
    if (!(m_error && m_error->cancelled) && (!m_files.Stat(from) || !m_files.Stat(ParentOf(to)))) return Placed::kGone;
    return Placed::kFailed;
  }
  // The source as read: proven only where nothing moved while it was read.
  std::optional<FsEntry> after = m_files.Stat(from);
  FsEntry source = after ? *after : *before;
  if (!after || !SameFields(*after, *before)) source.fresh = true;
  // The part as written: what is recorded where the copy is gone again before it is looked at.
  std::optional<FsEntry> written = m_files.Stat(part);
  if (written) written->fresh = true;
  auto record = [&](const QString& at) {
    std::optional<FsEntry> copy = m_files.Stat(Under(m_dst, at));
    if (!copy) copy = written;
    if (copy) m_record.Wrote(at, source, *copy, Under(m_dst, at), m_files);
    m_touched.insert(ParentOf(at));
    ++m_out.copied;
    if (m_counters) ++m_counters->filesDone;
  };
  if (!exchange) {
    const RenameResult r = m_files.RenameNoReplace(part, to, m_error);
    if (r == RenameResult::kDone) {
      record(rel);
      return Placed::kDone;
    }
    m_files.RemoveFile(part, &ignored);
    if (r == RenameResult::kFailed && !m_files.Stat(ParentOf(to))) return Placed::kGone;  // its folder went meanwhile
    return r == RenameResult::kExists ? Placed::kTaken : r == RenameResult::kUnsupported ? Placed::kRefused : Placed::kFailed;
  }
  // The record says what the copy that goes out was before it is replaced.
  if (!Durable()) {
    m_files.RemoveFile(part, &ignored);
    return Placed::kFailed;
  }
  // Looked at again just before: still the move's own copy.
  const RecordedFile was = m_record.written[rel];
  const std::optional<FsEntry> pre = m_files.Stat(to);
  if (!pre || CopyAsWritten(was, *pre, to, m_files) != Tri::kYes) {
    m_files.RemoveFile(part, &ignored);
    return Placed::kTaken;
  }
  const RenameResult r = m_files.Exchange(part, to, m_error);
  if (r != RenameResult::kDone) {
    m_files.RemoveFile(part, &ignored);
    if (r == RenameResult::kFailed && !m_files.Stat(to)) return Placed::kTaken;  // deleted meanwhile: decided again
    if (r == RenameResult::kUnsupported) m_exchangeRefused = true;
    return r == RenameResult::kUnsupported ? Placed::kRefused : Placed::kFailed;
  }
  record(rel);
  // part now holds what was at `to`; the exchange moved its change time, the rest must be
  // as looked at (and its bytes as written, where those were remembered).
  const std::optional<FsEntry> out = m_files.Stat(part);
  bool own = out && out->kind == pre->kind && out->size == pre->size && out->mtimeNs == pre->mtimeNs &&
             out->dev == pre->dev && out->ino == pre->ino;
  if (own && !was.digest.isEmpty()) own = m_files.Digest(part) == std::optional<QByteArray>(was.digest);
  if (own) {
    if (!m_files.RemoveFile(part, m_error)) return Placed::kFailed;
    return Placed::kDone;
  }
  const QString kept = KeptName(rel, m_src, m_dst, m_mark, m_files);
  if (!kept.isEmpty() && m_files.RenameNoReplace(part, Under(m_dst, kept), &ignored) == RenameResult::kDone) {
    qWarning("%s was changed in %s as the old folder's version replaced it; that change is kept as %s",
             qUtf8Printable(rel), qUtf8Printable(m_dst), qUtf8Printable(kept));
  } else {
    qWarning("%s was changed in %s as the old folder's version replaced it; that change stays as %s",
             qUtf8Printable(rel), qUtf8Printable(m_dst), qUtf8Printable(part));
  }
  return Placed::kDone;
}

bool Syncer::File(const FsEntry& e) {
  QString rel = e.rel;
  bool onKept = false;
  for (int round = 0; round < 4; ++round) {
    const QString to = Under(m_dst, rel);
    std::optional<FsEntry> there = m_files.Stat(to);
    FileState s = StateOf(e, rel, there);
    if (onKept && !there) s.recorded = false;  // the kept copy went: a fresh one is written
    FileAction action = DecideFile(s);
    if (action == FileAction::kCompare) {
      const QString from = Under(m_src, e.rel);
      std::optional<bool> same = m_files.SameContents(from, to);
      s.sameBytes = same && *same ? Tri::kYes : Tri::kNo;
      action = DecideFile(s);
      // Equal bytes, with a source whose change time was old enough when listed and has
      // not moved since: that identity now proves it, and later looks need not read it.
      const std::optional<FsEntry> after = s.sameBytes == Tri::kYes ? m_files.Stat(from) : std::nullopt;
      if (s.recorded && s.srcUnchanged == Tri::kUnknown && !e.fresh && after && SameFields(*after, e)) {
        FsEntry source = e;
        source.rel.clear();
        m_record.Proven(rel, source);
      }
    }
    Placed placed = Placed::kDone;
    switch (action) {
      case FileAction::kSkip:
        return true;
      case FileAction::kLeave:
        if (s.srcIsPart || s.srcIsResume || s.srcKind == FsEntry::kOther) {
          // Not copied; the old folder's removal names it where it stays.
          qInfo("%s is no plain file or is still written to; not copied", qUtf8Printable(e.rel));
          return true;
        }
        Leave(e.rel, there && there->kind == FsEntry::kDir ? "a folder of that name is in the new folder"
                                                          : "something else of that name is in the new folder");
        return true;
      case FileAction::kMakeDir:
      case FileAction::kCompare:
        return true;
      case FileAction::kCopy:
        placed = Write(e, rel, false);
        break;
      case FileAction::kReplace:
        placed = Write(e, rel, true);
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
          Leave(e.rel, "no free name beside the changed copy");
          return true;
        }
        qWarning("%s changed both in %s and in %s (or was deleted there); the old folder's version is kept as %s",
                 qUtf8Printable(e.rel), qUtf8Printable(m_src), qUtf8Printable(m_dst), qUtf8Printable(name));
        m_record.Kept(e.rel, name);
        rel = name;
        onKept = true;
        placed = Write(e, rel, false);
        break;
      }
    }
    switch (placed) {
      case Placed::kDone:
      case Placed::kGone:
        return true;
      case Placed::kFailed:
        return false;
      case Placed::kRefused:
        if (action == FileAction::kReplace) continue;  // decided again: both are kept
        Leave(e.rel, "the new folder's file system cannot place it without replacing");
        return true;
      case Placed::kTaken:
        continue;  // something arrived meanwhile: decided again
    }
  }
  Leave(e.rel, "no place was found for it");
  return true;
}

bool Syncer::Run() {
  std::vector<FsEntry> tree;
  if (!m_files.ListTree(m_src, &tree, m_error)) return false;
  std::vector<const FsEntry*> made;
  for (const FsEntry& e : tree) {
    if (e.rel.isEmpty()) continue;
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
      const FileAction action = DecideFile(StateOf(e, e.rel, there));
      // A folder the move filled and the user deleted in the new folder stays deleted.
      const QString inside = e.rel + QLatin1Char('/');
      auto written = m_record.written.lower_bound(inside);
      if (action == FileAction::kMakeDir && written != m_record.written.end() && written->first.startsWith(inside)) {
        qInfo("%s was deleted in %s; it is not made again", qUtf8Printable(e.rel), qUtf8Printable(m_dst));
        continue;
      }
      if (action == FileAction::kMakeDir) {
        if (!m_files.MakeDir(to, m_error)) return false;
        made.push_back(&e);
        m_touched.insert(ParentOf(e.rel));
      } else if (action == FileAction::kLeave) {
        qWarning("%s is not a folder in %s; its files stay in %s", qUtf8Printable(e.rel), qUtf8Printable(m_dst),
                 qUtf8Printable(m_src));
        m_blocked.insert(e.rel);
      }
      continue;
    }
    if (!File(e)) return false;
    if (m_record.Pending() >= kRecordBatch && !Durable()) return false;
  }
  // Folders made here get their source's time once their entries are in; every folder
  // whose entries changed is flushed, then the record.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (!m_files.SetTime(Under(m_dst, (*it)->rel), (*it)->mtimeNs, m_error)) return false;
    m_touched.insert((*it)->rel);
  }
  return Durable();
}

}  // namespace

bool SyncTreeInto(const QString& src, const QString& dst, IFileOps& files, const SyncOptions& options,
                  SyncResult* result, FileError* error) {
  SyncResult ignored;
  return Syncer(src, dst, files, options, result ? *result : ignored, error).Run();
}

// ---- The old folder's removal.

bool RemoveOldFolder(const QString& old, const QString& dst, IFileOps& files, MoveRecord& record, QStringList* stayed,
                     FileError* error) {
  std::vector<FsEntry> tree;
  if (!files.ListTree(old, &tree, error)) return false;
  if (!record.Flush(files, error)) return false;
  QStringList left;
  auto stay = [&](const QString& rel, const char* why) {
    qWarning("%s stays in %s: %s", qUtf8Printable(rel), qUtf8Printable(old), why);
    left << rel;
  };
  // Deepest first: a folder's files before the folder.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    const FsEntry& e = *it;
    const QString path = Under(old, e.rel);
    if (e.kind == FsEntry::kDir) {
      FileError notEmpty;
      if (!files.RemoveEmptyDir(path, &notEmpty) && files.Exists(path)) {
        qInfo("%s stays: %s", qUtf8Printable(path), qUtf8Printable(notEmpty.text));
      }
      continue;
    }
    if (e.kind == FsEntry::kOther) {
      stay(e.rel, "no file, folder or link");
      continue;
    }
    if (e.rel.endsWith(QLatin1String(kRemovingSuffix))) {
      // Set aside by a removal that was stopped: back under its name, looked at next round.
      const QString name = path.chopped(static_cast<int>(qstrlen(kRemovingSuffix)));
      FileError ignored;
      if (files.RenameNoReplace(path, name, &ignored) == RenameResult::kDone) {
        left << e.rel.chopped(static_cast<int>(qstrlen(kRemovingSuffix)));
      } else {
        stay(e.rel, "its name is taken again");
      }
      continue;
    }
    if (IsPartName(e.rel) || IsResumeName(e.rel)) {
      stay(e.rel, "still being written");
      continue;
    }
    // Where its bytes went: its own name, or the name its version was kept under.
    QStringList places{e.rel};
    if (auto kept = record.keptAs.find(e.rel); kept != record.keptAs.end()) places << kept->second;
    const std::optional<FsEntry> now = files.Stat(path);
    if (!now) continue;
    auto copiedAsIs = [&](const QString& at, const FsEntry& was) {
      for (const QString& place : places) {
        auto rec = record.written.find(place);
        if (rec != record.written.end() && SourceAsCopied(rec->second, was, at, files) == Tri::kYes) return true;
      }
      for (const QString& place : places) {
        std::optional<bool> same = files.SameContents(at, Under(dst, place));
        const std::optional<FsEntry> after = files.Stat(at);
        if (same && *same && after && SameFields(*after, was)) return true;
      }
      return false;
    };
    if (!copiedAsIs(path, *now)) {
      stay(e.rel, "it changed since it was copied, or its copy in the new folder is not the same");
      continue;
    }
    // Set aside first, so that nothing opened by its name from now on is lost with it, then
    // looked at once more (the rename moved only its change time) and unlinked.
    const QString aside = path + QLatin1String(kRemovingSuffix);
    const RenameResult r = files.RenameNoReplace(path, aside, error);
    if (r == RenameResult::kFailed && !files.Stat(path)) continue;  // it went by itself meanwhile
    if (r == RenameResult::kFailed) return false;
    const QString target = r == RenameResult::kDone ? aside : path;
    const std::optional<FsEntry> last = files.Stat(target);
    const bool unchanged = last && last->kind == now->kind && last->size == now->size && last->mtimeNs == now->mtimeNs &&
                           last->ino == now->ino && last->dev == now->dev;
    if (!unchanged || (r != RenameResult::kDone && !copiedAsIs(path, *now))) {
      if (r == RenameResult::kDone) files.RenameNoReplace(aside, path, error);
      stay(e.rel, "it changed just before its removal");
      continue;
    }
    if (!files.RemoveFile(target, error)) return false;
  }
  // What arrived while this ran keeps its folders; it is named too.
  if (files.Exists(old) && files.ListTree(old, &tree, error)) {
    for (const FsEntry& e : tree) {
      if (e.kind != FsEntry::kDir && !left.contains(e.rel)) stay(e.rel, "it arrived while the old folder was removed");
    }
  }
  if (stayed) *stayed = left;
  return true;
}

bool BringOverAndRemove(const QString& old, const QString& dst, IFileOps& files, const SyncOptions& options,
                        QStringList* stayed, QStringList* clashed, FileError* error) {
  MoveRecord scratch;
  SyncOptions o = options;
  if (!o.record) o.record = &scratch;
  // What arrives while a round runs is found by the next: a few rounds, while they bring
  // something over.
  for (int round = 0; round < 4; ++round) {
    SyncResult synced;
    if (!SyncTreeInto(old, dst, files, o, &synced, error)) return false;
    if (!RemoveOldFolder(old, dst, files, *o.record, stayed, error)) return false;
    if (clashed) *clashed = synced.left;
    if (stayed->isEmpty() || (round > 0 && synced.copied == 0)) break;
  }
  return true;
}

}  // namespace tray
