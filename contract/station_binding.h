// How the central server keeps a station (a PC, named by its station id) with the account
// that logged it on, as far as the service and the tray program see it.
#pragma once

#include <cstdint>

// SV_LOG_ON's result when the station is held by another account: bound to it beyond its
// sessions, until it logs on with another account from the address it last logged on
// from, or has not been heard from for the server's keep time. A service of an earlier
// version takes it as any failed logon.
inline constexpr uint16_t SV_RESULT_STATION_HELD = 0x100D;

// The server's keep time by default, in days. The answer carries no time, so this is what
// the service and the tray program tell the user.
inline constexpr int kStationKeepDaysDefault = 7;
