// The service's one text log. Every function logs through g_Log: one line per call
// with the time, module tag, function, source line, thread id and level.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/line_log.h"

// Priorities: a smaller number is more severe.
enum : unsigned {
  LOG_ERROR = 300,
  LOG_WARNING = 400,
  LOG_INFO = 600,
  LOG_DEBUG = 700,
};

// Module tags.
inline constexpr const char* MOD_COMMLIB = "CommLib";
inline constexpr const char* MOD_CLIENT = "TirvanClient";
inline constexpr const char* MOD_SHOW = "Show";
inline constexpr const char* MOD_INTRANET = "Intranet tran";
inline constexpr const char* MOD_USER = "USER";

// Environment settings the service's start-up applies to g_Log (for tests and demos):
// the size past which the file rotates, and how many rotated files are kept.
inline constexpr const char* kLogSizeLimitEnv = "TIRVAN_LOG_SIZE_BYTES";
inline constexpr const char* kLogRotatedFilesEnv = "TIRVAN_LOG_ROTATED_FILES";

class CLog {
 public:
  static constexpr uint64_t kDefaultSizeLimit = 5242880;
  static constexpr unsigned kDefaultThreshold = 600;
  // Rotated files kept beside the log; older ones are deleted.
  static constexpr unsigned kDefaultRotatedFiles = 20;
  // The same line (module, function, source line, level and message) written again
  // within this time is counted instead; the count follows as one line.
  static constexpr unsigned kDefaultRepeatWindowMs = 1000;

  CLog();
  virtual ~CLog();
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // Gives the logger its file: sets the path, threshold and console flag and opens
  // the path for appending. Returns false when the file cannot be opened (nothing
  // is logged then). Called by the service's start-up before other threads log.
  bool Open(const std::string& path, unsigned threshold, bool console);
  // Closes the file; later lines are dropped until Open is called again.
  void Close();
  void SetSizeLimit(uint64_t bytes);
  // At most this many rotated files stay (0 keeps none).
  void SetRotatedFiles(unsigned count);
  // 0 writes every line.
  void SetRepeatWindow(unsigned ms);
  // Takes the size limit and the number of rotated files from the environment where
  // they are set there (whole numbers; a size of 1 or more).
  void ApplyEnvironment();
  unsigned Threshold() const { return m_threshold; }
  std::string Path() const { return m_file.Path(); }

  void Print(const char* module, unsigned priority, const char* func, int line, const char* fmt,
             ...) __attribute__((format(printf, 6, 7)));

 private:
  template <typename Change>
  void ChangeOptions(Change change) {
    platform::LineLogOptions o = m_file.Options();
    change(o);
    m_file.SetOptions(o);
  }

  std::atomic<bool> m_console{false};
  std::atomic<bool> m_opened{false};  // a path has been given and not closed
  std::atomic<unsigned> m_threshold{kDefaultThreshold};
  // The file with its rotation and the counting of repeated lines; a rotated file is
  // named Log.txt.YYYYMMDDHHMMSS, and while that second's name is taken the file grows on.
  platform::LineLog m_file;
};

extern CLog g_Log;

// Logs with the calling function's name and source line.
#define TLOG(module, priority, ...) g_Log.Print((module), (priority), __func__, __LINE__, __VA_ARGS__)

const char* PriorityName(unsigned priority);

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string GetCurTimeStr();
// Every occurrence of what replaced by with, left to right, inserted text not rescanned.
std::string ReplaceAll(const std::string& text, const std::string& what, const std::string& with);
// printf-style formatting of any length.
std::string FormatString(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
// The whole log line for a message: time, module, function, source line, thread, level.
std::string FormatLogLine(const char* module, unsigned priority, const char* func, int line,
                          const std::string& msg);
