/*
 * Sets the system name and type the service reports. InitOSInfo takes PRETTY_NAME from
 * /etc/os-release, then from /usr/lib/os-release, and last from the argument-less GetOSName, which
 * yields "". The overload that takes Windows version numbers maps them to names, and InitOSInfo
 * never calls it.
 */
#include "app/os_info.h"

#include <fstream>

std::string g_OSName;
int g_SysType = 0;

namespace {

// One os-release value: the text after '=', its quotes removed and backslash escapes
// resolved, cut at the first control character.
std::string OsReleaseValue(const std::string& raw) {
  std::string v = raw;
  // Quotes are removed only when both ends hold the same quote character, so a value with only an
  // opening quote keeps it.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // A backslash passes on the next character as it is; a backslash at the very end is kept and
    // checked like any other character.
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    // Stopping at a control character also drops the trailing '\r' of a line with CRLF endings.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) break;
    out += c;
  }
  return out;
}

}  // namespace

std::string GetOSName(uint32_t major, uint32_t minor, uint32_t platformId, uint8_t productType,
                      uint16_t processorArch, bool serverR2) {
  const bool workstation = productType == kVerNtWorkstation;
  switch (major) {
    case 4:
      if (minor == 0) {
        if (platformId == kVerPlatformWin32Nt) return "Windows NT 4.0";
        if (platformId == kVerPlatformWin32Windows) return "Windows 95";
        return "";
      }
      if (minor == 10) return "Windows 98";
      if (minor == 90) return "Windows Me";
      return "";
    case 5:
      if (minor == 0) return "Windows 2000";
      if (minor == 1) return "Windows XP";
      if (minor == 2) {
        if (workstation && processorArch == kProcessorArchitectureAmd64) {
          return "Windows XP Professional x64 Edition";
        }
        return serverR2 ? "Windows Server 2003 R2" : "Windows Server 2003";
      }
      return "";
    case 6:
      if (minor == 0) return workstation ? "Windows Vista" : "Windows Server 2008";
      if (minor == 1) return workstation ? "Windows 7" : "Windows Server 2008 R2";
      return "";
    default:
      // Only a major version outside 4, 5 and 6 gives "unknown"; a known major with an unmatched
      // minor returns "" in its own case.
      return "unknown";
  }
}

// No Windows version to query: the same empty name as a failed query.
std::string GetOSName() { return ""; }

std::string ReadOsPrettyName(const std::string& path) {
  // A missing or unreadable file leaves the stream failed, so the loop never runs and the result
  // is "".
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    static const std::string kKey = "PRETTY_NAME=";
    // rfind at position 0 is a prefix test: the first line that begins with PRETTY_NAME= wins, and
    // a line with leading blanks does not match.
    if (line.rfind(kKey, 0) == 0) return OsReleaseValue(line.substr(kKey.size()));
  }
  return "";
}

void InitOSInfo() {
  std::string name = ReadOsPrettyName("/etc/os-release");
  if (name.empty()) name = ReadOsPrettyName("/usr/lib/os-release");
  if (name.empty()) name = GetOSName();
  g_OSName = name;
  // The type is 2 whichever source gave the name, even when the name is empty.
  g_SysType = 2;
}
