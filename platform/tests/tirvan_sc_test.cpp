// tirvan-sc as users and scripts run it, over the built-in manager in a temporary
// state directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/service_manager.h"
#include "scm_test_util.h"
#include "support/temp_dir.h"

namespace {

using Args = std::vector<std::string>;

class TirvanSc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scmtest::BecomeSubreaper(); }

  // Each test gets its own temporary folder: an empty `scm` state folder and a symlink to the test
  // service. The symlink's folder and file names both hold spaces, so installing and starting go
  // through a path that is more than one word.
  void SetUp() override {
    m_tmp.MakeDir("scm");
    m_tmp.MakeDir("bin dir");
    m_exe = m_tmp.Sub("bin dir/test service");
    ASSERT_EQ(::symlink(scmtest::kTestService, m_exe.c_str()), 0);
  }

  // Runs the built tirvan-sc with only two settings in a cleaned environment: the temporary state
  // folder and the backend. The backend is "builtin" unless a test passes another. Its output,
  // error text and exit code come back within a 30000 ms limit.
  platform::CommandResult Sc(const Args& args, const std::string& backend = "builtin") {
    std::vector<std::string> env =
        scmtest::CleanEnvironment({"TIRVAN_SCM_DIR=" + m_tmp.Sub("scm"), "TIRVAN_SCM=" + backend});
    // The first word is the program itself, given by the build as TIRVAN_SC_PATH; the test's words
    // follow it.
    Args argv = {TIRVAN_SC_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::RunCommand(argv, 30000, &env);
  }

  support::TempDir m_tmp;
  std::string m_exe;
};

