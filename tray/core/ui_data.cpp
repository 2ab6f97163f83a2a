/*
 * Client side of the tray's exchange with the service. Each call builds a framed request, sends it
 * through m_transport to m_host, checks that the reply carries the same opcode, and decodes it
 * into the program's types and encoding, handing any lists to the registered callback. One shared
 * instance is reference counted through AcquireUIData and Release. The constructor starts two
 * threads: one asks for the system type once and is joined by GetSysType; the other polls the
 * network probe until the destructor stops it. The share list is kept locally, so SetShare sends
 * the whole edited list, and only after a complete GetShare.
 */
#include "ui_data.h"

#include <QtGlobal>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "contract/reader.h"
#include "contract/station_binding.h"
#include "network_probe.h"
#include "text_convert.h"

namespace tray {

CUIData* g_pUIData = nullptr;

namespace {

constexpr size_t kQuestionSize = kDeviceLoginAskSize;
// One byte of each folder field is kept for the terminating NUL.
constexpr size_t kMaxPathBytes = kFolderField - 1;

// A request: the head {8 + payload, opcode, 0} and the payload.
std::vector<uint8_t> Frame(uint16_t opcode, const void* payload = nullptr, size_t len = 0) {
  // The head's length counts the head itself plus the payload; a request with 10 payload bytes is
  // kMsgHeadSize + 10 long.
  std::vector<uint8_t> f(kMsgHeadSize + len, 0);
  MsgHead{static_cast<uint16_t>(f.size()), opcode, 0}.Encode(f.data());
  if (len > 0) std::memcpy(f.data() + kMsgHeadSize, payload, len);
  return f;
}

// The opcode of a whole message; 0 for one shorter than its head.
uint16_t OpcodeOf(const std::vector<uint8_t>& message) {
  std::optional<MsgHead> head = wire::ByteReader(message).Head();
  return head ? head->opcode : 0;
}

// Copies text into a NUL-terminated field of n bytes, cut at a character boundary.
void PutField(char* out, size_t n, const std::string& text) {
  // len starts at n - 1 so a NUL always fits. If the cut lands on a UTF-8 continuation byte it
  // steps back to the lead byte. With n = 5 and a two-byte character at bytes 3 and 4, len goes 4
  // to 3, and that character is dropped whole.
  size_t len = std::min(text.size(), n - 1);
  while (len > 0 && len < text.size() && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) {
    --len;
  }
  // The whole field is zeroed first, so every byte after the text is NUL.
  std::memset(out, 0, n);
  std::memcpy(out, text.data(), len);
}

// A wire text in the program's own encoding; nothing when it does not convert.
std::optional<std::string> FromWire(const std::string& utf8) {
  std::optional<std::string> text = Utf8ToAnsi(utf8.c_str());
  // A conversion that dropped an invalid sequence would name some other file.
  if (text && text->size() != utf8.size()) return std::nullopt;
  return text;
}

// The lines of a path list ("path\r\n" each). A line that is too long or does not
// convert is left out and *lost set. A last line without its CR LF counts as a line.
std::vector<std::string> PathLines(const uint8_t* text, size_t len, bool* lost) {
  std::vector<std::string> lines;
  std::string all(reinterpret_cast<const char*>(text), len);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    // pos skips the CR LF. For a last line without one, pos passes the end and the loop stops.
    pos = end + 2;
    // Empty lines are skipped without setting *lost; for example "a\r\n\r\nb" gives {"a", "b"}.
    if (line.empty()) continue;
    std::optional<std::string> path;
    // A line holding a NUL is refused because it ends up in NUL-terminated fields.
    if (line.size() <= kMaxPathBytes && line.find('\0') == std::string::npos) {
      path = FromWire(line);
    }
    if (!path) {
      qWarning("service client: a path of %zu bytes from the service cannot be used; left out",
               line.size());
      *lost = true;
      continue;
    }
    lines.push_back(*path);
  }
  return lines;
}

bool ParsePort(const char* text, uint16_t* port) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Only a whole decimal number from 1 to 65535 passes: "80" does, while "80x", "" and "0" fail.
  // On failure *port keeps the value it had.
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

// Unset or invalid variables leave the ports at their defaults.
UIDataOptions UIDataOptions::FromEnvironment() {
  UIDataOptions o;
  ParsePort(std::getenv("TIRVAN_SERVICE_PORT"), &o.transport.requestPort);
  ParsePort(std::getenv("TIRVAN_TRAY_LOGIN_PORT"), &o.transport.listenPort);
  return o;
}

IUIData* AcquireUIData(const UIDataOptions& options) {
  // The first call creates the shared instance and every call adds a reference, so each call needs
  // one Release. The destructor clears g_pUIData once the last reference is gone.
  if (g_pUIData == nullptr) g_pUIData = new CUIData(options);
  g_pUIData->AddRef();
  return g_pUIData;
}

CUIData::CUIData(UIDataOptions options)
    : m_options(std::move(options)), m_host(m_options.host), m_transport(m_options.transport) {
  // A caller may supply its own hasher and network probe; empty ones fall back to CryptPassword
  // and IsNetworkAlive.
  if (!m_options.hasher) m_options.hasher = CryptPassword;
  if (!m_options.networkProbe) m_options.networkProbe = IsNetworkAlive;
  // The callback is set before the listener starts, so OnData is in place for the first pushed
  // message.
  m_transport.SetCallback(this);
  if (m_options.startListener) m_transport.StartListener();
  m_watcher = std::thread([this] { WatchNetwork(); });
  // The system type is asked for off the caller's thread: a service that answers slowly
  // holds neither the program's start nor its listener. GetSysType waits for the answer.
  m_sysTypeQuery = std::thread([this, host = m_host] { QuerySysType(host); });
}

CUIData::~CUIData() {
  // The query thread uses m_transport and m_sysType, so it must end before the members go.
  if (m_sysTypeQuery.joinable()) m_sysTypeQuery.join();
  // No pushed question reaches this client from here on.
  m_transport.ClearCallback();
  {
    // m_watchStop is set under m_watchMutex so the watcher cannot miss the wakeup between its
    // check and its wait. The join then waits out any probe already running.
    std::lock_guard<std::mutex> lock(m_watchMutex);
    m_watchStop = true;
  }
  m_watchCv.notify_all();
  if (m_watcher.joinable()) m_watcher.join();
  if (g_pUIData == this) g_pUIData = nullptr;
}

int CUIData::AddRef() { return ++m_refs; }

int CUIData::Release() {
  // When the count reaches 0 the object deletes itself, and the pointer must not be used after
  // that last Release.
  if (--m_refs > 0) return m_refs;
  m_refs = 0;
  delete this;
  return 0;
}

void CUIData::SetCallback(IUIDataCallBack* callback) {
  std::lock_guard<std::mutex> lock(m_callbackMutex);
  m_callback = callback;
}

void CUIData::ClearCallback() { SetCallback(nullptr); }

IUIDataCallBack* CUIData::Callback() {
  std::lock_guard<std::mutex> lock(m_callbackMutex);
  return m_callback;
}

// True only when the request was sent and the reply is at least a head long with the opcode that
// was asked. rc, when given, receives the transport's code even on failure.
bool CUIData::Request(uint16_t opcode, const std::vector<uint8_t>& request,
                      std::vector<uint8_t>* reply, int* rc) {
  int r = m_transport.SendRequest(m_host.c_str(), request.data(), request.size(), reply);
  if (rc != nullptr) *rc = r;
  if (r != kSendOk) return false;
  if (reply->size() < kMsgHeadSize || OpcodeOf(*reply) != opcode) {
    qWarning("service client: reply to %04x came with opcode %04x; dropped", opcode,
             OpcodeOf(*reply));
    return false;
  }
  return true;
}

bool CUIData::Request(uint16_t opcode, std::vector<uint8_t>* reply, int* rc) {
  return Request(opcode, Frame(opcode), reply, rc);
}

// ---- Account and logon.

int CUIData::LogOn(LoginInfo* login, int hash) {
  // The 64-byte payload holds the account from byte 0 and the password from byte 32. When hash is
  // not 0, the hashed form replaces the typed password in the caller's login. The request is
  // posted without waiting for a reply.
  if (login == nullptr) return -1;
  uint8_t account[64] = {};
  std::memcpy(account, login->account, strnlen(login->account, sizeof login->account));
  if (hash != 0) {
    std::string typed(login->password, strnlen(login->password, sizeof login->password));
    std::optional<std::string> hashed = m_options.hasher(typed);
    // The hash must fit its field with a NUL. On failure the typed password is wiped from the
    // caller's struct before returning.
    if (!hashed || hashed->empty() || hashed->size() >= sizeof login->password) {
      qWarning("service client: the password could not be hashed; no logon sent");
      std::memset(login->password, 0, sizeof login->password);
      return -1;
    }
    PutField(login->password, sizeof login->password, *hashed);
  }
  std::memcpy(account + 32, login->password, strnlen(login->password, sizeof login->password));
  std::vector<uint8_t> f = Frame(OP_SHOW_LOG_ON, account, sizeof account);
  return m_transport.PostRequest(m_host.c_str(), f.data(), f.size()) == 0 ? 0 : -1;
}

int CUIData::LogOut() {
  std::vector<uint8_t> reply;
  // The reply is not examined; LogOut returns 0 whether or not the service answered.
  Request(OP_SHOW_LOG_OUT, &reply);
  return 0;
}

int CUIData::GetLogOnInfo(LoginInfo* login) {
  std::vector<uint8_t> reply;
  if (!Request(OP_SHOW_GET_LOG_ON_INFO, &reply)) return 0;
  std::optional<wire::AccountInfoReply> info = wire::AccountInfoReply::Read(reply);
  if (!info) return 0;
  // The account and hash are also kept in m_kept. A failed request or unreadable reply still
  // returns 0 and leaves m_kept and login untouched.
  PutField(m_kept.account, sizeof m_kept.account, info->email);
  PutField(m_kept.password, sizeof m_kept.password, info->hash);
  if (login != nullptr) {
    std::memcpy(login->account, m_kept.account, sizeof login->account);
    std::memcpy(login->password, m_kept.password, sizeof login->password);
  }
  return 0;
}

int CUIData::GetLogOnStatus() {
  std::vector<uint8_t> reply;
  int rc = kSendOk;
  if (!Request(OP_SHOW_LOG_ON_STATUES, &reply, &rc)) {
    // No connection and no reply head are handed back as their own transport codes, not as
    // kLogOnUnknown, so the caller sees them apart.
    return rc == kNoConnection || rc == kNoReplyHead ? rc : kLogOnUnknown;
  }
  std::optional<uint32_t> code = wire::ReadShowResult(reply);
  if (!code) return kLogOnUnknown;
  m_lastLogOnCode = *code;
  // The service's result code is mapped to a login state; for example 0x1001 gives kWrongAccount,
  // and any code not listed gives kLogOnOther.
  switch (m_lastLogOnCode) {
    case 0:
      return kLoggedOn;
    case 0x1000:
    case 0x1001:
      return kWrongAccount;
    case 0x101A:
      return kCentralUnreachable;
    case 0x101F:
      return kNoAccount;
    case 0x1024:
      return kBadChars;
    case SV_RESULT_STATION_HELD:
      return kStationHeld;
    default:
      return kLogOnOther;
  }
}

int CUIData::GetMobileState() {
  std::vector<uint8_t> reply;
  std::optional<uint32_t> linked;
  if (!Request(OP_SHOW_GET_IS_MOBILE_LINKED, &reply) ||
      !(linked = wire::ReadShowResult(reply))) {
    return kMobileUnknown;
  }
  // A non-zero answer means no linked device, so the transfer counts are not asked for.
  if (*linked != 0) return kMobileNoDevice;
  std::optional<wire::TransCountReply> running;
  if (!Request(OP_SHOW_GET_IS_TRANING, &reply) ||
      !(running = wire::TransCountReply::Read(reply))) {
    return kMobileUnknown;
  }
  // Uploads win over downloads when both are counted.
  if (running->uploads != 0) return kMobileUploading;
  if (running->downloads != 0) return kMobileDownloading;
  return kMobileIdle;
}

// ---- Folders and shares.

int CUIData::GetDefShare(std::string* root) {
  std::vector<uint8_t> reply;
  std::optional<std::array<std::string, 5>> record;
  // All five folders must convert. If any fails, nothing is stored and kDefShareNoReply is
  // returned, the same as for a lost reply.
  if (!Request(OP_SHOW_GET_DEF_SHARE, &reply) || !(record = wire::ReadDefShareReply(reply))) {
    return kDefShareNoReply;
  }
  DefaultFolders read;
  std::string* fields[] = {&read.root, &read.picture, &read.music, &read.video, &read.document};
  for (size_t i = 0; i < 5; ++i) {
    std::optional<std::string> text = FromWire((*record)[i]);
    if (!text) {
      qWarning("service client: a default folder from the service does not convert");
      return kDefShareNoReply;
    }
    *fields[i] = *text;
  }
  if (root != nullptr) *root = read.root;
  // empty is read before read is moved into m_folders.
  const bool empty = read.root.empty();
  std::lock_guard<std::mutex> lock(m_foldersMutex);
  m_folders = std::move(read);
  return empty ? kDefShareEmpty : kDefShareSet;
}

int CUIData::SetDefShare(const DefaultFolders& folders) {
  uint8_t record[kDefShareRecordSize] = {};
  const std::string* fields[] = {&folders.root, &folders.picture, &folders.music,
                                 &folders.video, &folders.document};
  for (size_t i = 0; i < 5; ++i) {
    std::optional<std::string> utf8 = Utf8ToAnsi(fields[i]->c_str());
    // A path is refused if it does not convert, is longer than kMaxPathBytes, or changes its byte
    // count in conversion. One bad folder stops the whole send.
    if (!utf8 || utf8->size() > kMaxPathBytes || utf8->size() != fields[i]->size()) {
      qWarning("service client: default folder %s cannot be sent whole; nothing sent",
               fields[i]->c_str());
      return -1;
    }
    // Folder i starts at i * kFolderField; music (i = 2) starts at 2 * kFolderField, and the
    // zeroed rest of the field ends it.
    std::memcpy(record + i * kFolderField, utf8->data(), utf8->size());
  }
  std::vector<uint8_t> reply;
  if (!Request(OP_SHOW_SET_DEF_SHARE, Frame(OP_SHOW_SET_DEF_SHARE, record, sizeof record),
               &reply)) {
    return -1;
  }
  // m_folders is updated only after the service has answered.
  std::lock_guard<std::mutex> lock(m_foldersMutex);
  m_folders = folders;
  return 0;
}

int CUIData::GetShare() {
  std::vector<uint8_t> reply;
  if (!Request(OP_SHOW_GET_SHARE, &reply)) {
    // The list may no longer be the service's: no SetShare until a good GetShare.
    m_sharesValid = false;
    return -1;
  }
  bool lost = false;
  // Request guaranteed a reply at least kMsgHeadSize long, so the body length cannot wrap below
  // zero.
  m_shares = PathLines(reply.data() + kMsgHeadSize, reply.size() - kMsgHeadSize, &lost);
  // Sending a list with a path left out would remove that share at the service.
  m_sharesValid = !lost;
  if (IUIDataCallBack* cb = Callback()) {
    for (const std::string& p : m_shares) cb->OnShareFolder(p);
  }
  return 0;
}

int CUIData::SetShare(const std::vector<std::string>* added,
                      const std::vector<std::string>* removed) {
  if (!m_sharesValid) {
    qWarning("service client: share list not read from the service; not sent");
    return -1;
  }
  // Edits go to a copy, which m_shares takes only once the service accepts it. A path that is
  // already listed is not added twice, and removing an absent path is ignored. With {A, B}, added
  // {B, C} and removed {A}, the text sent is "B\r\nC\r\n".
  std::vector<std::string> list = m_shares;
  if (added != nullptr) {
    for (const std::string& p : *added) {
      if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
    }
  }
  if (removed != nullptr) {
    for (const std::string& p : *removed) {
      auto it = std::find(list.begin(), list.end(), p);
      if (it != list.end()) list.erase(it);
    }
  }
  std::string text;
  for (const std::string& p : list) {
    std::optional<std::string> utf8 = Utf8ToAnsi(p.c_str());
    // Each path must convert at the same size, be non-empty and hold no CR or LF, since those
    // would blank or split a line of the list.
    if (!utf8 || utf8->size() != p.size() || p.empty() || p.find('\r') != std::string::npos ||
        p.find('\n') != std::string::npos) {
      qWarning("service client: share %s cannot be sent; list not sent", p.c_str());
      return -1;
    }
    text += p;
    text += "\r\n";
  }
  if (kMsgHeadSize + text.size() > kMaxFrameSize) {
    qWarning("service client: share list of %zu bytes is over the frame's limit; not sent",
             text.size());
    return -1;
  }
  std::vector<uint8_t> reply;
  if (!Request(OP_SHOW_SET_SHARE, Frame(OP_SHOW_SET_SHARE, text.data(), text.size()), &reply)) {
    // After a failed send the service's list is unknown, so SetShare stays refused until the next
    // good GetShare.
    m_sharesValid = false;
    return -1;
  }
  m_shares = std::move(list);
  return 0;
}

int CUIData::GetPath(const std::string& folder) {
  std::vector<uint8_t> request;
  // An empty folder is asked for with no payload; any other folder is sent as the payload.
  if (folder.empty()) {
    request = Frame(OP_SHOW_GET_PATH);
  } else {
    std::optional<std::string> utf8 = Utf8ToAnsi(folder.c_str());
    if (!utf8 || utf8->size() > kMaxPathBytes) return -1;
    request = Frame(OP_SHOW_GET_PATH, utf8->data(), utf8->size());
  }
  std::vector<uint8_t> reply;
  if (!Request(OP_SHOW_GET_PATH, request, &reply)) return -1;
  bool lost = false;
  // Unusable paths are logged and left out; the lines are only handed to the callback.
  std::vector<std::string> lines =
      PathLines(reply.data() + kMsgHeadSize, reply.size() - kMsgHeadSize, &lost);
  if (IUIDataCallBack* cb = Callback()) {
    for (const std::string& p : lines) cb->OnPathItem(p);
  }
  return 0;
}

// ---- Transfers, status, system type.

int CUIData::GetTransLog() {
  std::vector<uint8_t> reply;
  // The body must be a whole number of kTransLogRecordSize records; a body of two and a half
  // records returns -1 and reports no row.
  if (!Request(OP_SHOW_GET_TRANS_LOG, &reply) ||
      (reply.size() - kMsgHeadSize) % kTransLogRecordSize != 0) {
    return -1;
  }
  wire::ByteReader rows(reply);
  rows.Skip(kMsgHeadSize);
  IUIDataCallBack* cb = Callback();
  // With no callback no row is read. A row that cannot be read ends the loop, while a row whose
  // file name does not convert is skipped and later rows are still reported.
  while (rows.Left() > 0 && cb != nullptr) {
    std::optional<wire::TransLogRow> row = wire::TransLogRow::Read(rows);
    if (!row) break;
    TransLogRecord r{};
    r.type = row->type;
    r.status = row->status;
    r.size = row->size;
    PutField(r.time, sizeof r.time, row->time);
    std::optional<std::string> file = FromWire(row->file);
    if (!file || file->size() > kMaxPathBytes) {
      qWarning("service client: a transfer-log file name does not convert; row left out");
      continue;
    }
    PutField(r.file, sizeof r.file, *file);
    cb->OnTransLog(r);
  }
  return 0;
}

// Runs on its own thread with the host copied at construction. m_sysType keeps its initial value
// unless a reply with the matching opcode decodes. No connection is the one failure that is not
// logged.
void CUIData::QuerySysType(const std::string& host) {
  const std::vector<uint8_t> request = Frame(OP_SHOW_GET_SYS_TYPE);
  std::vector<uint8_t> reply;
  int rc = m_transport.SendRequest(host.c_str(), request.data(), request.size(), &reply);
  std::optional<uint32_t> sysType;
  if (rc == kSendOk && OpcodeOf(reply) == OP_SHOW_GET_SYS_TYPE &&
      (sysType = wire::ReadShowResult(reply))) {
    m_sysType = static_cast<int>(*sysType);
  } else if (rc != kNoConnection) {
    qWarning("service client: no usable answer to the system type (%d); 2 is kept", rc);
  }
}

int CUIData::GetSysType() {
  // The first call blocks until the query ends; later calls find the thread already joined and
  // return at once.
  if (m_sysTypeQuery.joinable()) m_sysTypeQuery.join();
  return m_sysType;
}

int CUIData::SetHost(const std::string& host) {
  // Later requests go to the new host; the system type query keeps the host it started with.
  m_host = host;
  return 0;
}

// ---- Device-login questions.

int CUIData::ReplyDeviceLogin(const ConnectResult* result) {
  if (result == nullptr) return -1;
  // An accepted question is answered with 0 and any other with 1, under the id that OnData took
  // from the push token.
  return m_transport.SendPushReply(result->id, result->accepted != 0 ? 0 : 1);
}

// Returning true marks the frame as handled. The callback runs while m_callbackMutex is held, and
// std::mutex is not recursive, so the callback must not call SetCallback or Callback.
bool CUIData::OnData(const uint8_t* frame, size_t len, uint32_t token) {
  // Only pushed questions are of interest: the queued logon's reply is not.
  if (token == 0) return false;
  std::optional<wire::DeviceLoginAsk> ask = wire::DeviceLoginAsk::Read({frame, len});
  // Only a device-login ask of exactly kQuestionSize bytes is taken.
  if (!ask || ask->head.length != kQuestionSize || ask->head.opcode != OP_SHOW_DEVICE_LOGIN) {
    return false;
  }
  std::lock_guard<std::mutex> lock(m_callbackMutex);
  if (m_callback == nullptr) return false;
  DeviceLoginInfo info{};
  std::optional<std::string> sender = FromWire(ask->deviceName);
  // A device name that does not convert leaves the sender empty instead of dropping the question.
  PutField(info.sender, sizeof info.sender, sender.value_or(""));
  PutField(info.network, sizeof info.network, ask->network);
  info.id = token;
  m_callback->OnDeviceLoginRequest(&info);
  return true;
}

// Transport errors are ignored here.
void CUIData::OnError(int, int) {}

void CUIData::WatchNetwork() {
  // Waits networkIntervalMs between probes and wakes early when the destructor sets m_watchStop.
  // The result is reported to the callback after every probe, not only when it changes.
  std::unique_lock<std::mutex> lock(m_watchMutex);
  while (!m_watchStop) {
    m_watchCv.wait_for(lock, std::chrono::milliseconds(m_options.networkIntervalMs),
                       [this] { return m_watchStop.load(); });
    if (m_watchStop) break;
    // m_watchMutex is released around the probe and the callback, so the destructor can set the
    // flag without waiting for a slow probe.
    lock.unlock();
    const bool alive = m_options.networkProbe();
    {
      std::lock_guard<std::mutex> cbLock(m_callbackMutex);
      if (m_callback != nullptr) {
        if (alive) {
          m_callback->OnNetworkUp();
        } else {
          m_callback->OnNetworkDown();
        }
      }
    }
    lock.lock();
  }
}

}  // namespace tray
