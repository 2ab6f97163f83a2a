// A text log that the service, the peer programs and the tray program share: lines
// appended to a file (or written to standard output), the same line again within a window
// counted instead of written (the count follows as one line once the window has passed,
// before a later line or at the end), and a file past its size renamed aside (to
// NAME.YYYYMMDDHHMMSS, or to NAME.1 with the older ones moved up by one) before the next
// line, only the newest renamed files kept. A flood of identical lines so costs about a
// line a window, and the disk holds a bounded amount.
//
// The caller makes its lines: each comes with a key (what makes two lines the same) and
// a way to make the line that counts its repeats.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct LineLogOptions {
  uint64_t sizeLimit = 5242880;  // a file past this is renamed aside (0: never)
  unsigned rotatedFiles = 20;    // renamed files kept beside it (0 keeps none)
  unsigned repeatWindowMs = 1000;  // 0 writes every line
  // When the second's name is taken: false leaves the file as it is, to grow on until
  // the next second; true takes the name with "-01" to "-99" after it.
  bool numberSameSecond = false;
  // How a file goes aside: Stamped renames it NAME.YYYYMMDDHHMMSS; Numbered renames it
  // NAME.1 once NAME.1 became NAME.2 and so on, the one past rotatedFiles removed (with
  // 0 the file itself is removed and the log starts over).
  enum class Aside { Stamped, Numbered };
  Aside aside = Aside::Stamped;
  // When: false once the file is past sizeLimit, before the next line; true before a line
  // that would take it past, so that only a line longer than the limit makes a file pass it.
  bool keepUnderLimit = false;
  // Every text meant for the file goes here as well (standard error, say), also while the
  // file cannot be opened: the log then takes lines from Open on and tries the file again
  // at each. Null: nowhere else.
  FILE* echo = nullptr;
};

class LineLog {
 public:
  // The line (with its "\n") that says a line came again `repeats` more times.
  using CountLine = std::function<std::string(unsigned repeats)>;

  LineLog() = default;
  ~LineLog();  // writes the counts still due
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // Appends to path from now on ("" = standard output, never renamed); the counts due
  // go to the file before. False when the file cannot be opened: nothing is written
  // until Open succeeds (but to the echo, when the options name one).
  bool Open(const std::string& path);
  // The same with these options from now on (the counts due go out under the old ones).
  bool Open(const std::string& path, const LineLogOptions& options);
  // Writes the counts due and closes; later lines are dropped.
  void Close();
  bool IsOpen() const;
  std::string Path() const;
  void SetOptions(const LineLogOptions& options);
  LineLogOptions Options() const;

  // Writes line (ending in "\n"), or only counts it when a line of the same key was
  // written within the window; the counts whose window has passed go first. Returns
  // what went into the file (empty when nothing did).
  std::string Write(std::string key, const std::string& line, CountLine count);
  // Writes the counts still due; returns what went into the file.
  std::string Flush();

  // A renamed file's name: the log's own name, a dot, the 14-digit time and possibly
  // "-" and two digits.
  static bool IsRotatedName(const std::string& name, const std::string& base);

 private:
  struct Recent {
    std::string key;
    CountLine count;
    int64_t writtenMs = 0;
    unsigned repeats = 0;
  };
  // Under m_mutex.
  void FlushRecent(int64_t nowMs, bool force, std::string& out);
  bool WriteLocked(const std::string& text);
  void Rotate();
  void PruneRotated();
  void ShiftNumbered();
  // Writes the counts due and closes the file.
  void EndFile();

  mutable std::mutex m_mutex;
  LineLogOptions m_options;
  bool m_open = false;
  std::string m_path;
  FILE* m_file = nullptr;  // null while closed, and after a failed reopen
  std::vector<Recent> m_recent;
};

// The local time as "2026-01-31 12:00:00" (the logs' lines), or as its 14 digits
// "20260131120000" (a renamed file's name).
enum class TimeText { Readable, Digits };
std::string LocalTimeText(TimeText form = TimeText::Readable);

}  // namespace platform
