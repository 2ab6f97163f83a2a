// The system the service runs on, as the central server, the devices and the tray program
// are told it: its name and its type.
#pragma once

#include <cstdint>
#include <string>

// Set by InitOSInfo during the start-up, read-only afterwards.
extern std::string g_OSName;  // the system's name as the central server gets it
extern int g_SysType;         // 2, which the server, the devices and the tray rely on

// The Windows version numbers GetOSName reads.
inline constexpr uint32_t kVerPlatformWin32Windows = 1;
inline constexpr uint32_t kVerPlatformWin32Nt = 2;
inline constexpr uint8_t kVerNtWorkstation = 1;
inline constexpr uint16_t kProcessorArchitectureAmd64 = 9;

// The name of a Windows version: "Windows 7" for 6.1 on a workstation, "unknown" for a
// major version other than 4, 5 and 6, "" for any other minor version (6.2 and later).
std::string GetOSName(uint32_t major, uint32_t minor, uint32_t platformId, uint8_t productType,
                      uint16_t processorArch, bool serverR2);
// The running system's Windows version name: always "" here, as for a failed query.
std::string GetOSName();
// PRETTY_NAME of an os-release file ("" when the file or the key is missing).
std::string ReadOsPrettyName(const std::string& path);
// g_OSName := the pretty name of /etc/os-release (else /usr/lib/os-release), else
// GetOSName(); g_SysType := 2.
void InitOSInfo();
