/*
 * Routes traffic between PCs' relay connections and their devices' connections for the central
 * server. The constructor installs four frame handlers and a close hook. A PC's keep-alive either
 * registers its connection as the station's relay or parks it in m_pending until the station's
 * logon appears. A device's logon checks the account, that the station belongs to it, and that a
 * live relay exists, then lists the device under the station. Device messages go to the relay as
 * SV_INTER_LINE_DATA frames prefixed with the device's id field, and the PC's replies are
 * unwrapped and queued to the named device. Four maps carry the shared state: m_stations (locked
 * for readers on other threads), m_relays, m_pending and m_devices; the close hook and DropDevice
 * keep them in step.
 */
#include "central/relay_router.h"

#include <cstring>
#include <vector>

#include "central/central_server.h"
#include "central/records.h"
#include "central/relay_protocol.h"
#include "contract/opcodes.h"
#include "contract/wire.h"

namespace central {

namespace {

std::string HostOf(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

// The device's relay id: unique while the server runs (the connection's number), then
// the name the device gave, cut to fit 63 bytes.
std::string MakeDeviceId(uint64_t connId, const std::string& name) {
  // Example: connection 42 named "tablet" gives "d42:tablet"; an empty name becomes "device".
  std::string id = "d" + std::to_string(connId) + ":";
  std::string clean = CleanText(name.empty() ? std::string("device") : name);
  // The name is cut to kRelayIdSize - 1 - prefix bytes, so the whole id always leaves at least one
  // zero byte in the kRelayIdSize-byte id field written in OnDeviceLogOn.
  return id + clean.substr(0, wire::Utf8CutLength(clean, kRelayIdSize - 1 - id.size()));
}

}  // namespace

RelayRouter::RelayRouter(CentralServer& server, RelayOptions options)
    : m_server(server), m_options(options) {
  using Member = void (RelayRouter::*)(Connection&, const Frame&);
  // Wraps a member pointer into a handler capturing this, so the server calls back into this
  // router for as long as the handlers stay installed.
  auto bind = [this](Member fn) {
    return [this, fn](Connection& c, const Frame& f) { (this->*fn)(c, f); };
  };
  server.SetHandler(SV_INTER_LINE_REQ, bind(&RelayRouter::OnKeepAlive));
  server.SetHandler(SV_INTER_LINE_DATA, bind(&RelayRouter::OnRelayReply));
  server.SetHandler(SV_DEVICE_LOGON, bind(&RelayRouter::OnDeviceLogOn));
  server.SetHandler(SV_DEVICE_DATA, bind(&RelayRouter::OnDeviceData));
  server.AddCloseHook([this](Connection& c) { OnClose(c); });
}

// Takes the mutex because this query may run off the loop thread, while OnDeviceLogOn, Register,
// LiveRelay, ForgetDevice and OnClose change m_stations under it.
bool RelayRouter::HasRelay(const std::string& station) const {
  std::lock_guard<std::mutex> lock(m_stationsMutex);
  auto it = m_stations.find(station);
  return it != m_stations.end() && it->second.relay != nullptr;
}

size_t RelayRouter::DeviceCount(const std::string& station) const {
  std::lock_guard<std::mutex> lock(m_stationsMutex);
  auto it = m_stations.find(station);
  return it == m_stations.end() ? 0 : it->second.devices.size();
}

bool RelayRouter::StationOfAccount(const std::string& station, const std::string& email) {
  bool ok = false;
  // Create::No keeps a query from adding a registry record; ok starts false, and an empty stored
  // e-mail never matches, not even an empty request e-mail.
  m_server.Stations().Update(station, StationRegistry::Create::No, [&](StationState& s) {
    ok = s.loggedOn && !s.email.empty() && s.email == email;
  });
  return ok;
}

// ---- The PC's side

const char* RelayRouter::RelayRefusal(Connection& c, const std::string& station) {
  bool loggedOn = false;
  std::string logOnAddress;
  m_server.Stations().Update(station, StationRegistry::Create::No, [&](StationState& s) {
    loggedOn = s.loggedOn;
    logOnAddress = s.logOnAddress;
  });
  if (!loggedOn) return "not logged on";
  // With requireLogOnAddress, the connection's host must equal the address the station logged on
  // from.
  if (m_options.requireLogOnAddress && logOnAddress != HostOf(c.Peer()))
    return "not the address of its logon";
  return nullptr;
}

void RelayRouter::Register(Connection& c, const std::string& station) {
  // The connection stops waiting before it becomes a relay, so PromotePending never picks it
  // again.
  m_pending.erase(c.Id());
  std::lock_guard<std::mutex> lock(m_stationsMutex);
  Station& s = m_stations[station];
  if (s.relay != nullptr && s.relay != &c) {
    // The PC has come back on a new connection; the old one is of no further use.
    m_server.Log("%s relay station=%s replaces the relay connection from %s", c.Peer().c_str(),
                 CleanText(station).c_str(), s.relay->Peer().c_str());
    // Removed from m_relays before it is closed, so its later OnClose finds no relay entry and
    // cannot clear the new relay.
    m_relays.erase(s.relay->Id());
    s.relay->CloseAfterWrite();
  } else {
    m_server.Log("%s relay station=%s open", c.Peer().c_str(), CleanText(station).c_str());
  }
  s.relay = &c;
  // The registry's session at registration; LiveRelay compares it later to detect a new logon.
  s.relaySession = SessionOf(station);
  m_relays[c.Id()] = station;
}

uint64_t RelayRouter::SessionOf(const std::string& station) {
  uint64_t session = 0;
  m_server.Stations().Update(station, StationRegistry::Create::No,
                             [&](StationState& s) { session = s.session; });
  return session;
}

Connection* RelayRouter::LiveRelay(const std::string& station) {
  // Read without the mutex: only the loop thread changes m_stations, and this runs on it.
  auto s = m_stations.find(station);
  if (s != m_stations.end() && s->second.relay != nullptr) {
    const uint64_t session = SessionOf(station);
    if (s->second.relaySession != session) {
      Connection* old = s->second.relay;
      // After a new logon, the old connection is kept for the new session if it still passes the
      // logon and address test; otherwise it is closed and forgotten.
      if (RelayRefusal(*old, station) == nullptr) {
        s->second.relaySession = session;
      } else {
        m_server.Log("%s relay station=%s closed: its session has ended", old->Peer().c_str(),
                     CleanText(station).c_str());
        std::lock_guard<std::mutex> lock(m_stationsMutex);
        m_relays.erase(old->Id());
        s->second.relay = nullptr;
        old->CloseAfterWrite();
      }
    }
  }
  // With no relay left, a parked connection may take over now that the station may be logged on.
  if (!HasRelay(station)) PromotePending(station);
  // Looked up again because Register may have created the station entry after the first lookup
  // returned end().
  s = m_stations.find(station);
  return s == m_stations.end() ? nullptr : s->second.relay;
}

bool RelayRouter::PromotePending(const std::string& station) {
  // The newest connection first: an older one is more likely to be dead.
  for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
    Connection* c = it->second.conn;
    if (it->second.station != station || c->Closing() || RelayRefusal(*c, station) != nullptr)
      continue;
    Register(*c, station);
    return true;
  }
  return false;
}

void RelayRouter::OnKeepAlive(Connection& c, const Frame& f) {
  const std::string& station = f.head.stationId;
  // A device connection sending a PC's keep-alive is closed rather than answered.
  if (m_devices.count(c.Id()) != 0) return DropDevice(c.Id(), "sent a PC's keep-alive");
  if (station.empty() || f.bodyLen != 0) {
    m_server.Log("%s SV_INTER_LINE_REQ refused: %s", c.Peer().c_str(),
                 station.empty() ? "no station id" : "unexpected payload");
    c.Reply(SV_INTER_LINE_REQ, RESULT_BAD_REQUEST);
    return;
  }
  auto known = m_relays.find(c.Id());
  // One connection relays a single station; a keep-alive naming another station is refused.
  if (known != m_relays.end() && known->second != station) {
    m_server.Log("%s SV_INTER_LINE_REQ station=%s refused: the connection relays station %s",
                 c.Peer().c_str(), CleanText(station).c_str(), CleanText(known->second).c_str());
    c.Reply(SV_INTER_LINE_REQ, RESULT_BAD_REQUEST);
    return;
  }
  if (const char* refusal = RelayRefusal(c, station)) {
    // Only an unregistered connection is parked; a registered one stays registered and LiveRelay
    // decides on it later.
    if (known == m_relays.end()) {
      // The relay connection may come up before the logon has been answered: it waits,
      // and the first device of the station takes it once the logon is there.
      auto pending = m_pending.find(c.Id());
      // Logs only the first wait, or a change of station, so repeated keep-alives do not fill the
      // log.
      if (pending == m_pending.end() || pending->second.station != station) {
        m_server.Log("%s relay station=%s waits: %s", c.Peer().c_str(), CleanText(station).c_str(),
                     refusal);
      }
      m_pending[c.Id()] = Pending{&c, station};
    }
    c.Reply(SV_INTER_LINE_REQ, RESULT_NOT_LOGGED_ON);
    return;
  }
  // A keep-alive on a connection that is already registered is only answered.
  if (known == m_relays.end()) Register(c, station);
  c.Reply(SV_INTER_LINE_REQ, RESULT_OK);
}

void RelayRouter::OnRelayReply(Connection& c, const Frame& f) {
  auto relay = m_relays.find(c.Id());
  if (relay == m_relays.end()) {
    m_server.Log("%s SV_INTER_LINE_DATA refused: not a relay connection", c.Peer().c_str());
    c.Reply(SV_INTER_LINE_DATA, RESULT_NOT_LOGGED_ON);
    return;
  }
  const std::string& station = relay->second;
  // Body layout: the target device's id field, then one MsgHead message whose own length field
  // equals the rest. Example: a 20-byte message needs bodyLen kRelayIdSize + 20 and the value 20
  // at offset kRelayIdSize.
  if (f.bodyLen < kRelayIdSize + MsgHead::kSize ||
      wire::GetU16(f.body + kRelayIdSize) != f.bodyLen - kRelayIdSize) {
    m_server.Log("%s relay station=%s reply dropped: %zu bytes do not hold one whole message",
                 c.Peer().c_str(), CleanText(station).c_str(), f.bodyLen);
    c.Reply(SV_INTER_LINE_DATA, RESULT_BAD_REQUEST);
    return;
  }
  std::string target = wire::GetText(f.body, kRelayIdSize);
  SendResult r = SendToDevice(station, target, f.body + kRelayIdSize, f.bodyLen - kRelayIdSize);
  // Sent is not answered, and neither is Full: with the default arguments Full has already closed
  // the slow device.
  if (r == SendResult::NoDevice) {
    m_server.Log("%s relay station=%s reply dropped: device %s is not connected",
                 c.Peer().c_str(), CleanText(station).c_str(), CleanText(target).c_str());
    c.Reply(SV_INTER_LINE_DATA, RESULT_NO_DEVICE);
  }
}

RelayRouter::SendResult RelayRouter::SendToDevice(const std::string& station,
                                                  const std::string& deviceId, const uint8_t* msg,
                                                  size_t len, size_t limit, bool closeWhenFull) {
  auto s = m_stations.find(station);
  if (s == m_stations.end()) return SendResult::NoDevice;
  auto d = s->second.devices.find(deviceId);
  if (d == s->second.devices.end()) return SendResult::NoDevice;
  uint64_t connId = d->second;
  // Each id in a station's device list has its entry in m_devices, because logon, DropDevice and
  // OnClose add and remove both together.
  Connection* conn = m_devices.at(connId).conn;
  if (limit == 0) limit = m_options.maxDeviceBacklog;
  // Example with the default 1 MiB limit: 1,048,000 bytes pending plus a 1,000-byte message
  // exceeds 1,048,576, so the message is refused as Full.
  if (conn->Pending() + len > limit) {
    if (closeWhenFull) DropDevice(connId, "too slow: its backlog is full");
    return SendResult::Full;
  }
  if (!conn->Send(msg, len)) {
    DropDevice(connId, "write failed");
    return SendResult::NoDevice;
  }
  return SendResult::Sent;
}

// ---- The device's side

void RelayRouter::RefuseDevice(Connection& c, uint16_t result, const std::string& name,
                               const char* why) {
  m_server.Log("%s device %s refused: %s -> 0x%04X", c.Peer().c_str(), CleanText(name).c_str(),
               why, result);
  // The refusal is queued before CloseAfterWrite, so the device receives the result code before
  // the connection ends.
  c.Reply(SV_DEVICE_LOGON, result);
  c.CloseAfterWrite();
}

void RelayRouter::OnDeviceLogOn(Connection& c, const Frame& f) {
  const std::string& name = f.head.stationId;
  // A connection that already serves as a device or a relay cannot log on a second time.
  if (m_devices.count(c.Id()) != 0 || m_relays.count(c.Id()) != 0)
    return RefuseDevice(c, RESULT_BAD_REQUEST, name, "the connection is already in use");
  if (f.bodyLen != DeviceLogonRecord::kSize)
    return RefuseDevice(c, RESULT_BAD_REQUEST, name, "logon record of the wrong size");
  std::string email = wire::GetText(f.body + DeviceLogonRecord::kEmail, 32);
  std::string psw = wire::GetText(f.body + DeviceLogonRecord::kPsw, 32);
  std::string station = wire::GetText(f.body + DeviceLogonRecord::kStation, kRelayIdSize);

  switch (m_server.Accounts().Verify(email, psw)) {
    case AccountStore::Verdict::Ok: break;
    case AccountStore::Verdict::UnknownAccount:
      return RefuseDevice(c, RESULT_UNKNOWN_ACCOUNT, name, "unknown account");
    case AccountStore::Verdict::WrongPassword:
      return RefuseDevice(c, RESULT_WRONG_PASSWORD, name, "wrong password");
    case AccountStore::Verdict::Error:
      return RefuseDevice(c, RESULT_SERVER_ERROR, name, "account store failed");
  }
  // A station of another account answers as a missing one: nothing about it is told.
  if (!StationOfAccount(station, email))
    return RefuseDevice(c, RESULT_NO_STATION, name, "no such PC for this account");
  // LiveRelay may also retire a stale relay or promote a parked one before the device is admitted.
  if (LiveRelay(station) == nullptr)
    return RefuseDevice(c, RESULT_STATION_OFFLINE, name, "the PC has no relay connection");
  // Present, because LiveRelay returns non-null only for a station that has an entry.
  auto s = m_stations.find(station);
  if (s->second.devices.size() >= m_options.maxDevicesPerStation)
    return RefuseDevice(c, RESULT_SERVER_ERROR, name, "too many devices on this PC");

  Device d;
  d.conn = &c;
  d.id = MakeDeviceId(c.Id(), name);
  d.station = station;
  d.email = email;
  {
    // Locked because DeviceCount reads the device list from other threads.
    std::lock_guard<std::mutex> lock(m_stationsMutex);
    s->second.devices[d.id] = c.Id();
  }
  m_server.Log("%s device %s logged on for station=%s email=%s", c.Peer().c_str(),
               CleanText(d.id).c_str(), CleanText(station).c_str(), CleanText(email).c_str());
  // Zero-filled, and the id is shorter than the field, so the id the device receives is
  // zero-terminated. The copy is made before d is moved into m_devices.
  uint8_t idField[kRelayIdSize] = {};
  std::memcpy(idField, d.id.data(), d.id.size());
  m_devices.emplace(c.Id(), std::move(d));
  c.MarkTied();
  // The admitted answer carries the id field after the 8-byte head.
  c.Reply(SV_DEVICE_LOGON, RESULT_OK, idField, sizeof idField);
}

void RelayRouter::OnDeviceData(Connection& c, const Frame& f) {
  auto it = m_devices.find(c.Id());
  if (it == m_devices.end()) {
    m_server.Log("%s SV_DEVICE_DATA refused: the device has not logged on; closing",
                 c.Peer().c_str());
    c.Reply(SV_DEVICE_DATA, RESULT_NOT_LOGGED_ON);
    c.CloseAfterWrite();
    return;
  }
  const Device& d = it->second;
  // The message's own length field must equal the frame's payload; any mismatch closes the device
  // instead of resyncing.
  if (f.bodyLen < MsgHead::kSize || wire::GetU16(f.body) != f.bodyLen)
    return DropDevice(c.Id(), "sent a message whose length does not match its frame");
  if (f.bodyLen > kRelayMaxMessage) return DropDevice(c.Id(), "sent a message too long to relay");
  // The PC may have logged off, or on with another account, since the device came.
  if (!StationOfAccount(d.station, d.email))
    return DropDevice(c.Id(), "its PC is no longer logged on with its account");
  // A hook that takes the message stops it here; the relay checks below then never run for it.
  if (m_deviceHook && m_deviceHook(c, d.station, d.id, f.body, f.bodyLen)) return;
  Connection* relay = LiveRelay(d.station);
  if (relay == nullptr) return DropDevice(c.Id(), "its PC has no relay connection");
  // A relay connection that is not reading closes the sending device, not the PC's connection.
  if (relay->Pending() + f.bodyLen > m_options.maxRelayBacklog)
    return DropDevice(c.Id(), "its PC's relay connection is not reading");

  // The vector starts zeroed, so the id field past d.id stays zero. Example: a 100-byte message
  // makes a frame of 70 + kRelayIdSize + 100 bytes.
  std::vector<uint8_t> frame(ServerMsgHead::kSize + kRelayIdSize + f.bodyLen);
  ServerMsgHead{static_cast<uint16_t>(frame.size()), 6, SV_INTER_LINE_DATA, d.id}.Encode(
      frame.data());
  std::memcpy(frame.data() + ServerMsgHead::kSize, d.id.data(), d.id.size());
  std::memcpy(frame.data() + ServerMsgHead::kSize + kRelayIdSize, f.body, f.bodyLen);
  relay->Send(frame.data(), frame.size());
}

void RelayRouter::DropDevice(uint64_t connId, const char* why) {
  auto it = m_devices.find(connId);
  if (it == m_devices.end()) return;
  // Moved out before the erase so its fields outlive the map entry; a second call for the same
  // connection finds nothing and returns.
  Device d = std::move(it->second);
  m_devices.erase(it);
  // Logged before the device leaves its station, so whoever sees it gone finds the reason.
  m_server.Log("%s device %s closed: %s", d.conn->Peer().c_str(), CleanText(d.id).c_str(), why);
  ForgetDevice(d.station, d.id);
  // The entry is already gone from m_devices, so this connection's OnClose logs no "left" line.
  d.conn->CloseAfterWrite();
}

void RelayRouter::ForgetDevice(const std::string& station, const std::string& id) {
  std::lock_guard<std::mutex> lock(m_stationsMutex);
  auto s = m_stations.find(station);
  if (s == m_stations.end()) return;
  s->second.devices.erase(id);
  // A station entry exists only while it has a relay or at least one device.
  if (s->second.relay == nullptr && s->second.devices.empty()) m_stations.erase(s);
}

void RelayRouter::OnClose(Connection& c) {
  // A closing connection never stays parked, whatever its role.
  m_pending.erase(c.Id());
  auto relay = m_relays.find(c.Id());
  if (relay != m_relays.end()) {
    std::lock_guard<std::mutex> lock(m_stationsMutex);
    auto s = m_stations.find(relay->second);
    // Cleared only when this connection is still the station's relay; a replaced one no longer
    // owns the entry.
    if (s != m_stations.end() && s->second.relay == &c) {
      m_server.Log("%s relay station=%s closed", c.Peer().c_str(),
                   CleanText(relay->second).c_str());
      s->second.relay = nullptr;
      // Devices stay: the PC comes back on a new connection shortly after a failure.
      if (s->second.devices.empty()) m_stations.erase(s);
    }
    m_relays.erase(relay);
    return;
  }
  auto d = m_devices.find(c.Id());
  if (d == m_devices.end()) return;
  ForgetDevice(d->second.station, d->second.id);
  m_server.Log("%s device %s left", c.Peer().c_str(), CleanText(d->second.id).c_str());
  m_devices.erase(d);
}

}  // namespace central
