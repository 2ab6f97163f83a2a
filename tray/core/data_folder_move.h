// The move of the data folder oldBase/Tirvan to newBase/Tirvan. On one file system it is
// a rename. Across file systems the tree is copied to a temporary folder beside the
// target (every file and folder flushed to disk, times kept), verified, and renamed into
// place; the old folder stays until the service has taken the new one, and what arrived
// in it meanwhile is copied over before it goes. A note beside the target names the old
// folder while such a copy is unfinished, so that the next move recognises a copy left by
// a killed program and removes it (the service still uses the old folder) or finishes it
// (the service took the new one). A rename the service may or may not have taken (it did
// not answer) stays, with a note beside the old base naming where the folder went, until
// the service says which folder it uses.
//
// Every sync from the old folder into the new one keeps what changed in the new folder: a
// file there is replaced only while it is still as the move wrote it; where both sides
// changed, the old folder's version is kept beside it under a marked name. The old folder
// goes only when each of its files has an identical copy in the new folder (or a newer
// version of the copy the move made there); what could not be brought over stays in it.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <map>

#include "file_ops.h"

namespace tray {

inline constexpr const char* kMoveNoteName = ".Tirvan.move";     // beside the target
inline constexpr const char* kMoveTempName = ".Tirvan.moving";   // the copy until it is whole
inline constexpr const char* kMoveAsideName = ".Tirvan.removing";  // the old folder, going
inline constexpr const char* kMoveRenamedName = ".Tirvan.renamed";  // beside both bases of a rename
// Marks the old folder's version of a file kept beside a changed one: "a (from old folder).txt".
inline constexpr const char* kDefaultKeptMark = "from old folder";

enum class MoveOutcome {
  kMoved,          // the data folder now lies in the new base
  kNothingToMove,  // no data folder in the old base (a first choice)
  kSameBase,       // the new base is the old one
  kTargetExists,   // the new base already holds a folder "Tirvan"
  kTargetInside,   // the new base lies inside the data folder
  kFailed,         // the move failed; the old folder stays as it was
  kNoSpace,        // the target's disk is too small; nothing is left there
  kCancelled,      // the user stopped the copy; the old folder stays as it was
};

struct MoveResult {
  MoveOutcome outcome;
  QString error;  // for kFailed and kNoSpace
};

// What the copy has done so far, read by the progress dialog on another thread. cancel
// stops the copy (not the final steps after the service took the new folder); abandon
// stops every step where it is, for a program that ends (the note stays for the next start).
struct MoveCounters {
  enum Stage { kChecking, kCopying, kFinishing };
  std::atomic<int> stage{kChecking};
  std::atomic<int64_t> filesDone{0}, filesTotal{0}, bytesDone{0}, bytesTotal{0};
  std::atomic<bool> cancel{false};
  std::atomic<bool> abandon{false};
};

// What the move wrote into the new folder, by path below it: each file and link as it lay
// there once written, and where an old file's version was kept beside a changed one.
struct MoveRecord {
  std::map<QString, FsEntry> written;  // path in the new folder -> the entry as written
  std::map<QString, QString> keptAs;   // path in the old folder -> its kept copy's path
};

struct SyncOptions {
  MoveRecord* record = nullptr;  // read and added to; null: nothing in dst is known as the move's
  MoveCounters* counters = nullptr;  // files and bytes written; abandon stops the sync
  QString keptMark = QLatin1String(kDefaultKeptMark);
};

struct SyncResult {
  // Files and links of src (paths below it) that have no copy in dst: a folder, or a file
  // where src has a folder, of the same name is in the way. They stay in src.
  QStringList left;
  int copied = 0;  // files and links written into dst
};

// What the end of an earlier move could not bring over: the folder the files stay in and
// the files (paths below it; below another folder, that folder's path first).
struct LeftBehind {
  QString folder;
  QStringList files;
};

struct MoveTimings {
  // The old folder must have been unchanged this long before it is removed (uploads that
  // were still writing into it finish first) ...
  int quietMs = 2000;
  // ... waiting at most this long; past it the old folder stays.
  int settleMs = 600000;
  // TIRVAN_MOVE_QUIET_MS and TIRVAN_MOVE_SETTLE_MS, else the defaults.
  static MoveTimings FromEnvironment();
};

class RootFolderMove {
 public:
  RootFolderMove(QString oldBase, QString newBase, QChar sep, IFileOps& files);
  // The text that marks a kept version's name (kDefaultKeptMark when empty).
  void SetKeptMark(const QString& mark);

