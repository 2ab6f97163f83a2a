#include "move/removal.h"

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "move/decision.h"
#include "move/paths.h"
#include "move/work_folder.h"

namespace tray {

namespace {

constexpr const char* kEarlierRemovingSuffix = ".tirvan-removing";  // an earlier record's set-aside name

struct Stay {
  QStringList* list;
  const QString& root;
  void operator()(const QString& rel, Reason why) const {
    qWarning("%s stays in %s: %s", qUtf8Printable(rel), qUtf8Printable(root), ReasonText(why));
    if (!list->contains(rel)) *list << rel;
  }
};

// The removal's decision on a file held for its last look; the reason is kept.
bool MayGo(Stage stage, const HeldFile& held, const std::set<QByteArray>& proofs, const RemovalOptions& o,
           Reason* why) {
  FileState s;
  s.stage = stage;
  s.srcKind = held.entry ? held.entry->kind : FsEntry::kOther;
  s.unreadable = held.unreadable;
  s.heldOpen = held.heldOpen;
  s.notOwnedWhileTransfer = held.notOwned && o.transferIdle && !o.transferIdle();
  s.sameBytes = held.digest && proofs.count(*held.digest) ? Tri::kYes : Tri::kNo;
  const Decision d = Decide(s);
  *why = d.reason;
  return d.action == FileAction::kRemove;
}

// Files an earlier run set aside in the old folder's work folder and did not finish: each
// goes by the same proof, or back under its name (beside it where that is taken again).
void SettleAsides(const QString& old, const QString& dst, IFileOps& files, const RemovalOptions& o, const Stay& stay) {
  MoveRecord& record = *o.record;
  const std::map<QString, QString> asides = record.asides;
  for (const auto& [at, rel] : asides) {
    if (!at.startsWith(old + QLatin1Char('/'))) continue;
    std::set<QByteArray> proofs;
    if (auto w = record.written.find(rel); w != record.written.end() && !w->second.digest.isEmpty()) {
      proofs.insert(w->second.digest);
    } else if (std::optional<QByteArray> d = files.Digest(Under(dst, rel))) {
      proofs.insert(*d);
    }
    Reason why = Reason::kUnproven;
    FileError error;
    const RemoveResult r = files.RemoveIfProven(
        at, [&](const HeldFile& held) { return MayGo(Stage::kRemoveOld, held, proofs, o, &why); }, &error);
    const QString work = at.mid(old.size() + 1);
    if (r == RemoveResult::kRemoved || r == RemoveResult::kGone) {
      record.Aside(old, work, QString());
      continue;
    }
    QString back = rel;
    const std::optional<FsEntry> aside = files.Stat(at), named = files.Stat(Under(old, rel));
    if (aside && named && aside->dev == named->dev && aside->ino == named->ino) {
      // A kill between the link and the unlink of a rename that links: the file has its
      // name still, and the work folder's is a second one of the move's.
      FileError ignored;
      files.RemoveFile(at, &ignored);
    } else if (files.RenameNoReplace(at, Under(old, rel), &error) != RenameResult::kDone) {
      back = KeptName(rel, old, dst, QLatin1String(kDefaultKeptMark), files);
      if (back.isEmpty() || files.RenameNoReplace(at, Under(old, back), &error) != RenameResult::kDone) {
        stay(work, why);
        continue;
      }
    }
    // Back under a name of the old folder: the removal that follows decides on it again.
    record.Aside(old, work, QString());
  }
}

// Files of one root removed in batches: each batch's set-aside names recorded and flushed,
// then each file set aside into the root's work folder (where nobody opens it by its
// name), held, proven by its bytes and unlinked, or put back under its name.
class SetAsideRemoval {
 public:
  using Proofs = std::function<std::set<QByteArray>(const HeldFile&)>;
  SetAsideRemoval(const QString& root, Stage stage, IFileOps& files, const RemovalOptions& o, const Stay& stay)
      : m_root(root), m_stage(stage), m_files(files), m_o(o), m_record(*o.record), m_stay(stay),
        m_work(root, *o.record, files) {}
  const WorkFolder& Work() const { return m_work; }
  // Queues rel; false on a failed step.
  bool Add(const QString& rel, Proofs proofs, FileError* error) {
    m_batch.push_back(Candidate{rel, std::move(proofs), {}});
    return static_cast<int>(m_batch.size()) < kRecordBatch || Run(error);
  }
  bool Run(FileError* error);
  // Called for each file kept because its bytes were not the copy's.
  std::function<void(const QString& rel)> onChanged;
  // Whether this removal unlinked rel (not somebody else before it could be set aside).
  bool Removed(const QString& rel) const { return m_removed.count(rel) != 0; }

