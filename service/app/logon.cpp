/*
 * Reports this PC to the central server: log on and log out, heartbeat, host and port information,
 * power-on information, and the free space of the volumes behind shared and default folders. Each
 * report encodes a fixed-size payload, wraps it in a head that carries the station id, and sends
 * it through Exchange, which keeps only the reply's result code. The options sit in g_options
 * behind g_optionsMutex and are read as copies. HeartBeat stores each log-on result in g_LogOnRtn,
 * and SetSVInfo reads that value to decide whether to map ports. Both loops run until g_StopFlag
 * is set or SleepUnlessStopped returns false.
 */
#include "app/logon.h"

#include <arpa/inet.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "app/os_info.h"
#include "app/upnp.h"
#include "comm/config_db.h"
#include "comm/core.h"
#include "comm/errors.h"
#include "comm/host_identity.h"
#include "comm/local_server.h"
#include "comm/log.h"
#include "comm/opcodes.h"
#include "comm/utils.h"
#include "contract/station_binding.h"
#include "platform/charset.h"
#include "platform/env_setting.h"


namespace {

std::mutex g_optionsMutex;
// Filled from the environment during static initialisation. Readers take a copy under the mutex,
// so a later SetServerReportOptions never changes a copy already taken.
ServerReportOptions g_options = ServerReportOptionsFromEnvironment();  // g_optionsMutex

uint16_t SysType() { return static_cast<uint16_t>(g_SysType); }

// Reads up to the first NUL but never more than sizeof g_MacBuf - 1 bytes, so an unterminated
// buffer still gives a bounded id.
std::string StationId() { return std::string(g_MacBuf, strnlen(g_MacBuf, sizeof g_MacBuf - 1)); }

ServerMsgHead Head(uint16_t command, size_t payloadLen) {
  // The length field counts the head plus the payload. A heartbeat, which has no payload,
  // therefore carries exactly ServerMsgHead::kSize.
  return ServerMsgHead{static_cast<uint16_t>(ServerMsgHead::kSize + payloadLen), 6, command,
                       StationId()};
}

ServerAddress ReadServer() {
  ServerAddress server;
  GetServerInfo(server.host, server.port);
  return server;
}

// One exchange. 0 with *result set, or -1.
int Exchange(const ServerAddress& server, uint16_t command, const uint8_t* payload, size_t len,
             uint16_t* result) {
  // The options are read on every call, so new timeouts apply from the next exchange on.
  ServerReportOptions o = GetServerReportOptions();
  ServerReplyHead answer;
  std::vector<uint8_t> answerPayload;  // read whole, then dropped unread
  if (RequestServer(Head(command, len), server, payload, static_cast<uint32_t>(len), &answer,
                    &answerPayload, o.ioTimeoutMs, o.connectTimeoutMs) != 0)
    return -1;
  *result = answer.result;
  return 0;
}

// The host name as UTF-8. false when it cannot be read.
bool HostNameUtf8(std::string* out) {
  std::string name;
  if (GetHostName(name) != 0) return false;
  *out = platform::ConvertCharset(name, platform::kNarrowCharset, "UTF-8");
  return true;
}

int SystemDiskFree(const std::string& root, uint64_t* bytes) {
  struct statvfs vfs;
  if (::statvfs(root.c_str(), &vfs) != 0) return -1;
  // The whole volume's free space, not only what an unprivileged user may take.
  *bytes = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  return 0;
}

}  // namespace

void SetServerReportOptions(const ServerReportOptions& options) {
  std::lock_guard<std::mutex> lock(g_optionsMutex);
  g_options = options;
}

ServerReportOptions GetServerReportOptions() {
  std::lock_guard<std::mutex> lock(g_optionsMutex);
  return g_options;
}

ServerReportOptions ServerReportOptionsFromEnvironment() {
  ServerReportOptions o;
  auto interval = [](const char* name, unsigned* out) {
    // An unset variable, or a value outside 1..INT32_MAX, keeps the default from
    // ServerReportOptions.
    if (auto v = EnvInteger(name, 1, INT32_MAX)) *out = static_cast<unsigned>(*v);
  };
  interval(kHeartBeatIntervalEnv, &o.heartBeatIntervalMs);
  interval(kDiskReportIntervalEnv, &o.diskReportIntervalMs);
  return o;
}