TEST_F(TirvanSc, WrongCommandLinesExitWithTwo) {
  // Each line is refused by main before any manager is opened. The cases are: no command, no name,
  // an unknown command, install without EXE, config without start=, start= with nothing after it,
  // an unknown start type, a wait that is not a number, a word without '=', and an option that
  // query does not take.
  const Args cases[] = {
      {},
      {"query"},
      {"frobnicate", "Svc"},
      {"install", "Svc"},
      {"config", "Svc"},
      {"config", "Svc", "start="},
      {"config", "Svc", "start=", "sometimes"},
      {"start", "Svc", "wait=", "soon"},
      {"stop", "Svc", "bogus"},
      {"query", "Svc", "start=", "auto"},
  };
  for (const auto& args : cases) {
    platform::CommandResult c = Sc(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(c.exitCode, 2) << joined;
    // rfind at position 0 only matches at the start, so this checks that the error text begins
    // with the program's prefix.
    EXPECT_EQ(c.err.rfind("tirvan-sc: ", 0), 0u) << joined << c.err;
    EXPECT_NE(c.err.find("usage: tirvan-sc"), std::string::npos) << joined;
    EXPECT_TRUE(c.out.empty()) << joined;
  }
  // Help goes to standard output with status 0, unlike the usage printed for a wrong command line.
  platform::CommandResult help = Sc({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: tirvan-sc"), std::string::npos);
}

TEST_F(TirvanSc, ControlsAServiceThroughItsLife) {
  // Before install, query fails with status 1, and the manager's code is shown in parentheses
  // after the message.
  platform::CommandResult c = Sc({"query", "Svc"});
  EXPECT_EQ(c.exitCode, 1);
  EXPECT_NE(c.err.find("service \"Svc\" is not installed"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("(error 1060)"), std::string::npos) << c.err;

  c = Sc({"install", "Svc", m_exe});
  EXPECT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(c.out, "Svc: installed\n");
  // A second install of the same name is refused, leaving the first one in place.
  c = Sc({"install", "Svc", m_exe});
  EXPECT_EQ(c.exitCode, 1);
  EXPECT_NE(c.err.find("already installed"), std::string::npos) << c.err;

  // A fresh install is stopped and starts automatically; after config changes it to disabled, a
  // start is refused below.
  const std::pair<Args, std::string> steps[] = {
      {{"query", "Svc"}, "STOPPED\n"},
      {{"qc", "Svc"}, "auto\n"},
      {{"config", "Svc", "start=", "disabled"}, "Svc: start type disabled\n"},
      {{"qc", "Svc"}, "disabled\n"},
  };
  for (const auto& [args, out] : steps) {
    c = Sc(args);
    EXPECT_EQ(c.exitCode, 0) << args[0] << c.err;
    EXPECT_EQ(c.out, out) << args[0];
  }
  c = Sc({"start", "Svc"});
  EXPECT_EQ(c.exitCode, 1);
  EXPECT_NE(c.err.find("disabled (error 1058)"), std::string::npos) << c.err;

  // The single-word form "start=demand" is accepted as well as "start= demand".
  c = Sc({"config", "Svc", "start=demand"});
  EXPECT_EQ(c.exitCode, 0) << c.err;
  c = Sc({"start", "Svc"});
  EXPECT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(c.out, "RUNNING\n");
  c = Sc({"start", "Svc"});
  EXPECT_EQ(c.exitCode, 1);
  EXPECT_NE(c.err.find("already running"), std::string::npos) << c.err;
  c = Sc({"query", "Svc"});
  EXPECT_EQ(c.out, "RUNNING\n");
  EXPECT_EQ(c.exitCode, 0);

  // Stop uses the two-word wait form; it prints STOPPED once the service has stopped within 20000
  // ms.
  c = Sc({"stop", "Svc", "wait=", "20000"});
  EXPECT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(c.out, "STOPPED\n");
  c = Sc({"stop", "Svc"});
  EXPECT_EQ(c.exitCode, 1);
  EXPECT_NE(c.err.find("is not running (error 1062)"), std::string::npos) << c.err;

  // The service is already stopped here, so remove takes it away at once and prints "removed", not
  // "marked for removal".
  c = Sc({"remove", "Svc"});
  EXPECT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(c.out, "Svc: removed\n");
  EXPECT_EQ(Sc({"query", "Svc"}).exitCode, 1);
}

TEST_F(TirvanSc, FailedStartSaysWhyAndWhere) {
  ASSERT_EQ(Sc({"install", "Svc", m_exe}).exitCode, 0);
  // Sets up the test service's settings in the state folder so that it stops during start-up. The
  // start's error must then name the exit code and the service's log path.
  m_tmp.Write("scm/Svc.test", "steps=1\nfailcode=4130\n");
  platform::CommandResult c = Sc({"start", "Svc"});
  EXPECT_EQ(c.exitCode, 1);
  EXPECT_NE(c.err.find("stopped during start-up with exit code 4130"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find(m_tmp.Sub("scm/Svc.log")), std::string::npos) << c.err;
  EXPECT_EQ(Sc({"query", "Svc"}).out, "STOPPED\n");
}

TEST_F(TirvanSc, UnknownBackendIsAnError) {
  // An unknown TIRVAN_SCM value fails opening the manager, with status 1 rather than a usage
  // error.
  platform::CommandResult c = Sc({"query", "Svc"}, "sometimes");
  EXPECT_EQ(c.exitCode, 1);
  EXPECT_NE(c.err.find("TIRVAN_SCM is \"sometimes\""), std::string::npos) << c.err;
}

// A copy in an install root's bin folder finds the root's manager in ROOT/etc/tirvan.env
// with no setting in its environment, as a user's shell runs it; the environment still
// wins, and a bad line is named.
TEST_F(TirvanSc, ACopyInAnInstallRootTakesTheRootsSettings) {
  m_tmp.MakeDir("root");
  m_tmp.MakeDir("root/bin");
  m_tmp.MakeDir("root/etc");
  m_tmp.MakeDir("other");
  // The copy sits in root/bin, so its install root is `root` and the settings come from
  // root/etc/tirvan.env.
  const std::string sc = m_tmp.Sub("root/bin/tirvan-sc");
  ASSERT_EQ(platform::RunCommand({"cp", TIRVAN_SC_PATH, sc}, 10000).exitCode, 0);
  ASSERT_EQ(Sc({"install", "Svc", m_exe}).exitCode, 0);
  // The third line names a setting that an install root does not take. The copy still runs with
  // the first two lines and reports the bad one by file and line number.
  m_tmp.Write("root/etc/tirvan.env", "TIRVAN_SCM=builtin\nTIRVAN_SCM_DIR=" + m_tmp.Sub("scm") +
                                         "\nTIRVAN_SCM_SERVICE=Svc\n");
  auto run = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> env = scmtest::CleanEnvironment(extra);
    return platform::RunCommand({sc, "query", "Svc"}, 30000, &env);
  };
  platform::CommandResult found = run({});
  EXPECT_EQ(found.exitCode, 0) << found.err;
  EXPECT_EQ(found.out, "STOPPED\n");
  EXPECT_NE(found.err.find("etc/tirvan.env:3: \"TIRVAN_SCM_SERVICE\" is not a setting of an install root"),
            std::string::npos)
      << found.err;
  // A folder in the environment wins over the root's file; that folder is empty, so the service is
  // not found there.
  platform::CommandResult overridden = run({"TIRVAN_SCM_DIR=" + m_tmp.Sub("other")});
  EXPECT_EQ(overridden.exitCode, 1);
  EXPECT_NE(overridden.err.find("is not installed"), std::string::npos) << overridden.err;
}

}  // namespace
