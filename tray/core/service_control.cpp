#include "service_control.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "languages.h"
#include "platform/env_setting.h"

namespace tray {

using platform::ScmError;
using platform::ScmResult;
using platform::ServiceState;
using platform::StartType;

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
  return "";
}

QString DefaultServiceLogPath() {
  const std::string root = ProgramInstallRoot();
  return root.empty() ? QString() : QString::fromStdString(root) + QStringLiteral("/log/Log.txt");
}

QString LastServiceError(const QString& logPath, qint64 from) {
  // Lines look like "[2026-12-12 21:00:00][module function line][thread][ERROR] message".
  constexpr qint64 kTail = 256 * 1024;  // the start's last lines are at the end
  QFile f(logPath);
  if (logPath.isEmpty() || !f.open(QIODevice::ReadOnly)) return {};
  if (f.size() < from) from = 0;  // rotated meanwhile: the new file is all this start's
  f.seek(std::max(from, f.size() - kTail));
  const QList<QByteArray> lines = f.readAll().split('\n');
  const QByteArray mark = "][ERROR] ";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const qsizetype at = it->indexOf(mark);
    if (it->startsWith('[') && at > 0) return QString::fromUtf8(it->mid(at + mark.size())).trimmed();
  }
  return {};
}

ServiceProblemMessage ServiceProblemText(const ServiceProblem& problem, const ILanguages& languages, const char* key) {
  ServiceProblemMessage m{languages.GetString("MESSAGEBOX", key), {}};
  if (problem.kind == ServiceProblem::Kind::kStartFailed && !problem.log.isEmpty()) {
    if (!problem.lastError.isEmpty()) {
      // The message of a start with the error under it; a long error keeps its start and its
      // end, the log holds it whole.
      QString error = problem.lastError;
      if (error.size() > kShownErrorChars) {
        error = error.left(kShownErrorChars / 2) + QChar(0x2026) + error.right(kShownErrorChars / 2 - 1);
      }
      m.text = languages.GetString("MESSAGEBOX", (QByteArray(key) + "WHY").constData()) + QLatin1Char('\n') + error;
    }
    m.details << problem.log;
  } else if (!problem.detail.isEmpty()) {
    m.details << problem.detail;
  }
  return m;
}

ServiceControl::ServiceControl(IAutostart& autostart, Opener opener, QString name)
    : m_autostart(autostart), m_opener(std::move(opener)), m_name(std::move(name)) {}

std::unique_ptr<platform::ServiceManager> ServiceControl::Open() {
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
  if (text != m_lastFailure) qWarning("%s", qUtf8Printable(text));
  m_lastFailure = text;
  if (result.code == ScmError::kAccessDenied && !m_toldRights) {
    m_toldRights = true;
    if (onRightsMissing) onRightsMissing(text);
  }
}

void ServiceControl::Tick() {
  auto manager = Open();
  if (!manager) return;
  const std::string name = m_name.toStdString();
  platform::ServiceStatus status;
  ScmResult query = manager->QueryStatus(name, &status);
  if (query.code == ScmError::kDoesNotExist) {
    Failed("find", query);
    return;
  }
  if (query.ok()) {
    bool pending = status.state == ServiceState::kStartPending ||
                   status.state == ServiceState::kStopPending;
    m_pendingTicks = pending ? m_pendingTicks + 1 : 0;
    if (status.state == ServiceState::kStopped) {
      StartService();
    } else if (m_pendingTicks >= 2) {
      qWarning("the service %s stays %s; stopping it to start it again", qUtf8Printable(m_name),
               platform::ServiceStateName(status.state));
      ScmResult stop = manager->Stop(name, 0);
      if (!stop.ok() && stop.code != ScmError::kNotActive) Failed("stop", stop);
      m_pendingTicks = 0;
    }
  } else {
    Failed("query", query);
  }
  SyncServiceStartType();
}

void ServiceControl::StartService() {
  auto manager = Open();
  if (!manager) return;
  ScmResult result = manager->Start(m_name.toStdString(), 0);
  if (result.ok()) {
    qInfo("started the service %s", qUtf8Printable(m_name));
    m_lastFailure.clear();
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
  if (!manager) return {};  // no service manager to ask (tests without one)
  const std::string name = m_name.toStdString();
  platform::ServiceStatus status;
  ScmResult query = manager->QueryStatus(name, &status);
  if (query.code == ScmError::kDoesNotExist) return fail(Kind::kNotInstalled, "find", query);
  if (!query.ok()) return fail(Kind::kNoControl, "query", query);
  if (status.state != ServiceState::kStopped) return {};
  // What the log holds before the start belongs to earlier runs.
  const qint64 logBefore = QFileInfo(serviceLog).size();
  ScmResult started = manager->Start(name, userStartWaitMs);
  if (started.ok() || started.code == ScmError::kAlreadyRunning) {
    if (started.ok()) qInfo("started the service %s", qUtf8Printable(m_name));
    m_lastFailure.clear();
    return {};
  }
  if (started.code == ScmError::kAccessDenied) return fail(Kind::kNoControl, "start", started);
  ServiceProblem problem = fail(Kind::kStartFailed, "start", started);
  if (QFileInfo(serviceLog).isFile()) {
    problem.log = serviceLog;
    problem.lastError = LastServiceError(serviceLog, logBefore);
    if (!problem.lastError.isEmpty()) qWarning("the service's last error: %s", qUtf8Printable(problem.lastError));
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
  return status.pid > 0 && ::kill(status.pid, 0) != 0 && errno == ESRCH;
}

void ServiceControl::StopService() {
  auto manager = Open();
  if (!manager) return;
  ScmResult result = manager->Stop(m_name.toStdString(), 0);
  if (result.ok()) {
    qInfo("asked the service %s to stop", qUtf8Printable(m_name));
  } else if (result.code != ScmError::kNotActive) {
    Failed("stop", result);
  }
}

}  // namespace tray
