/*
 * Starts and stops the service process. Service_InitProgram runs its steps in a fixed order and
 * returns the first failing step's code, so later steps never run after a failure. The order is:
 * single-instance lock, database, log, host identity, environment-driven options, the core, the
 * handler tables, then the queued work items. Registration goes through RegisterTable over the two
 * constant tables, device opcodes before tray opcodes. Service_Exit logs out, closes the database
 * and raises the stop flag through OS_Exit.
 */
#include "app/service_init.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/device_requests.h"
#include "app/download.h"
#include "app/listing.h"
#include "app/logon.h"
#include "app/os_info.h"
#include "app/relay_transfer.h"
#include "app/thumbnail.h"
#include "app/transfer_table.h"
#include "app/tray_requests.h"
#include "app/upload.h"
#include "app/upnp.h"
#include "comm/config_db.h"
#include "comm/discovery.h"
#include "comm/errors.h"
#include "comm/host_identity.h"
#include "comm/local_server.h"
#include "comm/log.h"
#include "comm/opcodes.h"
#include "comm/p2p_client.h"
#include "comm/relay_client.h"
#include "comm/share_paths.h"
#include "comm/sqlite_db.h"
#include "comm/utils.h"

std::string g_ServiceName = "TirvanClient";
std::string g_InstallRoot;
std::string g_DBPath;

namespace {

// Device opcodes mapped to handlers; the name is only used in the failure log. RegBusinessFun
// registers this table first, in array order.
constexpr RegEntry kBusinessFuns[] = {
    {OP_GET_SHARE_INFO, GetShareInfo, "GetShareInfo"},
    {OP_GET_ALL_SUB_FILE, GetAllSubFile, "GetAllSubFile"},
    {OP_REQ_UP_LOAD_FILE, ReqUpLoadFile, "ReqUpLoadFile"},
    {OP_UP_LOAD_FILE, UpLoadFile, "UpLoadFile"},
    {OP_OVER_UP_LOAD_FILE, OverUpLoadFile, "OverUpLoadFile"},
    {OP_REQ_DOWN_LOAD_FILE, ReqDownLoadFile, "ReqDownLoadFile"},
    {OP_ALLOW_DOWN_LOAD_FILE, AllowDownLoadFile, "AllowDownLoadFile"},
    {OP_REFUSE_DOWN_LOAD_FILE, RefuseDownLoadFile, "RefuseDownLoadFile"},
    {OP_REQ_DOWNLOAD_THUMB_NIAL, ReqDownloadThumbNial, "ReqDownloadThumbNial"},
    {OP_STOP_DOWN_LOAD, StopDownLoad, "StopDownLoad"},
    {OP_REQ_DEVICE_HEART_BEAT, ReqDeviceHeartBeat, "ReqDeviceHeartBeat"},
    {OP_REQ_SHUT_DOWN_SYSTEM, ReqShutDownSystem, "ReqShutDownSystem"},
    {OP_REQ_DEVICE_LOGIN, ReqDeviceLogin, "ReqDeviceLogin"},
};

// OP_SHOW_DEVICE_LOGIN is missing on purpose: the service only sends it, to the tray.
constexpr RegEntry kShowFuns[] = {
    {OP_SHOW_GET_LOG_ON_INFO, Show_GetLogOnInfo, "Show_GetLogOnInfo"},
    {OP_SHOW_LOG_ON_STATUES, Show_LogOnStatues, "Show_LogOnStatues"},
    {OP_SHOW_LOG_ON, Show_LogOn, "Show_LogOn"},
    {OP_SHOW_GET_DEF_SHARE, Show_GetDefShare, "Show_GetDefShare"},
    {OP_SHOW_SET_DEF_SHARE, Show_SetDefShare, "Show_SetDefShare"},
    {OP_SHOW_GET_SHARE, Show_GetShare, "Show_GetShare"},
    {OP_SHOW_SET_SHARE, Show_SetShare, "Show_SetShare"},
    {OP_SHOW_GET_PATH, Show_GetPath, "Show_GetPath"},
    {OP_SHOW_GET_TRANS_LOG, Show_GetTransLog, "Show_GetTransLog"},
    {OP_SHOW_GET_IS_TRANING, Show_GetIsTraning, "Show_GetIsTraning"},
    {OP_SHOW_GET_IS_MOBILE_LINKED, Show_GetIsMobileLinked, "Show_GetIsMobileLinked"},
    {OP_SHOW_GET_SYS_TYPE, Show_GetSysType, "Show_GetSysType"},
    {OP_SHOW_LOG_OUT, Show_LogOut, "Show_LogOut"},
    {OP_SHOW_CLEAR_LOG, Show_ClearLog, "Show_ClearLog"},
};

// Pairs a thread-pool entry point with the name logged when it cannot be queued.
struct WorkItem {
  ThreadPoolFn fn;
  const char* name;
};

// Queued after UserOp, in this order.
constexpr WorkItem kWorkItems[] = {
    {HeartBeat, "HeartBeat"},
    {StartRecvInterLine, "StartRecvInterLine"},
    {InterLineUpLoadFile, "InterLineUpLoadFile"},
    {StartP2PClient, "StartP2PClient"},
    {StartBroadcastServer, "StartBroadcastServer"},
    {SetDiskInfo, "SetDiskInfo"},
};

// Stops at the first refused entry and returns its code; entries registered before it stay
// registered. An empty table returns ERR_OK.
int RegisterTable(std::span<const RegEntry> table) {
  for (const RegEntry& e : table) {
    int rc = OS_RegFunction(e.handler, e.opcode);
    if (rc != ERR_OK) {
      TLOG(MOD_CLIENT, LOG_INFO, "Reg %s function error.", e.name);
      return rc;
    }
  }
  return ERR_OK;
}

// What the start-up says before its log is open goes to standard output, which the
// service manager keeps. It is flushed at once: the process may end with _exit.
void Say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The held lock. Never closed: the lock goes when the process ends.
int g_instanceLockFd = -1;

// 0 once this process holds the lock, ERR_SECOND_INSTANCE when another process holds
// it, -1 when no lock could be taken at all (the start goes on without one).
int TakeInstanceLock(const std::string& path, std::string* error) {
  // O_CREAT makes the lock file on first start with mode 0644. Read-only access is enough for
  // flock. O_CLOEXEC keeps the descriptor out of any child process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  // LOCK_NB makes a lock held by another process fail at once with EWOULDBLOCK instead of blocking
  // the start.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return ERR_SECOND_INSTANCE;
    *error = "cannot lock " + path + ": " + std::strerror(e);
    return -1;
  }
  g_instanceLockFd = fd;
  return 0;
}

}  // namespace

