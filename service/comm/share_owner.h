// Ownership of what the service creates in a share. Installed under the system's service
// manager the service runs as root, and what a device uploads would belong to root: the
// user could read it but not change it. Where the process runs as root, every file and
// folder it creates in a share gets the owner and group of the folder it lands in; run as
// the user, what it creates is the user's already and nothing changes.
#pragma once

#include <string>

// Gives the open file fd the owner and group of folder, where the process runs as root.
// Called on the descriptor before anything is written and before the file takes the name
// it is known by. 0 (always, where the process is not root), or -1 with errno.
int OwnLikeFolder(int fd, const std::string& folder);

// Makes the folder path (mode 0755) and, where the process runs as root, gives it the
// owner and group of the folder above it. 0 once made (a failed change of owner is
// logged, the folder stays), or -1 with errno when it could not be made.
int MakeOwnedDir(const std::string& path);
