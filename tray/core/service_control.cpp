/*
 * Watches and starts a system service through the platform service manager, and turns its failures
 * into messages for the user. Tick is the periodic watchdog: it queries the status, settles a
 * start in flight through StartOutcome, starts a stopped service once its back-off has passed,
 * stops one that stays pending for two ticks, and brings the start type in line with the autostart
 * setting. m_starting, m_logBefore, m_failures and m_retryAt carry a start from StartService to
 * StartOutcome. The log size taken before a start lets StartErrors read only that start's ERROR
 * lines. CheckForUser is the user's variant: it starts the service waiting for the result and
 * returns a ServiceProblem to show.
 */
#include "service_control.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <QRegularExpression>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "languages.h"
#include "platform/env_setting.h"

namespace tray {

using platform::ScmError;
using platform::ScmResult;
using platform::ServiceState;
using platform::StartType;

// A value is returned only when the type must change: kDemand with autostart off gives nullopt,
// while kDisabled always changes, to kAuto or kDemand.
std::optional<StartType> StartTypeFor(StartType current, bool autostart) {
  switch (current) {
    case StartType::kDemand:
      return autostart ? std::optional(StartType::kAuto) : std::nullopt;
    case StartType::kAuto:
      return autostart ? std::nullopt : std::optional(StartType::kDemand);
    case StartType::kDisabled:
      return autostart ? StartType::kAuto : StartType::kDemand;
  }
  return std::nullopt;
}

const char* ServiceProblem::MessageKey() const {
  switch (kind) {
    case Kind::kNotInstalled:
      return "MSGBOX_SERVICENOTFOUND";
    case Kind::kStartFailed:
      return "MSGBOX_SERVICESTARTFAIL";
    case Kind::kNoControl:
      return "MSGBOX_SERVICEFAIL";
    case Kind::kNone:
      break;
  }
  // kNone has no message, so the key is empty.
  return "";
}

QString DefaultServiceLogPath() {
  const std::string root = ProgramInstallRoot();
  // Without an install root the path is empty, and readers then find no log.
  return root.empty() ? QString() : QString::fromStdString(root) + QStringLiteral("/log/Log.txt");
}

namespace {

// The ERROR lines of the service's log after from, as (thread, message).
std::vector<std::pair<QByteArray, QString>> StartErrors(const QString& logPath, qint64 from) {
  // Lines look like "[2026-12-12 21:00:00][module function line][thread][ERROR] message".
  constexpr qint64 kTail = 256 * 1024;  // the start's last lines are at the end
  std::vector<std::pair<QByteArray, QString>> errors;
  QFile f(logPath);
  if (logPath.isEmpty() || !f.open(QIODevice::ReadOnly)) return errors;
  if (f.size() < from) from = 0;  // rotated meanwhile: the new file is all this start's
  // At most the last 256 KiB is read: a 1 MiB log read from offset 0 starts at 768 KiB.
  f.seek(std::max(from, f.size() - kTail));
  const QByteArray mark = "][ERROR] ";
  for (const QByteArray& line : f.readAll().split('\n')) {
    const qsizetype at = line.indexOf(mark);
    // Only lines that begin with '[' and contain the mark after that first character count.
    if (!line.startsWith('[') || at <= 0) continue;
    const qsizetype threadAt = line.lastIndexOf('[', at);
    // The thread is the text between the last '[' before the mark and the mark, so
    // "[t][m][42][ERROR] x" gives "42" and "x".
    const QByteArray thread = threadAt > 0 ? line.mid(threadAt + 1, at - threadAt - 1) : QByteArray();
    errors.emplace_back(thread, QString::fromUtf8(line.mid(at + mark.size())).trimmed());
  }
  return errors;
}

// A long error keeps its start and its end; the log holds it whole.
QString Shortened(const QString& error) {
  if (error.size() <= kShownErrorChars) return error;
  // For an even kShownErrorChars the result has exactly that length: half taken from the start,
  // one ellipsis, and half minus one taken from the end.
  return error.left(kShownErrorChars / 2) + QChar(0x2026) + error.right(kShownErrorChars / 2 - 1);
}

}  // namespace

QString ServiceStartError(const QString& logPath, qint64 from) {
  const auto errors = StartErrors(logPath, from);
  if (errors.empty()) return {};
  for (const auto& [thread, message] : errors) {
    // Returns the earliest message from the thread that logged the last error: for (A,"x"),
    // (B,"y"), (B,"z") it gives "y".
    if (thread == errors.back().first) return message;
  }
  return errors.back().second;
}

StartFailure ReadStartFailure(uint32_t exitCode, const QString& logPath, qint64 from) {
  StartFailure failure;
  failure.exitCode = exitCode;
  failure.error = ServiceStartError(logPath, from);
  if (QFileInfo(logPath).isFile()) failure.log = logPath;
  if (exitCode == kExitLocalPortTaken) {
    // The local server names the port it could not listen on.
    static const QRegularExpression port(QStringLiteral("listen on port (\\d+)"));
    // The log is scanned again for the port, and a later match overwrites an earlier one, so the
    // last port named wins.
    for (const auto& [thread, message] : StartErrors(logPath, from)) {
      const QRegularExpressionMatch m = port.match(message);
      if (m.hasMatch()) failure.port = m.captured(1).toInt();
    }
  }
  return failure;
}

ServiceProblemMessage ServiceProblemText(const ServiceProblem& problem, const ILanguages& languages, const char* key) {
  ServiceProblemMessage m{languages.GetString("MESSAGEBOX", key), {}};
  if (problem.kind == ServiceProblem::Kind::kStartFailed && !problem.log.isEmpty()) {
    if (!problem.lastError.isEmpty()) {
      // The message of a start with the error under it.
      m.text = languages.GetString("MESSAGEBOX", (QByteArray(key) + "WHY").constData()) + QLatin1Char('\n') +
               Shortened(problem.lastError);
    }
    // The log path goes into the details even when no error was found in it; other problems carry
    // the manager's message instead.
    m.details << problem.log;
  } else if (!problem.detail.isEmpty()) {
    m.details << problem.detail;
  }
  return m;
}

ServiceProblemMessage StartFailureText(const StartFailure& failure, const ILanguages& languages) {
  ServiceProblemMessage m;
  // A taken port comes first, then a logged error, then the plain text.
  if (failure.port > 0) {
    m.text = languages.GetString("MESSAGEBOX", "MSGBOX_SERVICEPORTTAKEN").arg(failure.port);
  } else if (!failure.error.isEmpty()) {
    m.text = languages.GetString("MESSAGEBOX", "MSGBOX_SERVICESTARTUPFAILWHY") + QLatin1Char('\n') +
             Shortened(failure.error);
  } else {
    m.text = languages.GetString("MESSAGEBOX", "MSGBOX_SERVICESTARTUPFAIL");
  }
  if (!failure.log.isEmpty()) m.details << failure.log;
  return m;
}

ServiceControl::ServiceControl(IAutostart& autostart, Opener opener, QString name)
    : m_autostart(autostart), m_opener(std::move(opener)), m_name(std::move(name)) {}

std::unique_ptr<platform::ServiceManager> ServiceControl::Open() {
  // An injected opener replaces the platform manager, and a null result from it is not reported as
  // a failure.
  if (m_opener) return m_opener();
  std::unique_ptr<platform::ServiceManager> manager;
  ScmResult result = platform::OpenServiceManager(&manager);
  if (!result.ok()) {
    Failed("open the service manager", result);
    return nullptr;
  }
  return manager;
}

void ServiceControl::Failed(const char* what, const ScmResult& result) {
  QString text = QStringLiteral("cannot %1 %2: %3")
                     .arg(QLatin1String(what), m_name, QString::fromStdString(result.message));
  // The same text repeated in a row is logged once, and onRightsMissing fires at most once for
  // each object.
  if (text != m_lastFailure) qWarning("%s", qUtf8Printable(text));
  m_lastFailure = text;
  if (result.code == ScmError::kAccessDenied && !m_toldRights) {
    m_toldRights = true;
    if (onRightsMissing) onRightsMissing(text);
  }
}

qint64 ServiceControl::Now() const {
  if (clock) return clock();
  // Steady-clock milliseconds, so a change of wall-clock time does not move the back-off.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Zero once the retry is due.
qint64 ServiceControl::RetryInMs() const { return std::max<qint64>(0, m_retryAt - Now()); }

void ServiceControl::Tick() {
  auto manager = Open();
  if (!manager) return;
  const std::string name = m_name.toStdString();
  platform::ServiceStatus status;
  ScmResult query = manager->QueryStatus(name, &status);
  // A missing service returns before the start type is synced.
  if (query.code == ScmError::kDoesNotExist) {
    Failed("find", query);
    return;
  }
  if (query.ok()) {
    if (m_starting) StartOutcome(status);
    bool pending = status.state == ServiceState::kStartPending ||
                   status.state == ServiceState::kStopPending;
    // Counts consecutive pending ticks, and any other state resets the count.
    m_pendingTicks = pending ? m_pendingTicks + 1 : 0;
    if (status.state == ServiceState::kStopped) {
      // After a failed start the next waits for its back-off.
      if (Now() >= m_retryAt) StartService();
    } else if (m_pendingTicks >= 2) {
      qWarning("the service %s stays %s; stopping it to start it again", qUtf8Printable(m_name),
               platform::ServiceStateName(status.state));
      ScmResult stop = manager->Stop(name, 0);
      // kNotActive means there is nothing to stop and is not reported.
      if (!stop.ok() && stop.code != ScmError::kNotActive) Failed("stop", stop);
      m_pendingTicks = 0;
    }
  } else {
    Failed("query", query);
  }
  // Runs after every query except when the service is missing.
  SyncServiceStartType();
}

bool ServiceControl::CheckStart() {
  if (!m_starting) return false;
  auto manager = Open();
  if (!manager) return false;
  platform::ServiceStatus status;
  // A failed query leaves m_starting set, so a later Tick or CheckStart tries again.
  if (!manager->QueryStatus(m_name.toStdString(), &status).ok()) return false;  // the watchdog says why
  StartOutcome(status);
  // True while the start is still in flight.
  return m_starting;
}

void ServiceControl::StartOutcome(const platform::ServiceStatus& status) {
  if (status.state == ServiceState::kRunning) {
    m_starting = false;
    if (m_failures > 0) {
      qInfo("the service %s runs, after %d failed starts", qUtf8Printable(m_name), m_failures);
    } else {
      qInfo("the service %s runs", qUtf8Printable(m_name));
    }
    m_failures = 0;
    m_retryAt = 0;
    if (onStarted) onStarted();
    return;
  }
  // Pending states leave m_starting set for a later query.
  if (status.state != ServiceState::kStopped) return;
  m_starting = false;
  // A stop with exit code 0 counts as no failure and adds no back-off.
  if (status.exitCode == 0) {
    qInfo("the service %s was stopped during its start", qUtf8Printable(m_name));
    return;
  }
  const StartFailure failure = ReadStartFailure(status.exitCode, serviceLog, m_logBefore);
  ++m_failures;
  // The wait doubles with each failure in a row and stops at the cap, with both floored at 1 ms:
  // with startRetryMs 1000 and startRetryMaxMs 8000, failures 1, 2, 3, 4 and 5 wait 1, 2, 4, 8 and
  // 8 s.
  qint64 wait = std::max(startRetryMs, 1);
  for (int i = 1; i < m_failures && wait < startRetryMaxMs; ++i) wait *= 2;
  wait = std::min<qint64>(wait, std::max(startRetryMaxMs, 1));
  m_retryAt = Now() + wait;
  qWarning("the service %s did not start: it ended with exit code %u (%s); failed starts in a row: %d, the next "
           "in %lld s",
           qUtf8Printable(m_name), status.exitCode,
           failure.error.isEmpty() ? "its log names no error" : qUtf8Printable(failure.error), m_failures,
           static_cast<long long>((wait + 999) / 1000));
  if (onStartFailed) onStartFailed(failure);
}

void ServiceControl::StartService() {
  auto manager = Open();
  if (!manager) return;
  // What the log holds before the start belongs to earlier runs.
  const qint64 logBefore = QFileInfo(serviceLog).size();
  // A wait of 0 returns at once, so the outcome is seen only at the next Tick or CheckStart.
  ScmResult result = manager->Start(m_name.toStdString(), 0);
  if (result.ok()) {
    qInfo("starting the service %s", qUtf8Printable(m_name));
    m_lastFailure.clear();
    m_starting = true;
    m_logBefore = logBefore;
  } else if (result.code != ScmError::kAlreadyRunning) {
    Failed("start", result);
  }
}

void ServiceControl::SyncServiceStartType() {
  auto manager = Open();
  if (!manager) return;
  StartType current;
  ScmResult result = manager->GetStartType(m_name.toStdString(), &current);
  if (!result.ok()) {
    Failed("read the start type of", result);
    return;
  }
  if (auto wanted = StartTypeFor(current, m_autostart.IsEnabled())) SetServiceStartType(*wanted);
}

bool ServiceControl::SetServiceStartType(StartType type) {
  auto manager = Open();
  // Returns false only when the service is marked for delete; every other outcome, including no
  // manager, returns true.
  if (!manager) return true;
  ScmResult result = manager->SetStartType(m_name.toStdString(), type);
  if (result.ok()) {
    qInfo("the service %s starts %s now", qUtf8Printable(m_name), platform::StartTypeName(type));
    return true;
  }
  if (result.code == ScmError::kMarkedForDelete) {
    if (onMarkedForDelete) onMarkedForDelete();
    return false;
  }
  Failed("change the start type of", result);
  return true;
}

ServiceProblem ServiceControl::CheckForUser() {
  using Kind = ServiceProblem::Kind;
  // Logs through Failed and carries the manager's message as the problem's detail.
  auto fail = [this](Kind kind, const char* what, const ScmResult& result) {
    Failed(what, result);
    ServiceProblem problem;
    problem.kind = kind;
    problem.detail = QString::fromStdString(result.message);
    return problem;
  };
  std::unique_ptr<platform::ServiceManager> manager;
  if (m_opener) {
    manager = m_opener();
  } else {
    ScmResult opened = platform::OpenServiceManager(&manager);
    if (!opened.ok()) return fail(Kind::kNoControl, "open the service manager", opened);
  }
  // A null manager from the opener means no problem to report.
  if (!manager) return {};  // no service manager to ask (tests without one)
  const std::string name = m_name.toStdString();
  platform::ServiceStatus status;
  ScmResult query = manager->QueryStatus(name, &status);
  if (query.code == ScmError::kDoesNotExist) return fail(Kind::kNotInstalled, "find", query);
  if (!query.ok()) return fail(Kind::kNoControl, "query", query);
  // Any state other than stopped, pending included, counts as no problem.
  if (status.state != ServiceState::kStopped) return {};
  // This start's outcome is the user's to see: a start of the watchdog's that ended is not
  // told a second time.
  m_starting = false;
  // What the log holds before the start belongs to earlier runs.
  const qint64 logBefore = QFileInfo(serviceLog).size();
  // Unlike the watchdog's start, this one waits up to userStartWaitMs for the result.
  ScmResult started = manager->Start(name, userStartWaitMs);
  if (started.ok() || started.code == ScmError::kAlreadyRunning) {
    if (started.ok()) qInfo("started the service %s", qUtf8Printable(m_name));
    m_lastFailure.clear();
    return {};
  }
  // A refused start is reported as missing control rather than as a failed start.
  if (started.code == ScmError::kAccessDenied) return fail(Kind::kNoControl, "start", started);
  ServiceProblem problem = fail(Kind::kStartFailed, "start", started);
  if (QFileInfo(serviceLog).isFile()) {
    problem.log = serviceLog;
    problem.lastError = ServiceStartError(serviceLog, logBefore);
    if (!problem.lastError.isEmpty()) qWarning("the service's error: %s", qUtf8Printable(problem.lastError));
  }
  return problem;
}

bool ServiceControl::KnownNotRunning() const {
  std::unique_ptr<platform::ServiceManager> manager;
  if (m_opener) {
    manager = m_opener();
  } else if (!platform::OpenServiceManager(&manager).ok()) {
    return false;
  }
  if (!manager) return false;
  platform::ServiceStatus status;
  const ScmResult query = manager->QueryStatus(m_name.toStdString(), &status);
  if (query.code == ScmError::kDoesNotExist) return true;
  if (!query.ok()) return false;
  if (status.state == ServiceState::kStopped) return true;
  // Signal 0 only tests whether the process exists: ESRCH means the listed pid is gone, so the
  // service counts as not running, while any other error or success gives false.
  return status.pid > 0 && ::kill(status.pid, 0) != 0 && errno == ESRCH;
}

void ServiceControl::StopService() {
  auto manager = Open();
  if (!manager) return;
  // Asks for a stop without waiting for it.
  ScmResult result = manager->Stop(m_name.toStdString(), 0);
  if (result.ok()) {
    qInfo("asked the service %s to stop", qUtf8Printable(m_name));
  } else if (result.code != ScmError::kNotActive) {
    Failed("stop", result);
  }
}

}  // namespace tray
