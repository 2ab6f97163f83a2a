/*
 * Keeps the move's record: in-memory maps of written files, placements in progress, kept names,
 * work folders and asides, mirrored as tab-separated lines in one file. Each mutator updates its
 * map and queues a line through Line. Flush appends the queued lines durably, adding a version
 * header when it creates the file. Load replays a file's lines in order, so later lines override
 * earlier ones, and rebuilds the same maps. The tags are W for written (six fields while placing),
 * X forgotten, R removal begun, K kept, D work folder and A aside.
 */
#include "move/record.h"

#include <QByteArrayList>

#include <optional>

#include "move/paths.h"

namespace tray {

namespace {

constexpr const char* kVersionLine = "tirvan-move-record";

// There are seven comma fields; the last holds two flag characters, hasCtime then fresh, e.g. "10"
// for hasCtime only.
QByteArray EncodeEntry(const FsEntry& e) {
  return QByteArray::number(static_cast<int>(e.kind)) + ',' + QByteArray::number(static_cast<qlonglong>(e.size)) + ',' +
         QByteArray::number(static_cast<qlonglong>(e.mtimeNs)) + ',' + QByteArray::number(static_cast<qlonglong>(e.ctimeNs)) +
         ',' + QByteArray::number(static_cast<qulonglong>(e.dev)) + ',' + QByteArray::number(static_cast<qulonglong>(e.ino)) +
         ',' + (e.hasCtime ? '1' : '0') + (e.fresh ? '1' : '0');
}

// Nullopt for any other field count, a flag field not two characters long, an unparsable number,
// or a kind outside kFile..kOther. Load then skips the whole line.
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

}  // namespace

// '/' and space stay literal; tab, newline and ',' are percent-encoded, so a name cannot break the
// line, field or entry splits.
QByteArray EncodePath(const QString& rel) { return FsBytes(rel).toPercentEncoding("/ "); }
QString DecodePath(const QByteArray& text) { return FromFsBytes(QByteArray::fromPercentEncoding(text)); }

// Without a path the record lives only in memory and its lines are dropped.
void MoveRecord::Line(const QByteArray& line) {
  if (path.isEmpty()) return;
  m_pending += line + '\n';
  ++m_lines;
}

void MoveRecord::Wrote(const QString& rel, const FsEntry& source, const FsEntry& copy, const QByteArray& digest) {
  written[rel] = RecordedFile{source, copy, digest};
  Line("W\t" + EncodePath(rel) + '\t' + EncodeEntry(source) + '\t' + EncodeEntry(copy) + '\t' + digest.toHex());
}

// The earlier written entry is kept in placing so Unplaced can restore it; the sixth field, part,
// marks the W line as a placement in progress.
void MoveRecord::Placing(const QString& rel, const QString& part, const FsEntry& source, const FsEntry& copy,
                         const QByteArray& digest) {
  auto was = written.find(rel);
  placing[rel] = Placement{part, was == written.end() ? std::nullopt : std::optional<RecordedFile>(was->second)};
  written[rel] = RecordedFile{source, copy, digest};
  Line("W\t" + EncodePath(rel) + '\t' + EncodeEntry(source) + '\t' + EncodeEntry(copy) + '\t' + digest.toHex() + '\t' +
       EncodePath(part));
}

// Undoes Placing: the earlier entry is written again as a plain W line; if there was none, rel is
// dropped with an X line. Nothing happens when rel is not being placed.
void MoveRecord::Unplaced(const QString& rel) {
  auto it = placing.find(rel);
  if (it == placing.end()) return;
  const std::optional<RecordedFile> before = it->second.before;
  placing.erase(it);
  if (before) {
    Wrote(rel, before->source, before->copy, before->digest);
  } else {
    written.erase(rel);
    Line("X\t" + EncodePath(rel));
  }
}

void MoveRecord::RemovalBegins() {
  // At most one R line per object; Load also sets removalBegun, so a loaded record that already
  // has it writes none.
  if (removalBegun) return;
  removalBegun = true;
  Line("R");
}

void MoveRecord::Forget(const QString& rel) {
  // An X line is queued only when rel was actually recorded.
  if (!written.erase(rel)) return;
  Line("X\t" + EncodePath(rel));
}

void MoveRecord::Kept(const QString& oldRel, const QString& keptRel) {
  keptAs[oldRel] = keptRel;
  Line("K\t" + EncodePath(oldRel) + '\t' + EncodePath(keptRel));
}

void MoveRecord::Work(const QString& root, const QString& name) {
  workFolders[root] = name;
  Line("D\t" + EncodePath(root) + '\t' + EncodePath(name));
}

void MoveRecord::Aside(const QString& root, const QString& work, const QString& standsFor) {
  const QString at = Under(root, work);
  // An empty standsFor drops the entry, and its A line has an empty third field, which Load reads
  // the same way.
  if (standsFor.isEmpty()) {
    asides.erase(at);
  } else {
    asides[at] = standsFor;
  }
  Line("A\t" + EncodePath(at) + '\t' + EncodePath(standsFor));
}

bool MoveRecord::Flush(IFileOps& files, FileError* error) {
  // On a failed append the pending lines stay, so the next Flush retries them.
  if (path.isEmpty() || m_pending.isEmpty()) return true;
  QByteArray data = m_pending;
  bool made = false;
  if (!m_started) {
    // A record made anew (or of the earlier format: it is read on, as far as it goes).
    made = !files.Exists(path);
    if (made) data.prepend(QByteArray(kVersionLine) + ' ' + QByteArray::number(kVersion) + '\n');
    m_started = true;
  }
  // The record's folder is flushed once, when the record is made.
  if (!files.AppendDurably(path, data, error, made)) return false;
  m_pending.clear();
  m_lines = 0;
  return true;
}

void MoveRecord::Load(const IFileOps& files) {
  if (path.isEmpty()) return;
  std::optional<QByteArray> data = files.ReadAll(path);
  if (!data) return;
  m_started = true;
  const int end = static_cast<int>(data->lastIndexOf('\n'));
  // A file without any newline adds nothing; bytes after the last newline are ignored as a partly
  // written line.
  if (end < 0) return;
  version = 1;
  if (data->startsWith(kVersionLine)) {
    const QByteArray first = data->left(static_cast<int>(data->indexOf('\n')));
    bool ok = false;
    const int v = first.mid(static_cast<int>(qstrlen(kVersionLine)) + 1).toInt(&ok);
    // No header means version 1; a header whose number is unreadable or below 2 counts as 2.
    version = ok && v >= 2 ? v : 2;
  }
  // An earlier record says nothing of the removal's start: it may have begun.
  removalBegun = version < 3;
  // The header line splits into one field that matches no tag, so it is skipped.
  for (const QByteArray& line : data->left(end).split('\n')) {
    const QByteArrayList f = line.split('\t');
    if ((f.size() == 5 || f.size() == 6) && f[0] == "W") {
      std::optional<FsEntry> source = DecodeEntry(f[2]), copy = DecodeEntry(f[3]);
      if (!source || !copy) continue;
      const QString rel = DecodePath(f[1]);
      // This mirrors Placing: a six-field W records the placement with the prior entry, and a
      // five-field W ends any placement of rel.
      if (f.size() == 6) {
        auto was = written.find(rel);
        placing[rel] = Placement{DecodePath(f[5]),
                                 was == written.end() ? std::nullopt : std::optional<RecordedFile>(was->second)};
      } else {
        placing.erase(rel);
      }
      // An earlier record's digests are of another kind: its files are compared whole.
      written[rel] = RecordedFile{*source, *copy, version < 2 ? QByteArray() : QByteArray::fromHex(f[4])};
    } else if (f.size() == 2 && f[0] == "X") {
      written.erase(DecodePath(f[1]));
      placing.erase(DecodePath(f[1]));
    } else if (f.size() == 1 && f[0] == "R") {
      removalBegun = true;
    } else if (f.size() == 3 && f[0] == "K") {
      keptAs[DecodePath(f[1])] = DecodePath(f[2]);
    } else if (f.size() == 3 && f[0] == "D") {
      workFolders[DecodePath(f[1])] = DecodePath(f[2]);
    } else if (f.size() == 3 && f[0] == "A") {
      if (f[2].isEmpty()) {
        asides.erase(DecodePath(f[1]));
      } else {
        asides[DecodePath(f[1])] = DecodePath(f[2]);
      }
    }
  }
}

}  // namespace tray
