/*
 * Adapts the platform line log to peer programs: Open passes the options on with same-second
 * rotated names numbered, and Write compares lines with their leading time stripped while writing
 * each line whole.
 */
#include "common/line_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace peers {

namespace {

// The line without a leading "[...] ".
std::string WithoutTime(const std::string& line) {
  if (line.empty() || line[0] != '[') return line;
  size_t end = line.find("] ");
  return end == std::string::npos ? line : line.substr(end + 2);
}

}  // namespace

LineLog::LineLog() { m_log.Open(""); }

LineLog::~LineLog() { m_log.Close(); }

bool LineLog::Open(const char* program, const std::string& path, LineLogOptions options) {
  platform::LineLogOptions o;
  o.sizeLimit = options.sizeLimit;
  o.rotatedFiles = options.rotatedFiles;
  o.repeatWindowMs = options.repeatWindowMs;
  o.numberSameSecond = true;
  m_log.SetOptions(o);
  // An empty path keeps the standard output the constructor opened, and always succeeds.
  if (path.empty() || m_log.Open(path)) return true;
  std::fprintf(stderr, "%s: cannot open %s: %s\n", program, path.c_str(), std::strerror(errno));
  return false;
}

std::function<void(const std::string&)> LineLog::Writer() {
  return [this](const std::string& line) { Write(line); };
}

void LineLog::Write(const std::string& line) {
  std::string text = WithoutTime(line);
  // Builds the count line with the time it is written at.
  auto count = [text](unsigned repeats) {
    return "[" + platform::LocalTimeText() + "] " + text + " (" + std::to_string(repeats) + " more times)\n";
  };
  m_log.Write(text, line + "\n", std::move(count));
}

void LineLog::Flush() { m_log.Flush(); }

}  // namespace peers
