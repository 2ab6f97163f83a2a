#include "common/line_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace peers {

namespace {

constexpr size_t kMaxRecentLines = 16;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The local time as "2026-01-31 12:00:00", or with compact as "20260131120000".
std::string Stamp(bool compact) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  if (compact) {
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
  } else {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  }
  return text;
}

// The line without a leading "[...] ".
std::string WithoutTime(const std::string& line) {
  if (line.empty() || line[0] != '[') return line;
  size_t end = line.find("] ");
  return end == std::string::npos ? line : line.substr(end + 2);
}

bool Digits(const std::string& s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from),
                     s.begin() + static_cast<std::ptrdiff_t>(from + n),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

LineLog::~LineLog() {
  Flush();
  if (m_file != stdout && m_file != nullptr) std::fclose(m_file);
}

bool LineLog::Open(const char* program, const std::string& path, LineLogOptions options) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_options = options;
  if (path.empty()) return true;
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", program, path.c_str(), std::strerror(errno));
    return false;
  }
  if (m_file != stdout && m_file != nullptr) std::fclose(m_file);
  m_file = f;
  m_path = path;
  struct stat st {};
  m_size = ::fstat(fileno(f), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

std::function<void(const std::string&)> LineLog::Writer() {
  return [this](const std::string& line) { Write(line); };
}

bool LineLog::IsRotatedName(const std::string& name, const std::string& base) {
  if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.' || !Digits(name, base.size() + 1, 14))
    return false;
  const size_t rest = base.size() + 15;
  if (name.size() == rest) return true;
  return name.size() == rest + 3 && name[rest] == '-' && Digits(name, rest + 1, 2);
}

void LineLog::CountLine(const Recent& r, std::string& out) {
  if (r.repeats == 0) return;
  out += "[" + Stamp(false) + "] " + r.text + " (" + std::to_string(r.repeats) +
         " more times)\n";
}

void LineLog::FlushRecent(int64_t nowMs, bool force, std::string& out) {
  for (auto it = m_recent.begin(); it != m_recent.end();) {
    if (force || nowMs - it->writtenMs >= m_options.repeatWindowMs) {
      CountLine(*it, out);
      it = m_recent.erase(it);
    } else {
      ++it;
    }
  }
}

void LineLog::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string out;
  const int64_t now = SteadyMs();
  FlushRecent(now, false, out);
  bool counted = false;
  if (m_options.repeatWindowMs > 0) {
    std::string text = WithoutTime(line);
    auto it = std::find_if(m_recent.begin(), m_recent.end(),
                           [&](const Recent& r) { return r.text == text; });
    if (it != m_recent.end()) {
      ++it->repeats;
      counted = true;
    } else {
      if (m_recent.size() >= kMaxRecentLines) {
        CountLine(m_recent.front(), out);
        m_recent.erase(m_recent.begin());
      }
      m_recent.push_back(Recent{std::move(text), now, 0});
    }
  }
  if (!counted) out += line + "\n";
  if (!out.empty()) WriteLocked(out);
}

void LineLog::Flush() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string out;
  FlushRecent(SteadyMs(), true, out);
  if (!out.empty()) WriteLocked(out);
}

void LineLog::WriteLocked(const std::string& text) {
  if (m_file != stdout && m_options.sizeLimit > 0 && m_size > 0 &&
      m_size + text.size() > m_options.sizeLimit)
    Rotate();
  if (m_file == nullptr) {
    // An earlier reopen failed: try again rather than stay silent.
    m_file = std::fopen(m_path.c_str(), "a");
    if (m_file == nullptr) return;
  }
  std::fwrite(text.data(), 1, text.size(), m_file);
  std::fflush(m_file);
  m_size += text.size();
}

void LineLog::Rotate() {
  if (m_file != nullptr) std::fclose(m_file);
  m_file = nullptr;
  const std::string stamp = Stamp(true);
  std::string aside = m_path + "." + stamp;
  // Never over an existing file: a second that already had one gets a number.
  for (int n = 1; n < 100 && ::access(aside.c_str(), F_OK) == 0; ++n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%02d", n);
    aside = m_path + "." + stamp + suffix;
  }
  if (::access(aside.c_str(), F_OK) != 0 && std::rename(m_path.c_str(), aside.c_str()) == 0) {
    m_size = 0;
    PruneRotated();
  }
  m_file = std::fopen(m_path.c_str(), "a");
}

void LineLog::PruneRotated() {
  const size_t slash = m_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : m_path.substr(0, slash);
  const std::string base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
  std::vector<std::string> rotated;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (IsRotatedName(name, base)) rotated.push_back(name);
  }
  if (rotated.size() <= m_options.rotatedFiles) return;
  // The digits run from the year to the second, then the number: the names' order is
  // the files' age.
  std::sort(rotated.begin(), rotated.end());
  for (size_t i = 0; i + m_options.rotatedFiles < rotated.size(); ++i)
    ::unlink((dir + "/" + rotated[i]).c_str());
}

}  // namespace peers
