#include "move/work_folder.h"

#include <QRandomGenerator>

#include "move/paths.h"

namespace tray {

QString WorkFolder::Name(FileError* error) {
  auto known = m_record.workFolders.find(m_root);
  if (known != m_record.workFolders.end() && m_files.IsDir(Under(m_root, known->second))) return known->second;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const QString name = QStringLiteral(".tirvan-work-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    if (m_files.Exists(Under(m_root, name))) continue;  // a name somebody has: never taken
    FileError made;
    if (!m_files.MakeDir(Under(m_root, name), &made)) {
      if (m_files.Exists(Under(m_root, name))) continue;
      if (error) *error = made;
      return QString();
    }
    m_record.Work(m_root, name);
    return name;
  }
  if (error) error->text = QStringLiteral("%1: no free name for the move's work folder").arg(m_root);
  return QString();
}

QString WorkFolder::NextPath(FileError* error) {
  const QString name = Name(error);
  if (name.isEmpty()) return QString();
  for (;;) {
    const QString rel = QStringLiteral("%1/%2").arg(name).arg(++m_next, 0, 36);
    if (!m_files.Exists(Under(m_root, rel))) return rel;
  }
}

bool WorkFolder::Holds(const QString& rel) const {
  auto known = m_record.workFolders.find(m_root);
  if (known == m_record.workFolders.end()) return false;
  return rel == known->second || rel.startsWith(known->second + QLatin1Char('/'));
}

void WorkFolder::RemoveIfEmpty() {
  auto known = m_record.workFolders.find(m_root);
  if (known == m_record.workFolders.end()) return;
  FileError ignored;
  m_files.RemoveEmptyDir(Under(m_root, known->second), &ignored);
}

}  // namespace tray
