/*
 * Tells whether a path lies inside a folder by asking the file system rather than comparing text.
 * InsideFolder resolves the folder with realpath, and the path through its nearest existing
 * ancestor. It then walks the path's ancestors up to "/", comparing each one's device and inode
 * with the folder's. If none matches, it reads the calling thread's mountinfo and maps both
 * resolved paths to a device plus a path inside that file system, through the deepest covering
 * mount. It then compares those. ParseMountInfo and the helpers above it turn mountinfo text into
 * MountEntry values for that step.
 */
#include "places.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/files.h"

namespace tray {
namespace {

struct Id {
  dev_t dev;
  ino_t ino;
};

// stat follows links; any failure gives nullopt, which the ancestor walk treats as no match.
std::optional<Id> IdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Id{st.st_dev, st.st_ino};
}

// "/a/b" gives "/a"; "/a" and a path without any slash both give "/", so the ancestor walk always
// ends at "/".
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// A lone "/" is kept, so the root never becomes an empty string.
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The path of path's nearest existing folder or file with links and ".." resolved.
std::optional<std::string> NearestExisting(const QString& path) {
  // A relative path is taken against the process's current folder and turned into local file-name
  // bytes.
  std::string p = StripTrailingSlashes(QFile::encodeName(QDir::current().absoluteFilePath(path)).toStdString());
  while (true) {
    char real[PATH_MAX];
    // realpath fails on a missing entry, so the loop climbs: for "/x/new/file" with only "/x"
    // present, the result is the resolved "/x". It gives nullopt only if even "/" cannot be
    // resolved.
    if (::realpath(p.c_str(), real) != nullptr) return std::string(real);
    if (p == "/") return std::nullopt;
    p = Parent(p);
  }
}

// inner is outer or lies below it, whole components compared.
bool BelowOrSame(const std::string& inner, const std::string& outer) {
  // Every absolute path lies below "/".
  if (outer == "/") return !inner.empty() && inner[0] == '/';
  if (inner.compare(0, outer.size(), outer) != 0) return false;
  // The component check: "/mnt/data2" against "/mnt/data" fails on the '2'.
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

// Where a resolved path lies within its file system: the mount that holds it (the deepest
// mount point above it, the last mounted where several share one), its device and the
// mounted folder's root joined with the rest of the path.
struct FsPlace {
  unsigned major, minor;
  std::string inFs;
};
// With ">=", a later entry with an equally long mount point replaces an earlier one, so the last
// of several stacked mounts is used.
std::optional<FsPlace> PlaceInFs(const std::string& real, const std::vector<MountEntry>& mounts) {
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    if (!BelowOrSame(real, m.mountPoint)) continue;
    if (best == nullptr || m.mountPoint.size() >= best->mountPoint.size()) best = &m;
  }
  if (best == nullptr) return std::nullopt;
  // Example: mount point "/mnt/b" with root "/data/x" and real "/mnt/b/f" give rest "/f" and inFs
  // "/data/x/f".
  std::string rest = best->mountPoint == "/" ? real : real.substr(best->mountPoint.size());
  std::string inFs = best->root == "/" ? rest : best->root + rest;
  // This is reached only when real is the mount point itself and the root is "/".
  if (inFs.empty()) return FsPlace{best->major, best->minor, std::string(1, '/')};
  return FsPlace{best->major, best->minor, StripTrailingSlashes(std::move(inFs))};
}

// If neither file can be read, the list is empty, and InsideFolder's mount step returns false.
std::vector<MountEntry> ReadMounts() {
  // The calling thread's own namespace, which may differ from the process leader's.
  for (const char* file : {"/proc/thread-self/mountinfo", "/proc/self/mountinfo"}) {
    std::string text;
    if (platform::ReadWholeFile(file, &text)) return ParseMountInfo(text);
  }
  return {};
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded, the first limited to 0–3 so the
    // value fits a byte: "\040" becomes a space. Any other backslash is copied as is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view o = field.substr(i + 1, 3);
      if (o.size() == 3 && o[0] >= '0' && o[0] <= '3' && o[1] >= '0' && o[1] <= '7' && o[2] >= '0' && o[2] <= '7') {
        out.push_back(static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The separator is a run of spaces; empty fields never appear, and tabs stay inside fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// "8:1" gives 8 and 1. An empty side, a non-digit, or a value above UINT_MAX makes it return
// false.
bool ParseDevice(std::string_view text, unsigned* major, unsigned* minor) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  auto number = [](std::string_view digits, unsigned* out) {
    unsigned long v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > UINT_MAX) return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
  };
  return number(text.substr(0, colon), major) && number(text.substr(colon + 1), minor);
}

}  // namespace

// The last line is parsed even without a final newline.
std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // id, parent id, major:minor, root, mount point, ...
    const std::vector<std::string_view> f = Fields(line);
    MountEntry m;
    // A line is skipped when it has fewer than five fields or an unparsable device.
    if (f.size() < 5 || !ParseDevice(f[2], &m.major, &m.minor)) continue;
    m.root = Unescape(f[3]);
    m.mountPoint = Unescape(f[4]);
    // A root or mount point that is not absolute is also skipped. Trailing slashes are stripped
    // after this so that BelowOrSame compares whole components.
    if (m.root.empty() || m.root[0] != '/' || m.mountPoint.empty() || m.mountPoint[0] != '/') continue;
    m.root = StripTrailingSlashes(m.root);
    m.mountPoint = StripTrailingSlashes(m.mountPoint);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

bool InsideFolder(const QString& path, const QString& folder) {
  char realFolder[PATH_MAX];
  // The folder must resolve fully; a missing folder gives false before anything else is checked.
  if (::realpath(QFile::encodeName(folder).constData(), realFolder) == nullptr) return false;
  const std::optional<Id> folderId = IdOf(realFolder);
  const std::optional<std::string> real = NearestExisting(path);
  if (!folderId || !real) return false;

  // This catches the folder reached through a link or a bind mount of the folder itself, since
  // both share its device and inode.
  for (std::string p = *real;; p = Parent(p)) {
    const std::optional<Id> id = IdOf(p);
    if (id && id->dev == folderId->dev && id->ino == folderId->ino) return true;
    if (p == "/") break;
  }

  // Example: folder "/home/u/data" lies on 8:1 at "/home/u/data". Path "/mnt/x/f", where "/mnt/x"
  // mounts "/home/u/data/sub" of 8:1, has inFs "/home/u/data/sub/f", which lies below, so the
  // result is true.
  const std::vector<MountEntry> mounts = ReadMounts();
  const std::optional<FsPlace> at = PlaceInFs(*real, mounts);
  const std::optional<FsPlace> within = PlaceInFs(realFolder, mounts);
  return at && within && at->major == within->major && at->minor == within->minor &&
         BelowOrSame(at->inFs, within->inFs);
}

}  // namespace tray