 private:
  struct Candidate {
    QString rel;
    Proofs proofs;
    QString aside;
  };
  QString m_root;
  Stage m_stage;
  IFileOps& m_files;
  const RemovalOptions& m_o;
  MoveRecord& m_record;
  const Stay& m_stay;
  WorkFolder m_work;
  std::vector<Candidate> m_batch;
  std::set<QString> m_removed;
};

bool SetAsideRemoval::Run(FileError* error) {
  for (Candidate& c : m_batch) {
    c.aside = m_work.NextPath(error);
    if (c.aside.isEmpty()) return false;
    m_record.Aside(m_root, c.aside, c.rel);
  }
  if (!m_record.Flush(m_files, error)) return false;
  for (const Candidate& c : m_batch) {
    const QString path = Under(m_root, c.rel), at = Under(m_root, c.aside);
    FileError why;
    if (m_files.RenameNoReplace(path, at, &why) != RenameResult::kDone) {
      m_record.Aside(m_root, c.aside, QString());
      if (m_files.Stat(path)) m_stay(c.rel, Reason::kNotRemovable);
      continue;
    }
    Reason reason = Reason::kUnproven;
    const RemoveResult r = m_files.RemoveIfProven(
        at, [&](const HeldFile& held) { return MayGo(m_stage, held, c.proofs(held), m_o, &reason); }, error);
    if (r == RemoveResult::kFailed) return false;
    if (r == RemoveResult::kNotRemovable) reason = Reason::kNotRemovable;
    if (r == RemoveResult::kInUse) reason = Reason::kInUse;
    const bool kept = r == RemoveResult::kKept || r == RemoveResult::kNotRemovable || r == RemoveResult::kInUse;
    if (kept && m_files.RenameNoReplace(at, path, &why) != RenameResult::kDone) {
      // Its name was taken again meanwhile: it stays in the work folder, named.
      m_stay(c.aside, reason);
      continue;
    }
    m_record.Aside(m_root, c.aside, QString());
    if (!kept) {
      m_removed.insert(c.rel);
      continue;
    }
    m_stay(c.rel, reason);
    if (reason == Reason::kChangedSinceCopy && onChanged) onChanged(c.rel);
  }
  m_batch.clear();
  return m_record.Flush(m_files, error);
}

}  // namespace

bool RemoveOldFolder(const QString& old, const QString& dst, IFileOps& files, const RemovalOptions& o,
                     QStringList* stayed, FileError* error) {
  MoveRecord scratch;
  RemovalOptions options = o;
  if (!options.record) options.record = &scratch;
  MoveRecord& record = *options.record;
  QStringList left;
  const Stay stay{&left, old};
  SettleAsides(old, dst, files, options, stay);
  std::vector<FsEntry> tree;
  if (!files.ListTree(old, &tree, error)) return false;
  // On disk before the first file goes: from here on a file missing in the old folder may
  // be one this removal took, not one the user deleted.
  record.RemovalBegins();
  if (!record.Flush(files, error)) return false;
  SetAsideRemoval removal(old, Stage::kRemoveOld, files, options, stay);
  const WorkFolder& work = removal.Work();
  removal.onChanged = [&record](const QString& rel) {
    // Its times said "as copied" and its bytes did not: from here on they prove nothing of
    // it, so that the next round of the sync reads it and brings it over.
    for (const QString& place : {rel, record.keptAs.count(rel) ? record.keptAs[rel] : QString()}) {
      if (auto w = record.written.find(place); w != record.written.end()) w->second.source.fresh = true;
    }
  };
  const uint64_t rootDev = tree.empty() ? 0 : tree.front().dev;
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    const FsEntry& e = *it;
    if (e.rel.isEmpty() || work.Holds(e.rel)) continue;
    FileState s;
    s.stage = Stage::kRemoveOld;
    s.srcKind = e.kind;
    s.srcIsWork = IsResumeName(e.rel);
    s.unreadable = e.unreadable;
    s.mountPoint = e.kind == FsEntry::kDir && (e.mountPoint || e.dev != rootDev);
    const Decision first = Decide(s);
    if (first.action == FileAction::kLeave) {
      stay(e.rel, first.reason);
      continue;
    }
    if (e.kind == FsEntry::kDir) continue;  // once empty, below
    if (record.version < 2 && e.rel.endsWith(QLatin1String(kEarlierRemovingSuffix))) {
      // Set aside by an earlier version's removal that was stopped: back under its name.
      const QString name = e.rel.chopped(static_cast<int>(qstrlen(kEarlierRemovingSuffix)));
      FileError ignored;
      if (files.RenameNoReplace(Under(old, e.rel), Under(old, name), &ignored) == RenameResult::kDone) {
        stay(name, Reason::kUnproven);  // looked at next round
        continue;
      }
    }
    // Where its bytes went: its own name, or the name its version was kept under.
    std::set<QByteArray> proofs;
    QStringList places{e.rel};
    if (auto kept = record.keptAs.find(e.rel); kept != record.keptAs.end()) places << kept->second;
    for (const QString& place : places) {
      auto rec = record.written.find(place);
      if (rec != record.written.end() && !rec->second.digest.isEmpty()) {
        proofs.insert(rec->second.digest);
      } else if (std::optional<QByteArray> d = files.Digest(Under(dst, place))) {
        proofs.insert(*d);  // no digest recorded: the new folder's file read whole
      }
    }
    if (proofs.empty()) {
      stay(e.rel, Reason::kChangedSinceCopy);
      continue;
    }
    if (!removal.Add(e.rel, [proofs](const HeldFile&) { return proofs; }, error)) return false;
  }
  if (!removal.Run(error)) return false;
  WorkFolder(old, record, files).RemoveIfEmpty();
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (it->kind != FsEntry::kDir || work.Holds(it->rel)) continue;
    FileError notEmpty;
    if (!files.RemoveEmptyDir(Under(old, it->rel), &notEmpty) && files.Exists(Under(old, it->rel))) {
      qInfo("%s stays: %s", qUtf8Printable(Under(old, it->rel)), qUtf8Printable(notEmpty.text));
    }
  }
  // What arrived while this ran keeps its folders; it is named too.
  if (files.Exists(old) && files.ListTree(old, &tree, error)) {
    for (const FsEntry& e : tree) {
      if (e.kind != FsEntry::kDir && !work.Holds(e.rel) && !left.contains(e.rel)) {
        qWarning("%s stays in %s: it arrived while the old folder was removed", qUtf8Printable(e.rel), qUtf8Printable(old));
        left << e.rel;
      }
    }
  }
  if (stayed) *stayed = left;
  return true;
}

