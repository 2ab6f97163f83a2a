/*
 * Keeps one work folder per root, whose name the move record holds in its workFolders map keyed by
 * root. Name finds that folder or makes a new one, and it records and flushes the name before the
 * directory exists. NextPath hands out unused paths inside the folder from a counter that each
 * object keeps. Holds tests membership by prefix, and ClearUnrecorded deletes files that the
 * record's asides and placing entries do not name before RemoveIfEmpty drops the empty folder.
 */
#include "move/work_folder.h"

#include <QRandomGenerator>

#include <set>
#include <vector>

#include "move/paths.h"

namespace tray {

QString WorkFolder::Name(FileError* error) {
  auto known = m_record.workFolders.find(m_root);
  // A recorded name is reused only while its directory still exists; otherwise a new name is
  // drawn.
  if (known != m_record.workFolders.end() && m_files.IsDir(Under(m_root, known->second))) return known->second;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Eight zero-padded lowercase hex digits from a random 32-bit value, so 0x2a gives
    // ".tirvan-work-0000002a"; after sixteen taken names the call gives up.
    const QString name = QStringLiteral(".tirvan-work-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    if (m_files.Exists(Under(m_root, name))) continue;  // a name somebody has: never taken
    // Recorded on disk before it is made: whatever lies in it is the move's.
    m_record.Work(m_root, name);
    // The directory is made only after the record holding its name has reached the disk, so a name
    // is returned only once the record already names it.
    if (!m_record.Flush(m_files, error)) return QString();
    FileError made;
    if (!m_files.MakeDir(Under(m_root, name), &made)) {
      // Something made this name meanwhile, so another name is tried.
      if (m_files.Exists(Under(m_root, name))) continue;
      if (error) *error = made;
      return QString();
    }
    return name;
  }
  if (error) error->text = QStringLiteral("%1: no free name for the move's work folder").arg(m_root);
  return QString();
}

QString WorkFolder::NextPath(FileError* error) {
  const QString name = Name(error);
  if (name.isEmpty()) return QString();
  for (;;) {
    // m_next is incremented first and written in base 36, so the first call gives "name/1" and the
    // 36th gives "name/10"; a path that exists is skipped.
    const QString rel = QStringLiteral("%1/%2").arg(name).arg(++m_next, 0, 36);
    if (!m_files.Exists(Under(m_root, rel))) return rel;
  }
}

bool WorkFolder::Holds(const QString& rel) const {
  auto known = m_record.workFolders.find(m_root);
  if (known == m_record.workFolders.end()) return false;
  // The slash is required so that a sibling such as the name followed by "x" does not count as
  // inside.
  return rel == known->second || rel.startsWith(known->second + QLatin1Char('/'));
}

void WorkFolder::ClearUnrecorded() {
  auto known = m_record.workFolders.find(m_root);
  if (known == m_record.workFolders.end()) return;
  const QString folder = Under(m_root, known->second);
  std::vector<FsEntry> tree;
  FileError error;
  if (!m_files.IsDir(folder) || !m_files.ListTree(folder, &tree, &error)) return;
  std::set<QString> named;
  for (const auto& [at, standsFor] : m_record.asides) named.insert(at);
  // Asides are keyed by full path, while placing parts are relative and are put under the root, so
  // both can be matched against the tree's full paths.
  for (const auto& [rel, placement] : m_record.placing) named.insert(Under(m_root, placement.part));
  for (const FsEntry& e : tree) {
    const QString path = Under(folder, e.rel);
    // An empty rel is the folder itself; directories are kept, and removal errors are not acted
    // on.
    if (e.rel.isEmpty() || e.kind == FsEntry::kDir || named.count(path)) continue;
    // A part written before its entry reached the disk, so never placed: a copy of a file
    // the old folder still holds.
    qInfo("%s, a part the move never placed, goes", qUtf8Printable(path));
    m_files.RemoveFile(path, &error);
  }
  RemoveIfEmpty();
}

void WorkFolder::RemoveIfEmpty() {
  auto known = m_record.workFolders.find(m_root);
  if (known == m_record.workFolders.end()) return;
  FileError ignored;
  m_files.RemoveEmptyDir(Under(m_root, known->second), &ignored);
}

}  // namespace tray