int LogOn() {
  std::string email, psw;
  GetUsernfo(email, psw);
  ServerAddress server = ReadServer();
  // An empty account returns ERR_USER_EMPTY before anything is sent, although the server address
  // has already been read.
  if (email.empty() || psw.empty()) {
    TLOG(MOD_USER, LOG_WARNING, "user name or passworld is empty.");
    return ERR_USER_EMPTY;
  }
  // The hash never goes to the log.
  TLOG(MOD_USER, LOG_DEBUG, "log on to %s:%u as %s, psw ***.", server.host.c_str(),
       unsigned{server.port}, email.c_str());

  std::array<uint8_t, LogOnRequest::kSize> p{};
  LogOnRequest{email, psw, SysType(), g_OSName, StationId()}.Encode(p.data());

  uint16_t result = 0;
  if (Exchange(server, SV_LOG_ON, p.data(), p.size(), &result) != 0) {
    TLOG(MOD_COMMLIB, LOG_WARNING, "connect net work error.");
    return ERR_CONNECT_NET;
  }
  // The server's code is returned whether or not it is this refusal; the branch only adds the log
  // line.
  if (result == SV_RESULT_STATION_HELD) {
    // Nothing this PC can do but wait: the heartbeat tries again every minute.
    TLOG(MOD_USER, LOG_WARNING,
         "log on refused: the central server holds this PC (station %s) for another account; "
         "it comes free after %d days without this PC being heard from (the server's default). "
         "Retrying every minute.",
         StationId().c_str(), kStationKeepDaysDefault);
  }
  return result;
}

int LogOut() {
  std::string email, psw;
  GetUsernfo(email, psw);
  if (email.empty() || psw.empty()) return ERR_USER_EMPTY;
  ServerAddress server = ReadServer();

  std::array<uint8_t, AccountRecord::kSize> p{};
  AccountRecord{email, psw}.Encode(p.data());
  uint16_t result = 0;
  if (Exchange(server, SV_LOG_OUT, p.data(), p.size(), &result) != 0) return -1;
  return result;
}

int SendHeartBeat(const ServerAddress& server) {
  uint16_t result = 0;
  if (Exchange(server, SV_HEART_BEAT, nullptr, 0, &result) != 0) return -1;
  return result;
}

int SetSVInfo() {
  ServerAddress server = ReadServer();
  uint16_t localPort = g_LocalPort.load();

  // The external port goes to the server only when the gateway took the TCP mapping.
  uint16_t externalPort = 0;
  // Ports are mapped only while the last stored log-on result is 0. Otherwise externalPort stays
  // 0.
  if (g_LogOnRtn.load() == 0) {
    UPnPMapPort(localPort, &externalPort, true);
    uint16_t udpPort = 0;
    UPnPMapPort(localPort, &udpPort, false);
  }

  std::string host;
  // An unreadable host name ends the report with -1 before the server is contacted. SetPowerOnInfo
  // sends an empty name instead.
  if (!HostNameUtf8(&host)) return -1;

  SetSVInfoRequest info;
  // inet_addr: network order, all bits set for a text that is no address.
  in_addr_t ip = ::inet_addr(g_LocalIp.Get().c_str());
  std::memcpy(info.localIp.data(), &ip, 4);
  info.externalPort = externalPort;
  info.localPort = localPort;
  info.sysType = SysType();
  info.hostName = host;
  std::array<uint8_t, SetSVInfoRequest::kSize> p{};
  info.Encode(p.data());

  uint16_t result = 0;
  if (Exchange(server, SV_SET_SV_INFO, p.data(), p.size(), &result) != 0) {
    TLOG(MOD_COMMLIB, LOG_WARNING, "connect net work error.");
    return ERR_CONNECT_NET;
  }
  return result;
}

void SetPowerOnInfo() {
  std::string email, psw;
  GetUsernfo(email, psw);
  ServerAddress server = ReadServer();
  std::string host;
  HostNameUtf8(&host);  // an unreadable name leaves the field empty

  std::array<uint8_t, SetPowerOnInfoRequest::kSize> p{};
  SetPowerOnInfoRequest{SysType(), email, StationId(), host}.Encode(p.data());

  uint16_t result = 0;
  if (Exchange(server, SV_SET_POWER_ON_INFO, p.data(), p.size(), &result) != 0) {
    TLOG(MOD_COMMLIB, LOG_WARNING, "connect net work error.");
  }
}

