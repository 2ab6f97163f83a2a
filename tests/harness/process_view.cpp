// What /proc tells of a process the tests started: its open descriptors, its resident
// memory, whether it still runs, and the TCP port it listens on.
#include "system_harness.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace systest {

// Fields the descriptors and status file cannot fill keep ProcessView's starting values. That
// happens when pid is not positive or its fd folder cannot be opened. Sockets are only counted,
// while other targets are kept by path and sorted, so two views compare regardless of descriptor
// numbers.
ProcessView ViewProcess(pid_t pid) {
  ProcessView v;
  if (pid <= 0) return v;
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* dir = ::opendir((proc + "/fd").c_str());
  if (dir == nullptr) return v;
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
    // Entries such as . and .., and descriptors closed after readdir, fail readlink and are
    // skipped.
    if (n <= 0) continue;
    std::string t(target, static_cast<size_t>(n));
    if (t.rfind("socket:", 0) == 0) {
      ++v.sockets;
      continue;
    }
    // A pipe target carries an inode number that varies between runs, so only its kind is kept.
    if (t.rfind("pipe:", 0) == 0) t = "pipe";
    v.fds.push_back(t);
  }
  ::closedir(dir);
  std::sort(v.fds.begin(), v.fds.end());
  std::istringstream status(ReadFile(proc + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the blanks after the tag and stops at the unit, so "VmRSS: 1234 kB" gives 1234.
    if (line.rfind("VmRSS:", 0) == 0) v.rssKiB = std::atol(line.c_str() + 6);
    // A zombie's State line contains Z, and such a process counts as not alive.
    if (line.rfind("State:", 0) == 0) v.alive = line.find('Z') == std::string::npos;
  }
  return v;
}

// Looks up the inodes of the process's socket descriptors in the IPv4 TCP table and returns the
// port of the first one in LISTEN state, 0A in the st column. It returns 0 when none matches.
uint16_t ListeningPort(pid_t pid) {
  if (pid <= 0) return 0;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
    while (struct dirent* e = ::readdir(dir)) {
      char target[256];
      ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      // "socket:[12345]" becomes "12345", the form the inode column uses.
      if (t.rfind("socket:[", 0) == 0) inodes.push_back(t.substr(8, t.size() - 9));
    }
    ::closedir(dir);
  }
  // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
  std::istringstream tcp(ReadFile(proc + "/net/tcp"));
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (st != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The local address is hex IP:port, so "0100007F:1F90" gives port 8080.
    return static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
  }
  return 0;
}

}  // namespace systest
