/*
 * Implements the stateless helpers declared in comm/utils.h on top of POSIX calls. Directory
 * listing opens the folder once and classifies each entry by its d_type, falling back to fstatat
 * relative to the open folder when no usable type is reported. Finding a mount point takes three
 * steps: the real path of the nearest existing ancestor, then the longest mount point in
 * /proc/self/mountinfo that holds it, then, if the table yields nothing, a walk up to the topmost
 * ancestor on the same device. Free space is read from that mount point.
 */
#include "comm/utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "contract/upload_names.h"
#include "platform/charset.h"

// Guarantees that sizes from stat and statvfs arithmetic are not limited to 32 bits.
static_assert(sizeof(off_t) == 8, "file sizes must be 64-bit");

namespace {

// Reads a number like atoi (leading blanks, a sign, digits; anything else ends it),
// clamped to the int range instead of overflowing.
int ReadInt(const char* s) {
  // strtol saturates at the long range, and on 64-bit long that is wider than int, so
  // "99999999999" is clamped here to INT_MAX.
  long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

enum class EntryKind { kDir, kFile, kSkip };

// When d_type is unknown or a symlink, fstatat follows the name relative to the open folder, so a
// link is classified by its target and the name never needs joining to the folder path.
EntryKind KindOf(int dirFd, const struct dirent* entry) {
  if (entry->d_type == DT_DIR) return EntryKind::kDir;
  if (entry->d_type == DT_REG) return EntryKind::kFile;
  struct stat st;
  if (::fstatat(dirFd, entry->d_name, &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return EntryKind::kDir;
    if (S_ISREG(st.st_mode)) return EntryKind::kFile;
    return EntryKind::kSkip;  // devices, pipes, sockets
  }
  // A symlink whose target is gone is listed as a file.
  if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return EntryKind::kFile;
  }
  return EntryKind::kSkip;
}

int ListEntries(const std::string& folder, EntryKind wanted, std::vector<std::string>& out) {
  out.clear();
  if (folder.empty()) return -1;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int dirFd = ::dirfd(dir);
  int result = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only a reset errno tells them apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = -1;
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == ".." || IsHiddenName(name)) continue;
    if (KindOf(dirFd, entry) == wanted) out.push_back(name);
  }
  ::closedir(dir);
  return result;
}

// The real path of the nearest existing ancestor of path ("" when none resolves).
std::string ExistingRealPath(const std::string& path) {
  // Drops one trailing component per failed realpath: "/a/missing/x" tries "/a/missing", then
  // "/a"; a relative "b/c" ends at "b", then "", which resolves ".".
  std::string probe = path;
  for (;;) {
    char* real = ::realpath(probe.empty() ? "." : probe.c_str(), nullptr);
    if (real != nullptr) {
      std::string result = real;
      std::free(real);
      return result;
    }
    if (probe.empty() || probe == "/") return std::string();
    size_t cut = probe.find_last_of('/');
    if (cut == std::string::npos) {
      probe.clear();
    } else {
      // A cut at position 0 keeps "/" instead of leaving an empty string.
      probe.resize(cut == 0 ? 1 : cut);
    }
  }
}

// Undoes the octal escapes (\040 for a blank ...) of a /proc/self/mountinfo field.
std::string UnescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits with the first at most 3 is decoded, so the
    // value fits a byte: "\040" gives 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char* d = field.c_str() + i + 1;
      if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The match must end at a separator or at the end, so "/homeX" is not below "/home"; "/" holds
// every absolute path.
bool IsBelow(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

// The longest mount point of this process that holds the real path real; "" when the
// mount table cannot be read.
std::string MountPointFromTable(const std::string& real) {
  // The "e" mode flag opens the table close-on-exec.
  FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (f == nullptr) return std::string();
  std::string best;
  char* line = nullptr;
  size_t cap = 0;
  while (::getline(&line, &cap, f) != -1) {
    // id parent major:minor root mount-point ...
    char mount[4096];
    // Skips four fields and reads the fifth, the mount point, bounded to fit the buffer.
    if (std::sscanf(line, "%*s %*s %*s %*s %4095s", mount) != 1) continue;
    std::string point = UnescapeMountField(mount);
    // The longest match wins, so a nested mount such as "/home" beats "/".
    if (IsBelow(real, point) && point.size() > best.size()) best = point;
  }
  std::free(line);
  std::fclose(f);
  return best;
}

// The topmost ancestor of real on the same device: the mount point when the table is
// unavailable.
std::string MountPointFromDevice(const std::string& real) {
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) return std::string();
  std::string cur = real;
  while (cur != "/") {
    size_t cut = cur.find_last_of('/');
    std::string parent = cut == 0 ? "/" : cur.substr(0, cut);
    struct stat pst;
    // Stops when the parent cannot be read or lies on another device, which marks a mount
    // boundary.
    if (::stat(parent.c_str(), &pst) != 0 || pst.st_dev != st.st_dev) break;
    cur = parent;
  }
  return cur;
}

}  // namespace

