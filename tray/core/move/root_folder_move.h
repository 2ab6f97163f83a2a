// The move of the data folder oldBase/Tirvan to newBase/Tirvan, as the tray drives it. On one
// file system it is a rename. Across file systems the tree is copied to a temporary folder
// beside the target (each file's digest taken as its bytes pass, times kept, everything
// flushed once with its record), checked, and renamed into place; the old folder stays until
// the service has taken the new one, and what arrived in it meanwhile is copied over before
// it goes, file by file (removal.h). A note beside the target names the old folder while
// such a copy is unfinished, and one beside the old base names the target, so that the next
// start or move, once the service has said which folder it uses, removes a copy left by a
// killed program (the service still uses the old folder) or finishes it (the service took
// the new one). A rename the service may or may not have taken (it did not answer) stays,
// with a note beside the old base naming where the folder went, until the service says
// which folder it uses.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "file_ops.h"
#include "move/record.h"
#include "move/removal.h"
#include "move/sync.h"

namespace tray {

inline constexpr const char* kMoveNoteName = ".Tirvan.move";     // beside the target
inline constexpr const char* kMoveTempName = ".Tirvan.moving";   // the copy until it is whole
inline constexpr const char* kMoveAsideName = ".Tirvan.removing";  // an earlier version's old folder, going
inline constexpr const char* kMoveRenamedName = ".Tirvan.renamed";  // beside both bases of a rename
inline constexpr const char* kMoveRecordName = ".Tirvan.move.record";  // beside the note: what was written
inline constexpr const char* kMoveCopiesName = ".Tirvan.copies";  // beside the old base: where copies were begun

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

// What the end of an earlier move could not bring over or remove: the folder the files stay
// in and the files (paths below it; below another folder, that folder's path first).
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
  // The copied links whose text names a place inside the old folder ("link -> target"):
  // they point there still.
  const QStringList& LinksIntoOldFolder() const { return m_linksIntoOld; }
  const QString& To() const { return m_to; }

  // The service did not take the new folder: a rename goes back, a copy is removed file by
  // file; what stays of it (a file saved into it) is returned, paths below To().
  QStringList Undo();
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
  // leaving the rest for the next try. What stayed goes into left.
  void ResolveEarlier(const QString& base, const QString& serviceFolder, MoveCounters* counters = nullptr,
                      LeftBehind* left = nullptr);

 private:
  MoveResult Copy(MoveCounters& counters);
  bool ResolvePending(const QString& base, const QString& serviceFolder, MoveCounters* counters = nullptr,
                      LeftBehind* left = nullptr);
  void ResolveRename(const QString& base, const QString& serviceFolder, LeftBehind* left);
  void RemoveRenameNotes();
  SyncOptions Options(MoveCounters* counters, bool recorded);
  RemovalOptions Removal(MoveRecord* record);
  bool WaitForNoUpload(MoveCounters& counters, const MoveTimings& timings);
  bool ClearEarlier(const QString& base, LeftBehind* left = nullptr);
  bool ClearCopiesBegunFrom(const QString& oldBase);
  void NoteCopy(bool begun);
  // Adds the link at path (rel below the folder) to LinksIntoOldFolder where its text names
  // a place inside the old folder (canonical: the old folder's canonical path, "" to ask).
  void NoteLinkIntoOld(const QString& rel, const QString& link, const QString& fromCanonical = QString());

  QString m_oldBase, m_newBase;
  QChar m_sep;
  IFileOps& m_files;
  QString m_from, m_to, m_temp, m_note, m_recordPath, m_renamedNote, m_renamedBackNote, m_copiesNote;
  bool m_renamed = false;
  bool m_copied = false;
  QString m_keptMark = QLatin1String(kDefaultKeptMark);
  MoveRecord m_record;  // what this move wrote into m_to
  std::function<std::optional<QString>()> m_serviceFolder;
  std::function<int()> m_transferState;
  int m_uploadPollMs = 200;
  QString m_leftKey = QStringLiteral("MSGBOX_MOVELEFT");
  QStringList m_linksIntoOld;
};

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
