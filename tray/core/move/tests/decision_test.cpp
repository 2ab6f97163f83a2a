// The decision for one entry of the old folder against its place in the new one, and for
// one file at its removal, case by case: what may be copied, skipped, replaced, kept
// beside, left where it is or removed, and why.
#include "move/decision.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using tray::FileAction;
using tray::FileState;
using tray::FsEntry;
using tray::Tri;

// Short aliases for the entry kinds and the three-valued answers, so each row of the table below
// fits on a line or two.
constexpr auto kFile = FsEntry::kFile;
constexpr auto kDir = FsEntry::kDir;
constexpr auto kLink = FsEntry::kLink;
constexpr auto kOther = FsEntry::kOther;
// Y, N and U read as "proven yes", "proven no" and "not known"; a row's Tri arguments are in the
// order S takes them.
constexpr auto Y = Tri::kYes;
constexpr auto N = Tri::kNo;
constexpr auto U = Tri::kUnknown;

using tray::Reason;
using tray::Stage;

// One case of the table: the name is printed when a check fails, and want and why are the action
// and the reason that Decide must give for state.
struct Row {
  const char* name;
  FileState state;
  FileAction want;
  Reason why;
};

// Builds a state from the kinds on each side, where a dst of nullopt means nothing sits at the
// entry's place in the new folder; unless given, the entry is unrecorded and all three proofs are
// unknown. For example, S(kFile, kFile, true, N, Y) is a recorded file whose source changed and
// whose copy is as written, bytes not compared, and the table expects kCompare for it.
FileState S(FsEntry::Kind src, std::optional<FsEntry::Kind> dst, bool recorded = false, Tri srcUnchanged = U,
            Tri dstAsWritten = U, Tri sameBytes = U) {
  FileState s;
  s.srcKind = src;
  s.dstKind = dst;
  s.recorded = recorded;
  s.srcUnchanged = srcUnchanged;
  s.dstAsWritten = dstAsWritten;
  s.sameBytes = sameBytes;
  return s;
}

// Takes the state by value, applies one change and returns the result, so a row can set a single
// flag such as mountPoint on top of a plain S(...) state.
FileState With(FileState s, const std::function<void(FileState&)>& change) {
  change(s);
  return s;
}

// The removal's look at a file held where nobody opens it by name.
FileState Removal(Stage stage, Tri sameBytes, const std::function<void(FileState&)>& change = [](FileState&) {}) {
  // At removal time the file is recorded, has no counterpart and its source reads as unchanged, so
  // only sameBytes separates the rows: Y gives kRemove, N gives kLeave and U gives kCompare,
  // whatever the times say.
  FileState s = S(kFile, std::nullopt, true, Y, U, sameBytes);
  s.stage = stage;
  // Applied after the stage is set, so a change can also override fields S fixed, as the "old
  // folder" row does with srcKind.
  change(s);
  return s;
}

