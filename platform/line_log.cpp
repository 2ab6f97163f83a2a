/*
 * Implements LineLog: every public method takes m_mutex, and the private helpers run with it held.
 * Write first emits the counts whose window has passed. It then either counts the line against a
 * matching m_recent entry, or remembers the line and writes it. WriteLocked echoes the text,
 * reopens a lost file and rotates when the size check calls for it. It then appends and flushes.
 * Rotate either shifts numbered files, or renames the file to a time-stamped name and prunes the
 * oldest by sorted name.
 */
#include "platform/line_log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/files.h"

namespace platform {

namespace {

// Lines whose repeats are being counted at once; the oldest gives way.
constexpr size_t kMaxRecentLines = 16;

// The steady clock keeps repeat windows unaffected by changes to the wall clock.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}


bool Digits(const std::string& s, size_t from, size_t n) {
  // Bounds are checked first, so a short name simply fails.
  if (from + n > s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from),
                     s.begin() + static_cast<std::ptrdiff_t>(from + n),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string LocalTimeText(TimeText form) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Both forms fit: 14 or 19 characters.
  char text[32];
  if (form == TimeText::Digits) {
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
  } else {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  }
  return text;
}

LineLog::~LineLog() { Close(); }

bool LineLog::Open(const std::string& path) { return Open(path, Options()); }

bool LineLog::Open(const std::string& path, const LineLogOptions& options) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The counts due go out and the old file closes before the new options take effect.
  EndFile();
  m_options = options;
  m_path = path;
  m_file = path.empty() ? stdout : std::fopen(path.c_str(), "a");
  // Open also counts as open when only the echo works; WriteLocked then retries the file on each
  // line.
  m_open = m_file != nullptr || m_options.echo != nullptr;
  return m_file != nullptr;
}

void LineLog::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  EndFile();
  m_open = false;
}

void LineLog::EndFile() {
  std::string out;
  // nowMs is ignored when forced; every remembered line's count goes out.
  FlushRecent(0, true, out);
  if (!out.empty() && m_open) WriteLocked(out);
  if (m_file != nullptr && m_file != stdout) std::fclose(m_file);
  // Standard output is flushed, never closed.
  if (m_file == stdout) std::fflush(stdout);
  m_file = nullptr;
}

bool LineLog::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_open;
}

std::string LineLog::Path() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_path;
}

void LineLog::SetOptions(const LineLogOptions& options) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_options = options;
}

LineLogOptions LineLog::Options() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_options;
}

bool LineLog::IsRotatedName(const std::string& name, const std::string& base) {
  if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.' || !Digits(name, base.size() + 1, 14))
    return false;
  // With base "app.log", "app.log." plus 14 digits matches, as does that name plus "-07".
  // "app.log.1" does not, so numbered files are never pruned here.
  const size_t rest = base.size() + 15;
  if (name.size() == rest) return true;
  return name.size() == rest + 3 && name[rest] == '-' && Digits(name, rest + 1, 2);
}

void LineLog::FlushRecent(int64_t nowMs, bool force, std::string& out) {
  for (auto it = m_recent.begin(); it != m_recent.end();) {
    // writtenMs is not moved by repeats. With a 1000 ms window, a line at 0 and repeats at 300 and
    // 600 give count(2) at a Write at 1200. The same line at 1200 is then written in full again.
    if (force || nowMs - it->writtenMs >= m_options.repeatWindowMs) {
      if (it->repeats > 0) out += it->count(it->repeats);
      it = m_recent.erase(it);
    } else {
      ++it;
    }
  }
}

std::string LineLog::Write(std::string key, const std::string& line, CountLine count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_open) return std::string();
  std::string out;
  const int64_t now = SteadyMs();
  FlushRecent(now, false, out);
  bool counted = false;
  if (m_options.repeatWindowMs > 0) {
    auto it = std::find_if(m_recent.begin(), m_recent.end(),
                           [&](const Recent& r) { return r.key == key; });
    if (it != m_recent.end()) {
      // Written within the window: only counted. The count goes out once the window has
      // passed, before a later line.
      ++it->repeats;
      counted = true;
    } else {
      if (m_recent.size() >= kMaxRecentLines) {
        // The oldest entry's pending count is written before its slot is reused.
        if (m_recent.front().repeats > 0) out += m_recent.front().count(m_recent.front().repeats);
        m_recent.erase(m_recent.begin());
      }
      m_recent.push_back(Recent{std::move(key), std::move(count), now, 0});
    }
  }
  if (!counted) out += line;
  // A failed write returns empty, though the repeat bookkeeping has already changed.
  if (out.empty() || !WriteLocked(out)) return std::string();
  return out;
}

