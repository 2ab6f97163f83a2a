// What becomes of one entry of the old folder, against what lies at its place in the new
// one, while the two are synced and when the old folder (or a copy the move left) is
// removed. Every case is one row of one table (decision.cpp), and every outcome names its
// reason, for the log and the user.
#pragma once

#include <QString>

#include <optional>

#include "file_ops.h"
#include "move/record.h"

namespace tray {

enum class FileAction {
  kSkip,     // nothing: identical, or the new folder's state stands
  kCopy,     // into a free place (no-replace)
  kReplace,  // the move's own unchanged copy is exchanged for the newer version
  kKeepBoth, // the old folder's version goes beside, under the kept name
  kLeave,    // stays where it is and is named
  kMakeDir,  // a folder the new one lacks
  kCompare,  // the bytes must be read first (set sameBytes and decide again)
  kRemove,   // the removal: its bytes are proven to be in the new folder; it goes
};

enum class Reason {
  kIdentical,         // the same bytes on both sides
  kCopiedAsIs,        // the new folder holds this very version (or the user's later one)
  kNew,               // nothing at its place in the new folder
  kFolder,            // a folder
  kChangedSinceCopy,  // the old version changed; the new folder's copy is still the move's
  kDeletedThere,      // the user deleted the move's copy in the new folder
  kChangedBoth,       // both sides changed, or the new folder's file is not the move's
  kNoExchange,        // the new folder's file system cannot swap two files
  kUnproven,          // times prove nothing: the bytes decide
  kStillWritten,      // an upload's resume file or the move's own work
  kNotPlain,          // a FIFO, socket or device
  kFolderInTheWay,    // a folder of that name is in the new folder
  kOtherInTheWay,     // something that is not a plain file is in the way
  kMountPoint,        // another file system is mounted there: not crossed
  kUnreadable,        // it cannot be read
  kInUse,             // another program holds it open
  kTransferRunning,   // not the tray's own, and the service reports a transfer
  kNotTheMovesCopy,   // in a copy the move made, but not as the move wrote it
  kNotRemovable,      // the tray may not remove it (rights, a read-only disk)
};

// Where the decision is taken.
enum class Stage {
  kSync,        // the old folder's entry against the new folder
  kRemoveOld,   // the old folder's entry, set aside, before it is unlinked
  kRemoveCopy,  // an entry of a copy the move made that is not used (undo, a retry)
};

struct FileState {
  Stage stage = Stage::kSync;
  FsEntry::Kind srcKind = FsEntry::kFile;
  bool srcIsWork = false;    // an upload's resume file, or the move's own
  bool mountPoint = false;   // another file system is mounted here
  bool unreadable = false;
  std::optional<FsEntry::Kind> dstKind;  // nothing there
  bool recorded = false;                 // the record says the move wrote this path
  Tri srcUnchanged = Tri::kUnknown;      // the source is provably as it was read for the copy
  Tri dstAsWritten = Tri::kUnknown;      // the new folder's file is as the move wrote it
  Tri sameBytes = Tri::kUnknown;         // sync: the two hold the same bytes; removal: its
                                         // bytes, read again, equal the copy's
  bool exchangeRefused = false;          // the new folder's file system takes no exchange
  // The removal: another program has it open; the tray could not lease it (not its own)
  // and the service reports a transfer.
  bool heldOpen = false;
  bool notOwnedWhileTransfer = false;
};

struct Decision {
  FileAction action;
  Reason reason;
};

Decision Decide(const FileState& state);
// The reason as the log says it.
const char* ReasonText(Reason reason);

// Tri of a recorded identity against the present entry: proven equal, changed, or unknown.
// Only ever used to skip work: it never proves a removal.
Tri Unchanged(const FsEntry& recorded, const FsEntry& now);
// Names an upload uses for files still being written.
bool IsResumeName(const QString& rel);

}  // namespace tray