void CollectDiskInfo(std::vector<DiskInfoRecord>& out) {
  out.clear();
  std::vector<std::string> folders;
  ParseShareInfo(folders);
  std::vector<std::string> defaults;
  GetDefaultDirList(defaults);
  folders.insert(folders.end(), defaults.begin(), defaults.end());

  ServerReportOptions o = GetServerReportOptions();
  std::vector<std::string> drives;
  std::set<std::string> seen;
  // Shared folders come first, then default ones, so shared volumes keep their place when the cap
  // cuts the list. A root already seen is skipped. The driveRoot and diskFree hooks, when set,
  // replace the system lookups.
  for (const std::string& folder : folders) {
    // An unset folder (or one whose volume cannot be found) names no volume.
    std::string drive = o.driveRoot ? o.driveRoot(folder) : GetDriveRoot(folder);
    if (drive.empty() || !seen.insert(drive).second) continue;
    // Once kMaxDiskRecords roots are held, the next new root is logged and the scan stops, so
    // later folders are never examined.
    if (drives.size() == kMaxDiskRecords) {
      TLOG(MOD_USER, LOG_WARNING, "more than %zu volumes: %s and later ones not reported.",
           kMaxDiskRecords, drive.c_str());
      break;
    }
    drives.push_back(drive);
  }

  std::string station = StationId();
  for (const std::string& drive : drives) {
    uint64_t bytes = 0;
    int rc = o.diskFree ? o.diskFree(drive, &bytes) : SystemDiskFree(drive, &bytes);
    // A failed lookup is reported as 0 MiB rather than dropped. For example, 3221225472 free bytes
    // >> 20 gives 3072 MiB.
    uint64_t mib = rc == 0 ? bytes >> 20 : 0;
    DiskInfoRecord r;
    r.sysType = SysType();
    // The value is clamped to UINT32_MAX because the record holds 32 bits.
    r.freeMiB = mib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mib);
    r.stationId = station;
    r.drive = drive;
    out.push_back(std::move(r));
  }
}

void HeartBeat(void*) {
  // The server address and the interval are read once, so changes take effect only in a loop
  // started later.
  ServerAddress server = ReadServer();
  unsigned interval = GetServerReportOptions().heartBeatIntervalMs;
  TLOG(MOD_USER, LOG_DEBUG, "heartbeat every %u ms.", interval);
  while (g_StopFlag.load() == 0) {
    // Each round sleeps first, so the first re-log-on happens one interval after start. The IP is
    // refreshed before LogOn, and the result is stored before SetSVInfo reads it.
    if (!SleepUnlessStopped(interval)) break;
    std::string ip;
    if (GetLoaclIp(ip) == 0 && !ip.empty()) g_LocalIp.Set(ip);
    int rtn = LogOn();
    {
      std::lock_guard<std::mutex> lock(g_MutexLogOnRtn);
      g_LogOnRtn = rtn;
    }
    TLOG(MOD_USER, LOG_DEBUG, "relogin , return code %d", rtn);
    SendHeartBeat(server);
    SetSVInfo();
  }
}

void SetDiskInfo(void*) {
  ServerAddress server = ReadServer();
  unsigned interval = GetServerReportOptions().diskReportIntervalMs;
  TLOG(MOD_USER, LOG_DEBUG, "disk report every %u ms.", interval);
  // Unlike the heartbeat, the first disk report goes out immediately and the sleep follows.
  while (g_StopFlag.load() == 0) {
    std::vector<DiskInfoRecord> records;
    CollectDiskInfo(records);
    if (!records.empty()) {
      std::vector<uint8_t> payload;
      bool allocated = true;
      // A failed allocation skips only this round; the loop goes on to the next interval.
      try {
        payload.resize(records.size() * DiskInfoRecord::kSize);
      } catch (const std::bad_alloc&) {
        allocated = false;
      }
      if (!allocated) {
        TLOG(MOD_USER, LOG_ERROR, "Allocate memory error.");
      } else {
        for (size_t i = 0; i < records.size(); ++i) {
          records[i].Encode(payload.data() + i * DiskInfoRecord::kSize);
        }
        uint16_t result = 0;
        // The result is not checked; the next round sends a fresh report anyway.
        Exchange(server, SV_SET_DISK_INFO, payload.data(), payload.size(), &result);
      }
    }
    if (!SleepUnlessStopped(interval)) break;
  }
}
