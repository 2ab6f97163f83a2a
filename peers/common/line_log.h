// A peer program's log: one line per call, to standard output or appended to a file. The
// same line written again within a window is counted instead, and the count follows as
// one line ("... (N more times)") once the window has passed, before a later line or at
// the end; a file is renamed aside once it has grown past a size, and only the newest
// renamed files are kept. A flood of identical requests therefore costs about a line a
// second, and the disk holds a bounded amount whatever comes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace peers {

struct LineLogOptions {
  uint64_t sizeLimit = 5u << 20;  // bytes past which the file is renamed aside (0: never)
  unsigned rotatedFiles = 20;     // renamed files kept beside it (0 keeps none)
  unsigned repeatWindowMs = 1000; // 0 writes every line
};

class LineLog {
 public:
  LineLog() = default;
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

  // A renamed file's name: the log's own name, a dot, the 14-digit time and, when that
  // second had one already, "-" and two digits.
  static bool IsRotatedName(const std::string& name, const std::string& base);

 private:
  struct Recent {
    std::string text;  // the line without its time
    int64_t writtenMs = 0;
    unsigned repeats = 0;
  };
  // Under m_mutex.
  static void CountLine(const Recent& r, std::string& out);
  void FlushRecent(int64_t nowMs, bool force, std::string& out);
  void WriteLocked(const std::string& text);
  void Rotate();
  void PruneRotated();

  std::mutex m_mutex;
  LineLogOptions m_options;
  std::string m_path;
  FILE* m_file = stdout;
  uint64_t m_size = 0;  // of the file, as far as this log wrote it
  std::vector<Recent> m_recent;
};

}  // namespace peers