bool DropDeletedCopies(const QString& old, const QString& dst, IFileOps& files, const RemovalOptions& o,
                       QStringList* stayed, FileError* error) {
  if (!o.record || o.record->removalBegun) return true;
  MoveRecord& record = *o.record;
  std::vector<FsEntry> tree;
  if (!files.ListTree(old, &tree, error)) return false;
  std::map<QString, const FsEntry*> listed;
  for (const FsEntry& e : tree) listed[e.rel] = &e;
  const uint64_t rootDev = tree.empty() ? 0 : tree.front().dev;
  // Whether rel was deleted in the old folder: not there, below a folder that was read
  // whole (a folder that cannot be read or a mounted disk tells nothing of what it holds).
  auto deleted = [&](const QString& rel) {
    if (listed.count(rel) || files.Stat(Under(old, rel))) return false;
    for (QString up = ParentOf(rel);; up = ParentOf(up)) {
      auto it = listed.find(up);
      if (it != listed.end()) {
        const FsEntry& dir = *it->second;
        return dir.kind == FsEntry::kDir && !dir.unreadable && !(dir.mountPoint && !up.isEmpty()) && dir.dev == rootDev;
      }
      if (up.isEmpty()) return false;
    }
  };
  // What each copy stands for in the old folder: its own path, or the one kept beside it.
  std::map<QString, QString> sourceOf;
  for (const auto& [rel, entry] : record.written) sourceOf[rel] = rel;
  for (const auto& [oldRel, keptRel] : record.keptAs) {
    if (record.written.count(keptRel)) sourceOf[keptRel] = oldRel;
  }
  QStringList left;
  const Stay stay{&left, dst};
  SetAsideRemoval removal(dst, Stage::kRemoveCopy, files, o, stay);
  std::vector<QString> gone;
  for (const auto& [rel, source] : sourceOf) {
    if (record.placing.count(rel) || !deleted(source)) continue;
    const std::optional<FsEntry> there = files.Stat(Under(dst, rel));
    if (!there) continue;
    const QByteArray digest = record.written[rel].digest;
    qInfo("%s was deleted in %s while the move ran; its copy goes where it is as the move wrote it",
          qUtf8Printable(source), qUtf8Printable(old));
    if (digest.isEmpty()) {
      stay(rel, Reason::kNotTheMovesCopy);
      continue;
    }
    gone.push_back(rel);
    if (!removal.Add(rel, [digest](const HeldFile&) { return std::set<QByteArray>{digest}; }, error)) return false;
  }
  if (!removal.Run(error)) return false;
  // Forgotten only where this removal took the copy: a copy the user deleted meanwhile
  // stays recorded, so that a version that reappears in the old folder is kept beside its
  // name rather than brought back under it.
  for (const QString& rel : gone) {
    if (removal.Removed(rel)) record.Forget(rel);
  }
  if (!record.Flush(files, error)) return false;
  for (const QString& rel : left) *stayed << Under(dst, rel);
  return true;
}

