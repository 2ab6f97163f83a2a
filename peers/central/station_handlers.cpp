// The PCs' logon, logout, heartbeat and reports. Each request names its PC by the
// station id of its head and is answered with one ServerReplyHead. A station id is no
// secret, so a station stays with the account whose session holds it (logons and
// heartbeats within the session time-out), and beyond, with the account it is bound to
// in the account store, until it is handed over at its own address or not heard from for
// the keep time; and
// reports count only from the IP address of the station's latest successful logon; from anywhere else they are refused with RESULT_NOT_LOGON_ADDRESS and change
// nothing. Reports from that address while the station is logged out are still kept but
// answered RESULT_NOT_LOGGED_ON. Reports for a station that has never logged on (a PC's
// first disk report may overtake its logon) wait apart, and the first logon takes those
// that came from its own address.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "central/central_server.h"
#include "central/records.h"
#include "contract/opcodes.h"

namespace central {

namespace {

using Create = StationRegistry::Create;

const char* ResultName(uint16_t result) {
  switch (result) {
    case RESULT_OK: return "ok";
    case RESULT_UNKNOWN_ACCOUNT: return "unknown account";
    case RESULT_WRONG_PASSWORD: return "wrong password";
    case RESULT_NOT_LOGGED_ON: return "not logged on";
    case RESULT_BAD_REQUEST: return "bad request";
    case RESULT_UNKNOWN_COMMAND: return "unknown command";
    case RESULT_SERVER_ERROR: return "server error";
    case RESULT_BAD_FRAME: return "bad frame";
    case RESULT_NOT_LOGON_ADDRESS: return "not the address of its logon";
    case RESULT_STATION_HELD: return "held by another account";
    default: return "?";
  }
}

// Logs the request in one line and answers it.
void Answer(CentralServer& server, Connection& c, const Frame& f, uint16_t result,
            const std::string& details) {
  server.Log("%s %s station=%s%s%s -> 0x%04X (%s)", c.Peer().c_str(),
             CommandName(f.head.command).c_str(), CleanText(f.head.stationId).c_str(),
             details.empty() ? "" : " ", details.c_str(), result, ResultName(result));
  c.Reply(f.head.command, result);
}

// A request of the wrong size or without a station id.
bool Malformed(CentralServer& server, Connection& c, const Frame& f, bool sizeOk) {
  if (sizeOk && !f.head.stationId.empty()) return false;
  Answer(server, c, f, RESULT_BAD_REQUEST,
         f.head.stationId.empty() ? "(no station id)"
                                  : "(payload of " + std::to_string(f.bodyLen) + " bytes)");
  return true;
}

void Seen(CentralServer& server, Connection& c, StationState& s) {
  s.lastSeen = server.Now();
  s.peerAddress = c.Peer();
  ++s.requests;
}

// The reports that waited for the station's first logon, into its new record.
void AdoptReports(StationState& s, const StationState& parked) {
  s.requests += parked.requests;
  if (parked.serverInfoTime != 0) {
    s.serverInfoTime = parked.serverInfoTime;
    s.localIp = parked.localIp;
    s.externalPort = parked.externalPort;
    s.localPort = parked.localPort;
    s.systemType = parked.systemType;
    s.hostName = parked.hostName;
  }
  if (parked.powerOnTime != 0) {
    s.powerOnTime = parked.powerOnTime;
    s.powerOnEmail = parked.powerOnEmail;
    s.powerOnHostName = parked.powerOnHostName;
  }
  if (parked.disksTime != 0) {
    s.disksTime = parked.disksTime;
    s.disks = parked.disks;
  }
}

// Where a request about an existing station may come from.
enum class Source { NoRecord, LogOnAddress, Elsewhere };

// Runs take on the station's record when the request comes from the address of its
// latest logon.
Source FromLogOnAddress(CentralServer& server, Connection& c, const Frame& f,
                        const std::function<void(StationState&)>& take, std::string* logOnAddress) {
  Source source = Source::NoRecord;
  server.Stations().Update(f.head.stationId, Create::No, [&](StationState& s) {
    if (s.logOnAddress.empty() || s.logOnAddress != c.Host()) {
      source = Source::Elsewhere;
      *logOnAddress = s.logOnAddress;
      return;
    }
    source = Source::LogOnAddress;
    Seen(server, c, s);
    take(s);
  });
  return source;
}

std::string ElsewhereDetails(const std::string& logOnAddress) {
  return "(logged on from " + (logOnAddress.empty() ? std::string("nowhere") : logOnAddress) +
         "; nothing kept)";
}

uint16_t VerdictResult(AccountStore::Verdict v) {
  switch (v) {
    case AccountStore::Verdict::Ok: return RESULT_OK;
    case AccountStore::Verdict::UnknownAccount: return RESULT_UNKNOWN_ACCOUNT;
    case AccountStore::Verdict::WrongPassword: return RESULT_WRONG_PASSWORD;
    case AccountStore::Verdict::Error: break;
  }
  return RESULT_SERVER_ERROR;
}

std::string AccountDetails(const std::string& email) {
  return "email=" + CleanText(email) + " psw=***";  // the hash never goes to the log
}

constexpr int64_t kDayMs = 86400000;

// "YYYY-MM-DD HH:MM UTC" of ms since the epoch.
std::string UtcText(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

// Whether another account than the binding's may log the station on from host: only from
// the address the station last logged on from (its own PC, logged on with another
// account), or once the station has not been heard from for the keep time. heard is the
// latest of the stored time and what the registry knows.
bool MayTakeOver(const CentralOptions& o, const StationBinding& b, const std::string& host,
                 int64_t heard, int64_t now, const std::function<bool()>& beyondLimit,
                 std::string* details) {
  const int64_t keepMs = int64_t{o.stationKeepDays} * kDayMs;
  if (b.address == host) {
    *details += " (takes the station over from " + CleanText(b.email) + " at its address)";
    return true;
  }
  if (now - heard >= keepMs) {
    *details += " (takes the station over from " + CleanText(b.email) + ", not heard from since " +
                UtcText(heard) + ")";
    return true;
  }
  if (beyondLimit()) {
    *details += " (takes the station over from " + CleanText(b.email) + ", bound beyond its " +
                std::to_string(o.maxStationsPerAccount) + " stations)";
    return true;
  }
  *details += " (the station is held by another account: free from " + UtcText(heard + keepMs) +
              " if not heard from until then, or to a logon from its address)";
  return false;
}

// A binding of an account as the server knows it: when the station was last heard from
// (the latest of the stored time and what the registry knows of it under that account),
// and whether a session of that account holds it now.
struct Held {
  std::string station;
  int64_t heard = 0;
  bool live = false;
};

// The account's bindings, heard from longest ago first; *failed set when the table failed.
std::vector<Held> HeldBy(CentralServer& server, const std::string& email, int64_t now,
                         bool* failed) {
  std::vector<Held> held;
  for (const StationBinding& b : server.Bindings().Of(email, failed)) {
    Held h{b.station, b.heard, false};
    std::optional<StationState> s = server.Stations().Find(b.station);
    if (s && s->email == email) {
      h.heard = std::max({h.heard, s->logOnTime, s->lastHeartBeat});
      h.live = SessionAlive(*s, now, server.Options().sessionTimeoutMs);
    }
    held.push_back(std::move(h));
  }
  std::stable_sort(held.begin(), held.end(),
                   [](const Held& a, const Held& b) { return a.heard < b.heard; });
  return held;
}

// Whether the account that holds b holds more bindings than it may, and b is none of those
// it keeps: its live ones and, of the rest, those heard from most lately.
bool BoundBeyondItsLimit(CentralServer& server, const StationBinding& b, int64_t now) {
  const size_t max = server.Options().maxStationsPerAccount;
  bool failed = false;
  if (server.Bindings().CountOf(b.email, &failed) <= max || failed) return false;
  std::vector<Held> held = HeldBy(server, b.email, now, &failed);
  if (failed) return false;
  size_t kept = static_cast<size_t>(
      std::count_if(held.begin(), held.end(), [](const Held& h) { return h.live; }));
  // Newest first: those kept until the account's number is reached.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->live) {
      if (it->station == b.station) return false;
      continue;
    }
    if (kept++ < max && it->station == b.station) return false;
  }
  return true;
}

// The stations of names for the log: the first few and how many more.
std::string StationList(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < 3; ++i) text += (i ? ", " : "") + CleanText(names[i]);
  if (names.size() > 3) text += " and " + std::to_string(names.size() - 3) + " more";
  return text;
}

