/*
 * Prepares a run of the built program against a real service inside a test's temp folder.
 * InstallProgramService picks the tray login port, creates the service with that port in its
 * environment, then writes a second free port into the service's database. SetProgramEnvironment
 * points home, XDG folders, the log and both ports at tmp. CopyProgramInto lays out the
 * executables and language files, and ProgramServiceState reads the service's state back from the
 * built-in service manager.
 */
#include "program_env.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace traytest {

// A port below the system's range of ephemeral ports, free when looked at. A port that
// bind(0) gave and was closed again comes back to the next outgoing connection or port-0
// listener of any test running beside this one, which then holds the service's port.
uint16_t FreePort() {
  int low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // The first number in the file is the low end of the ephemeral range; an unreadable file keeps
    // 32768.
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  // Ports are drawn from [20000, low), at least 1000 wide: with low 32768 the span is 12768, and
  // with low 21000 or below it is 20000..20999.
  const int first = 20000, span = std::max(low - first, 1000);
  std::mt19937 pick(std::random_device{}());
  for (int tries = 0; tries < 200; ++tries) {
    const int port = first + static_cast<int>(pick() % static_cast<unsigned>(span));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Binding to loopback and closing again only shows that the port was free at that moment.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return static_cast<uint16_t>(port);
  }
  // After 200 taken ports the test is marked failed and 0 is returned.
  ADD_FAILURE() << "no free port below " << low;
  return 0;
}

void InstallProgramService(const support::TempDir& tmp, const systest::Central& central,
                           std::unique_ptr<systest::Service>* service, uint16_t* servicePort,
                           std::string* trayLoginPort) {
  *trayLoginPort = std::to_string(FreePort());
  systest::ServiceOptions options;
  options.central = &central;
  options.shares = {tmp.Sub("share")};
  options.env = {{"TIRVAN_TRAY_LOGIN_PORT", *trayLoginPort}};
  *service = std::make_unique<systest::Service>(tmp, options);
  *servicePort = FreePort();
  platform::CommandResult set = platform::RunCommand(
      {"sqlite3", (*service)->DbPath(), "update qz_conf set localport=" + std::to_string(*servicePort)}, 10000);
  // On failure ASSERT_EQ returns from this function, so callers need ASSERT_NO_FATAL_FAILURE to
  // stop the test.
  ASSERT_EQ(set.exitCode, 0) << set.err;
}

void SetProgramEnvironment(const support::TempDir& tmp, uint16_t servicePort, const std::string& trayLoginPort,
                           const std::vector<std::pair<const char*, std::string>>& more) {
  std::vector<std::pair<const char*, std::string>> vars{
      {"HOME", tmp.Sub("home")},
      {"XDG_RUNTIME_DIR", tmp.Sub("home")},
      {"XDG_CONFIG_HOME", tmp.Sub("home/.config")},
      {"XDG_DATA_HOME", tmp.Sub("home/.local/share")},
      {"TIRVAN_TRAY_LOG", tmp.Sub("tray.log")},
      {"TIRVAN_SERVICE_PORT", std::to_string(servicePort)},
      {"TIRVAN_TRAY_LOGIN_PORT", trayLoginPort}};
  // Entries in more are set after the defaults, so a key repeated in more overrides its default.
  vars.insert(vars.end(), more.begin(), more.end());
  for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
  ::chmod(tmp.Sub("home").c_str(), 0700);
}

std::string CopyProgramInto(const std::string& bin, const std::string& builtProgram) {
  namespace fs = std::filesystem;
  const fs::path built = fs::path(builtProgram).parent_path();
  std::vector<fs::path> files{built / "Tirvan", built / "tirvan-fetch"};
  std::error_code ec;
  // With ec given, a folder that cannot be read yields no entries instead of throwing; only the
  // two named files are then copied.
  for (const fs::directory_entry& e : fs::directory_iterator(built, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".qzl") files.push_back(e.path());
  }
  for (const fs::path& f : files) {
    if (!fs::copy_file(f, fs::path(bin) / f.filename(), fs::copy_options::overwrite_existing, ec)) {
      ADD_FAILURE() << "cannot copy " << f << " into " << bin << ": " << ec.message();
    }
  }
  // The path is returned even when some copies failed.
  return bin + "/Tirvan";
}

platform::ServiceState ProgramServiceState(const support::TempDir& tmp) {
  platform::ServiceManagerOptions o;
  o.stateDir = tmp.Sub("scm");
  platform::ServiceStatus status;
  auto m = platform::OpenBuiltinServiceManager(o);
  // A failed query is reported as stopped.
  return m->QueryStatus("Tirvan", &status).ok() ? status.state : platform::ServiceState::kStopped;
}

}  // namespace traytest