// The folder is chosen in this order: lockDir, then a non-empty $TIRVAN_LOCK_DIR, then /run/lock
// when writable and searchable, else installRoot + "/etc". With an empty install root and no
// usable /run/lock, the path becomes "/etc/<name>.lock".
std::string InstanceLockPath(const std::string& lockDir, const std::string& installRoot) {
  std::string dir = lockDir;
  if (dir.empty()) {
    const char* env = std::getenv(kInstanceLockDirEnv);
    if (env != nullptr && *env != '\0') dir = env;
  }
  if (dir.empty()) {
    dir = ::access("/run/lock", W_OK | X_OK) == 0 ? "/run/lock" : installRoot + "/etc";
  }
  return dir + "/" + kInstanceLockName + ".lock";
}

std::span<const RegEntry> BusinessFunTable() { return kBusinessFuns; }
std::span<const RegEntry> ShowFunTable() { return kShowFuns; }

int RegShowFun() { return RegisterTable(kShowFuns); }

// When the device table fails, the tray table is not registered at all.
int RegBusinessFun() {
  int rc = RegisterTable(kBusinessFuns);
  if (rc != ERR_OK) return rc;
  return RegShowFun();
}

int RunUserOp(const UserOpCalls& calls) {
  TLOG(MOD_CLIENT, LOG_INFO, "start log in.");
  // An injected call replaces the real one only when it is set; the same holds for the two calls
  // below.
  int rc = calls.logOn ? calls.logOn() : LogOn();
  {
    // The result is stored under g_MutexLogOnRtn whether or not logon succeeded.
    std::lock_guard<std::mutex> lock(g_MutexLogOnRtn);
    g_LogOnRtn = rc;
  }
  // A failed logon still returns 0 and skips the server info and the power-on report.
  if (rc != 0) {
    TLOG(MOD_CLIENT, LOG_WARNING, "log on return code %d", rc);
    return 0;
  }
  TLOG(MOD_CLIENT, LOG_INFO, "log on successfully.");
  rc = calls.setSVInfo ? calls.setSVInfo() : SetSVInfo();
  if (rc != 0) {
    TLOG(MOD_CLIENT, LOG_ERROR, "set server info error.");
    return rc;
  }
  if (calls.setPowerOnInfo) calls.setPowerOnInfo();
  else SetPowerOnInfo();
  return 0;
}

void UserOp(void* /*arg*/) { RunUserOp(); }

