// The move of the data folder oldBase/Tirvan to newBase/Tirvan. On one file system it is
// a rename. Across file systems the tree is copied to a temporary folder beside the
// target (every file and folder flushed to disk, times kept), verified, and renamed into
// place; the old folder stays until the service has taken the new one, and what arrived
// in it meanwhile is copied over before it goes. A note beside the target names the old
// folder while such a copy is unfinished, so that the next start or move, once the
// service has said which folder it uses, removes a copy left by a killed program (the
// service still uses the old folder) or finishes it (the service took the new one). A rename the service may or may not have taken (it did
// not answer) stays, with a note beside the old base naming where the folder went, until
// the service says which folder it uses.
//
// Every sync from the old folder into the new one keeps what changed in the new folder: a
// file there is replaced (exchanged in one step) only while it is still as the move wrote
// it; a file new to it goes in only where nothing is; where both sides changed, the old
// folder's version is kept beside it under a marked name. A record beside the note says
// what the move wrote (source as read, copy as written), flushed before anything of the
// old folder goes or anything in the new folder is replaced. The old folder goes file by
// file, each only while its bytes are provably in the new folder, each folder once empty;
// what stays is named.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "file_ops.h"

namespace tray {

inline constexpr const char* kMoveNoteName = ".Tirvan.move";     // beside the target
inline constexpr const char* kMoveTempName = ".Tirvan.moving";   // the copy until it is whole
inline constexpr const char* kMoveAsideName = ".Tirvan.removing";  // the old folder, going
inline constexpr const char* kMoveRenamedName = ".Tirvan.renamed";  // beside both bases of a rename
inline constexpr const char* kMoveRecordName = ".Tirvan.move.record";  // beside the note: what was written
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

// What the move wrote into the new folder, by path below it: each file and link with the
// source as it was read and the copy as it was written, and where an old file's version
// was kept beside a changed one. Kept in a file beside the move's note (path), appended in
// batches and flushed before anything of the old folder goes or anything in the new folder
// is replaced, so that the next start after a crash knows what the move wrote.
enum class Tri { kUnknown, kYes, kNo };

struct RecordedFile {
  FsEntry source;  // as read
  FsEntry copy;    // as written
  // The copy's SHA-256 where its times, or its source's, cannot prove it unchanged later
  // (written in the tick its source was last written in, or a source changed too recently
  // when read); empty otherwise.
  QByteArray digest;
};
struct MoveRecord {
  std::map<QString, RecordedFile> written;  // path in the new folder
  std::map<QString, QString> keptAs;        // path in the old folder -> its kept copy's path
  QString path;                             // the record's file; "" keeps it in memory only

  // The copy at copyPath, just written: its digest is taken where its times prove nothing.
  void Wrote(const QString& rel, const FsEntry& source, const FsEntry& copy, const QString& copyPath,
             const IFileOps& files);
  void Kept(const QString& oldRel, const QString& keptRel);
  // The source of rel, found byte for byte equal to its copy when it was as now: its
  // identity proves it from here on (no second read).
  void Proven(const QString& rel, const FsEntry& source);
  bool Dirty() const { return !m_pending.isEmpty(); }
  int Pending() const { return m_lines; }
  // Appends what is pending and flushes it (with its folder).
  bool Flush(IFileOps& files, FileError* error);
  // The record's file as far as it was flushed (a torn last line is ignored).
  void Load(const IFileOps& files);

