/*
 * Decides whether paths named by devices lie inside the configured shared and default folders, and
 * builds folder listings, upload folders, default-folder expansions and clean-up on top of that
 * check. A path first goes through ToDiskPath. CanonicalPath then resolves its deepest existing
 * ancestor with realpath and applies the remaining components by text, so a path that does not
 * exist yet can still be checked. WithinCanonical compares canonical texts at a '/' boundary.
 * CanonicalRoots rereads the share roots from the database on each check, and empty, relative or
 * unresolvable roots drop out. A mutex-guarded static string lets tests replace the program path
 * that GetModuleDir reads.
 */
#include "comm/share_paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comm/config_db.h"
#include "comm/errors.h"
#include "comm/log.h"
#include "comm/share_owner.h"
#include "comm/utils.h"
#include "contract/upload_names.h"

// The listing copies st_size into int64_t, which carries the size of a large file only when off_t
// is 64-bit.
static_assert(sizeof(off_t) == 8, "file sizes must be 64-bit");

namespace {

// A function-local static is built on first use, so the lock and the override exist before any
// caller needs them, whatever order other files are initialised in.
std::mutex& ModulePathLock() {
  static std::mutex m;
  return m;
}

std::string& ModulePathOverride() {
  static std::string path;
  return path;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The real path of text ("" with errno set when it does not resolve).
std::string RealPath(const std::string& text) {
  // Given a null buffer, realpath allocates the result, which has to be released with free.
  char* real = ::realpath(text.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string result = real;
  std::free(real);
  return result;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// True when the canonical path equals the canonical root or lies below it.
bool WithinCanonical(const std::string& path, const std::string& root) {
  // Example: the root /data contains /data and /data/x but not /database, because the character
  // after the prefix must be '/'. The root "/" contains every absolute path.
  if (root.empty() || path.size() < root.size()) return false;
  if (path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size() || root == "/") return true;
  return path[root.size()] == '/';
}

// The canonical form of a share root; "" for a text that cannot be one.
std::string CanonicalRoot(const std::string& root) {
  std::string disk = ToDiskPath(root);
  // Only absolute roots count. A relative one would be resolved against whatever the working
  // directory is.
  if (disk.empty() || disk[0] != '/') return std::string();
  return CanonicalPath(disk);
}

// The canonical folders of every shared and default folder.
std::vector<std::string> CanonicalRoots() {
  std::vector<std::string> roots;
  ParseShareInfo(roots);
  std::vector<std::string> defaults;
  GetDefaultDirList(defaults);
  roots.insert(roots.end(), defaults.begin(), defaults.end());
  std::vector<std::string> canonical;
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    std::string c = CanonicalRoot(root);
    if (!c.empty()) canonical.push_back(std::move(c));
  }
  return canonical;
}

bool WithinAny(const std::string& canonical, const std::vector<std::string>& roots) {
  if (canonical.empty()) return false;
  for (const std::string& root : roots) {
    if (WithinCanonical(canonical, root)) return true;
  }
  return false;
}

// A symlink is listed only when where it leads lies within a share: an entry that would
// show a file or folder outside, or could not be opened, is left out. A dangling link
// counts by where its target would be.
bool ListedEntry(const std::string& full, const std::vector<std::string>& roots) {
  struct stat st {};
  // Anything that is not a symlink is listed as usual, and so is an entry lstat cannot examine.
  // Only symlinks are tested.
  if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  std::string real = RealPath(full);
  if (real.empty()) {
    // Any failure other than a missing target, such as a loop or refused access, hides the link.
    if (errno != ENOENT) return false;
    char target[PATH_MAX];
    // One byte of the buffer is kept back. readlink adds no NUL, so n gives the length of the
    // target.
    ssize_t n = ::readlink(full.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    std::string to(target, static_cast<size_t>(n));
    // A relative target is relative to the link's folder. Example: the link /s/a/l pointing to
    // ../b becomes /s/a/../b, which CanonicalPath turns into the real path of /s followed by /b.
    if (to[0] != '/') to = full.substr(0, full.find_last_of('/') + 1) + to;
    real = CanonicalPath(to);
  }
  return WithinAny(real, roots);
}

void ListKind(const std::string& folder, int32_t kind, const std::vector<std::string>& roots,
              std::vector<DirEntry>& out) {
  std::vector<std::string> names;
  if (kind == 0) {
    ListSubDirs(folder, names);
  } else {
    ListFiles(folder, names);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string full = JoinPath(folder, name);
    if (!ListedEntry(full, roots)) continue;
    DirEntry entry;
    entry.kind = kind;
    entry.name = name;
    // The entry starts with the current time, so an entry that stat cannot follow still gets one.
    // Because stat follows links, a link shows its target's time and size.
    entry.time = TimeToStr(static_cast<int64_t>(std::time(nullptr)));
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0) {
      entry.time = TimeToStr(static_cast<int64_t>(st.st_mtime));
      if (kind == 1) entry.size = static_cast<int64_t>(st.st_size);
    }
    out.push_back(std::move(entry));
  }
}

}  // namespace

uint32_t DirEntryWireSize(const DirEntry& entry) {
  // Zero and negative sizes are sent as 0.
  if (entry.size <= 0) return 0;
  if (entry.size >= static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(entry.size);
}

std::string ToDiskPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') c = '/';
    // Only a separator that follows another one is skipped. Example: a, two backslashes, b, two
    // slashes, c becomes a/b/c.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

std::string CanonicalPath(const std::string& path) {
  std::string disk = ToDiskPath(path);
  if (disk.empty()) return std::string();
  bool absolute = disk[0] == '/';
  std::vector<std::string> parts;
  SplitString(disk, "/", parts);
  // Removes the empty pieces left by a leading or repeated '/'. The absolute flag keeps the
  // leading slash.
  parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());

  // Find the longest prefix that resolves; what follows it does not exist, so it holds
  // no symlinks and its "." and ".." can be applied by text.
  std::string base;
  size_t existing = parts.size();
  // Example: for /s/new/x where only /s exists, /s/new/x and /s/new fail with ENOENT, /s resolves,
  // and then new and x are appended.
  for (;;) {
    std::string prefix = absolute ? "/" : "";
    for (size_t i = 0; i < existing; ++i) prefix += (i == 0 ? "" : "/") + parts[i];
    if (prefix.empty()) prefix = ".";
    base = RealPath(prefix);
    if (!base.empty()) break;
    // Other errors, such as EACCES or a loop, give up with "" rather than guess. So does a failure
    // with no components left to drop.
    if ((errno != ENOENT && errno != ENOTDIR) || existing == 0) return std::string();
    --existing;
  }
  for (size_t i = existing; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == ".") continue;
    if (part == "..") {
      size_t cut = base.find_last_of('/');
      // ".." at the root stays at "/", because a cut at position 0 keeps one character. Example:
      // the base /s/new with ".." becomes /s.
      base.resize(cut == 0 || cut == std::string::npos ? 1 : cut);
      continue;
    }
    // Prevents a double slash when the base is "/".
    if (base.back() != '/') base += '/';
    base += part;
  }
  return base;
}

bool IsPathWithin(const std::string& path, const std::string& root) {
  std::string canonicalRoot = CanonicalRoot(root);
  if (canonicalRoot.empty()) return false;
  std::string canonical = CanonicalPath(path);
  return !canonical.empty() && WithinCanonical(canonical, canonicalRoot);
}

int CheckPathInShare(const std::string& path) {
  return WithinAny(CanonicalPath(path), CanonicalRoots()) ? ERR_OK : ERR_NOT_IN_SHARE;
}

std::vector<std::string> ShareRootsOf(const std::string& path) {
  std::string canonical = CanonicalPath(path);
  std::vector<std::string> within;
  if (canonical.empty()) return within;
  for (std::string& root : CanonicalRoots()) {
    if (WithinCanonical(canonical, root)) within.push_back(std::move(root));
  }
  // Deepest first; a root below another is longer than it.
  std::stable_sort(within.begin(), within.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // stable_sort above keeps the database order among roots of equal length.
  within.erase(std::unique(within.begin(), within.end()), within.end());
  return within;
}

int CheckSharedPath(const std::string& folder) {
  std::string disk = ToDiskPath(folder);
  // Existence is checked first, so a missing folder reports ERR_PATH_NOT_EXIST even when it lies
  // outside every share.
  if (DirExists(disk) != 0) return ERR_PATH_NOT_EXIST;
  return CheckPathInShare(disk);
}

void ListDirEntries(const std::string& folder, std::vector<DirEntry>& out) {
  std::string disk = ToDiskPath(folder);
  if (disk.empty()) return;
  // The roots are read once and serve both passes.
  const std::vector<std::string> roots = CanonicalRoots();
  // Folders (kind 0) are listed before files (kind 1).
  ListKind(disk, 0, roots, out);
  ListKind(disk, 1, roots, out);
}

int CreateDirTree(const std::string& path) {
  std::string disk = ToDiskPath(path);
  // An existing folder returns 0 before the ".." check, so that check guards only folders that
  // would be created.
  if (IsDir(disk)) return 0;
  std::vector<std::string> pieces;
  SplitString(disk, "/", pieces);
  // Fewer than two pieces means the path has no separator, such as a bare name.
  if (pieces.size() < 2) return -1;
  // Uploads name their folder from a device's path: never climb out of it.
  if (std::find(pieces.begin(), pieces.end(), "..") != pieces.end()) return -1;
  // The first piece is the root ("" for an absolute path) and is never created.
  std::string prefix = pieces[0] + "/";
  // Example: /s/a/b splits into "", s, a and b. The prefixes /s/, /s/a/ and /s/a/b/ are made in
  // that order, and any that already exist are skipped.
  for (size_t i = 1; i < pieces.size(); ++i) {
    // A trailing slash leaves an empty last piece, which is skipped here.
    if (pieces[i].empty()) continue;
    prefix += pieces[i] + "/";
    if (IsDir(prefix)) continue;
    // EEXIST: another thread may have made it meanwhile. A folder made here belongs to
    // the owner of the one above it.
    if (MakeOwnedDir(prefix) != 0 && !(errno == EEXIST && IsDir(prefix))) return -1;
  }
  // The final check confirms the requested folder itself, however the loop ended.
  return IsDir(disk) ? 0 : -1;
}

std::string ExpandDefaultDirMacro(const std::string& request) {
  // A request that does not start with "$DEFAULT" never reads the database.
  if (request.compare(0, 8, "$DEFAULT") != 0) return ToDiskPath(request);
  DefaultDirInfo dirs;
  ParseDefaultDir(dirs);
  // The references bind to dirs, which outlives the table.
  const struct {
    const char* macro;
    const std::string& folder;
  } kMacros[] = {
      {"$DEFAULT$", dirs.def},
      {"$DEFAULT_PIC$", dirs.def_pic},
      {"$DEFAULT_MUSIC$", dirs.def_music},
      {"$DEFAULT_VIDEO$", dirs.def_video},
      {"$DEFAULT_DOC$", dirs.def_doc},
  };
  // "$DEFAULT$" cannot match a request for one of the longer macros, because its ninth character
  // is '$' where theirs is '_'.
  for (const auto& m : kMacros) {
    size_t len = std::strlen(m.macro);
    if (request.compare(0, len, m.macro) != 0) continue;
    // An unset folder gives "", so the literal macro text is never returned as a path.
    if (m.folder.empty()) return std::string();
    return ToDiskPath(ReplaceAll(request, m.macro, m.folder));
  }
  return ToDiskPath(request);
}

void CleanRenameTempFiles() {
  DefaultDirInfo dirs;
  ParseDefaultDir(dirs);
  const std::string* folders[] = {&dirs.def_doc, &dirs.def_pic, &dirs.def_video, &dirs.def_music};
  for (const std::string* folder : folders) {
    // Both suffixes are built by upload_names from an empty base name and -1. The info-file suffix
    // is removed first, then the data suffix.
    DeleteFilesBySuffix(*folder, upload_names::InfoName(upload_names::DataName("", -1)));
    DeleteFilesBySuffix(*folder, upload_names::DataName("", -1));
  }
}

void DeleteFilesBySuffix(const std::string& folder, const std::string& suffix) {
  std::string disk = ToDiskPath(folder);
  // Needs a non-empty suffix, a '/' somewhere in the folder and an existing folder. An unset
  // default folder fails the '/' test and is left alone.
  if (suffix.empty() || disk.find('/') == std::string::npos || DirExists(disk) != 0) return;
  DIR* dir = ::opendir(disk.c_str());
  if (dir == nullptr) return;
  int dirFd = ::dirfd(dir);
  std::vector<std::string> doomed;
  for (;;) {
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (!EndsWith(name, suffix)) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW examines the entry itself, so a symlink that carries the suffix is kept,
    // and so are folders.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      doomed.push_back(name);
    }
  }
  // Unlinked after the scan, so the directory stream never sees its own deletions.
  for (const std::string& name : doomed) ::unlinkat(dirFd, name.c_str(), 0);
  ::closedir(dir);
}

void SetModulePathForTest(const std::string& exePath) {
  std::lock_guard<std::mutex> lock(ModulePathLock());
  ModulePathOverride() = exePath;
}

int GetModuleDir(std::string& out) {
  out.clear();
  std::string exe;
  {
    std::lock_guard<std::mutex> lock(ModulePathLock());
    // The path is copied under the lock and used after the lock is released.
    exe = ModulePathOverride();
  }
  if (exe.empty()) {
    // readlink adds no NUL and cuts silently: a result that fills the buffer is refused.
    std::vector<char> buf(PATH_MAX);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return 1;
    exe.assign(buf.data(), static_cast<size_t>(n));
  }
  size_t cut = exe.find_last_of('/');
  if (cut == std::string::npos) return -1;
  // Example: /prog gives "/" and /opt/x/bin/prog gives /opt/x/bin.
  out = cut == 0 ? "/" : exe.substr(0, cut);
  return 0;
}

int GetInstallRoot(std::string& out) {
  std::string dir;
  out.clear();
  // A program in the root has no parent folder, so "/" is refused. Example: /opt/x/bin gives
  // /opt/x.
  if (GetModuleDir(dir) != 0 || dir == "/") return -1;
  size_t cut = dir.find_last_of('/');
  if (cut == std::string::npos) return -1;
  out = cut == 0 ? "/" : dir.substr(0, cut);
  return 0;
}
