// The decision for one entry of the old folder against its place in the new one, case by
// case: what may be copied, skipped, replaced, kept beside or left where it is.
#include "data_folder_move.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using tray::FileAction;
using tray::FileState;
using tray::FsEntry;
using tray::Tri;

// One-letter and short aliases keep each table row on a single line; Y, N and U are the three
// values of Tri, and U is also the default for every Tri argument of S.
constexpr auto kFile = FsEntry::kFile;
constexpr auto kDir = FsEntry::kDir;
constexpr auto kLink = FsEntry::kLink;
constexpr auto kOther = FsEntry::kOther;
constexpr auto Y = Tri::kYes;
constexpr auto N = Tri::kNo;
constexpr auto U = Tri::kUnknown;

// One table row: the name is streamed into the failure message so a failing case can be found,
// state is the input to DecideFile and want is the action it must return.
struct Row {
  const char* name;
  FileState state;
  FileAction want;
};

// Builds a FileState. A missing dst means nothing stands at the destination path, and the defaults
// are not recorded with all three Tri unknown. For example, S(kFile, kFile, true, N, Y, N)
// describes a recorded file whose source changed, whose copy is still as written and whose
// contents differ, and the table expects kReplace for it.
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

// A source file flagged as the move's own part file, with nothing at the destination; the table
// expects kLeave even though a plain file in that place would be copied.
FileState Part() {
  FileState s = S(kFile, std::nullopt);
  s.srcIsPart = true;
  return s;
}

// The same as Part but with the resume flag set; it must be left in place rather than copied.
FileState Resume() {
  FileState s = S(kFile, std::nullopt);
  s.srcIsResume = true;
  return s;
}

// Takes the state by value and returns the flagged copy. The row built with it repeats the
// kReplace case, so the table shows that a refused exchange turns that replace into kKeepBoth.
FileState Refused(FileState s) {
  s.exchangeRefused = true;
  return s;
}

TEST(DataFolderMoveDecision, EachCaseOfOneFile) {
  const Row rows[] = {
      {"only in the source", S(kFile, std::nullopt), FileAction::kCopy},
      {"a link only in the source", S(kLink, std::nullopt), FileAction::kCopy},
      {"a folder only in the source", S(kDir, std::nullopt), FileAction::kMakeDir},
      {"a folder on both sides", S(kDir, kDir), FileAction::kSkip},
      {"as written, source unchanged", S(kFile, kFile, true, Y, Y), FileAction::kSkip},
      {"as written, source changed, contents not yet compared", S(kFile, kFile, true, N, Y), FileAction::kCompare},
      {"as written, source changed, contents differ", S(kFile, kFile, true, N, Y, N), FileAction::kReplace},
      {"as written, source changed to the same bytes", S(kFile, kFile, true, N, Y, Y), FileAction::kSkip},
      {"changed by the user, source unchanged", S(kFile, kFile, true, Y, N), FileAction::kSkip},
      {"changed by the user, source changed", S(kFile, kFile, true, N, N, N), FileAction::kKeepBoth},
      {"changed on both sides to the same bytes", S(kFile, kFile, true, N, N, Y), FileAction::kSkip},
      {"deleted by the user, source unchanged", S(kFile, std::nullopt, true, Y), FileAction::kSkip},
      {"deleted by the user, source changed", S(kFile, std::nullopt, true, N), FileAction::kKeepBoth},
      {"deleted by the user, source not provably unchanged", S(kFile, std::nullopt, true, U), FileAction::kKeepBoth},
      {"identity unproven on both sides, not compared", S(kFile, kFile, true, U, U), FileAction::kCompare},
      {"identity unproven, contents equal", S(kFile, kFile, true, U, U, Y), FileAction::kSkip},
      {"identity unproven, contents differ", S(kFile, kFile, true, U, U, N), FileAction::kKeepBoth},
      {"unproven source, copy as written, contents differ", S(kFile, kFile, true, U, Y, N), FileAction::kReplace},
      {"no record (an older note), not compared", S(kFile, kFile), FileAction::kCompare},
      {"no record, contents equal", S(kFile, kFile, false, U, U, Y), FileAction::kSkip},
      {"no record, contents differ", S(kFile, kFile, false, U, U, N), FileAction::kKeepBoth},
      {"a file against a folder", S(kFile, kDir), FileAction::kLeave},
      {"a folder against a file", S(kDir, kFile), FileAction::kLeave},
      {"a file against a FIFO", S(kFile, kOther), FileAction::kLeave},
      {"a FIFO or socket", S(kOther, std::nullopt), FileAction::kLeave},
      {"the move's part file", Part(), FileAction::kLeave},
      {"an upload's resume file", Resume(), FileAction::kLeave},
      {"a file against a link", S(kFile, kLink, false, U, U, N), FileAction::kKeepBoth},
      {"a file system that refuses the exchange", Refused(S(kFile, kFile, true, N, Y, N)), FileAction::kKeepBoth},
  };
  for (const Row& r : rows) {
    // Both enums are cast to int so gtest can print them on a mismatch; each row is checked on its
    // own, so one failure does not hide the others.
    EXPECT_EQ(static_cast<int>(tray::DecideFile(r.state)), static_cast<int>(r.want)) << r.name;
  }
}

// Identity: only all fields equal, with a change time that was known and not too fresh,
// proves a file unchanged; a differing size or time proves a change; the rest is unknown.
TEST(DataFolderMoveDecision, IdentityIsProvenOnlyByEveryField) {
  // The baseline entry, with every field that Unchanged compares set and a known change time. Each
  // case starts both sides from this entry and alters only what it tests.
  FsEntry was;
  was.kind = kFile;
  was.size = 10;
  was.mtimeNs = 1'000'000'000'123;
  was.ctimeNs = 1'000'000'500'000;
  was.dev = 7;
  was.ino = 42;
  was.hasCtime = true;
  struct Case {
    const char* name;
    // The first reference is the earlier reading and the second is the current one; the last case
    // changes only the second side's kind.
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
    // a and b start as identical copies, so the only difference Unchanged sees is the one the
    // lambda makes; the earlier reading is passed first.
    FsEntry a = was, b = was;
    c.change(a, b);
    EXPECT_EQ(static_cast<int>(tray::Unchanged(a, b)), static_cast<int>(c.want)) << c.name;
  }
}

}  // namespace
