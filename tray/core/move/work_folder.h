// The move's private work folder at the top of a root (the old folder, the new one): files
// in flight and files set aside live there under short generated names that the record
// maps to what they stand for. Its name starts with a dot, so that the service hides it,
// and is made fresh (never a user's); the record keeps it.
#pragma once

#include <QString>

#include "file_ops.h"
#include "move/record.h"

namespace tray {

class WorkFolder {
 public:
  WorkFolder(const QString& root, MoveRecord& record, IFileOps& files) : m_root(root), m_record(record), m_files(files) {}
  // The folder's name below the root, made (and recorded) on first use; "" on failure.
  QString Name(FileError* error);
  // A fresh path below the root for one file in the work folder.
  QString NextPath(FileError* error);
  // Whether rel (below the root) is the work folder or lies in it.
  bool Holds(const QString& rel) const;
  // Removes what lies in the work folder that the record does not name (parts whose
  // entries never reached the disk), then the folder once empty.
  void ClearUnrecorded();
  // Removes the work folder once empty.
  void RemoveIfEmpty();

 private:
  QString m_root;
  MoveRecord& m_record;
  IFileOps& m_files;
  unsigned m_next = 0;
};

}  // namespace tray