std::string TimeToStr(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm local;
  // An unconvertible time gives an empty text.
  if (::localtime_r(&tt, &local) == nullptr) return std::string();
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

int64_t StrToTime(const std::string& text) {
  const char* s = text.c_str();
  const char* hyphen1 = std::strchr(s, '-');
  if (hyphen1 == nullptr) return 0;
  const char* hyphen2 = std::strchr(hyphen1 + 1, '-');
  if (hyphen2 == nullptr) return 0;

  struct tm local;
  std::memset(&local, 0, sizeof(local));
  long year = ReadInt(s);
  // year is a long, so subtracting 1900 cannot overflow, and the result is clamped before it is
  // narrowed to int.
  local.tm_year = static_cast<int>(year - 1900 < INT_MIN ? INT_MIN : year - 1900);
  local.tm_mon = ReadInt(hyphen1 + 1) - 1;
  local.tm_mday = ReadInt(hyphen2 + 1);
  // The time part is searched only after the second hyphen, so a blank in the year or month is
  // never taken as the start of the time.
  if (const char* blank = std::strchr(hyphen2 + 1, ' '); blank != nullptr) {
    local.tm_hour = ReadInt(blank + 1);
    if (const char* colon1 = std::strchr(blank + 1, ':'); colon1 != nullptr) {
      local.tm_min = ReadInt(colon1 + 1);
      if (const char* colon2 = std::strchr(colon1 + 1, ':'); colon2 != nullptr) {
        local.tm_sec = ReadInt(colon2 + 1);
      }
    }
  }
  // Stored texts are plain local times: let mktime decide whether DST applies.
  local.tm_isdst = -1;
  // mktime normalises out-of-range fields, so month 13 rolls into the next year; a time it cannot
  // represent comes back as -1.
  return static_cast<int64_t>(std::mktime(&local));
}

std::string IntToStr(int32_t value) { return std::to_string(value); }

std::string UIntToStr(uint32_t value) { return std::to_string(value); }

void SplitString(const std::string& text, const std::string& sep, std::vector<std::string>& out) {
  out.clear();
  if (text.empty() || sep.empty()) return;
  size_t start = 0;
  for (;;) {
    // Example: "a::b" with "::" gives "a" and "b"; a leading separator yields an empty first
    // piece.
    size_t hit = text.find(sep, start);
    if (hit == std::string::npos) break;
    out.push_back(text.substr(start, hit - start));
    start = hit + sep.size();
  }
  out.push_back(text.substr(start));
}

int FileExists(const std::string& path) {
  struct stat st;
  if (path.empty()) return -1;
  return ::stat(path.c_str(), &st) == 0 ? 0 : -1;
}

int RemoveFile(const std::string& path) {
  if (path.empty()) return 0;
  struct stat st;
  // lstat, so a symlink is removed itself rather than its target; ENOTDIR, where a parent
  // component is a file, also means the path is absent.
  if (::lstat(path.c_str(), &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  // ENOENT here means the entry vanished between lstat and removal, which still counts as removed.
  if (rc == 0 || errno == ENOENT) return 0;
  return -1;
}

bool StripLastPathPart(std::string& path) {
  if (path.size() < 2 || path.size() > kMaxPathLen) return false;
  // Example: "/a/b/" has size 5; the loop starts at index 3 ('b'), finds '/' at 2 and leaves "/a".
  // For "/a" it starts at 0 and never runs, so true comes back with the path unchanged.
  for (size_t i = path.size() - 2; i >= 1; --i) {
    if (IsSeparator(path[i])) {
      path.resize(i);
      break;
    }
  }
  return true;
}

int DirExists(const std::string& path) {
  if (path.empty() || path.size() > kMaxPathLen) return -1;
  std::string probe = path;
  // "/" itself keeps its only character.
  if (probe.size() > 1 && IsSeparator(probe.back())) probe.pop_back();
  struct stat st;
  if (::stat(probe.c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : -1;
}

bool IsHiddenName(const std::string& name) {
  return (!name.empty() && name[0] == '.') || upload_names::IsUploadWorkName(name);
}

int ListSubDirs(const std::string& folder, std::vector<std::string>& out) {
  return ListEntries(folder, EntryKind::kDir, out);
}

int ListFiles(const std::string& folder, std::vector<std::string>& out) {
  return ListEntries(folder, EntryKind::kFile, out);
}

std::string GetDriveRoot(const std::string& path) {
  if (path.empty()) return std::string();
  std::string real = ExistingRealPath(path);
  if (real.empty()) return std::string();
  std::string point = MountPointFromTable(real);
  // The device walk is used only when the mount table gives no match.
  if (point.empty()) point = MountPointFromDevice(real);
  return point;
}

uint32_t FreeBytesToKB(uint64_t bytes) { return static_cast<uint32_t>(bytes >> 10); }

int GetDiskFreeKB(const std::string& path, uint32_t& kb) {
  if (path.empty()) return -1;
  std::string root = GetDriveRoot(path);
  if (root.empty()) return -1;
  struct statvfs vfs;
  if (::statvfs(root.c_str(), &vfs) != 0) return -1;
  // The whole volume's free space, not only what an unprivileged user may take.
  uint32_t value = FreeBytesToKB(static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize);
  std::printf("disk %uKB free.\n", value);
  kb = value;
  return 0;
}

int GetHostName(std::string& name) {
  name.clear();
  char buf[260];
  if (::gethostname(buf, sizeof(buf)) != 0) return errno;
  // gethostname may leave a truncated name unterminated, so the last byte is forced to zero.
  buf[sizeof(buf) - 1] = '\0';
  name = buf;
  return 0;
}

std::string ConvertCharset(const char* from, const char* to, const std::string& text) {
  // Building a new string from c_str() cuts the text at its first NUL; the platform call takes the
  // text first, then the charset names.
  return platform::ConvertCharset(std::string(text.c_str()), from, to);
}
