// The tray program Tirvan as a user runs it, against the built TirvanClient under the
// built-in service manager and tirvan-central: it starts the stopped service, follows its
// log-on, fetches the folders, keeps one copy per user, and stops the service at exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/service_manager.h"
#include "program_env.h"
#include "support/temp_dir.h"
#include "system_harness.h"

namespace {

class TrayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(central.Start()) << central.Output();
    tmp.MakeDir("share");
    tmp.MakeDir("home");
    ASSERT_NO_FATAL_FAILURE(traytest::InstallProgramService(tmp, central, &service, &servicePort, &trayLoginPort));

    // The program's environment: its own home, runtime, config and log, the service's ports.
    // Its config folder holds no settings file, as for a user the installer did not set up:
    // no first-run wizard waits for a click.
    traytest::SetProgramEnvironment(tmp, servicePort, trayLoginPort,
                                    {{"QT_QPA_PLATFORM", "offscreen"},
                                     {"TIRVAN_WATCHDOG_MS", "300"},
                                     // The update check goes to a closed loopback port, never off the machine.
                                     {"TIRVAN_WEB_BASE", "https://127.0.0.1:9"},
                                     {"TIRVAN_BLOG_BASE", "https://127.0.0.1:9"}});
  }

  // Sends request to the first copy's show socket as a second start does and returns its
  // answer ("" when it closed without one).
  std::string AskFirstCopy(const std::string& request) const {
    const std::string path = tmp.Sub("home/tirvan-show");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      timeval wait{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buf[64];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
  }
  // How often the log holds what. Each second start is a process of its own, whose lines
  // the log does not fold into a repeat count.
  static size_t Count(const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  platform::ServiceState State() const { return traytest::ProgramServiceState(tmp); }
  std::string TrayLog() const { return systest::ReadFile(tmp.Sub("tray.log")); }
  bool WaitLog(const std::string& text, int ms = 20000) const {
    return systest::WaitUntil([&] { return TrayLog().find(text) != std::string::npos; }, ms);
  }

  support::TempDir tmp;
  systest::Central central{tmp, "pc@tirvan.test", "pc-password"};
  std::unique_ptr<systest::Service> service;
  uint16_t servicePort = 0;
  std::string trayLoginPort;
};

TEST_F(TrayProgramTest, StartsTheServiceFollowsItsLogOnAndStopsItAtExit) {
  ASSERT_EQ(State(), platform::ServiceState::kStopped);
  systest::Child tray({TIRVAN_TRAY_PROGRAM}, tmp.Sub("tray.out"));
  EXPECT_TRUE(systest::WaitUntil([&] { return State() == platform::ServiceState::kRunning; }, 20000))
      << TrayLog();
  EXPECT_TRUE(systest::WaitUntil([&] { return !central.LoggedOnStation().empty(); }, 30000));
  EXPECT_TRUE(WaitLog("logged on as pc@tirvan.test")) << TrayLog();
  EXPECT_TRUE(WaitLog("the data folder is " + service->DefaultFolder())) << TrayLog();
  EXPECT_TRUE(WaitLog("shared: " + tmp.Sub("share"))) << TrayLog();

  // Stopped by hand, the service runs again within a watchdog period or two.
  platform::ServiceManagerOptions o;
  o.stateDir = tmp.Sub("scm");
  ASSERT_TRUE(platform::OpenBuiltinServiceManager(o)->Stop("Tirvan", 20000).ok());
  EXPECT_TRUE(systest::WaitUntil([&] { return State() == platform::ServiceState::kRunning; }, 20000));

  // A second start's request is read and answered, every time: without a tray (offscreen)
  // the window comes forward.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(AskFirstCopy("show notify\n"), "shown 1\n") << i << TrayLog();
  }
  // A second copy says one thing and ends; the first one keeps running.
  for (int i = 0; i < 3; ++i) {
    systest::Child second({TIRVAN_TRAY_PROGRAM}, tmp.Sub("second.out"));
    EXPECT_EQ(second.WaitExit(20000), 0) << second.Output();
  }
  EXPECT_EQ(::kill(tray.pid(), 0), 0);
  const std::string log = TrayLog();
  EXPECT_NE(log.find("a second start of Tirvan: the window comes forward"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "another copy of Tirvan runs already: it brought its window forward"), 3u) << log;
  EXPECT_EQ(Count(log, "another copy of Tirvan runs already"), 3u) << log;  // nothing more said
  EXPECT_EQ(Count(log, "the desktop took no notification"), 0u) << log;

  tray.Kill(SIGTERM);  // the exit sequence, as the menu's exit runs it
  EXPECT_TRUE(WaitLog("Tirvan exits")) << TrayLog();
  EXPECT_TRUE(systest::WaitUntil([&] { return State() == platform::ServiceState::kStopped; }, 20000));
  EXPECT_EQ(systest::CrashReports(systest::ReadFile(tmp.Sub("tray.out"))), "");
}

// Another program holds the service's port: the tray says so at once, the watchdog logs
// each failed start with the service's cause, and each next start waits longer.
TEST_F(TrayProgramTest, AServiceWhosePortIsTakenIsToldAtOnceAndItsStartsBackOff) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(servicePort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 8), 0);
  const std::string port = std::to_string(servicePort);

  // The program in the service's install root, where it finds the service's log.
  const std::string program = traytest::CopyProgramInto(service->root() + "/bin", TIRVAN_TRAY_PROGRAM);

  const auto start = std::chrono::steady_clock::now();
  systest::Child tray({program}, tmp.Sub("tray.out"));
  EXPECT_TRUE(WaitLog("the service Tirvan did not start: it ended with exit code 4130 (the local server cannot "
                      "listen on port " + port + ".); failed starts in a row: 1"))
      << TrayLog();
  EXPECT_TRUE(WaitLog("the user is told that the service did not start: The Tirvan service cannot start: it "
                      "cannot listen on port " + port + ", which another program holds."))
      << TrayLog();
  // With a watchdog of 300 ms the fourth failed start comes after waits of 0.3, 0.6 and
  // 1.2 s, and each failure was started once.
  EXPECT_TRUE(WaitLog("failed starts in a row: 4", 60000)) << TrayLog();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2100));
  const std::string log = TrayLog();
  EXPECT_EQ(Count(log, "the user is told that the service did not start"), 1u) << log;
  EXPECT_EQ(Count(log, "starting the service Tirvan"), Count(log, "the service Tirvan did not start")) << log;
  EXPECT_EQ(log.find("started the service"), std::string::npos) << log;

  tray.Kill(SIGTERM);
  ::close(holder);
  EXPECT_EQ(systest::CrashReports(systest::ReadFile(tmp.Sub("tray.out"))), "");
}

}  // namespace
