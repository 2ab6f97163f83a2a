/*
 * Reads bounded integers from the environment, and fills unset variables from the install root's
 * settings file. LoadProgramRootSettings finds the root with ProgramInstallRoot. LoadRootSettings
 * then reads the file whole through ReadWhole and checks each line with LineProblem against
 * RootSettingNames. It calls setenv only for names the environment lacks. A file that cannot be
 * read whole gives no settings at all; a bad line is reported and skipped while the others still
 * apply.
 */
#include "platform/env_setting.h"

#include "platform/full_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

std::optional<long long> EnvInteger(const char* name, long long min, long long max) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  // errno catches overflow, end == text catches an empty or digitless value, and *end catches
  // trailing text. With [0, 100], "42" gives 42 while "42s", "" and "200" give none.
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return std::nullopt;
  return v;
}

const std::vector<std::string>& RootSettingNames() {
  // What an install root sets for its programs: the service manager and its state folder,
  // the service's single-instance lock folder, the service's and the tray's local ports,
  // the tray's log, the maker's web server and the authority its certificate is checked
  // against.
  static const std::vector<std::string> names = {
      "TIRVAN_SCM",      "TIRVAN_SCM_DIR",  "TIRVAN_LOCK_DIR",  "TIRVAN_SERVICE_PORT", "TIRVAN_TRAY_LOGIN_PORT",
      "TIRVAN_TRAY_LOG", "TIRVAN_WEB_BASE", "TIRVAN_BLOG_BASE", "TIRVAN_WEB_CA"};
  return names;
}

std::string ProgramInstallRoot() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating NUL; a result that fills the buffer may be cut short, so it is
  // refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return {};
  std::string exe(buf, static_cast<size_t>(n));
  size_t cut = exe.find_last_of('/');
  // "/opt/t/bin/Tirvan" gives dir "/opt/t/bin" and then "/opt/t"; "/bin/Tirvan" gives "/", and
  // "/Tirvan" has no parent folder, so "".
  if (cut == std::string::npos || cut == 0) return {};
  std::string dir = exe.substr(0, cut);
  cut = dir.find_last_of('/');
  if (cut == std::string::npos) return {};
  return cut == 0 ? std::string("/") : dir.substr(0, cut);
}

namespace {

// ReadFull without a deadline returns fewer than the chunk's bytes only at end of input. An empty
// file therefore ends on the first pass with true. The size is checked after appending, so up to
// maxBytes plus one chunk is held before refusing.
bool ReadWhole(int fd, size_t maxBytes, std::string* out, std::string* error) {
  char chunk[4096];
  for (;;) {
    size_t got = 0;
    const ssize_t n = platform::ReadFull(fd, chunk, sizeof chunk, {}, &got);
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    out->append(chunk, got);
    if (out->size() > maxBytes) {
      *error = "larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
    if (got < sizeof chunk) return true;  // the end of the file
  }
}

// Why a line cannot be taken; "" for a good one.
std::string LineProblem(const std::string& line, std::string* name, std::string* value) {
  // The first '=' splits the line, so "TIRVAN_WEB_BASE=a=b" gives the value "a=b"; an empty value
  // is allowed.
  size_t eq = line.find('=');
  if (eq == std::string::npos) return "not NAME=VALUE";
  *name = line.substr(0, eq);
  *value = line.substr(eq + 1);
  const auto& known = RootSettingNames();
  if (std::find(known.begin(), known.end(), *name) == known.end()) {
    return "\"" + *name + "\" is not a setting of an install root";
  }
  for (unsigned char c : *value) {
    // Tab and a CR left by CRLF line ends are control characters too, so such lines are refused.
    if (c < 0x20 || c == 0x7f) return "the value of " + *name + " holds a control character";
  }
  return {};
}

}  // namespace

RootSettingsResult LoadRootSettings(const std::string& path, size_t maxBytes) {
  RootSettingsResult r;
  r.path = path;
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; fstat then refuses anything not a
  // regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is normal and not reported; found stays false.
    if (errno != ENOENT) r.errors.push_back(path + ": cannot open: " + std::strerror(errno));
    return r;
  }
  r.found = true;
  struct stat st {};
  std::string text, error;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else {
    ReadWhole(fd, maxBytes, &text, &error);
  }
  ::close(fd);
  if (!error.empty()) {
    r.errors.push_back(path + ": " + error + "; none of its settings are used");
    return r;
  }
  std::set<std::string> seen;
  size_t start = 0;
  // number counts skipped lines too, so reported numbers match the file's lines. A final "\n" ends
  // the loop without an empty extra line.
  for (int number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::string name, value;
    std::string problem = LineProblem(line, &name, &value);
    // The first of two lines naming the same setting has already been applied; only the later one
    // is reported.
    if (problem.empty() && !seen.insert(name).second) problem = name + " is set twice";
    if (!problem.empty()) {
      r.errors.push_back(path + ":" + std::to_string(number) + ": " + problem + "; the line is not used");
      continue;
    }
    if (std::getenv(name.c_str()) != nullptr) continue;  // the environment wins
    ::setenv(name.c_str(), value.c_str(), 0);
    r.applied.push_back(name);
  }
  return r;
}

RootSettingsResult LoadProgramRootSettings() {
  std::string root = ProgramInstallRoot();
  if (root.empty()) return {};
  // A root of "/" gives "/etc/tirvan.env" rather than "//etc/tirvan.env".
  return LoadRootSettings((root == "/" ? std::string() : root) + "/" + kRootSettingsFile);
}
