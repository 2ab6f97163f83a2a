// Whether one place lies inside another, told by the file system rather than by the text
// of the two paths: a folder reached through a link or a bind mount has another path but
// the same device and inode, and a bind mount's root is a folder of its file system.
#pragma once

#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace tray {

// True when path is folder or lies inside it. path need not exist: its nearest existing
// parent stands for it. Inside means that path or one of its parents is folder (the same
// device and inode), or that path's place within its file system, seen through the mount
// that holds it, lies inside folder's place within the same file system (a folder of the
// data folder mounted elsewhere). False when folder does not exist.
bool InsideFolder(const QString& path, const QString& folder);

// One line of /proc/<pid>/mountinfo: the file system's device, the folder of that file
// system mounted (root) and where (mountPoint), octal escapes decoded.
struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string root, mountPoint;
};
// The lines of a mountinfo text; lines that do not parse are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

}  // namespace tray
