#include "web/request_head.h"

#include <strings.h>

namespace web {

namespace {
constexpr char kLength[] = "content-length:";
constexpr size_t kKeep = 48;  // the name, its colon and a length of up to 20 digits and spaces
constexpr uint64_t kMaxLength = uint64_t{1} << 40;  // far past any body the server takes
}  // namespace

void RequestHead::EndLine() {
  if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
  if (m_line.empty()) {
    // Empty lines before the request line are skipped, as the parser does.
    m_done = m_sawLine;
  } else if (!m_sawLine) {
    m_sawLine = true;
  } else if (m_line.size() > sizeof kLength - 1 &&
             ::strncasecmp(m_line.c_str(), kLength, sizeof kLength - 1) == 0) {
    // Digits between blanks; anything else, or more than fits, is no length at all.
    uint64_t n = 0;
    bool digits = false;
    bool bad = false;
    for (size_t i = sizeof kLength - 1; i < m_line.size() && !bad; ++i) {
      const char c = m_line[i];
      if (c >= '0' && c <= '9') {
        n = n * 10 + static_cast<uint64_t>(c - '0');
        digits = true;
        bad = n >= kMaxLength;
      } else if (c != ' ' && c != '\t') {
        bad = true;
      }
    }
    if (digits && !bad) m_bodyLength = n;
  }
  m_line.clear();
}

bool RequestHead::Feed(const char* data, size_t len) {
  for (size_t i = 0; i < len && !m_done; ++i) {
    if (data[i] == '\n') {
      EndLine();
    } else if (m_line.size() < kKeep) {
      m_line.push_back(data[i]);
    }
  }
  return m_done;
}

}  // namespace web
