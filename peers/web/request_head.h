// Follows the bytes of an HTTP request as they arrive, up to the end of its head, to learn
// the length its body announces: what the server's per-request deadline allows time for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace web {

class RequestHead {
 public:
  // Feeds the next bytes; true once the head has ended (the rest of `data` is body).
  bool Feed(const char* data, size_t len);
  bool Done() const { return m_done; }
  // The body's length from its Content-Length header; 0 without one (or a bad one).
  uint64_t BodyLength() const { return m_bodyLength; }
  void Reset() { *this = RequestHead{}; }

 private:
  void EndLine();
  std::string m_line;  // the start of the current line: enough to know a header's name
  bool m_sawLine = false;
  bool m_done = false;
  uint64_t m_bodyLength = 0;
};

}  // namespace web