int Service_InitProgram(const ServiceInitOptions& options) {
  OS_ClearStopFlag();

  std::string lockError;
  // The lock is taken before the database and log are touched, so a second instance leaves both
  // alone.
  int locked = TakeInstanceLock(InstanceLockPath(options.lockDir, g_InstallRoot), &lockError);
  if (locked == ERR_SECOND_INSTANCE) {
    Say("server exits.");
    return ERR_SECOND_INSTANCE;
  }
  // Any other lock failure lets the start continue. The message goes to standard output now and is
  // repeated in the log once the log is open.
  if (locked != 0) Say(("no single-instance lock: " + lockError).c_str());

  try {
    // Without an install root there is no database to open (and none to create in /etc).
    if (g_DBPath.empty()) throw CppSQLite3Exception(CPPSQLITE_ERROR, "no install root");
    g_DB.OpenFile(g_DBPath.c_str());
  } catch (const CppSQLite3Exception&) {
    Say("open database error.");
    return ERR_OPEN_DB;
  }

  int console = 0;
  int priority = 0;
  ParseLogConf(console, priority);
  const std::string logDir = g_InstallRoot + "/log";
  // The mkdir result is not checked; a folder that cannot be made shows up as the log Open failing
  // below.
  if (DirExists(logDir) != 0) ::mkdir(logDir.c_str(), 0755);
  // A threshold below 0 writes nothing, as a threshold of 0 does.
  unsigned threshold = priority < 0 ? 0u : static_cast<unsigned>(priority);
  g_Log.ApplyEnvironment();
  if (!g_Log.Open(logDir + "/Log.txt", threshold, console != 0)) {
    Say("open log file exits.");
    return ERR_OPEN_LOG;
  }
  if (locked != 0) TLOG(MOD_COMMLIB, LOG_WARNING, "no single-instance lock: %s", lockError.c_str());

  CleanRenameTempFiles();

  ParseLocalPort();
  TLOG(MOD_COMMLIB, LOG_DEBUG, "local bind port %d.", g_LocalPort.load());

  InitOSInfo();
  TLOG(MOD_COMMLIB, LOG_DEBUG, "os %s, type %d.", g_OSName.c_str(), g_SysType);

  g_MacAddr = GetMacAddr();
  if (g_MacAddr.empty()) {
    TLOG(MOD_COMMLIB, LOG_ERROR, "Get mac addr error.");
    return -1;
  }
  // The buffer is zeroed first, then at most sizeof - 1 characters are copied, so it always ends
  // in NUL. A longer address is cut short.
  std::memset(g_MacBuf, 0, sizeof g_MacBuf);
  g_MacAddr.copy(g_MacBuf, sizeof g_MacBuf - 1);
  TLOG(MOD_COMMLIB, LOG_DEBUG, "Mac:%s", g_MacBuf);

  std::string ip;
  // A failed address lookup only warns: g_LocalIp is still set from whatever ip holds, which may
  // be empty.
  if (GetLoaclIp(ip) != 0) {
    TLOG(MOD_COMMLIB, LOG_WARNING, "get local ip error %s.", ip.c_str());
  }
  g_LocalIp.Set(ip);

  // The transfer table ends every transfer of a closing local connection.
  TransTableInit();
  UpLoadInit();
  DownloadInit();
  // These environment-derived settings are applied before OS_Init, so the core starts with them.
  SetServerReportOptions(ServerReportOptionsFromEnvironment());
  SetUPnPOptions(UPnPOptionsFromEnvironment());
  OS_SetRelayConfig(RelayClientConfigFromEnvironment());
  SetP2PClientOptions(P2PClientOptionsFromEnvironment());
  OS_SetLocalServerLimits(LocalServerLimitsFromEnvironment());

  // The core starts only after the log, identity and options are in place; its failure code is
  // returned unchanged.
  int rc = OS_Init(options.os);
  if (rc != ERR_OK) {
    TLOG(MOD_COMMLIB, LOG_ERROR, "os init error.");
    return rc;
  }

  rc = RegBusinessFun();
  if (rc != ERR_OK) {
    TLOG(MOD_CLIENT, LOG_INFO, "Regester function error, return code(%d).", rc);
    return rc;
  }

  // Every item is queued with a null argument, through the injected addWork when set, else into
  // g_ThreadPool.
  auto add = [&](ThreadPoolFn fn) {
    return options.addWork ? options.addWork(g_ThreadPool, fn, nullptr)
                           : ThreadPool_Add(g_ThreadPool, fn, nullptr);
  };
  // The result of queuing UserOp is ignored, unlike the items below.
  add(UserOp);  // a logon that cannot start now is made by the heartbeat later
  for (const WorkItem& item : kWorkItems) {
    // The first item that cannot be queued ends the start with -1; items queued before it stay
    // queued.
    if (add(item.fn) != 0) {
      TLOG(MOD_CLIENT, LOG_ERROR, "Add %s to thread error.", item.name);
      return -1;
    }
  }

  TLOG(MOD_CLIENT, LOG_INFO, "Start service successful!");
  return 0;
}

int Service_Exit() {
  // The logout happens while the database is still open.
  LogOut();
  try {
    // Takes the lock every reader and transaction holds, so nobody is mid-statement.
    g_DB.CloseFile();
  } catch (const CppSQLite3Exception&) {
    // Statements are still open: the connection stays, the process ends anyway.
  }
  TLOG(MOD_CLIENT, LOG_DEBUG, "exit server.");
  // The stop flag is raised last, after the database close has been attempted.
  OS_Exit();
  return 0;
}
