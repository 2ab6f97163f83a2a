#include "tray_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/env_setting.h"
#include "platform/line_log.h"

namespace tray {

namespace {

const char* LevelName(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return "DEBUG";
    case QtInfoMsg:
      return "INFO";
    case QtWarningMsg:
      return "WARNING";
    case QtCriticalMsg:
    case QtFatalMsg:
      return "ERROR";
  }
  return "OTHER";
}

// The local time as "2026-12-12 21:00:00.123 ", from the C library: the counts of repeated
// lines are written at the program's very end, when Qt's time zone data may be gone.
std::string Now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld ", now.tv_nsec / 1000000);
  return text;
}

std::string Line(const char* level, const std::string& message) { return Now() + level + ' ' + message + '\n'; }

// Never destroyed: the counts still due are written by FlushTrayLog at the program's exit,
// and a message may come later still.
platform::LineLog& Log() {
  static auto* log = new platform::LineLog;
  return *log;
}

std::mutex g_mutex;  // one installation at a time
bool g_exitHook = false;  // g_mutex

// Every line goes to standard error as well; the same level and text again within the
// window is only counted.
void Handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const char* level = LevelName(type);
  std::string text = message.toStdString();
  std::string key = std::to_string(static_cast<int>(type)) + ' ' + text;
  std::string line = Line(level, text);
  Log().Write(std::move(key), line, [level, text = std::move(text)](unsigned repeats) {
    return Line(level, text + " (" + std::to_string(repeats) + " more times)");
  });
}

}  // namespace

TrayLogOptions TrayLogOptions::FromEnvironment() {
  TrayLogOptions o;
  if (auto v = EnvInteger("TIRVAN_TRAY_LOG_SIZE_BYTES", 1, INT64_MAX)) o.sizeLimitBytes = *v;
  if (auto v = EnvInteger("TIRVAN_TRAY_LOG_ROTATED_FILES", 0, 1000)) o.rotatedFiles = static_cast<int>(*v);
  if (auto v = EnvInteger("TIRVAN_TRAY_LOG_REPEAT_MS", 0, 3600000)) o.repeatWindowMs = static_cast<int>(*v);
  return o;
}

QString DefaultTrayLogPath() {
  QString env = qEnvironmentVariable("TIRVAN_TRAY_LOG");
  if (!env.isEmpty()) return env;
  QString state = qEnvironmentVariable("XDG_STATE_HOME");
  if (state.isEmpty()) state = QDir::homePath() + QStringLiteral("/.local/state");
  return state + QStringLiteral("/Tirvan/Tirvan.log");
}

bool InstallTrayLog(const QString& path, const TrayLogOptions& options) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  platform::LineLogOptions o;
  o.sizeLimit = static_cast<uint64_t>(options.sizeLimitBytes);
  o.rotatedFiles = static_cast<unsigned>(options.rotatedFiles);
  o.repeatWindowMs = static_cast<unsigned>(options.repeatWindowMs);
  o.aside = platform::LineLogOptions::Aside::Numbered;
  o.keepUnderLimit = true;
  o.echo = stderr;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ok = Log().Open(QFile::encodeName(path).toStdString(), o);
    if (!g_exitHook) {
      g_exitHook = true;
      std::atexit(FlushTrayLog);
    }
  }
  qInstallMessageHandler(Handler);
  if (!ok) qWarning("cannot open the log file %s", qUtf8Printable(path));
  return ok;
}

void FlushTrayLog() { Log().Flush(); }

}  // namespace tray
