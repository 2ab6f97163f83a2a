// The removal of what the move no longer needs, file by file and never a whole tree: the
// old folder once its files are in the new one, and a copy the move made that is not used
// (undone, or a retry's). A file goes only when, at its last look, its bytes equal what
// the move copied (the recorded digest of the bytes as they passed, or the other file read
// whole) and nobody else has it open; an old file is first set aside into the old folder's
// work folder, so that nobody opens it by its name meanwhile. A folder goes only once empty.
// Whatever stays is named.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include "file_ops.h"
#include "move/record.h"
#include "move/sync.h"

namespace tray {

struct RemovalOptions {
  MoveRecord* record = nullptr;
  // Whether the service reports no transfer: a file the tray cannot lease (not its own)
  // goes only then. Null: none runs.
  std::function<bool()> transferIdle;
};

// Removes the old folder file by file against its copy in dst (the record's digests, else
// the new folder's file read whole). What stays goes into stayed (paths below old). False on
// a failed step (error).
bool RemoveOldFolder(const QString& old, const QString& dst, IFileOps& files, const RemovalOptions& options,
                     QStringList* stayed, FileError* error);

// Before the old folder's removal has begun: each copy in dst of a file the user deleted
// in old since the move copied it goes where it is still as the move wrote it (its bytes
// against the recorded digest, set aside, leased, unlinked); the rest stays, named in
// stayed as paths under dst.
bool DropDeletedCopies(const QString& old, const QString& dst, IFileOps& files, const RemovalOptions& options,
                       QStringList* stayed, FileError* error);

// Syncs old into dst and removes what was brought over, again while a round brings something;
// stayed as above (with what DropDeletedCopies kept in dst), clashed the files a name taken in dst kept back.
bool BringOverAndRemove(const QString& old, const QString& dst, IFileOps& files, const SyncOptions& sync,
                        const RemovalOptions& removal, QStringList* stayed, QStringList* clashed, FileError* error);

// Removes a copy the move made of source that is not used: each file only while it is as
// the move wrote it (its recorded digest, or, where it is not recorded yet, the same bytes
// as the start of its source). The paths below copy that stay are returned; copy itself
// goes once empty.
QStringList RemoveCopy(const QString& copy, const QString& source, IFileOps& files, const RemovalOptions& options);

// Removes the empty folders below root, deepest first, and root itself unless keepRoot;
// false when a file (or a folder that cannot go) stays.
bool RemoveEmptyFolders(const QString& root, IFileOps& files, bool keepRoot = false);

}  // namespace tray
