#include "comm/share_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "comm/log.h"

namespace {

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The folder that holds path, given without a trailing slash ("/" for a name at the top).
std::string ParentOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

int OwnLikeFolder(int fd, const std::string& folder) {
  if (::geteuid() != 0) return 0;
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0 || ::fchown(fd, dir.st_uid, dir.st_gid) != 0) {
    const int err = errno;
    TLOG(MOD_COMMLIB, LOG_WARNING, "a file in %s keeps the service's owner: %s", folder.c_str(),
         std::strerror(err));
    errno = err;
    return -1;
  }
  return 0;
}

int MakeOwnedDir(const std::string& given) {
  if (::mkdir(given.c_str(), 0755) != 0) return -1;
  if (::geteuid() != 0) return 0;
  // The new folder itself, never what a link put in its place would point at (which a
  // trailing slash would follow).
  const std::string path = WithoutTrailingSlash(given);
  const std::string parent = ParentOf(path);
  struct stat dir {};
  if (::stat(parent.c_str(), &dir) != 0 ||
      ::fchownat(AT_FDCWD, path.c_str(), dir.st_uid, dir.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    TLOG(MOD_COMMLIB, LOG_WARNING, "folder %s keeps the service's owner: %s", path.c_str(),
         std::strerror(errno));
  }
  return 0;
}