// The released stations' records lose their logon: their bindings are gone, so their
// lapsed sessions must not come back with a heartbeat.
void LoggedOffByRelease(CentralServer& server, const std::string& email,
                        const std::vector<std::string>& stations) {
  for (const std::string& id : stations) {
    server.Stations().Update(id, Create::No, [&](StationState& s) {
      if (s.email == email) s.loggedOn = false;
    });
  }
  if (!stations.empty()) server.MarkStateChanged();
}

// Makes room for one more binding of the account. An account holds at most
// maxStationsPerAccount bindings, live or not. Its bindings not heard from for the keep
// time go first; when it still holds its number, those without a live session go, heard
// from longest ago first (a PC replaced by another), into *release for the new binding's
// write. OK, or RESULT_SERVER_ERROR when every binding it holds is live (then only the
// outdated ones are released).
uint16_t RoomForBinding(CentralServer& server, const std::string& email, int64_t now,
                        std::vector<std::string>* release, std::string* details) {
  const CentralOptions& o = server.Options();
  const size_t max = o.maxStationsPerAccount;
  bool failed = false;
  const size_t count = server.Bindings().CountOf(email, &failed);
  if (!failed && count < max) return RESULT_OK;
  std::vector<Held> held;
  if (!failed) held = HeldBy(server, email, now, &failed);
  if (failed) {
    *details += " (the station table failed)";
    return RESULT_SERVER_ERROR;
  }
  const int64_t keepMs = int64_t{o.stationKeepDays} * kDayMs;
  std::vector<std::string> outdated, replaced;
  size_t remaining = held.size();
  for (const Held& h : held) {
    if (!h.live && now - h.heard >= keepMs) {
      outdated.push_back(h.station);
      --remaining;
    }
  }
  for (const Held& h : held) {
    if (remaining < max) break;
    if (h.live || now - h.heard >= keepMs) continue;
    replaced.push_back(h.station);
    --remaining;
  }
  if (!outdated.empty()) {
    *details += " (releases " + StationList(outdated) + ", not heard from for " +
                std::to_string(o.stationKeepDays) + " days)";
  }
  if (remaining >= max) {
    *details += " (the account holds " + std::to_string(max) + " PCs already, each with a live session)";
    if (server.Bindings().Release(email, outdated)) LoggedOffByRelease(server, email, outdated);
    return RESULT_SERVER_ERROR;
  }
  if (!replaced.empty()) {
    *details += " (the account holds " + std::to_string(max) + " PCs: releases " +
                StationList(replaced) + ", heard from longest ago, without a live session)";
  }
  *release = std::move(outdated);
  release->insert(release->end(), replaced.begin(), replaced.end());
  return RESULT_OK;
}