 private:
  QByteArray m_pending;
  int m_lines = 0;
};
// Whether the new folder's file at path (there) is as the record says the move wrote it.
Tri CopyAsWritten(const RecordedFile& recorded, const FsEntry& there, const QString& path, const IFileOps& files);
// Whether the old folder's file at path (now) is still the version the move copied.
Tri SourceAsCopied(const RecordedFile& recorded, const FsEntry& now, const QString& path, const IFileOps& files);
// Entries gathered before the record is flushed.
inline constexpr int kRecordBatch = 128;

// What to do with one entry of the old folder against what lies at its place in the new one.
enum class FileAction {
  kSkip,      // nothing: identical, or the new folder's state stands
  kCopy,      // into a free place (no-replace)
  kReplace,   // the move's own unchanged copy is exchanged for the newer version
  kKeepBoth,  // the old folder's version goes beside, under the kept name
  kLeave,     // stays in the old folder and is named
  kMakeDir,   // a folder the new one lacks
  kCompare,   // the contents must be compared first (set sameBytes and decide again)
};
struct FileState {
  FsEntry::Kind srcKind = FsEntry::kFile;
  bool srcIsPart = false;    // the move's own unfinished copy
  bool srcIsResume = false;  // an upload's resume file
  std::optional<FsEntry::Kind> dstKind;  // nothing there
  bool recorded = false;                 // the record says the move wrote this path
  Tri srcUnchanged = Tri::kUnknown;      // the source is as it was read for the copy
  Tri dstAsWritten = Tri::kUnknown;      // the new folder's file is as the move wrote it
  Tri sameBytes = Tri::kUnknown;         // the two hold the same bytes
  bool exchangeRefused = false;          // the new folder's file system takes no exchange
};
FileAction DecideFile(const FileState& state);
// Tri of a recorded identity against the present entry: proven equal, changed, or unknown.
Tri Unchanged(const FsEntry& recorded, const FsEntry& now);
// Names an upload or the move itself uses for files still being written.
bool IsPartName(const QString& rel);
bool IsResumeName(const QString& rel);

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
  // The user's message: MSGBOX_MOVELEFT (a name taken in the new folder), MSGBOX_MOVESTAYED
  // (changed, in use or no plain file), MSGBOX_MOVERENAMEDAPART (an unconfirmed rename's
  // folder that lies outside the one the service uses).
  QString messageKey = QStringLiteral("MSGBOX_MOVELEFT");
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
  // Asks the service which folder it uses (nullopt: no answer). Place asks it before it
  // touches a copy an earlier move left beside either base; without an answer the copy
  // stays and the move is refused.
  void SetServiceFolderProbe(std::function<std::optional<QString>()> probe) { m_serviceFolder = std::move(probe); }
  // The service's transfer state (GetMobileState): the old folder's files go only while it
  // reports no upload, asked every pollMs and waited for at most the settle time. Null: not asked.
  void SetTransferState(std::function<int()> state, int pollMs = 200) {
    m_transferState = std::move(state);
    m_uploadPollMs = pollMs;
  }
  // The message for the files Finish left (see LeftBehind::messageKey).
  const QString& LeftKey() const { return m_leftKey; }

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
  bool ResolvePending(const QString& base, const QString& serviceFolder, MoveCounters* counters = nullptr,
                      LeftBehind* left = nullptr);
  void ResolveRename(const QString& base, const QString& serviceFolder, LeftBehind* left);
  void RemoveRenameNotes();
  SyncOptions Options(MoveCounters* counters, bool recorded);
  bool WaitForNoUpload(MoveCounters& counters, const MoveTimings& timings);
  bool ClearEarlier(const QString& base);

  QString m_oldBase, m_newBase;
  QChar m_sep;
  IFileOps& m_files;
  QString m_from, m_to, m_temp, m_note, m_recordPath, m_renamedNote, m_renamedBackNote;
  bool m_renamed = false;
  bool m_copied = false;
  QString m_keptMark = QLatin1String(kDefaultKeptMark);
  MoveRecord m_record;  // what this move wrote into m_to
  std::function<std::optional<QString>()> m_serviceFolder;
  std::function<int()> m_transferState;
  int m_uploadPollMs = 200;
  QString m_leftKey = QStringLiteral("MSGBOX_MOVELEFT");
};

// Removes the old folder file by file: each file goes only while it is still the version
// whose bytes lie in the new folder (the record's source unchanged, else its contents
// compared just before), each folder only once empty. What stays goes into stayed (paths
// below old). False on a failed step (error).
bool RemoveOldFolder(const QString& old, const QString& dst, IFileOps& files, MoveRecord& record,
                     QStringList* stayed, FileError* error);
// Syncs old into dst and removes what was brought over, again while a round brings something;
// stayed as above, clashed the files a name taken in dst kept back.
bool BringOverAndRemove(const QString& old, const QString& dst, IFileOps& files, const SyncOptions& options,
                        QStringList* stayed, QStringList* clashed, FileError* error);

// Copies into dst what src holds and dst lacks, and what changed in src since the move
// wrote it into dst while dst's copy is still as written (each file readied under a
// temporary name and put in place by a no-replace rename or an exchange, so a file in dst
// is never half written nor replaced unseen), keeping times; flushed to disk, the record
// too. Each file is decided by DecideFile. A file changed on both sides (or one dst holds
// that the record does not know, with other bytes) keeps dst's and gets src's beside it
// under a free marked name; a file the record says the move wrote and dst lost stays
// lost. Part and resume files, FIFOs and sockets are not copied. False on a failed step.
bool SyncTreeInto(const QString& src, const QString& dst, IFileOps& files, const SyncOptions& options,
                  SyncResult* result, FileError* error);

// The name beside rel (a path below dst) for src's version of it: "a (mark).txt", then
// "a (mark 2).txt" and so on, free in both dst and src; "" when none is free.
QString KeptName(const QString& rel, const QString& src, const QString& dst, const QString& mark, const IFileOps& files);

// Resolves a move left unfinished beside base (a copy whose old folder still stands, a
// rename the service did not confirm) now that the service named the folder it uses; what
// could not be brought over from the old folder is returned (see ResolveEarlier).
LeftBehind ResolveEarlierMove(const QString& base, const QString& serviceFolder, QChar sep, IFileOps& files,
                              const QString& keptMark = QString(), MoveCounters* counters = nullptr,
                              std::function<int()> transferState = {});

// Whether an earlier move left a note beside base, so that ResolveEarlierMove has work to do.
bool EarlierMovePending(const QString& base, QChar sep, const IFileOps& files);

// Moves oldBase/Tirvan to newBase/Tirvan with nobody between the steps: Place, then Finish
// without waiting.
MoveResult MoveRootFolder(const QString& oldBase, const QString& newBase, QChar sep, IFileOps& files);

}  // namespace tray