  // Clears up after an unfinished earlier move, checks the target, and puts the data folder
  // in place: renamed, or copied with the old folder left standing (Copied()).
  MoveResult Place(MoveCounters& counters);
  bool Renamed() const { return m_renamed; }
  bool Copied() const { return m_copied; }
  const QString& From() const { return m_from; }
  const QString& To() const { return m_to; }

  // The service did not take the new folder: a rename goes back, a copy is removed.
  void Undo();
  // The service took the new folder: a rename's note goes. Without this call (the service
  // did not answer) a renamed folder stays where the service was told to look, and the
  // notes beside both bases name it until the service's word on its folder decides
  // (ResolveEarlierMove).
  void Taken();
  // The service took the new folder: once the old folder has been quiet, what arrived
  // there is copied over and the old folder removed. False when the old folder stays: it
  // did not settle in time or could not be removed (error names it), or files of it could
  // not be brought over (left names them, paths below the old folder, and error the folder).
  bool Finish(MoveCounters& counters, const MoveTimings& timings, QString* error, QStringList* left = nullptr);

  // What is left of an earlier move beside base, once the service named the folder it uses.
  // counters (may be null) counts the files and bytes copied; its abandon stops the copy,
  // leaving the rest for the next try. What stayed in the old folder goes into left.
  void ResolveEarlier(const QString& base, const QString& serviceFolder, MoveCounters* counters = nullptr,
                      LeftBehind* left = nullptr);

 private:
  MoveResult Copy(MoveCounters& counters);
  void ResolvePending(const QString& base, const QString& serviceFolder, MoveCounters* counters = nullptr,
                      LeftBehind* left = nullptr);
  void ResolveRename(const QString& base, const QString& serviceFolder);
  void RemoveRenameNotes();
  SyncOptions Options(MoveCounters* counters, bool recorded);

  QString m_oldBase, m_newBase;
  QChar m_sep;
  IFileOps& m_files;
  QString m_from, m_to, m_temp, m_note, m_renamedNote, m_renamedBackNote;
  bool m_renamed = false;
  bool m_copied = false;
  QString m_keptMark = QLatin1String(kDefaultKeptMark);
  MoveRecord m_record;  // what this move wrote into m_to
};

// Copies into dst what src holds and dst lacks, and what changed in src since the move
// wrote it into dst while dst's copy is still as written (each file through a temporary
// name, so a file in dst is never half written), keeping times; flushed to disk. A file
// changed on both sides (or one dst holds that the record does not know) keeps dst's and
// gets src's beside it under a free marked name. False on a failed step (error).
bool SyncTreeInto(const QString& src, const QString& dst, IFileOps& files, const SyncOptions& options,
                  SyncResult* result, FileError* error);

// The name beside rel (a path below dst) for src's version of it: "a (mark).txt", then
// "a (mark 2).txt" and so on, free in both dst and src; "" when none is free.
QString KeptName(const QString& rel, const QString& src, const QString& dst, const QString& mark, const IFileOps& files);

// Resolves a move left unfinished beside base (a copy whose old folder still stands, a
// rename the service did not confirm) now that the service named the folder it uses; what
// could not be brought over from the old folder is returned (see ResolveEarlier).
LeftBehind ResolveEarlierMove(const QString& base, const QString& serviceFolder, QChar sep, IFileOps& files,
                              const QString& keptMark = QString(), MoveCounters* counters = nullptr);

// Whether an earlier move left a note beside base, so that ResolveEarlierMove has work to do.
bool EarlierMovePending(const QString& base, QChar sep, const IFileOps& files);

// Moves oldBase/Tirvan to newBase/Tirvan with nobody between the steps: Place, then Finish
// without waiting.
MoveResult MoveRootFolder(const QString& oldBase, const QString& newBase, QChar sep, IFileOps& files);

}  // namespace tray
