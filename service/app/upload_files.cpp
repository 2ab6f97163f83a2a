// The files an unfinished upload keeps beside its target: their names, their info
// records, which data file an announcement takes, and the final name of a complete one.
#include "app/upload_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/transfer_table.h"
#include "comm/share_owner.h"
#include "comm/utils.h"
#include "comm/wire.h"
#include "contract/upload_names.h"
#include "platform/files.h"
#include "platform/full_io.h"

namespace {

// Free names tried at most, for data files and for final names.
constexpr int kMaxVariants = 100000;

// The default move to a final name; GetUpLoadFinalName reads an EEXIST failure from it as a name
// taken meanwhile and moves on to the next candidate.
int DefaultRename(const std::string& from, const std::string& to) { return platform::RenameNoReplace(from, to); }

std::atomic<UpLoadRenameFn> g_rename{DefaultRename};

// "/d/a.txt" gives "a.txt", and a path without a slash comes back whole.
std::string LastComponent(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Uses lstat, so a symlink is judged itself, not its target; on failure errno is left for callers
// that tell ENOENT from other errors.
bool LStat(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// Whether an upload in the table writes to this data file.
bool DataFileInUse(const std::string& dataPath) {
  return TransAnyOf([&](uint32_t, const TransRecord& r) {
    return r.kind == TransKind::Upload && r.dataPath == dataPath;
  });
}

// The numbers n of the existing variants T + "tirvan.rename.(n).rename" of a target, in
// ascending order.
std::vector<int> VariantNumbers(const std::string& folder, const std::string& target) {
  std::vector<int> numbers;
  const std::string prefix = upload_names::DataName(LastComponent(target), -1) + ".(";
  const std::string tail = ")" + std::string(upload_names::kVariantTail);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return numbers;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() <= prefix.size() + tail.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - tail.size());
    // Only plain decimal of up to six digits without a leading zero counts ("0" does, "07" does
    // not), so each number stands for one name and atoi cannot overflow.
    if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
      continue;
    }
    int n = std::atoi(digits.c_str());
    // Numbers from 100000 up are dropped, since no loop here tries them.
    if (n < kMaxVariants) numbers.push_back(n);
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace

// Also true when lstat fails for a reason other than ENOENT, such as EACCES, so a name that cannot
// be checked counts as taken.
bool UpLoadPathExists(const std::string& path) {
  struct stat st {};
  return LStat(path, st) || errno != ENOENT;
}

DataChoice ChooseDataFile(const std::string& folder, const std::string& target, bool hasInfo,
                          const std::string& hex) {
  DataChoice choice;
  std::vector<int> numbers = VariantNumbers(folder, target);
  // With no variants last is -1, so n -1 and 0 are still tried before the loop may stop.
  int last = numbers.empty() ? -1 : numbers.back();
  for (int n = -1; n < kMaxVariants; ++n) {
    // Past last + 1 no variant was listed, so no resume can turn up there; the scan stops once
    // some name is chosen, and otherwise goes on looking for a free one.
    if (n > last + 1 && choice.found) break;
    std::string candidate = UpLoadDataPath(target, n);
    struct stat st {};
    // A missing name becomes the choice only if none is chosen yet, and the scan goes on because a
    // later variant may still be resumed; other lstat errors skip the name.
    if (!LStat(candidate, st)) {
      if (errno == ENOENT && !choice.found) {
        choice.dataPath = candidate;
        choice.found = true;
      }
      continue;
    }
    if (!S_ISREG(st.st_mode) || DataFileInUse(candidate)) continue;
    std::string info = UpLoadInfoPath(candidate);
    // A resume replaces any earlier choice and ends the search; without hasInfo nothing is
    // resumed.
    if (hasInfo && CheckRenameInfo(info, target, hex)) {
      choice.dataPath = candidate;
      choice.resume = true;
      choice.replaceStale = false;
      choice.found = true;
      return choice;
    }
    // An existing data file is reused only when no info file is there at all; one with any
    // non-matching info stays untouched. Example: -1 missing, 0 without info: -1 is chosen,
    // because the first choice stands.
    if (!choice.found && !UpLoadPathExists(info)) {
      choice.dataPath = candidate;
      choice.replaceStale = true;
      choice.found = true;
    }
  }
  return choice;
}

// The data files (and their info) of an upload whose target is already complete.
void RemoveLeftovers(const std::string& folder, const std::string& target, const std::string& hex) {
  std::vector<int> numbers = VariantNumbers(folder, target);
  // n -1 is the plain data file, which VariantNumbers does not list.
  numbers.insert(numbers.begin(), -1);
  for (int n : numbers) {
    std::string candidate = UpLoadDataPath(target, n);
    struct stat st {};
    if (!LStat(candidate, st) || !S_ISREG(st.st_mode) || DataFileInUse(candidate)) continue;
    std::string info = UpLoadInfoPath(candidate);
    if (!CheckRenameInfo(info, target, hex)) continue;
    ::unlink(candidate.c_str());
    ::unlink(info.c_str());
  }
}

bool DataFileGone(int fd, const std::string& dataPath) {
  struct stat open {};
  if (fd < 0 || ::fstat(fd, &open) != 0) return false;
  // No links left: the file was unlinked while still open.
  if (open.st_nlink == 0) return true;
  struct stat named {};
  // Any lstat failure, or a name that now leads to another device or inode, counts as gone; a bad
  // descriptor or failed fstat above answers false instead.
  return ::lstat(dataPath.c_str(), &named) != 0 || named.st_dev != open.st_dev ||
         named.st_ino != open.st_ino;
}

std::string UpLoadDataPath(const std::string& target, int n) { return upload_names::DataName(target, n); }

std::string UpLoadInfoPath(const std::string& dataPath) { return upload_names::InfoName(dataPath); }

std::string UpLoadFinalCandidate(const std::string& target, int n) {
  if (n < 0) return target;
  std::string name = LastComponent(target);
  // Only a dot in the last component counts: "/d/a.tar.gz" with n 2 gives "/d/a.tar.gz.(2).gz",
  // and "/d.x/a" gives "/d.x/a.(2)".
  size_t dot = name.find_last_of('.');
  std::string numbered = target + ".(" + std::to_string(n) + ")";
  if (dot == std::string::npos) return numbered;
  return numbered + "." + name.substr(dot + 1);
}

int WriteRenameInfo(const std::string& infoPath, const std::string& target,
                    const std::string& hexDigest) {
  uint8_t rec[kRenameInfoSize] = {};
  // The target is cut to 254 bytes so the 255-byte name field keeps a NUL; the digest starts at
  // offset 255 and the rest stays zero.
  std::memcpy(rec, target.data(), std::min(target.size(), kRenameInfoNameSize - 1));
  std::memcpy(rec + kRenameInfoNameSize, hexDigest.data(), std::min<size_t>(hexDigest.size(), 32));
  // O_TRUNC replaces an older record; O_NOFOLLOW makes the open fail on a symlink at that name.
  int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // A resume must find the info by its name, so it is made under it; the owner changes
  // before anything is written.
  std::string folder = infoPath;
  StripLastPathPart(folder);
  OwnLikeFolder(fd, folder);
  size_t done = 0;
  bool ok = platform::WriteFull(fd, rec, sizeof rec, platform::FullIo{}, &done) >= 0;
  ok = ::close(fd) == 0 && ok;
  return ok ? 0 : -1;
}

bool CheckRenameInfo(const std::string& infoPath, const std::string& target,
                     const std::string& hexDigest) {
  // O_NONBLOCK keeps the open from waiting on a FIFO at that name; the S_ISREG check then rejects
  // it, and a read shorter than 288 bytes fails.
  int fd = ::open(infoPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t rec[kRenameInfoSize];
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            ::pread(fd, rec, sizeof rec, 0) == static_cast<ssize_t>(sizeof rec);
  ::close(fd);
  if (!ok) return false;
  std::string name = wire::GetText(rec, kRenameInfoNameSize);
  std::string digest = wire::GetText(rec + kRenameInfoNameSize, 33);
  return name == target && digest == hexDigest;
}

int GetUpLoadFinalName(const std::string& dataPath, const std::string& target,
                       std::string& finalName) {
  UpLoadRenameFn rename = g_rename.load();
  for (int n = -1; n < kMaxVariants; ++n) {
    std::string candidate = UpLoadFinalCandidate(target, n);
    if (UpLoadPathExists(candidate)) continue;
    if (rename(dataPath, candidate) == 0) {
      finalName = candidate;
      return 0;
    }
    // Taken meanwhile: try the next name. Any other failure keeps the data file.
    int err = errno;
    // EEXIST while the name still exists means another file took it between check and rename;
    // EEXIST for a name that is gone again, or any other error, ends the search.
    if (err != EEXIST || !UpLoadPathExists(candidate)) {
      // UpLoadPathExists may change errno, so the rename's error is put back for the caller.
      errno = err;
      return -1;
    }
  }
  // All 100001 names taken: -1, and the data file stays.
  return -1;
}

void SetUpLoadRenameForTest(UpLoadRenameFn fn) { g_rename = fn != nullptr ? fn : DefaultRename; }