void OnLogOn(CentralServer& server, Connection& c, const Frame& f) {
  std::optional<LogOnRequest> read = LogOnRequest::Decode(f.body, f.bodyLen);
  if (Malformed(server, c, f, read.has_value())) return;
  LogOnRequest r = Cleaned(std::move(*read));
  uint16_t result = VerdictResult(server.Accounts().Verify(r.email, r.psw));
  std::string details = AccountDetails(r.email) + " os=" + r.osName;
  const CentralOptions& o = server.Options();
  const int64_t now = server.Now();
  // A station id is no secret: while a session of one account holds the station, a
  // logon of another account changes nothing, and the station stays with its account
  // beyond the session (MayTakeOver). The same account continues its session (also from
  // a new address).
  std::optional<StationState> current = server.Stations().Find(f.head.stationId);
  const bool alive = current && SessionAlive(*current, now, o.sessionTimeoutMs);
  const bool sameSession = alive && current->email == r.email;
  std::optional<StationBinding> binding;
  if (result == RESULT_OK) {
    bool failed = false;
    binding = server.Bindings().Find(f.head.stationId, &failed);
    if (failed) {
      result = RESULT_SERVER_ERROR;
      details += " (the station table failed)";
    }
  }
  if (result == RESULT_OK && alive && !sameSession) {
    result = RESULT_STATION_HELD;
    details += " (the station is held by another account's session)";
  } else if (result == RESULT_OK && binding && binding->email != r.email) {
    int64_t heard = binding->heard;
    if (current && current->email == binding->email)
      heard = std::max({heard, current->logOnTime, current->lastHeartBeat});
    auto beyondLimit = [&] { return BoundBeyondItsLimit(server, *binding, now); };
    if (!MayTakeOver(o, *binding, c.Host(), heard, now, beyondLimit, &details))
      result = RESULT_STATION_HELD;
  }
  // A station new to the account counts against its number of bindings.
  std::vector<std::string> release;
  if (result == RESULT_OK && (!binding || binding->email != r.email))
    result = RoomForBinding(server, r.email, now, &release, &details);
  // The binding follows the account and its address at once; when it was heard from is
  // stored now and then.
  if (result == RESULT_OK) {
    const bool rebind = !binding || binding->email != r.email || binding->address != c.Host();
    if ((rebind || now - binding->heard >= o.stationHeardWriteMs) &&
        !server.Bindings().Put({f.head.stationId, r.email, c.Host(), now}, release)) {
      result = RESULT_SERVER_ERROR;
      details += " (the station table failed)";
    } else {
      LoggedOffByRelease(server, r.email, release);
    }
  }
  // A failed logon proves nothing about the PC: it changes nothing in its record.
  if (result == RESULT_OK) {
    const int64_t heardStored =
        binding && binding->email == r.email && binding->address == c.Host() &&
                now - binding->heard < o.stationHeardWriteMs
            ? binding->heard
            : now;
    const uint64_t session = sameSession ? current->session : server.Stations().NextSession();
    std::optional<StationState> parked = server.Stations().TakeParked(f.head.stationId, c.Host());
    bool kept = server.Stations().Update(f.head.stationId, Create::Evicting, [&](StationState& s) {
      if (parked) {
        AdoptReports(s, *parked);
        details += " (takes the reports it sent before)";
      }
      Seen(server, c, s);
      s.loggedOn = true;
      s.email = r.email;
      s.systemType = r.sysType;
      s.osName = r.osName;
      s.logOnTime = s.lastSeen;
      s.logOnAddress = c.Host();
      s.session = session;
      s.heardStored = heardStored;
    });
    if (!kept) result = RESULT_SERVER_ERROR;
    server.MarkStateChanged();
  }
  Answer(server, c, f, result, details);
}

