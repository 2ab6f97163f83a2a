// tirvan-web's manifest: the scripted routes, one a line.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "web/web_server.h"

namespace web {

namespace {

// Only unsigned decimal digits are accepted, with no sign or spaces and at most 12 of them; max is
// an upper bound only, so callers check any lower bound themselves.
bool ParseInt(const std::string& text, long max, long* out) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

// Rejects NUL, backslash and any "." or ".." segment between slashes: "a/../b" fails and "a/b"
// passes.
bool SafeRelative(const std::string& path) {
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;
  std::stringstream in(path);
  std::string seg;
  while (std::getline(in, seg, '/'))
    if (seg == "." || seg == "..") return false;
  return true;
}

// Each non-blank line that does not start with # is one route: a target, then space-separated
// options. The first bad line stops parsing, and its line number is put in *error.
bool ParseManifest(const std::string& text, std::vector<Route>* routes, std::string* error) {
  std::stringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    auto fail = [&](const std::string& what) {
      *error = "manifest line " + std::to_string(lineNo) + ": " + what;
      return false;
    };
    size_t end = line.find_first_of(" \t", start);
    std::string target = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (target.empty() || target[0] != '/') return fail("a route starts with /");
    Route r;
    // "/a?x=1" gives path "/a" and query "x=1".
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    size_t pos = end;
    bool statusGiven = false;
    while (pos != std::string::npos) {
      pos = line.find_first_not_of(" \t", pos);
      if (pos == std::string::npos) break;
      // body= takes the whole rest of the line, spaces included, so no option can follow it:
      // "/slow delay=800 body=late".
      if (line.compare(pos, 5, "body=") == 0) {
        r.body = line.substr(pos + 5);
        break;
      }
      size_t e = line.find_first_of(" \t", pos);
      std::string opt = line.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      pos = e;
      size_t eq = opt.find('=');
      std::string key = opt.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : opt.substr(eq + 1);
      long n = 0;
      // Flags must stand bare; "drop=1" falls through to the bad-option error.
      if (key == "drop" && eq == std::string::npos) {
        r.drop = true;
      } else if (key == "expand" && eq == std::string::npos) {
        r.expand = true;
      } else if (key == "endless" && eq == std::string::npos) {
        r.endless = true;
      } else if (key == "trickle" && ParseInt(value, 3600000, &n) && n > 0) {
        r.trickleMs = static_cast<int>(n);
      } else if (key == "file" && !value.empty()) {
        if (!SafeRelative(value)) return fail("file outside the root: " + value);
        r.file = value;
      } else if (key == "type" && !value.empty()) {
        r.type = value;
      } else if (key == "location" && !value.empty()) {
        r.location = value;
      } else if (key == "status" && ParseInt(value, 599, &n) && n >= 100) {
        r.status = static_cast<int>(n);
        statusGiven = true;
      } else if (key == "fail-status" && ParseInt(value, 599, &n) && n >= 100) {
        r.failStatus = static_cast<int>(n);
      } else if (key == "delay" && ParseInt(value, 3600000, &n)) {
        r.delayMs = static_cast<int>(n);
      } else if (key == "stall" && ParseInt(value, 1L << 40, &n)) {
        r.stallAfter = n;
      } else if (key == "fail" && ParseInt(value, 1000000, &n)) {
        r.fail = static_cast<int>(n);
      } else if (key == "corrupt" && ParseInt(value, 1000000, &n)) {
        r.corrupt = static_cast<int>(n);
      } else {
        return fail("bad option " + opt);
      }
    }
    // A location without any status on the line makes the route a 302; an explicit status wins
    // wherever it appears on the line.
    if (!r.location.empty() && !statusGiven) r.status = 302;
    routes->push_back(std::move(r));
  }
  return true;
}

}  // namespace web
