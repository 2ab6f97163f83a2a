/*
 * Cleans the text fields of decoded station requests and gives commands names for the log. Each
 * Cleaned overload takes its record by value, replaces the listed string fields with their
 * CleanText form and returns the copy. CleanText walks the string one UTF-8 sequence at a time
 * using Utf8SequenceLength. It keeps valid sequences and puts a '?' for each byte that does not
 * start one, and for each C0 control or DEL. CommandName maps the known SV_ opcodes to their names
 * and anything else to four hex digits.
 */
#include "central/records.h"

#include <cstdio>
#include <cstring>

#include "central/relay_protocol.h"
#include "contract/opcodes.h"
#include "contract/wire.h"

namespace central {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n;
  uint32_t cp;
  // ASCII control bytes also count as one valid byte here; CleanText is what rejects them.
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms. Continuation
  // bytes 0x80–0xBF and 0xF5–0xFF cannot start a sequence and fall to the final else.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid, so its lead byte becomes '?' and each
  // remaining continuation byte is then rejected on its own.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

LogOnRequest Cleaned(LogOnRequest r) {
  r.osName = CleanText(r.osName);
  r.stationId = CleanText(r.stationId);
  return r;
}

SetSVInfoRequest Cleaned(SetSVInfoRequest r) {
  r.hostName = CleanText(r.hostName);
  return r;
}

SetPowerOnInfoRequest Cleaned(SetPowerOnInfoRequest r) {
  r.email = CleanText(r.email);
  r.stationId = CleanText(r.stationId);
  r.hostName = CleanText(r.hostName);
  return r;
}

DiskInfoRecord Cleaned(DiskInfoRecord r) {
  r.stationId = CleanText(r.stationId);
  r.drive = CleanText(r.drive);
  return r;
}

std::string CleanText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0 || (n == 1 && (static_cast<uint8_t>(text[i]) < 0x20 || text[i] == 0x7F))) {
      out += '?';
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string CommandName(uint16_t command) {
  switch (command) {
    case SV_LOG_ON: return "SV_LOG_ON";
    case SV_LOG_OUT: return "SV_LOG_OUT";
    case SV_HEART_BEAT: return "SV_HEART_BEAT";
    case SV_SET_SV_INFO: return "SV_SET_SV_INFO";
    case SV_INTER_LINE_REQ: return "SV_INTER_LINE_REQ";
    case SV_INTER_LINE_DATA: return "SV_INTER_LINE_DATA";
    case SV_INTER_LINE_DOWN_LOAD: return "SV_INTER_LINE_DOWN_LOAD";
    case SV_INTER_LINE_UP_LOAD: return "SV_INTER_LINE_UP_LOAD";
    case SV_SET_POWER_ON_INFO: return "SV_SET_POWER_ON_INFO";
    case SV_SET_DISK_INFO: return "SV_SET_DISK_INFO";
    case SV_DEVICE_LOGON: return "SV_DEVICE_LOGON";
    case SV_DEVICE_DATA: return "SV_DEVICE_DATA";
    default: break;
  }
  // Eight bytes hold "0x", four hex digits (the most a uint16_t needs) and the terminator. For
  // example, 0x1234 gives "0x1234".
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", command);
  return buf;
}

}  // namespace central
