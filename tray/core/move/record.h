// The record of what the move wrote into the new folder: for each file and link its source
// as it was read, its copy as it was written, and the digest of the bytes that passed
// during the copy; where an old file's version was kept beside a changed one; the move's
// private work folders and what lies in them. Kept in a file beside the move's note,
// appended in batches and flushed before anything of the old folder goes or anything in the
// new folder is replaced, so that the next start after a crash knows what the move wrote.
//
// The file starts with a version line. A record of the earlier format (no version line, and
// digests only where times could not tell) is read as far as it goes: a file it cannot prove
// is compared whole with its copy before it goes.
#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

#include "file_ops.h"

namespace tray {

enum class Tri { kUnknown, kYes, kNo };

struct RecordedFile {
  FsEntry source;     // as read
  FsEntry copy;       // as written
  QByteArray digest;  // of the bytes copied (a link's target text); empty in an earlier record
};

class MoveRecord {
 public:
  std::map<QString, RecordedFile> written;  // path in the new folder
  std::map<QString, QString> keptAs;        // path in the old folder -> its kept copy's path
  // The move's work folders, by the root they lie in (their names below it).
  std::map<QString, QString> workFolders;
  // Files the move set aside in a work folder: work path (below the root) -> the path it
  // stands for.
  std::map<QString, QString> asides;
  QString path;                              // the record's file; "" keeps it in memory only
  int version = kVersion;                    // of what was loaded

  // 2: digests of every file; 3: the removal's start is recorded, so that a file missing
  // from the old folder tells a deletion only before it.
  static constexpr int kVersion = 3;
  // The old folder's removal has begun: from here on a file missing there may be one the
  // move removed. Read from the record; an earlier record counts as begun.
  bool removalBegun = false;
  void RemovalBegins();
  // rel is no longer the move's copy (it was removed): its entry goes.
  void Forget(const QString& rel);

  void Wrote(const QString& rel, const FsEntry& source, const FsEntry& copy, const QByteArray& digest);
  // A file readied at part (a path below the new folder, in its work folder) about to be
  // put at rel: recorded (and flushed) before it is placed, so that after a crash a part
  // still in the work folder tells that it was not. Placed or Unplaced follows.
  void Placing(const QString& rel, const QString& part, const FsEntry& source, const FsEntry& copy,
               const QByteArray& digest);
  // Placed; its entry as it lies now stands for the copy in memory (a rename moved its
  // change time), so that times skip the read later.
  void Placed(const QString& rel, const std::optional<FsEntry>& now) {
    placing.erase(rel);
    if (now) written[rel].copy = *now;
  }
  // Not placed: what was recorded of rel before stands again.
  void Unplaced(const QString& rel);
  struct Placement {
    QString part;
    std::optional<RecordedFile> before;
  };
  std::map<QString, Placement> placing;  // rel -> its part, while placed
  void Kept(const QString& oldRel, const QString& keptRel);
  void Work(const QString& root, const QString& name);
  // A file set aside under work (a path below root) for what it stands for; "" for stands
  // clears it (gone or put back).
  void Aside(const QString& root, const QString& work, const QString& standsFor);
  bool Dirty() const { return !m_pending.isEmpty(); }
  int Pending() const { return m_lines; }
  // Appends what is pending and flushes it; a new record's folder is flushed with it.
  bool Flush(IFileOps& files, FileError* error);
  // The record's file as far as it was flushed (a torn last line is ignored).
  void Load(const IFileOps& files);

 private:
  void Line(const QByteArray& line);
  QByteArray m_pending;
  int m_lines = 0;
  bool m_started = false;  // the version line is on disk
};

// A relative path as the record stores it: its file system bytes, percent-encoded.
QByteArray EncodePath(const QString& rel);
QString DecodePath(const QByteArray& text);

// Entries gathered before the record is flushed.
inline constexpr int kRecordBatch = 128;

}  // namespace tray