void OnLogOut(CentralServer& server, Connection& c, const Frame& f) {
  std::optional<AccountRecord> read = AccountRecord::Decode(f.body, f.bodyLen);
  if (Malformed(server, c, f, read.has_value())) return;
  const AccountRecord& r = *read;
  uint16_t result = VerdictResult(server.Accounts().Verify(r.email, r.psw));
  if (result == RESULT_OK) {
    // A logout proves itself with the account, so it may come from anywhere; one that
    // does not end the station's logon changes nothing.
    result = RESULT_NOT_LOGGED_ON;
    server.Stations().Update(f.head.stationId, Create::No, [&](StationState& s) {
      if (s.loggedOn && s.email == r.email) {
        Seen(server, c, s);
        s.loggedOn = false;
        s.logOutTime = s.lastSeen;
        result = RESULT_OK;
      }
    });
    if (result == RESULT_OK) server.MarkStateChanged();
  }
  Answer(server, c, f, result, AccountDetails(r.email));
}

void OnHeartBeat(CentralServer& server, Connection& c, const Frame& f) {
  if (Malformed(server, c, f, f.bodyLen == 0)) return;
  uint16_t result = RESULT_NOT_LOGGED_ON;
  std::string logOnAddress, details;
  std::string storeHeardOf;  // the account, when the time is to be stored
  Source source = FromLogOnAddress(server, c, f, [&](StationState& s) {
    if (s.loggedOn) {
      s.lastHeartBeat = s.lastSeen;
      result = RESULT_OK;
      if (s.lastHeartBeat - s.heardStored >= server.Options().stationHeardWriteMs) {
        s.heardStored = s.lastHeartBeat;
        storeHeardOf = s.email;
      }
    }
  }, &logOnAddress);
  if (source == Source::LogOnAddress) {
    if (!storeHeardOf.empty()) server.Bindings().Heard(f.head.stationId, storeHeardOf, server.Now());
    server.MarkStateChanged();
  } else if (source == Source::Elsewhere) {
    result = RESULT_NOT_LOGON_ADDRESS;
    details = ElsewhereDetails(logOnAddress);
  }
  Answer(server, c, f, result, details);
}

