/*
 * Prepares the data folder for a desktop shell. It writes a .directory file naming the icon and
 * places the help PDF for the chosen language. It also keeps a GTK bookmarks file in which each
 * line is a file URL, optionally followed by a space and a name. Setup runs all three steps and
 * Forget drops an old folder's bookmark; failures are only logged. Every write goes through
 * WriteAtomically, which leaves files with unchanged content untouched.
 */
#include "shell_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

namespace tray {

namespace {

// A file that cannot be opened reads as empty, the same as an empty file; callers treat empty
// content as "not ours".
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A file whose bytes are already right is left alone, so its time and inode stay as they are.
bool WriteAtomically(const QString& path, const QByteArray& data) {
  if (QFileInfo(path).isFile() && ReadAll(path) == data) return true;
  // The parent folder is made first, so a bookmarks file in a missing config folder can still be
  // written.
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(data);
  // QSaveFile writes to a temporary file and replaces path only on commit, so a failed write
  // leaves the old file whole.
  return file.commit();
}

// Percent-encoded file URL; bookmark lines are matched on exactly this text.
QByteArray BookmarkUrl(const QString& folder) { return QUrl::fromLocalFile(folder).toEncoded(); }

}  // namespace

// Languages 0 to 2 each have a help file; any other number gives an empty name, which CopyHelpPdf
// takes as no help file to give.
QString HelpFileName(int language) {
  switch (language) {
    case 0:
      return QStringLiteral("Tirvan帮助说明.pdf");
    case 1:
      return QStringLiteral("Instructions for Tirvan.pdf");
    case 2:
      return QStringLiteral("Tirvan幫助說明.pdf");
    default:
      return {};
  }
}

DesktopShellFolder::DesktopShellFolder(QString iconPath, QString helpFolder, QString bookmarks)
    : m_icon(std::move(iconPath)),
      m_helpFolder(std::move(helpFolder)),
      m_bookmarks(bookmarks.isEmpty() ? DefaultBookmarksPath() : std::move(bookmarks)) {}

QString DesktopShellFolder::DefaultBookmarksPath() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // Falls back to $HOME/.config when XDG_CONFIG_HOME is unset or empty.
  if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
  return config + QStringLiteral("/gtk-3.0/bookmarks");
}

void DesktopShellFolder::Setup(const QString& dataFolder, int language, const QString& displayName) {
  if (!WriteDirectoryFile(dataFolder)) qWarning("cannot give %s its icon", qUtf8Printable(dataFolder));
  if (!CopyHelpPdf(dataFolder, language)) qWarning("cannot copy the help file into %s", qUtf8Printable(dataFolder));
  // Each of the three steps runs even when an earlier one fails.
  if (!SetBookmark(dataFolder, displayName, QString()))
    qWarning("cannot write the bookmark %s", qUtf8Printable(m_bookmarks));
}

void DesktopShellFolder::Forget(const QString& oldDataFolder) {
  if (!SetBookmark(QString(), QString(), oldDataFolder))
    qWarning("cannot write the bookmark %s", qUtf8Printable(m_bookmarks));
}

bool DesktopShellFolder::WriteDirectoryFile(const QString& dataFolder) const {
  // A desktop entry whose Icon key names the icon path; its bytes change only when m_icon does.
  QByteArray text = "[Desktop Entry]\nIcon=" + m_icon.toUtf8() + "\n";
  return WriteAtomically(QDir(dataFolder).filePath(QStringLiteral(".directory")), text);
}

bool DesktopShellFolder::CopyHelpPdf(const QString& dataFolder, int language) const {
  QDir dest(dataFolder);
  QList<QByteArray> ours;
  // The shipped bytes of every language's help file, used to tell copies placed here from a user's
  // own files.
  for (int i = 0; i < 3; ++i) ours << ReadAll(QDir(m_helpFolder).filePath(HelpFileName(i)));
  QString name = HelpFileName(language);
  QString source = QDir(m_helpFolder).filePath(name);
  // Removes only copies of shipped files that are not the right one. For example, with language 1,
  // an unchanged copy of file 0 is removed, an unchanged file 1 is kept, and an edited file of
  // either is kept.
  for (int i = 0; i < 3; ++i) {
    QString path = dest.filePath(HelpFileName(i));
    if (!QFileInfo::exists(path)) continue;
    QByteArray existing = ReadAll(path);
    // An empty or unreadable file is never removed, and an unreadable shipped file yields an empty
    // entry that matches nothing.
    if (existing.isEmpty() || !ours.contains(existing)) continue;  // a user's file stays
    if (i == language && existing == ours[i]) continue;            // already the right copy
    QFile::remove(path);
  }
  if (name.isEmpty() || !QFileInfo::exists(source)) return true;  // no help file to give
  // A file of that name that survived the loop is either the right copy or a user's file, and it
  // is not overwritten.
  if (QFileInfo::exists(dest.filePath(name))) return true;         // a user's file stays
  return QFile::copy(source, dest.filePath(name));
}

bool DesktopShellFolder::SetBookmark(const QString& dataFolder, const QString& displayName,
                                     const QString& replaced) const {
  // An empty folder means nothing to add or to drop, so Setup only adds and Forget only drops.
  QByteArray add = dataFolder.isEmpty() ? QByteArray() : BookmarkUrl(dataFolder);
  QByteArray drop = replaced.isEmpty() ? QByteArray() : BookmarkUrl(replaced);
  QList<QByteArray> lines;
  bool changed = false;
  for (const QByteArray& line : ReadAll(m_bookmarks).split('\n')) {
    if (line.isEmpty()) continue;
    // The URL is the text before the first space; a line without a space is all URL.
    QByteArray url = line.left(line.indexOf(' ') < 0 ? line.size() : line.indexOf(' '));
    // A line for the folder being added is dropped here and re-appended below with the current
    // name, which also moves it to the end.
    if (url == add || url == drop) {
      changed = true;
      continue;
    }
    lines << line;
  }
  if (!add.isEmpty()) {
    lines << (displayName.isEmpty() ? add : add + ' ' + displayName.toUtf8());
    changed = true;
  }
  // When nothing matched and nothing was added, the file is neither created nor rewritten.
  if (!changed) return true;
  return WriteAtomically(m_bookmarks, lines.join('\n') + '\n');
}

}  // namespace tray
