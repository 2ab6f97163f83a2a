// The tray program's control of the service "Tirvan" through the platform's service
// manager: the watchdog that starts a service that is not running, the start type kept in
// line with the autostart entry, and the stop at exit. Failures never end the program:
// each is logged once, and a refusal for want of rights is also handed to the owner once,
// to show the user.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

#include <functional>
#include <memory>
#include <optional>

#include "autostart.h"
#include "platform/service_manager.h"

namespace tray {

class ILanguages;

inline constexpr const char* kServiceName = "Tirvan";
inline constexpr int kServiceWatchdogMs = 10000;
// How often a start just made is looked at until the service runs or has ended.
inline constexpr int kStartPollMs = 250;
// Failed starts in a row wait longer each time before the next, doubling from the
// watchdog's period up to this.
inline constexpr int kStartRetryMaxMs = 300000;
// The service's exit code when its local server cannot listen on its port.
inline constexpr uint32_t kExitLocalPortTaken = 4130;
// How long a start for an action of the user's waits to see the service run.
inline constexpr int kUserStartWaitMs = 5000;

// The start type the service gets, given its current one and whether the program starts
// with the session: none when it stays as it is.
std::optional<platform::StartType> StartTypeFor(platform::StartType current, bool autostart);

// What stands in the way of an action of the user's that needs the service.
struct ServiceProblem {
  enum class Kind {
    kNone,          // the service runs, or was started just now
    kNotInstalled,  // the service manager does not know it
    kStartFailed,   // it was stopped and does not start
    kNoControl,     // the service manager cannot be opened or asked, or refuses
  };
  Kind kind = Kind::kNone;
  QString detail;  // the service manager's words, for the box's detail line
  // A start that failed: the service's own log where it exists, and the cause it wrote
  // there during this start (ServiceStartError), where it wrote one.
  QString log;
  QString lastError;
  explicit operator bool() const { return kind != Kind::kNone; }
  // The message's key in MESSAGEBOX of the language files.
  const char* MessageKey() const;
};

// What the user is shown of a problem: the message of key, or for a start that failed with
// an error in the service's log the message of key + "WHY" with that error under it (at most
// kShownErrorChars of it); the selectable line is the service's log where it has one, else
// the service manager's words.
inline constexpr int kShownErrorChars = 72;
struct ServiceProblemMessage {
  QString text;
  QStringList details;
};
ServiceProblemMessage ServiceProblemText(const ServiceProblem& problem, const ILanguages& languages, const char* key);

// A start of the service that ended before the service ran.
struct StartFailure {
  uint32_t exitCode = 0;
  QString error;  // the cause its log names (ServiceStartError); "" when none
  QString log;    // the service's log, where it has one
  int port = 0;   // the port its local server could not listen on (kExitLocalPortTaken)
};
// What the user is told of it at once: that the service cannot listen on the port and
// what to do, else the cause from its log, else that its log tells why; the log as the
// selectable line.
ServiceProblemMessage StartFailureText(const StartFailure& failure, const ILanguages& languages);

// The service's own log: ROOT/log/Log.txt of this program's install root ("" when unknown).
QString DefaultServiceLogPath();
// The cause of a failed start in the service's log after its first from bytes (what an
// earlier run wrote): the message of the first ERROR line of the thread that wrote the
// last one. The lines after it on that thread only pass the failure up (down to "start
// service error, code N."); "" when there is none.
QString ServiceStartError(const QString& logPath, qint64 from);
// The failure of a start that ended with exitCode, read from the service's log after from.
StartFailure ReadStartFailure(uint32_t exitCode, const QString& logPath, qint64 from);

class ServiceControl {
 public:
  using Opener = std::function<std::unique_ptr<platform::ServiceManager>()>;

  // opener gives the service manager for each operation (the platform's default when
  // empty); autostart is the program's entry in the session's start-up.
  ServiceControl(IAutostart& autostart, Opener opener = {}, QString name = QLatin1String(kServiceName));

  // One watchdog period: a stopped service is started, after a failed start only once its
  // back-off has passed; one that stays pending for two periods is asked to stop, so that
  // a later period starts it again; the start type follows whenever the service could be
  // reached.
  void Tick();
  // Asks the service manager to start the service; its outcome is looked at by CheckStart
  // and by the next Tick.
  void StartService();
  // A start made here whose outcome is not known yet.
  bool Starting() const { return m_starting; }
  // Looks at that start: false once the service runs or has ended (a failure is logged
  // with its cause, backed off and handed to onStartFailed).
  bool CheckStart();
  // Failed starts in a row, and how long the watchdog waits before the next start.
  int FailedStarts() const { return m_failures; }
  qint64 RetryInMs() const;
  void SyncServiceStartType();
  // False when the service is marked for removal (it can no longer be configured).
  bool SetServiceStartType(platform::StartType type);
  // Asks the service to stop, without waiting.
  void StopService();
  // For an action of the user's: finds the service and starts it when it is stopped;
  // what failed, for the user to be told.
  ServiceProblem CheckForUser();
  // True only when the service is known not to run: the service manager does not know it,
  // says it stopped, or names a process that no longer exists. False whenever that cannot
  // be told. Neither logs nor changes anything, so any thread may ask.
  bool KnownNotRunning() const;

  int userStartWaitMs = kUserStartWaitMs;
  // The first wait after a failed start (the watchdog's period), and the longest.
  int startRetryMs = kServiceWatchdogMs;
  int startRetryMaxMs = kStartRetryMaxMs;
  // Milliseconds of a steady clock; tests set their own.
  std::function<qint64()> clock;
  // The service's own log, read for its last error when a start fails.
  QString serviceLog = DefaultServiceLogPath();

  // Told once, with a text for the user, when the service manager refuses for want of
  // rights.
  std::function<void(const QString&)> onRightsMissing;
  // Told when the service turns out to be marked for removal.
  std::function<void()> onMarkedForDelete;
  // Told of each start that failed, and when a start made here runs.
  std::function<void(const StartFailure&)> onStartFailed;
  std::function<void()> onStarted;

 private:
  std::unique_ptr<platform::ServiceManager> Open();
  void Failed(const char* what, const platform::ScmResult& result);
  qint64 Now() const;
  // The outcome of a start made here, given the service's status now.
  void StartOutcome(const platform::ServiceStatus& status);

  IAutostart& m_autostart;
  Opener m_opener;
  QString m_name;
  int m_pendingTicks = 0;
  QString m_lastFailure;
  bool m_toldRights = false;
  bool m_starting = false;
  qint64 m_logBefore = 0;  // the service's log's size when the start was made
  int m_failures = 0;
  qint64 m_retryAt = 0;  // no start before this time of clock
};

}  // namespace tray