std::string LineLog::Flush() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_open) return std::string();
  std::string out;
  FlushRecent(SteadyMs(), true, out);
  if (out.empty() || !WriteLocked(out)) return std::string();
  return out;
}

bool LineLog::WriteLocked(const std::string& text) {
  if (m_options.echo != nullptr) {
    std::fwrite(text.data(), 1, text.size(), m_options.echo);
    std::fflush(m_options.echo);
  }
  if (m_file == nullptr) {
    // An earlier open or reopen after a rename failed: try again rather than stay silent.
    m_file = std::fopen(m_path.c_str(), "a");
    if (m_file == nullptr) return false;
  }
  if (m_file != stdout && m_options.sizeLimit > 0) {
    std::fseek(m_file, 0, SEEK_END);
    const long pos = std::ftell(m_file);
    const uint64_t after = m_options.keepUnderLimit ? text.size() : 0;
    // pos > 0 keeps an empty file from rotating, so an over-long line is still written. With limit
    // 100, a 90-byte file and a 20-byte line: keepUnderLimit rotates first (110 > 100). Otherwise
    // the line is written, and the next line rotates the 110-byte file.
    if (pos > 0 && static_cast<uint64_t>(pos) + after > m_options.sizeLimit) {
      Rotate();
      // The next write retries the open.
      if (m_file == nullptr) return false;
    }
  }
  std::fwrite(text.data(), 1, text.size(), m_file);
  std::fflush(m_file);
  return true;
}

void LineLog::Rotate() {
  std::fclose(m_file);
  m_file = nullptr;
  if (m_options.aside == LineLogOptions::Aside::Numbered) {
    ShiftNumbered();
    m_file = std::fopen(m_path.c_str(), "a");
    return;
  }
  const std::string stamp = m_path + "." + LocalTimeText(TimeText::Digits);
  std::string aside = stamp;
  if (m_options.numberSameSecond) {
    // When every name up to "-99" is taken, aside stays at the taken "-99" name and the rename
    // below is refused.
    for (int n = 1; n < 100 && Exists(aside); ++n) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "-%02d", n);
      aside = stamp + suffix;
    }
  }
  // Never over an existing file: when the name is taken the file stays and grows on,
  // and the next line tries again.
  if (RenameNoReplace(m_path, aside) == 0) PruneRotated();
  m_file = std::fopen(m_path.c_str(), "a");
}

void LineLog::ShiftNumbered() {
  const unsigned keep = m_options.rotatedFiles;
  if (keep == 0) {
    ::unlink(m_path.c_str());
    return;
  }
  auto name = [this](unsigned n) { return m_path + "." + std::to_string(n); };
  ::unlink(name(keep).c_str());
  // With keep 3: .3 is removed, .2 becomes .3 and .1 becomes .2, then the log becomes .1. With
  // keep 1 the loop does not run. Renames of absent files simply fail.
  for (unsigned n = keep - 1; n >= 1; --n) std::rename(name(n).c_str(), name(n + 1).c_str());
  std::rename(m_path.c_str(), name(1).c_str());
}

void LineLog::PruneRotated() {
  const unsigned keep = m_options.rotatedFiles;
  const size_t slash = m_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : m_path.substr(0, slash);
  const std::string base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
  std::vector<std::string> rotated;
  std::error_code ec;
  // An unreadable folder sets ec and yields no entries, so nothing is pruned.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (IsRotatedName(name, base)) rotated.push_back(name);
  }
  if (rotated.size() <= keep) return;
  // The digits run from the year to the second, then the number: the names' order is
  // the files' age.
  std::sort(rotated.begin(), rotated.end());
  // With 23 stamped names and keep 20, the three smallest, the oldest, are removed; keep 0 removes
  // all.
  for (size_t i = 0; i + keep < rotated.size(); ++i) ::unlink((dir + "/" + rotated[i]).c_str());
}

}  // namespace platform
