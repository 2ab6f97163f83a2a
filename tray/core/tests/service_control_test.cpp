#include "service_control.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <signal.h>

#include <chrono>
#include <thread>

#include "fake_autostart.h"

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
  Configure("failcode=7\n");  // ends its start-up with an error
  m_control.Tick();
  ASSERT_TRUE(WaitFor([&] { return Events().contains("start-failed"); }));
  ASSERT_TRUE(WaitFor([&] { return State() == ServiceState::kStopped; }));
  Configure("steps=1\n");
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

// The error a failed start names is the last ERROR line the service wrote during that
// start: not one of an earlier run, not a warning, and after a rotation the new file's.
TEST(LastServiceErrorTest, OnlyWhatTheStartWroteCounts) {
  const QByteArray before = "[2001-01-01 00:00:00][COMMLIB Init 117][1][ERROR] an error of an earlier run.\n";
  struct Case {
    const char* name;
    QByteArray after;  // the file once the start has ended (null: removed)
    const char* error;
  };
  const Case cases[] = {
      {"nothing written", before, ""},
      {"a warning only", before + "[2026-12-12 21:00:00][APP Main 9][1][WARNING] slow disk\n", ""},
      {"the last of two errors", before + "[2026-12-12 21:00:00][COMMLIB Init 117][1][ERROR] first.\n"
                                          "[2026-12-12 21:00:01][COMMLIB Init 118][1][ERROR] get local bind port error.\n"
                                          "[2026-12-12 21:00:01][APP Main 9][1][INFO] server exits.\n",
       "get local bind port error."},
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
    EXPECT_EQ(tray::LastServiceError(log, from).toStdString(), c.error);
  }
}

}  // namespace
