// The sync of the old folder into the new one: what the old folder holds and the new one
// lacks, and what changed in the old folder since the move wrote it while the new folder's
// copy is still as written, goes over; each file readied in the new folder's work folder
// (its digest taken as its bytes pass) and put in place by a no-replace rename or an
// exchange, so that a file in the new folder is never half written nor replaced unseen.
// Each entry is decided by Decide (decision.h).
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>

#include "file_ops.h"
#include "move/record.h"

namespace tray {

// Marks the old folder's version of a file kept beside a changed one: "a (from old folder).txt".
inline constexpr const char* kDefaultKeptMark = "from old folder";

// What the move has done so far, read by the progress dialog on another thread. cancel
// stops the copy (not the final steps after the service took the new folder); abandon
// stops every step where it is, for a program that ends (the note stays for the next start).
struct MoveCounters {
  enum Stage { kChecking, kCopying, kFinishing };
  std::atomic<int> stage{kChecking};
  std::atomic<int64_t> filesDone{0}, filesTotal{0}, bytesDone{0}, bytesTotal{0};
  std::atomic<bool> cancel{false};
  std::atomic<bool> abandon{false};
};

struct SyncOptions {
  MoveRecord* record = nullptr;      // read and added to; null: nothing in dst is known as the move's
  MoveCounters* counters = nullptr;  // files and bytes written; abandon stops the sync
  QString keptMark = QLatin1String(kDefaultKeptMark);
};

struct SyncResult {
  // Files and links of src (paths below it) that have no copy in dst: a folder, or a file
  // where src has a folder, of the same name is in the way. They stay in src.
  QStringList left;
  int copied = 0;  // files and links written into dst
};

// Whether the new folder's file at path (there) is as the record says the move wrote it,
// and whether the old folder's file at path (now) is still the version the move copied:
// by times where they tell, else by the bytes against the recorded digest. Only ever used
// to skip work or to choose a replacement that is proven again by bytes afterwards.
Tri CopyAsWritten(const RecordedFile& recorded, const FsEntry& there, const QString& path, const IFileOps& files);
Tri SourceAsCopied(const RecordedFile& recorded, const FsEntry& now, const QString& path, const IFileOps& files);

// Copies into dst what src holds and dst lacks, and what changed in src since it was
// written into dst while dst's copy is still as written, keeping times; flushed to disk,
// the record too. A file changed on both sides keeps dst's and gets src's beside it under a
// free marked name; a file the record says the move wrote and dst lost stays lost. Resume
// files, FIFOs, sockets and mounted disks are not copied. False on a failed step.
bool SyncTreeInto(const QString& src, const QString& dst, IFileOps& files, const SyncOptions& options,
                  SyncResult* result, FileError* error);

// The name beside rel (a path below dst) for src's version of it: "a (mark).txt", then
// "a (mark 2).txt" and so on, free in both dst and src; "" when none is free.
QString KeptName(const QString& rel, const QString& src, const QString& dst, const QString& mark, const IFileOps& files);

// What a record loaded after a crash says of files being placed: a part still in the work
// folder was not placed (it goes, and its entry with it); one gone from there was.
void SettlePlacements(const QString& dst, MoveRecord& record, IFileOps& files);

}  // namespace tray
