/*
 * Implements g_Log's methods and the string helpers it builds its lines from. Print drops a call
 * whose level is above the threshold or that comes before Open, formats the message with
 * FormatString and the full line with FormatLogLine. It then hands the line, a key naming its
 * source and message, and a formatter for the repeat-count line to the LineLog. Only the text that
 * Write returns is echoed to stdout, and only when console output is on. The option setters read
 * the LineLog's options, change one field and set them back.
 */
#include "comm/log.h"

#include <climits>
#include <cstdlib>

#include "platform/env_setting.h"
#include "platform/thread.h"

CLog g_Log;

CLog::CLog() {
  platform::LineLogOptions o;
  o.sizeLimit = kDefaultSizeLimit;
  o.rotatedFiles = kDefaultRotatedFiles;
  o.repeatWindowMs = kDefaultRepeatWindowMs;
  o.numberSameSecond = false;
  m_file.SetOptions(o);
}

CLog::~CLog() = default;

// The threshold and the console flag are stored even when the file fails to open; Print still
// writes nothing until m_opened is true.
bool CLog::Open(const std::string& path, unsigned threshold, bool console) {
  m_threshold = threshold;
  m_console = console;
  m_opened = m_file.Open(path);
  return m_opened;
}

void CLog::Close() {
  m_opened = false;
  m_file.Close();
}

void CLog::SetSizeLimit(uint64_t bytes) {
  ChangeOptions([bytes](platform::LineLogOptions& o) { o.sizeLimit = bytes; });
}

void CLog::SetRotatedFiles(unsigned count) {
  ChangeOptions([count](platform::LineLogOptions& o) { o.rotatedFiles = count; });
}

void CLog::SetRepeatWindow(unsigned ms) {
  ChangeOptions([ms](platform::LineLogOptions& o) { o.repeatWindowMs = ms; });
}

void CLog::ApplyEnvironment() {
  // The bounds passed are 1 to INT64_MAX for the size and 0 to 100000 for the count; a setting
  // left unset keeps the current option.
  if (auto v = EnvInteger(kLogSizeLimitEnv, 1, INT64_MAX)) SetSizeLimit(static_cast<uint64_t>(*v));
  if (auto v = EnvInteger(kLogRotatedFilesEnv, 0, 100000)) SetRotatedFiles(static_cast<unsigned>(*v));
}

std::string FormatLogLine(const char* module, unsigned priority, const char* func, int line,
                          const std::string& msg) {
  std::string text;
  text.reserve(msg.size() + 96);
  text += '[';
  text += GetCurTimeStr();
  text += "][";
  text += module;
  text += ' ';
  text += func;
  text += ' ';
  text += std::to_string(line);
  text += "][";
  text += std::to_string(platform::CurrentThreadId());
  text += "][";
  text += PriorityName(priority);
  text += "] ";
  text += msg;
  text += '\n';
  return text;
}

void CLog::Print(const char* module, unsigned priority, const char* func, int line, const char* fmt,
                 ...) {
  // A larger number is less severe. With the default threshold of 600, a LOG_DEBUG (700) call
  // returns here before any formatting, while LOG_WARNING (400) goes on.
  if (priority > m_threshold) return;
  if (fmt == nullptr || module == nullptr || func == nullptr || !m_opened) return;

  va_list args;
  va_start(args, fmt);
  std::string msg = FormatString(fmt, args);
  va_end(args);

  std::string text = FormatLogLine(module, priority, func, line, msg);
  // The NUL separators keep fields from running together. Module "a" with function "bc" and module
  // "ab" with function "c" give different keys.
  std::string key;
  key.reserve(msg.size() + 64);
  key += module;
  key += '\0';
  key += func;
  key += '\0';
  key += std::to_string(line);
  key += '\0';
  key += std::to_string(priority);
  key += '\0';
  key += msg;

  // The count of repeats is a line of the same source, written when it goes out.
  std::string mod = module, fn = func;
  // The lambda holds copies of module and func, not the caller's pointers, so it does not depend
  // on them still being valid whenever the LineLog calls it.
  auto count = [mod, priority, fn, line, msg](unsigned repeats) {
    return FormatLogLine(mod.c_str(), priority, fn.c_str(), line,
                         msg + " (" + std::to_string(repeats) + " more times)");
  };
  std::string out = m_file.Write(std::move(key), text, std::move(count));
  if (!out.empty() && m_console) std::fwrite(out.data(), 1, out.size(), stdout);
}

const char* PriorityName(unsigned priority) {
  switch (priority) {
    case LOG_ERROR: return "ERROR";
    case LOG_WARNING: return "WARNING";
    case LOG_INFO: return "INFO";
    case LOG_DEBUG: return "DEBUG";
    default: return "OTHER";
  }
}

std::string GetCurTimeStr() { return platform::LocalTimeText(); }

std::string ReplaceAll(const std::string& text, const std::string& what, const std::string& with) {
  // An empty what would match at every position and never advance, so the text is returned
  // unchanged.
  if (text.empty() || what.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += with;
    // Skipping past the whole match means matches never overlap and inserted text is not
    // rescanned. "aaa" with what "aa" and with "X" gives "Xa".
    pos = hit + what.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string FormatString(const char* fmt, va_list args) {
  // vsnprintf returns the length it needed, without the terminator. A 2000-character message first
  // fails at 1024 and then fits in a retry of 2001 bytes. A negative result doubles the size. Past
  // 64 MiB the result is empty.
  size_t size = 1024;
  for (;;) {
    std::string buf(size, '\0');
    va_list copy;
    va_copy(copy, args);  // each attempt needs its own copy of the arguments
    int n = std::vsnprintf(buf.data(), size, fmt, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < size) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    size = n < 0 ? size * 2 : static_cast<size_t>(n) + 1;
    if (size > (64u << 20)) return std::string();
  }
}