bool BringOverAndRemove(const QString& old, const QString& dst, IFileOps& files, const SyncOptions& sync,
                        const RemovalOptions& removal, QStringList* stayed, QStringList* clashed, FileError* error) {
  MoveRecord scratch;
  SyncOptions s = sync;
  if (!s.record) s.record = &scratch;
  RemovalOptions r = removal;
  r.record = s.record;
  // What arrives while a round runs is found by the next: a few rounds, while they bring
  // something over. Before the first removal, copies of what the user deleted in the old
  // folder meanwhile go from the new one.
  QStringList keptInNew;
  for (int round = 0; round < 4 && (round == 0 || files.Exists(old)); ++round) {
    SyncResult synced;
    if (!SyncTreeInto(old, dst, files, s, &synced, error)) return false;
    if (round == 0 && !DropDeletedCopies(old, dst, files, r, &keptInNew, error)) return false;
    if (!RemoveOldFolder(old, dst, files, r, stayed, error)) return false;
    if (clashed) *clashed = synced.left;
    if (stayed->isEmpty() || (round > 0 && synced.copied == 0)) break;
  }
  *stayed += keptInNew;
  return true;
}

QStringList RemoveCopy(const QString& copy, const QString& source, IFileOps& files, const RemovalOptions& o) {
  QStringList left;
  if (!files.Exists(copy)) return left;
  MoveRecord scratch;
  MoveRecord& record = o.record ? *o.record : scratch;
  const Stay stay{&left, copy};
  SettlePlacements(copy, record, files);
  std::vector<FsEntry> tree;
  FileError error;
  if (!files.ListTree(copy, &tree, &error)) {
    qWarning("%s stays: %s", qUtf8Printable(copy), qUtf8Printable(error.text));
    return {QString()};
  }
  RemovalOptions options = o;
  options.record = &record;
  SettleAsides(copy, source, files, options, stay);
  SetAsideRemoval removal(copy, Stage::kRemoveCopy, files, options, stay);
  const uint64_t rootDev = tree.empty() ? 0 : tree.front().dev;
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    const FsEntry& e = *it;
    if (e.rel.isEmpty() || removal.Work().Holds(e.rel)) continue;
    if (e.kind == FsEntry::kDir) {
      if (e.mountPoint || e.dev != rootDev) stay(e.rel, Reason::kMountPoint);
      continue;
    }
    auto rec = record.written.find(e.rel);
    const QByteArray recorded = rec != record.written.end() ? rec->second.digest : QByteArray();
    const QString from = Under(source, e.rel);
    auto proofs = [&files, recorded, from](const HeldFile& held) {
      std::set<QByteArray> p;
      if (!recorded.isEmpty()) {
        p.insert(recorded);
      } else if (held.entry && held.entry->kind == FsEntry::kFile) {
        // Not recorded yet (a copy cut short): the same bytes as the start of its source.
        if (std::optional<QByteArray> d = files.Digest(from, held.entry->size)) p.insert(*d);
      } else if (std::optional<QByteArray> d = files.Digest(from)) {
        p.insert(*d);
      }
      return p;
    };
    if (!removal.Add(e.rel, proofs, &error)) break;
  }
  if (!removal.Run(&error)) qWarning("%s stays: %s", qUtf8Printable(copy), qUtf8Printable(error.text));
  WorkFolder(copy, record, files).RemoveIfEmpty();
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (it->kind != FsEntry::kDir) continue;
    FileError notEmpty;
    files.RemoveEmptyDir(Under(copy, it->rel), &notEmpty);
  }
  return left;
}

bool RemoveEmptyFolders(const QString& root, IFileOps& files, bool keepRoot) {
  std::vector<FsEntry> tree;
  FileError error;
  if (!files.Exists(root)) return true;
  if (!files.ListTree(root, &tree, &error)) return false;
  bool empty = true;
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (it->kind != FsEntry::kDir) {
      empty = false;
      continue;
    }
    if (keepRoot && it->rel.isEmpty()) continue;
    FileError notEmpty;
    if (!files.RemoveEmptyDir(Under(root, it->rel), &notEmpty)) empty = false;
  }
  return empty;
}

}  // namespace tray
