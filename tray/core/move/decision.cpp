#include "move/decision.h"

#include "contract/upload_names.h"

#include <iterator>

namespace tray {

namespace {

using S = const FileState&;
constexpr auto Y = Tri::kYes;
constexpr auto U = Tri::kUnknown;
constexpr auto N = Tri::kNo;

constexpr unsigned kSyncing = 1u << static_cast<int>(Stage::kSync);
constexpr unsigned kRemovingOld = 1u << static_cast<int>(Stage::kRemoveOld);
constexpr unsigned kRemovingCopy = 1u << static_cast<int>(Stage::kRemoveCopy);
constexpr unsigned kRemoving = kRemovingOld | kRemovingCopy;
constexpr unsigned kAny = kSyncing | kRemoving;

bool Dir(S s) { return s.srcKind == FsEntry::kDir; }
bool NothingThere(S s) { return !s.dstKind; }
bool There(S s, FsEntry::Kind k) { return s.dstKind && *s.dstKind == k; }

// One case: in which stages it applies, when, what is done and why. The first row that
// matches decides.
struct Row {
  unsigned stages;
  bool (*when)(S);
  FileAction action;
  Reason reason;
};

// Every case of one entry. Sizes, times and inodes (srcUnchanged, dstAsWritten) only ever
// skip work in the sync; a removal goes only on its bytes (sameBytes).
constexpr Row kTable[] = {
    // Whatever the stage: what is not the move's to touch stays.
    {kAny, [](S s) { return s.mountPoint; }, FileAction::kLeave, Reason::kMountPoint},
    {kAny, [](S s) { return s.unreadable; }, FileAction::kLeave, Reason::kUnreadable},
    {kAny, [](S s) { return s.srcIsWork && !Dir(s); }, FileAction::kLeave, Reason::kStillWritten},
    {kAny, [](S s) { return s.srcKind == FsEntry::kOther; }, FileAction::kLeave, Reason::kNotPlain},
    // The sync: folders.
    {kSyncing, [](S s) { return Dir(s) && NothingThere(s); }, FileAction::kMakeDir, Reason::kNew},
    {kSyncing, [](S s) { return Dir(s) && There(s, FsEntry::kDir); }, FileAction::kSkip, Reason::kFolder},
    {kSyncing, [](S s) { return Dir(s); }, FileAction::kLeave, Reason::kOtherInTheWay},
    // The sync: files and links with nothing at their place.
    {kSyncing, [](S s) { return NothingThere(s) && !s.recorded; }, FileAction::kCopy, Reason::kNew},
    {kSyncing, [](S s) { return NothingThere(s) && s.srcUnchanged == Y; }, FileAction::kSkip, Reason::kDeletedThere},
    {kSyncing, [](S s) { return NothingThere(s); }, FileAction::kKeepBoth, Reason::kChangedSinceCopy},
    // ... with something else in the way.
    {kSyncing, [](S s) { return There(s, FsEntry::kDir); }, FileAction::kLeave, Reason::kFolderInTheWay},
    {kSyncing, [](S s) { return There(s, FsEntry::kOther); }, FileAction::kLeave, Reason::kOtherInTheWay},
    // ... with a file or link at their place.
    {kSyncing, [](S s) { return s.sameBytes == Y; }, FileAction::kSkip, Reason::kIdentical},
    {kSyncing, [](S s) { return s.recorded && s.srcUnchanged == Y; }, FileAction::kSkip, Reason::kCopiedAsIs},
    {kSyncing, [](S s) { return s.sameBytes == U; }, FileAction::kCompare, Reason::kUnproven},
    {kSyncing, [](S s) { return s.recorded && s.dstAsWritten == Y && s.exchangeRefused; }, FileAction::kKeepBoth,
     Reason::kNoExchange},
    {kSyncing, [](S s) { return s.recorded && s.dstAsWritten == Y; }, FileAction::kReplace, Reason::kChangedSinceCopy},
    {kSyncing, [](S) { return true; }, FileAction::kKeepBoth, Reason::kChangedBoth},
    // The removal (the entry set aside where nobody opens it by its name): folders go
    // once empty, elsewhere.
    {kRemoving, [](S s) { return Dir(s); }, FileAction::kSkip, Reason::kFolder},
    {kRemoving, [](S s) { return s.heldOpen; }, FileAction::kLeave, Reason::kInUse},
    {kRemoving, [](S s) { return s.notOwnedWhileTransfer; }, FileAction::kLeave, Reason::kTransferRunning},
    {kRemoving, [](S s) { return s.sameBytes == U; }, FileAction::kCompare, Reason::kUnproven},
    {kRemoving, [](S s) { return s.sameBytes == Y; }, FileAction::kRemove, Reason::kCopiedAsIs},
    {kRemovingOld, [](S) { return true; }, FileAction::kLeave, Reason::kChangedSinceCopy},
    {kRemovingCopy, [](S) { return true; }, FileAction::kLeave, Reason::kNotTheMovesCopy},
};

}  // namespace

Decision Decide(const FileState& state) {
  const unsigned stage = 1u << static_cast<int>(state.stage);
  for (const Row& row : kTable) {
    if ((row.stages & stage) && row.when(state)) return {row.action, row.reason};
  }
  return {FileAction::kLeave, Reason::kUnproven};  // not reached: each stage ends with a row for the rest
}

const char* ReasonText(Reason reason) {
  switch (reason) {
    case Reason::kIdentical: return "the same bytes are in the new folder";
    case Reason::kCopiedAsIs: return "its bytes are in the new folder";
    case Reason::kNew: return "new to the new folder";
    case Reason::kFolder: return "a folder";
    case Reason::kChangedSinceCopy: return "it changed since it was copied";
    case Reason::kDeletedThere: return "its copy was deleted in the new folder";
    case Reason::kChangedBoth: return "it changed both in the old and in the new folder";
    case Reason::kNoExchange: return "the new folder's file system cannot replace it safely";
    case Reason::kUnproven: return "its bytes were not compared";
    case Reason::kStillWritten: return "it is still being written";
    case Reason::kNotPlain: return "no file, folder or link";
    case Reason::kFolderInTheWay: return "a folder of that name is in the new folder";
    case Reason::kOtherInTheWay: return "something else of that name is in the new folder";
    case Reason::kMountPoint: return "another disk is mounted there";
    case Reason::kUnreadable: return "it cannot be read";
    case Reason::kInUse: return "another program has it open";
    case Reason::kTransferRunning: return "the service is transferring files and it is not the tray's";
    case Reason::kNotTheMovesCopy: return "it is not as the move wrote it";
    case Reason::kNotRemovable: return "the tray may not remove it";
  }
  return "";
}

Tri Unchanged(const FsEntry& recorded, const FsEntry& now) {
  if (SameIdentity(recorded, now)) return Y;
  if (recorded.kind != now.kind || recorded.size != now.size || recorded.mtimeNs != now.mtimeNs) return N;
  if (recorded.dev == now.dev && recorded.ino == now.ino && recorded.hasCtime && now.hasCtime &&
      recorded.ctimeNs != now.ctimeNs) {
    return N;
  }
  return U;
}

bool IsResumeName(const QString& rel) {
  // The rule the service names these files by; the marks are ASCII, so a name's bytes
  // outside UTF-8 do not change the answer.
  const QByteArray name = rel.mid(rel.lastIndexOf(QLatin1Char('/')) + 1).toUtf8();
  return upload_names::IsUploadWorkName(std::string_view(name.constData(), static_cast<size_t>(name.size())));
}

}  // namespace tray