TEST(MoveDecision, EachCaseOfOneEntry) {
  // Rows that set a flag on a state that would otherwise be copied, replaced or removed check that
  // the flag's outcome wins. For example, an exchange refused where kReplace was due gives
  // kKeepBoth with kNoExchange.
  const Row rows[] = {
      {"only in the source", S(kFile, std::nullopt), FileAction::kCopy, Reason::kNew},
      {"a link only in the source", S(kLink, std::nullopt), FileAction::kCopy, Reason::kNew},
      {"a folder only in the source", S(kDir, std::nullopt), FileAction::kMakeDir, Reason::kNew},
      {"a folder on both sides", S(kDir, kDir), FileAction::kSkip, Reason::kFolder},
      {"a mounted disk", With(S(kDir, std::nullopt), [](FileState& s) { s.mountPoint = true; }), FileAction::kLeave,
       Reason::kMountPoint},
      {"a folder that cannot be read", With(S(kDir, std::nullopt), [](FileState& s) { s.unreadable = true; }),
       FileAction::kLeave, Reason::kUnreadable},
      {"as written, source unchanged", S(kFile, kFile, true, Y, Y), FileAction::kSkip, Reason::kCopiedAsIs},
      {"as written, source changed, contents not yet compared", S(kFile, kFile, true, N, Y), FileAction::kCompare,
       Reason::kUnproven},
      {"as written, source changed, contents differ", S(kFile, kFile, true, N, Y, N), FileAction::kReplace,
       Reason::kChangedSinceCopy},
      {"as written, source changed to the same bytes", S(kFile, kFile, true, N, Y, Y), FileAction::kSkip,
       Reason::kIdentical},
      {"changed by the user, source unchanged", S(kFile, kFile, true, Y, N), FileAction::kSkip, Reason::kCopiedAsIs},
      {"changed by the user, source changed", S(kFile, kFile, true, N, N, N), FileAction::kKeepBoth,
       Reason::kChangedBoth},
      {"changed on both sides to the same bytes", S(kFile, kFile, true, N, N, Y), FileAction::kSkip, Reason::kIdentical},
      {"deleted by the user, source unchanged", S(kFile, std::nullopt, true, Y), FileAction::kSkip,
       Reason::kDeletedThere},
      {"deleted by the user, source changed", S(kFile, std::nullopt, true, N), FileAction::kKeepBoth,
       Reason::kChangedSinceCopy},
      {"deleted by the user, source not provably unchanged", S(kFile, std::nullopt, true, U), FileAction::kKeepBoth,
       Reason::kChangedSinceCopy},
      {"identity unproven on both sides, not compared", S(kFile, kFile, true, U, U), FileAction::kCompare,
       Reason::kUnproven},
      {"identity unproven, contents equal", S(kFile, kFile, true, U, U, Y), FileAction::kSkip, Reason::kIdentical},
      {"identity unproven, contents differ", S(kFile, kFile, true, U, U, N), FileAction::kKeepBoth, Reason::kChangedBoth},
      {"unproven source, copy as written, contents differ", S(kFile, kFile, true, U, Y, N), FileAction::kReplace,
       Reason::kChangedSinceCopy},
      {"no record (an older note), not compared", S(kFile, kFile), FileAction::kCompare, Reason::kUnproven},
      {"no record, contents equal", S(kFile, kFile, false, U, U, Y), FileAction::kSkip, Reason::kIdentical},
      {"no record, contents differ", S(kFile, kFile, false, U, U, N), FileAction::kKeepBoth, Reason::kChangedBoth},
      {"a file against a folder", S(kFile, kDir), FileAction::kLeave, Reason::kFolderInTheWay},
      {"a folder against a file", S(kDir, kFile), FileAction::kLeave, Reason::kOtherInTheWay},
      {"a file against a FIFO", S(kFile, kOther), FileAction::kLeave, Reason::kOtherInTheWay},
      {"a FIFO or socket", S(kOther, std::nullopt), FileAction::kLeave, Reason::kNotPlain},
      {"an upload's resume file", With(S(kFile, std::nullopt), [](FileState& s) { s.srcIsWork = true; }),
       FileAction::kLeave, Reason::kStillWritten},
      {"a file that cannot be read", With(S(kFile, std::nullopt), [](FileState& s) { s.unreadable = true; }),
       FileAction::kLeave, Reason::kUnreadable},
      {"a file against a link", S(kFile, kLink, false, U, U, N), FileAction::kKeepBoth, Reason::kChangedBoth},
      {"a file system that refuses the exchange",
       With(S(kFile, kFile, true, N, Y, N), [](FileState& s) { s.exchangeRefused = true; }), FileAction::kKeepBoth,
       Reason::kNoExchange},
      // The removal: only the bytes prove; times never do.
      {"old file, bytes equal the copy's", Removal(Stage::kRemoveOld, Y), FileAction::kRemove, Reason::kCopiedAsIs},
      {"old file, times equal but bytes not", Removal(Stage::kRemoveOld, N), FileAction::kLeave,
       Reason::kChangedSinceCopy},
      {"old file, bytes not read yet", Removal(Stage::kRemoveOld, U), FileAction::kCompare, Reason::kUnproven},
      {"old file held open by another program", Removal(Stage::kRemoveOld, Y, [](FileState& s) { s.heldOpen = true; }),
       FileAction::kLeave, Reason::kInUse},
      {"old file not the tray's while the service transfers",
       Removal(Stage::kRemoveOld, Y, [](FileState& s) { s.notOwnedWhileTransfer = true; }), FileAction::kLeave,
       Reason::kTransferRunning},
      {"old resume file", Removal(Stage::kRemoveOld, Y, [](FileState& s) { s.srcIsWork = true; }), FileAction::kLeave,
       Reason::kStillWritten},
      {"old file that cannot be read", Removal(Stage::kRemoveOld, U, [](FileState& s) { s.unreadable = true; }),
       FileAction::kLeave, Reason::kUnreadable},
      {"old folder", Removal(Stage::kRemoveOld, U, [](FileState& s) { s.srcKind = kDir; }), FileAction::kSkip,
       Reason::kFolder},
      {"copy as the move wrote it", Removal(Stage::kRemoveCopy, Y), FileAction::kRemove, Reason::kCopiedAsIs},
      {"copy the user saved into", Removal(Stage::kRemoveCopy, N), FileAction::kLeave, Reason::kNotTheMovesCopy},
      {"copy held open", Removal(Stage::kRemoveCopy, Y, [](FileState& s) { s.heldOpen = true; }), FileAction::kLeave,
       Reason::kInUse},
  };
  // Every row is checked even after a failure, since EXPECT_EQ does not stop the loop, and each
  // message carries the row's name.
  for (const Row& r : rows) {
    const tray::Decision d = tray::Decide(r.state);
    // Comparing the enums as ints makes a mismatch print as a number rather than as raw bytes.
    EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(r.want)) << r.name;
    EXPECT_EQ(static_cast<int>(d.reason), static_cast<int>(r.why)) << r.name;
  }
}