// Keeps a report in the station's record, or apart until its first logon; OK when the
// station is logged on.
uint16_t KeepReport(CentralServer& server, Connection& c, const Frame& f,
                    const std::function<void(StationState&)>& store, std::string* details) {
  uint16_t result = RESULT_NOT_LOGGED_ON;
  std::string logOnAddress;
  Source source = FromLogOnAddress(server, c, f, [&](StationState& s) {
    store(s);
    if (s.loggedOn) result = RESULT_OK;
  }, &logOnAddress);
  switch (source) {
    case Source::LogOnAddress:
      server.MarkStateChanged();
      break;
    case Source::Elsewhere:
      result = RESULT_NOT_LOGON_ADDRESS;
      *details += " " + ElsewhereDetails(logOnAddress);
      break;
    case Source::NoRecord:
      server.Stations().Park(f.head.stationId, c.Host(), [&](StationState& s) {
        Seen(server, c, s);
        store(s);
      });
      *details += " (kept for its first logon from " + c.Host() + ")";
      break;
  }
  return result;
}

void OnSetSvInfo(CentralServer& server, Connection& c, const Frame& f) {
  std::optional<SetSVInfoRequest> read = SetSVInfoRequest::Decode(f.body, f.bodyLen);
  if (Malformed(server, c, f, read.has_value())) return;
  SetSVInfoRequest r = Cleaned(std::move(*read));
  char ip[16];
  std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", r.localIp[0], r.localIp[1], r.localIp[2],
                r.localIp[3]);
  std::string details = std::string("ip=") + ip + " ext=" + std::to_string(r.externalPort) +
                        " local=" + std::to_string(r.localPort) + " host=" + r.hostName;
  uint16_t result = KeepReport(server, c, f, [&](StationState& s) {
    s.serverInfoTime = s.lastSeen;
    s.localIp = ip;
    s.externalPort = r.externalPort;
    s.localPort = r.localPort;
    s.systemType = r.sysType;
    s.hostName = r.hostName;
  }, &details);
  Answer(server, c, f, result, details);
}

void OnSetPowerOnInfo(CentralServer& server, Connection& c, const Frame& f) {
  std::optional<SetPowerOnInfoRequest> read = SetPowerOnInfoRequest::Decode(f.body, f.bodyLen);
  if (Malformed(server, c, f, read.has_value())) return;
  SetPowerOnInfoRequest r = Cleaned(std::move(*read));
  std::string details = "email=" + CleanText(r.email) + " host=" + r.hostName;
  uint16_t result = KeepReport(server, c, f, [&](StationState& s) {
    s.powerOnTime = s.lastSeen;
    s.powerOnEmail = r.email;
    s.powerOnHostName = r.hostName;
  }, &details);
  Answer(server, c, f, result, details);
}

void OnSetDiskInfo(CentralServer& server, Connection& c, const Frame& f) {
  const size_t kept = std::min(f.bodyLen / DiskInfoRecord::kSize,
                               server.Options().maxVolumesPerStation);
  std::optional<std::vector<DiskInfoRecord>> read =
      DiskInfoRecord::DecodeList(f.body, f.bodyLen, kept);
  if (Malformed(server, c, f, read.has_value())) return;
  const size_t volumes = f.bodyLen / DiskInfoRecord::kSize;
  std::vector<DiskState> disks;
  disks.reserve(kept);
  std::string details = "volumes=" + std::to_string(volumes);
  for (DiskInfoRecord& one : *read) {
    DiskInfoRecord r = Cleaned(std::move(one));
    if (disks.size() < 4) details += " " + r.drive + "=" + std::to_string(r.freeMiB) + "MiB";
    disks.push_back(DiskState{r.drive, r.freeMiB, r.sysType, r.stationId});
  }
  if (disks.size() > 4) details += " ...";
  if (kept < volumes) details += " (the first " + std::to_string(kept) + " kept)";
  DiskList list(std::move(disks));
  uint16_t result = KeepReport(server, c, f, [&](StationState& s) {
    s.disksTime = s.lastSeen;
    s.disks = list;
  }, &details);
  Answer(server, c, f, result, details);
}

}  // namespace

void RegisterStationHandlers(CentralServer& server) {
  auto bind = [&server](void (*fn)(CentralServer&, Connection&, const Frame&)) {
    return [&server, fn](Connection& c, const Frame& f) { fn(server, c, f); };
  };
  server.SetHandler(SV_LOG_ON, bind(OnLogOn));
  server.SetHandler(SV_LOG_OUT, bind(OnLogOut));
  server.SetHandler(SV_HEART_BEAT, bind(OnHeartBeat));
  server.SetHandler(SV_SET_SV_INFO, bind(OnSetSvInfo));
  server.SetHandler(SV_SET_POWER_ON_INFO, bind(OnSetPowerOnInfo));
  server.SetHandler(SV_SET_DISK_INFO, bind(OnSetDiskInfo));
}

}  // namespace central
