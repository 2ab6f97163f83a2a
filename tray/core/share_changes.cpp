/*
 * Gathers the shares page's pending state and keeps its root folder row in step. SharePending
 * queues share adds and removes in the order they happen, a checked data-folder move and an
 * autostart flag; Take hands them over reduced and Cancel undoes them in the list. Both end by
 * clearing every pending item. RootFolder owns one root row in the list and the default folders
 * derived from its base; each new root or base replaces the earlier row before the defaults are
 * rebuilt.
 */
#include "share_changes.h"

#include <QDir>

namespace tray {

SharePending::Pick SharePending::PickDataFolder(const std::optional<QString>& picked, const QString& currentBase,
                                                const SystemFolders& folders) {
  // A missing pick, an empty text or a relative path is refused before anything else, so the
  // pending move stays as it was.
  if (!picked || picked->isEmpty() || !QDir::isAbsolutePath(*picked)) return Pick::kRefused;
  const QString target = QDir::cleanPath(*picked);
  if (!currentBase.isEmpty()) {
    const QString base = QDir::cleanPath(currentBase);
    // Both sides are cleaned first, so a base of "/b" picked again as "/b/" counts as the same
    // folder and drops any pending move.
    if (target == base) {
      m_moveTo.reset();
      return Pick::kCleared;
    }
    const QString root = JoinFolder(base, QLatin1String(kDataFolderName), QLatin1Char('/'));
    // The appended slash keeps a sibling out: with root /b/N, the folder /b/N/x is inside while
    // /b/Nx is not.
    if (target == root || target.startsWith(root + QLatin1Char('/'))) return Pick::kInside;
  }
  // Checks the folder the data folder would become, the target with the data folder's name
  // appended, rather than the picked folder itself.
  if (!IsAllowedShareFolder(JoinFolder(target, QLatin1String(kDataFolderName), QLatin1Char('/')), folders)) {
    return Pick::kSystem;
  }
  m_moveTo = target;
  return Pick::kFlagged;
}

SharePending::Applied SharePending::Take() {
  // Changes are reduced by ReduceShareChanges before Clear drops them, so the caller gets the net
  // delta.
  Applied a{ReduceShareChanges(m_changes), m_moveTo, m_autoStartChanged};
  Clear();
  return a;
}

void SharePending::Cancel(IShareList& list) {
  for (auto it = m_changes.rbegin(); it != m_changes.rend(); ++it) {
    const QString path = QString::fromStdString(it->path);
    // An add is undone by deleting its row; a remove is undone by showing the row again at
    // position -1.
    if (it->op == ShareChange::kAdd) {
      DeleteShareListItem(list, path);
    } else {
      ShowShareListItem(path, -1, list);  // a row the list showed before
    }
  }
  Clear();
}

void SharePending::Clear() {
  m_changes.clear();
  m_moveTo.reset();
  m_autoStartChanged = false;
}

void RootFolder::Place(IShareList& list, const QString& root) {
  // The earlier root's row goes first, so the list holds one root row at a time.
  if (!m_root.isEmpty()) DeleteShareListItem(list, m_root);
  m_root = root;
  ShowShareListItem(m_root, -1, list);
}

void RootFolder::ApplyDefShare(IShareList& list, const QString& root, QChar sep, const ILanguages& languages,
                               IFileOps& files) {
  Place(list, root);
  m_base = BaseOfDataFolder(root, sep);
  RefillDefaults(sep, languages);
  // When no base can be derived, RefillDefaults has kept the earlier defaults, and no folders are
  // made.
  if (m_base.isEmpty()) return;
  // Folders that cannot be made are only logged; the root is shown either way.
  const QStringList failed = CreateDefShareFolders(m_defaults, files);
  if (!failed.isEmpty()) qWarning("cannot create the default folders: %s", qUtf8Printable(failed.join(QStringLiteral(", "))));
}

void RootFolder::ShowRootFolder(IShareList& list, const QString& newBase, QChar sep, const ILanguages& languages) {
  Place(list, JoinFolder(newBase, QLatin1String(kDataFolderName), sep));
  m_base = newBase;
  RefillDefaults(sep, languages);
}

void RootFolder::RefillDefaults(QChar sep, const ILanguages& languages) {
  if (m_base.isEmpty()) return;
  m_defaults = BuildDefShare(m_base, sep, languages);
}

}  // namespace tray
