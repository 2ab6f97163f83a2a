// What an earlier move left, settled by the service's word on the folder it uses: a copy
// whose old folder still stands, a copy begun elsewhere and left, a rename the service did
// not confirm.
#include "move/root_folder_move.h"

#include <algorithm>

#include "default_folders.h"
#include "move/paths.h"

namespace tray {

namespace {

// Files of `stayed` that only a name taken in the new folder kept back.
bool OnlyClashes(const QStringList& stayed, const QStringList& clashed) {
  return std::all_of(stayed.begin(), stayed.end(), [&](const QString& rel) { return clashed.contains(rel); });
}

void AddLeft(LeftBehind* left, const QString& folder, const QStringList& files, const QString& key) {
  if (!left || files.isEmpty()) return;
  if (key != QLatin1String("MSGBOX_MOVELEFT")) left->messageKey = key;
  if (left->folder.isEmpty()) {
    left->folder = folder;
    left->files += files;
  } else {
    for (const QString& rel : files) left->files << JoinFolder(folder, rel, QLatin1Char('/'));
  }
}

}  // namespace

bool RootFolderMove::ResolvePending(const QString& base, const QString& serviceFolder, MoveCounters* counters,
                                    LeftBehind* left) {
  const QString note = JoinFolder(base, QLatin1String(kMoveNoteName), m_sep);
  std::optional<QString> source = m_files.ReadNote(note);
  if (!source) return true;
  const QString temp = JoinFolder(base, QLatin1String(kMoveTempName), m_sep);
  const QString target = JoinFolder(base, QLatin1String(kDataFolderName), m_sep);
  // What the move wrote, as far as its record was flushed; a note without one (an older
  // version's) is settled by comparing contents.
  MoveRecord record;
  record.path = JoinFolder(base, QLatin1String(kMoveRecordName), m_sep);
  record.Load(m_files);
  const SyncOptions options{&record, counters, m_keptMark};
  FileError error;
  const bool sourceThere = !source->isEmpty() && *source != target && m_files.IsDir(*source);
  const QString service = m_files.Canonical(serviceFolder);
  bool settled = true;
  if (!serviceFolder.isEmpty() && m_files.Canonical(target) == service) {
    // The service took the copy: the old folder's late arrivals follow, then its files go
    // one by one, each only while its bytes are in the new folder.
    MoveCounters none;
    if (!WaitForNoUpload(counters ? *counters : none, MoveTimings{})) {
      qInfo("an upload still runs; the end of the earlier move of %s waits", qUtf8Printable(*source));
      return false;
    }
    const QString aside = JoinFolder(BaseOfDataFolder(*source, m_sep), QLatin1String(kMoveAsideName), m_sep);
    QStringList olds;
    if (!source->isEmpty() && m_files.IsDir(aside)) olds << aside;
    if (sourceThere) olds << *source;
    for (const QString& old : olds) {
      QStringList stayed, clashed;
      if (!BringOverAndRemove(old, target, m_files, options, Removal(&record), &stayed, &clashed, &error)) {
        qWarning("cannot finish the earlier move from %s: %s", qUtf8Printable(old), qUtf8Printable(error.text));
        return false;  // the note stays for the next try
      }
      if (stayed.isEmpty()) continue;
      QString kept = old, why;
      if (old == aside && !m_files.Exists(*source) && m_files.Rename(aside, *source, &why)) kept = *source;
      qWarning("%lld files of %s stay in %s: %s", static_cast<long long>(stayed.size()), qUtf8Printable(old),
               qUtf8Printable(kept), qUtf8Printable(stayed.join(QStringLiteral(", "))));
      AddLeft(left, kept, stayed, QLatin1String(OnlyClashes(stayed, clashed) ? "MSGBOX_MOVELEFT" : "MSGBOX_MOVESTAYED"));
    }
    qInfo("finished the earlier move of %s to %s: its files are in %s", qUtf8Printable(*source), qUtf8Printable(target),
          qUtf8Printable(target));
  } else if (sourceThere && !serviceFolder.isEmpty() && m_files.Canonical(*source) == service) {
    // The service still uses the old folder, as it said: the copy was not in use and goes,
    // file by file as the move wrote it; a file saved into it stays, named.
    const QStringList stayed = RemoveCopy(target, *source, m_files, Removal(&record));
    if (!stayed.isEmpty()) {
      qWarning("the unfinished copy %s stays with files that are not the move's: %s", qUtf8Printable(target),
               qUtf8Printable(stayed.join(QStringLiteral(", "))));
      AddLeft(left, target, stayed, QStringLiteral("MSGBOX_MOVECOPYSTAYED"));
      settled = false;
    } else {
      qInfo("removed the unfinished copy of %s in %s", qUtf8Printable(*source), qUtf8Printable(base));
    }
  } else if (!sourceThere) {
    qInfo("the old folder of the copy %s is gone; the copy stays", qUtf8Printable(target));
  } else {
    qWarning("the service uses %s, neither %s nor its copy %s; both stay", qUtf8Printable(serviceFolder),
             qUtf8Printable(*source), qUtf8Printable(target));
    return false;
  }
  if (m_files.Exists(temp)) {
    const QStringList stayed = RemoveCopy(temp, sourceThere ? *source : QString(), m_files, Removal(&record));
    if (!stayed.isEmpty()) {
      qWarning("%s stays with %s", qUtf8Printable(temp), qUtf8Printable(stayed.join(QStringLiteral(", "))));
      AddLeft(left, temp, stayed, QStringLiteral("MSGBOX_MOVECOPYSTAYED"));
      settled = false;
    }
  }
  if (!settled) return true;  // the note and record stay with what stayed
  if (!source->isEmpty()) {
    // The old base's note of copies begun from it.
    RootFolderMove from(BaseOfDataFolder(*source, m_sep), base, m_sep, m_files);
    from.NoteCopy(false);
  }
  if (!m_files.RemoveFile(record.path, &error) || !m_files.RemoveFile(note, &error)) {
    qWarning("cannot remove %s: %s", qUtf8Printable(note), qUtf8Printable(error.text));
  }
  return true;
}

void RootFolderMove::ResolveRename(const QString& base, const QString& serviceFolder, LeftBehind* left) {
  // A rename leaves one note beside each base, each naming the other base's data folder.
  const QString note = JoinFolder(base, QLatin1String(kMoveRenamedName), m_sep);
  std::optional<QString> otherEnd = m_files.ReadNote(note);
  if (!otherEnd) return;
  const QString here = JoinFolder(base, QLatin1String(kDataFolderName), m_sep);
  const QString service = m_files.Canonical(serviceFolder);
  QString target, other;
  if (service == m_files.Canonical(here)) {
    target = here;
    other = *otherEnd;
  } else if (!otherEnd->isEmpty() && service == m_files.Canonical(*otherEnd)) {
    target = *otherEnd;
    other = here;
  }
  auto holdsNoFiles = [this](const QString& path) {
    if (!m_files.Exists(path)) return true;
    std::vector<FsEntry> tree;
    FileError error;
    if (!m_files.ListTree(path, &tree, &error)) return false;
    return std::all_of(tree.begin(), tree.end(), [](const FsEntry& e) { return e.kind == FsEntry::kDir; });
  };
  QString why;
  if (target.isEmpty()) {
    qInfo("the service uses %s; the earlier rename between %s and %s is left as it is", qUtf8Printable(serviceFolder),
          qUtf8Printable(here), qUtf8Printable(*otherEnd));
  } else if (other.isEmpty() || holdsNoFiles(other)) {
    qInfo("the service uses %s, where the data folder is", qUtf8Printable(target));
  } else if (!holdsNoFiles(target) || !RemoveEmptyFolders(target, m_files, true)) {
    // Both ends hold files: neither is touched, and the user learns that the renamed data
    // folder lies outside the folder the service uses.
    qWarning("the service uses %s, which holds files, while the data folder was renamed to %s; both stay",
             qUtf8Printable(target), qUtf8Printable(other));
    if (left) {
      std::vector<FsEntry> tree;
      FileError listError;
      QStringList names;
      if (m_files.ListTree(other, &tree, &listError)) {
        for (const FsEntry& e : tree) {
          if (e.kind != FsEntry::kDir) names << e.rel;
        }
      }
      *left = LeftBehind{other, names, QStringLiteral("MSGBOX_MOVERENAMEDAPART")};
    }
  } else if (!m_files.Rename(other, target, &why)) {
    // Renamed onto the emptied target only: a file that landed there meanwhile keeps it.
    qWarning("cannot move %s to %s, where the service looks: %s", qUtf8Printable(other), qUtf8Printable(target),
             qUtf8Printable(why));
    return;  // the notes stay for the next try
  } else {
    qInfo("the service uses %s: the data folder went back there from %s", qUtf8Printable(target),
          qUtf8Printable(other));
  }
  FileError error;
  if (!otherEnd->isEmpty()) {
    const QString partner = JoinFolder(BaseOfDataFolder(*otherEnd, m_sep), QLatin1String(kMoveRenamedName), m_sep);
    if (m_files.ReadNote(partner) == here && !m_files.RemoveFile(partner, &error)) {
      qWarning("cannot remove %s: %s", qUtf8Printable(partner), qUtf8Printable(error.text));
    }
  }
  if (!m_files.RemoveFile(note, &error)) qWarning("cannot remove %s: %s", qUtf8Printable(note), qUtf8Printable(error.text));
}

void RootFolderMove::ResolveEarlier(const QString& base, const QString& serviceFolder, MoveCounters* counters,
                                    LeftBehind* left) {
  LeftBehind renamed;
  ResolveRename(base, serviceFolder, &renamed);
  ResolvePending(base, serviceFolder, counters, left);
  if (left && !renamed.files.isEmpty() && left->files.isEmpty()) *left = renamed;
}

bool RootFolderMove::ClearEarlier(const QString& base, LeftBehind* left) {
  if (!m_files.Exists(JoinFolder(base, QLatin1String(kMoveNoteName), m_sep))) return true;
  // A copy an earlier move left here: what becomes of it depends on the folder the service
  // uses, so the service is asked; without its word nothing is touched.
  std::optional<QString> uses = m_serviceFolder ? m_serviceFolder() : std::nullopt;
  if (!uses) {
    qWarning("an earlier move left a copy beside %s and the service does not say which folder it uses; it stays",
             qUtf8Printable(base));
    return false;
  }
  return ResolvePending(base, *uses, nullptr, left);
}

bool RootFolderMove::ClearCopiesBegunFrom(const QString& oldBase) {
  const std::optional<QString> text = m_files.ReadNote(JoinFolder(oldBase, QLatin1String(kMoveCopiesName), m_sep));
  if (!text) return true;
  for (const QString& base : text->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (base == m_newBase) continue;  // settled with the new base
    // A copy begun elsewhere and left: removed by the same rule, or named.
    LeftBehind left;
    if (!ClearEarlier(base, &left)) return false;
    if (!left.files.isEmpty()) {
      qWarning("an earlier copy of the data folder stays in %s: %s", qUtf8Printable(left.folder),
               qUtf8Printable(left.files.join(QStringLiteral(", "))));
    }
    if (!m_files.Exists(JoinFolder(base, QLatin1String(kMoveNoteName), m_sep))) {
      RootFolderMove earlier(oldBase, base, m_sep, m_files);
      earlier.NoteCopy(false);
    }
  }
  return true;
}

LeftBehind ResolveEarlierMove(const QString& base, const QString& serviceFolder, QChar sep, IFileOps& files,
                              const QString& keptMark, MoveCounters* counters, std::function<int()> transferState) {
  RootFolderMove move(QString(), base, sep, files);
  move.SetKeptMark(keptMark);
  move.SetTransferState(std::move(transferState));
  LeftBehind left;
  move.ResolveEarlier(base, serviceFolder, counters, &left);
  return left;
}

bool EarlierMovePending(const QString& base, QChar sep, const IFileOps& files) {
  return files.Exists(JoinFolder(base, QLatin1String(kMoveNoteName), sep)) ||
         files.Exists(JoinFolder(base, QLatin1String(kMoveRenamedName), sep));
}

}  // namespace tray