// The upload's work names, which stay where they are, against names users give.
TEST(MoveDecision, ResumeNamesAreTheUploadsOwn) {
  // Names that must count as the upload's work: a base followed by "tirvan.rename" or
  // "tirvan.renametmp", possibly with a numbered ".(n)" part and a further ".rename" or
  // ".renametmp", with or without a leading folder.
  for (const char* name : {"a/VID.MP4tirvan.rename", "VID.MP4tirvan.renametmp", "VID.MP4tirvan.rename.(2).rename",
                           "VIDtirvan.rename.(12)", "VID.MP4tirvan.rename.(3).renametmp"}) {
    EXPECT_TRUE(tray::IsResumeName(QString::fromLatin1(name))) << name;
  }
  // Names that must not count: other work suffixes, empty or non-numeric parentheses, and a
  // numbered part followed by an ordinary extension.
  for (const char* name : {"notes.tirvan-removing", "a.mp3.tirvan-part", "tirvan.renamed.txt", "VIDtirvan.rename.()",
                           "VIDtirvan.rename.(x).rename", "VIDtirvan.rename.(2).jpg"}) {
    EXPECT_FALSE(tray::IsResumeName(QString::fromLatin1(name))) << name;
  }
}

// Identity: only all fields equal, with a change time that was known and not too fresh,
// proves a file unchanged; a differing size or time proves a change; the rest is unknown.
TEST(MoveDecision, IdentityIsProvenOnlyByEveryFieldAndOnlySkipsWork) {
  // The baseline reading. hasCtime is true so that an all-equal pair can reach Y; each case copies
  // it twice and changes only its own copies.
  FsEntry was;
  was.kind = kFile;
  was.size = 10;
  was.mtimeNs = 1'000'000'000'123;
  // The change time differs from the modification time, so a case that moves only one of them
  // tests that field alone.
  was.ctimeNs = 1'000'000'500'000;
  was.dev = 7;
  was.ino = 42;
  was.hasCtime = true;
  struct Case {
    const char* name;
    // The first argument is the earlier reading and the second is the current one; a case changes
    // whichever side its condition belongs to.
    std::function<void(FsEntry&, FsEntry&)> change;
    Tri want;
  };
  const Case cases[] = {
      {"all equal", [](FsEntry&, FsEntry&) {}, Y},
      {"one nanosecond of modification time", [](FsEntry&, FsEntry& n) { n.mtimeNs += 1; }, N},
      {"the size", [](FsEntry&, FsEntry& n) { n.size += 1; }, N},
      {"the change time (same inode)", [](FsEntry&, FsEntry& n) { n.ctimeNs += 1; }, N},
      {"another inode (a restored copy)", [](FsEntry&, FsEntry& n) { n.ino += 1; }, U},
      {"another device (a remounted disk)", [](FsEntry&, FsEntry& n) { n.dev += 1; }, U},
      {"no change times", [](FsEntry& w, FsEntry& n) { w.hasCtime = n.hasCtime = false; }, U},
      {"a change time too fresh when read", [](FsEntry& w, FsEntry&) { w.fresh = true; }, U},
      {"another kind", [](FsEntry&, FsEntry& n) { n.kind = kLink; }, N},
  };
  for (const Case& c : cases) {
    // Fresh copies for every case, so no change leaks into the next one.
    FsEntry a = was, b = was;
    c.change(a, b);
    // Unchanged is called with the earlier reading first; as with the decisions, the Tri is
    // compared as an int and labelled with the case name.
    EXPECT_EQ(static_cast<int>(tray::Unchanged(a, b)), static_cast<int>(c.want)) << c.name;
  }
}

}  // namespace
