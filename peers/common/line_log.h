// A peer program's log: one line per call, to standard output or appended to a file,
// on the log the service uses too (platform/line_log.h): the same line (its time left
// aside) written again within a window is counted instead, and the count follows as one
// line ("... (N more times)"); a file past its size is renamed aside to
// FILE.YYYYMMDDHHMMSS ("-NN" after it when that second has one already) before the next
// line, and only the newest renamed files are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/line_log.h"

namespace peers {

struct LineLogOptions {
  uint64_t sizeLimit = 5u << 20;  // bytes past which the file is renamed aside (0: never)
  unsigned rotatedFiles = 20;     // renamed files kept beside it (0 keeps none)
  unsigned repeatWindowMs = 1000; // 0 writes every line
};

class LineLog {
 public:
  LineLog();
  ~LineLog();  // writes the counts still due
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // "" = standard output (never rotated). Fails with a message on standard error.
  bool Open(const char* program, const std::string& path, LineLogOptions options = {});
  // One line. A leading "[...] " (the time) is left out when lines are compared, and the
  // count line gets the time it is written at.
  void Write(const std::string& line);
  // Writes the counts still due.
  void Flush();
  // Write as a function, valid while the log lives.
  std::function<void(const std::string&)> Writer();

  static bool IsRotatedName(const std::string& name, const std::string& base) {
    return platform::LineLog::IsRotatedName(name, base);
  }

 private:
  platform::LineLog m_log;
};

}  // namespace peers
