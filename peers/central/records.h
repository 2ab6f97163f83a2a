// What the central server makes of the PCs' requests and the result codes it answers
// with. Requests are a 70-byte ServerMsgHead and a payload (contract/server_records.h);
// answers an 8-byte ServerReplyHead {8, 6, command, result}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "contract/server_records.h"
#include "contract/station_binding.h"

namespace central {

// Results in the answer head.
enum : uint16_t {
  RESULT_OK = 0,
  RESULT_UNKNOWN_ACCOUNT = 0x1000,  // no such e-mail (or an empty one)
  RESULT_WRONG_PASSWORD = 0x1001,   // the e-mail is known, the hash is not its hash
  RESULT_NOT_LOGGED_ON = 0x1002,    // the station has no logon (a report is still kept)
  RESULT_BAD_REQUEST = 0x1003,      // the payload has the wrong size, or no station id
  RESULT_UNKNOWN_COMMAND = 0x1004,  // a command this server does not serve
  RESULT_SERVER_ERROR = 0x1005,     // the account store failed, or no room for the station
  RESULT_BAD_FRAME = 0x1006,        // an unreadable head; the connection is closed after it
  RESULT_NOT_LOGON_ADDRESS = 0x100B,  // a report from another address than the station's logon
  RESULT_STATION_HELD = SV_RESULT_STATION_HELD,  // a logon of a station another account holds
};

// The request payloads are read by contract/server_records.h. The account texts are
// kept as sent (they are compared byte for byte); the other texts the server keeps are
// cleaned (CleanText) by these.
LogOnRequest Cleaned(LogOnRequest r);
SetSVInfoRequest Cleaned(SetSVInfoRequest r);
SetPowerOnInfoRequest Cleaned(SetPowerOnInfoRequest r);
DiskInfoRecord Cleaned(DiskInfoRecord r);

// Text from the wire made safe to keep, print and write as JSON: invalid UTF-8 bytes
// and control characters become '?'.
std::string CleanText(const std::string& text);

// Name of a ServerMsgHead command for the log ("SV_LOG_ON", or "0x1234").
std::string CommandName(uint16_t command);

}  // namespace central
