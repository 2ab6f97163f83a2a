#include "service_control.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <signal.h>

#include <chrono>
#include <iterator>
#include <vector>
#include <thread>

#include "fake_autostart.h"
#include "languages.h"

namespace {

using platform::ScmError;
using platform::ScmResult;
using platform::ServiceState;
using platform::StartType;

TEST(StartTypeRuleTest, FollowsTheAutostartEntry) {
  struct Case {
    StartType current;
    bool autostart;
    std::optional<StartType> wanted;
  };
  const Case cases[] = {
      {StartType::kDemand, true, StartType::kAuto},    {StartType::kDemand, false, std::nullopt},
      {StartType::kAuto, true, std::nullopt},          {StartType::kAuto, false, StartType::kDemand},
      {StartType::kDisabled, true, StartType::kAuto},  {StartType::kDisabled, false, StartType::kDemand},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray::StartTypeFor(c.current, c.autostart), c.wanted)
        << platform::StartTypeName(c.current) << " " << c.autostart;
  }
}

bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The service "Tirvan" as the built-in manager runs it: the platform's test service.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    m_options.stateDir = m_dir.path().toStdString();
    auto m = platform::OpenBuiltinServiceManager(m_options);
    ASSERT_TRUE(m->Install("Tirvan", TIRVAN_SCM_TEST_SERVICE).ok());
  }
  void TearDown() override { Manager()->Stop("Tirvan", 10000); }
  std::unique_ptr<platform::ServiceManager> Manager() const {
    return platform::OpenBuiltinServiceManager(m_options);
  }
  ServiceState State() const {
    platform::ServiceStatus status;
    Manager()->QueryStatus("Tirvan", &status);
    return status.state;
  }
  StartType Type() const {
    StartType type = StartType::kDisabled;
    Manager()->GetStartType("Tirvan", &type);
    return type;
  }
  QString Events() const {
    QFile f(QDir(m_dir.path()).filePath(QStringLiteral("Tirvan.events")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  void Configure(const char* text) {
    QFile f(QDir(m_dir.path()).filePath(QStringLiteral("Tirvan.test")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }

  QTemporaryDir m_dir;
  platform::ServiceManagerOptions m_options;
  traytest::FakeAutostart m_autostart;
  tray::ServiceControl m_control{m_autostart, [this] { return Manager(); }};
};

TEST_F(ServiceControlTest, WatchdogStartsTheServiceAndKeepsItsStartType) {
  m_autostart.enabled = false;
  ASSERT_EQ(Type(), StartType::kAuto);  // as installed
  m_control.Tick();
  EXPECT_TRUE(WaitFor([&] { return State() == ServiceState::kRunning; }));
  EXPECT_EQ(Type(), StartType::kDemand);

  m_autostart.enabled = true;
  m_control.Tick();  // running: only the start type changes
  EXPECT_EQ(Type(), StartType::kAuto);
  EXPECT_EQ(State(), ServiceState::kRunning);

  m_control.StopService();
  EXPECT_TRUE(WaitFor([&] { return State() == ServiceState::kStopped; }));
  m_control.Tick();  // stopped by hand: started again
  EXPECT_TRUE(WaitFor([&] { return State() == ServiceState::kRunning; }));
}

TEST_F(ServiceControlTest, AFailedServiceIsStartedAgain) {
  qint64 now = 0;
  m_control.clock = [&] { return now; };
  Configure("failcode=7\n");  // ends its start-up with an error
  m_control.Tick();
  ASSERT_TRUE(WaitFor([&] { return Events().contains("start-failed"); }));
  ASSERT_TRUE(WaitFor([&] { return State() == ServiceState::kStopped; }));
  Configure("steps=1\n");
  m_control.Tick();  // the failure seen: the next start waits a period
  now += m_control.startRetryMs;
  m_control.Tick();
  EXPECT_TRUE(WaitFor([&] { return State() == ServiceState::kRunning; }));
}

TEST_F(ServiceControlTest, AServiceStuckStartingGetsAStop) {
  Configure("steps=40\nstepms=100\n");  // reports start-pending for 4 s
  m_control.Tick();
  // Its own process runs and reports its start-up.
  ASSERT_TRUE(WaitFor([&] { return Events().contains("checkpoint 1") && State() == ServiceState::kStartPending; }));
  m_control.Tick();  // pending once: left alone
  m_control.Tick();  // pending twice: asked to stop, which it does once its start-up ends
  EXPECT_TRUE(WaitFor([&] { return State() == ServiceState::kStopped; }));
  EXPECT_TRUE(Events().contains("control 1")) << Events().toStdString();
  Configure("steps=1\n");
  m_control.Tick();
  EXPECT_TRUE(WaitFor([&] { return State() == ServiceState::kRunning; }));
}

// Known not to run only when the service manager says so or names a process that is gone:
// while it runs, or starts, the tray keeps waiting for its answers.
TEST_F(ServiceControlTest, KnownNotRunningOnlyWhenStoppedGoneOrUnknownToTheManager) {
  EXPECT_TRUE(m_control.KnownNotRunning());  // installed, never started
  Configure("steps=1\n");
  ASSERT_TRUE(Manager()->Start("Tirvan", 10000).ok());
  platform::ServiceStatus status;
  ASSERT_TRUE(WaitFor([&] { return Manager()->QueryStatus("Tirvan", &status).ok() && status.state == ServiceState::kRunning; }));
  EXPECT_FALSE(m_control.KnownNotRunning());
  // Killed without a word to the manager: its process is gone.
  ASSERT_GT(status.pid, 0);
  ASSERT_EQ(::kill(status.pid, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return m_control.KnownNotRunning(); }));
  ASSERT_TRUE(Manager()->Remove("Tirvan").ok());
  EXPECT_TRUE(m_control.KnownNotRunning());  // not installed
}

// A service manager that refuses everything for want of rights.
struct RefusingManager final : platform::ServiceManager {
  platform::ScmBackend Backend() const override { return platform::ScmBackend::kSystemd; }
  bool IsInstalled(const std::string&) override { return true; }
  ScmResult Install(const std::string&, const std::string&) override { return Refuse(); }
  ScmResult Remove(const std::string&) override { return Refuse(); }
  ScmResult Start(const std::string&, int) override { return Refuse(); }
  ScmResult Stop(const std::string&, int) override { return Refuse(); }
  ScmResult QueryStatus(const std::string&, platform::ServiceStatus* s) override {
    s->state = ServiceState::kStopped;
    return ScmResult::Ok();
  }
  ScmResult SetStartType(const std::string&, StartType) override { return Refuse(); }
  ScmResult GetStartType(const std::string&, StartType* t) override {
    *t = StartType::kDisabled;
    return ScmResult::Ok();
  }
  static ScmResult Refuse() { return ScmResult::Fail(ScmError::kAccessDenied, "Access denied"); }
};

TEST(ServiceControlRightsTest, MissingRightsAreToldOnceAndNothingStops) {
  // A manager that cannot be asked tells nothing about the service.
  {
    traytest::FakeAutostart quiet;
    struct Unasked final : platform::ServiceManager {
      platform::ScmBackend Backend() const override { return platform::ScmBackend::kSystemd; }
      bool IsInstalled(const std::string&) override { return true; }
      ScmResult Install(const std::string&, const std::string&) override { return RefusingManager::Refuse(); }
      ScmResult Remove(const std::string&) override { return RefusingManager::Refuse(); }
      ScmResult Start(const std::string&, int) override { return RefusingManager::Refuse(); }
      ScmResult Stop(const std::string&, int) override { return RefusingManager::Refuse(); }
      ScmResult QueryStatus(const std::string&, platform::ServiceStatus*) override { return RefusingManager::Refuse(); }
      ScmResult SetStartType(const std::string&, StartType) override { return RefusingManager::Refuse(); }
      ScmResult GetStartType(const std::string&, StartType*) override { return RefusingManager::Refuse(); }
    };
    tray::ServiceControl unasked(quiet, [] { return std::make_unique<Unasked>(); });
    EXPECT_FALSE(unasked.KnownNotRunning());
  }
  traytest::FakeAutostart autostart;
  tray::ServiceControl control(autostart, [] { return std::make_unique<RefusingManager>(); });
  int told = 0;
  control.onRightsMissing = [&](const QString& text) {
    ++told;
    EXPECT_TRUE(text.contains(QStringLiteral("Tirvan")));
  };
  for (int i = 0; i < 3; ++i) control.Tick();
  control.StopService();
  EXPECT_EQ(told, 1);
}

// The error a failed start names is its cause: the first ERROR line, written during that
// start, of the thread that wrote the last one (the lines after it only pass the failure
// up); not one of an earlier run, not a warning, and after a rotation the new file's.
TEST(ServiceStartErrorTest, TheCauseOfWhatTheStartWrote) {
  const QByteArray before = "[2001-01-01 00:00:00][COMMLIB Init 117][1][ERROR] an error of an earlier run.\n";
  struct Case {
    const char* name;
    QByteArray after;  // the file once the start has ended (null: removed)
    const char* error;
  };
  const Case cases[] = {
      {"nothing written", before, ""},
      {"a warning only", before + "[2026-12-12 21:00:00][APP Main 9][1][WARNING] slow disk\n", ""},
      // The service's own lines when another program holds its port.
      {"a taken port", before + "[2026-12-13 05:30:53][CommLib OS_RunEvent 648][17861][ERROR] Couldn't create listener.\n"
                                "[2026-12-13 05:30:53][CommLib OS_Init 112][17860][ERROR] the local server cannot listen on port 34337.\n"
                                "[2026-12-13 05:30:53][CommLib OS_Init 117][17860][ERROR] get local bind port error.\n"
                                "[2026-12-13 05:30:53][CommLib Service_InitProgram 250][17860][ERROR] os init error.\n"
                                "[2026-12-13 05:30:53][APP Main 9][17860][INFO] server exits.\n"
                                "[2026-12-13 05:30:53][TirvanClient ServiceMain 191][17860][ERROR] start service error, code 4130.\n",
       "the local server cannot listen on port 34337."},
      {"rotated: the new file", "[2026-12-12 21:00:00][DB Open 3][1][ERROR] open database error.\n",
       "open database error."},
      {"removed", QByteArray(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("Log.txt"));
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(before);
    f.close();
    const qint64 from = f.size();
    if (c.after.isNull()) {
      ASSERT_TRUE(QFile::remove(log));
    } else {
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(c.after);
      f.close();
    }
    EXPECT_EQ(tray::ServiceStartError(log, from).toStdString(), c.error);
    const tray::StartFailure failure = tray::ReadStartFailure(tray::kExitLocalPortTaken, log, from);
    EXPECT_EQ(failure.port, std::string(c.name) == "a taken port" ? 34337 : 0);
  }
}

// A service whose start fails: each failure is logged as one with its cause and handed on,
// and the next start waits twice as long as the one before, up to the longest wait; once
// it runs, the watchdog starts a stopped service at its next period again.
TEST_F(ServiceControlTest, AFailedStartIsToldWithItsCauseAndTheNextWaitsLonger) {
  QTemporaryDir logDir;
  m_control.serviceLog = logDir.filePath(QStringLiteral("Log.txt"));
  qint64 now = 1000000;
  m_control.clock = [&] { return now; };
  m_control.startRetryMs = 1000;
  m_control.startRetryMaxMs = 3000;
  std::vector<tray::StartFailure> failures;
  int started = 0;
  m_control.onStartFailed = [&](const tray::StartFailure& f) { failures.push_back(f); };
  m_control.onStarted = [&] { ++started; };
  Configure("steps=1\nfailcode=4130\n");
  auto starts = [&] { return Events().count(QStringLiteral("start-failed")); };
  // One failed start: the service's lines of it, and its end seen.
  auto failOnce = [&] {
    const int before = starts();
    m_control.Tick();
    ASSERT_TRUE(m_control.Starting());
    QFile log(m_control.serviceLog);
    ASSERT_TRUE(log.open(QIODevice::Append));
    log.write("[2026-12-13 05:30:53][CommLib OS_Init 112][7][ERROR] the local server cannot listen on port 15002.\n"
              "[2026-12-13 05:30:53][TirvanClient ServiceMain 191][7][ERROR] start service error, code 4130.\n");
    log.close();
    ASSERT_TRUE(WaitFor([&] { return starts() == before + 1 && !m_control.CheckStart(); }));
  };
  const qint64 waits[] = {1000, 2000, 3000, 3000};
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(failOnce());
    ASSERT_EQ(failures.size(), i + 1);
    EXPECT_EQ(failures.back().exitCode, 4130u);
    EXPECT_EQ(failures.back().port, 15002);
    EXPECT_EQ(failures.back().error.toStdString(), "the local server cannot listen on port 15002.");
    EXPECT_EQ(m_control.FailedStarts(), static_cast<int>(i + 1));
    EXPECT_EQ(m_control.RetryInMs(), waits[i]);
    // Ticks within the wait start nothing.
    now += waits[i] - 1;
    m_control.Tick();
    EXPECT_FALSE(m_control.Starting());
    EXPECT_EQ(State(), ServiceState::kStopped);
    now += 1;
  }
  Configure("steps=1\n");
  m_control.Tick();
  ASSERT_TRUE(WaitFor([&] { return !m_control.CheckStart(); }));
  EXPECT_EQ(State(), ServiceState::kRunning);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(m_control.FailedStarts(), 0);
  EXPECT_EQ(m_control.RetryInMs(), 0);
  EXPECT_EQ(failures.size(), std::size(waits));
}

// What the user is told at once, in each language: the port and what to do, else the
// cause from the log, else that the log tells why; the log to copy.
TEST(StartFailureTextTest, ThePortTheCauseOrTheLog) {
  tray::SetLanguageFolder(QStringLiteral(TIRVAN_LANG_SOURCE_DIR));
  for (int language = 0; language < 3; ++language) {
    SCOPED_TRACE(language);
    tray::LanguagesRef l;
    l->SetLanguage(language);
    tray::StartFailure port{4130, QStringLiteral("the local server cannot listen on port 15002."),
                            QStringLiteral("/r/log/Log.txt"), 15002};
    tray::ServiceProblemMessage m = tray::StartFailureText(port, *l.get());
    EXPECT_TRUE(m.text.contains(QStringLiteral("15002"))) << m.text.toStdString();
    EXPECT_TRUE(m.text.contains(QStringLiteral("TIRVAN_PORT"))) << m.text.toStdString();
    EXPECT_EQ(m.details, QStringList{QStringLiteral("/r/log/Log.txt")});
    tray::StartFailure other{4108, QStringLiteral("open database error."), QStringLiteral("/r/log/Log.txt"), 0};
    m = tray::StartFailureText(other, *l.get());
    EXPECT_EQ(m.text, l->GetString("MESSAGEBOX", "MSGBOX_SERVICESTARTUPFAILWHY") + "\nopen database error.");
    tray::StartFailure silent{7, QString(), QString(), 0};
    m = tray::StartFailureText(silent, *l.get());
    EXPECT_EQ(m.text, l->GetString("MESSAGEBOX", "MSGBOX_SERVICESTARTUPFAIL"));
    EXPECT_FALSE(m.text.isEmpty());
    EXPECT_TRUE(m.details.isEmpty());
  }
  tray::SetLanguageFolder(QString());
}

}  // namespace
