/*
 * Keeps one record per station id in a map behind a single mutex, together with a separate holding
 * area for reports of stations that have no record, keyed by station id and sender address. Update
 * creates records under a size cap according to its Create mode and runs the caller's change on
 * the record while the lock is held. Park and TakeParked keep the held sets bounded by count, by
 * total bytes and by bytes per address. They drop the sets with the lowest change sequence first.
 * DropParked keeps the five parking structures in step.
 */
#include "central/station_registry.h"

#include <json/json.h>

#include <algorithm>
#include <iterator>

#include "central/records.h"

namespace central {

bool StationRegistry::Update(const std::string& id, Create create,
                             const std::function<void(StationState&)>& change) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_stations.find(id);
  if (it == m_stations.end()) {
    if (create == Create::No) return false;
    // When full, IfRoom refuses. Evicting scans every record for the one that is not logged on and
    // has the smallest lastSeen. If every record is logged on, nothing is created and change never
    // runs.
    if (m_stations.size() >= m_max) {
      if (create != Create::Evicting) return false;
      auto victim = m_stations.end();
      for (auto s = m_stations.begin(); s != m_stations.end(); ++s) {
        if (!s->second.loggedOn && (victim == m_stations.end() ||
                                    s->second.lastSeen < victim->second.lastSeen))
          victim = s;
      }
      if (victim == m_stations.end()) return false;
      m_stations.erase(victim);
    }
    it = m_stations.emplace(id, StationState{}).first;
    // The new record carries its own key before change sees it.
    it->second.stationId = id;
  }
  // change runs with m_mutex held, so calling any other method of this registry from inside it
  // would lock the same std::mutex again.
  change(it->second);
  return true;
}

std::optional<StationState> StationRegistry::Find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_stations.find(id);
  if (it == m_stations.end()) return std::nullopt;
  return it->second;
}

std::vector<StationState> StationRegistry::All() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<StationState> all;
  all.reserve(m_stations.size());
  for (const auto& [id, s] : m_stations) all.push_back(s);
  return all;
}

size_t StationRegistry::Size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stations.size();
}

bool StationRegistry::LiveFrom(const std::string& id, const std::string& host, int64_t now,
                               int64_t sessionTimeoutMs) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_stations.find(id);
  return it != m_stations.end() && it->second.logOnAddress == host &&
         SessionAlive(it->second, now, sessionTimeoutMs);
}

uint64_t StationRegistry::NextSession() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nextSession++;
}

bool SessionAlive(const StationState& s, int64_t now, int64_t timeoutMs) {
  // The later of logon and heartbeat counts, and the comparison is strict. For example, logOnTime
  // 1000, lastHeartBeat 5000, now 8000 and a timeout of 3000 give 3000, which is not below 3000,
  // so the session has lapsed.
  return s.loggedOn && now - std::max(s.logOnTime, s.lastHeartBeat) < timeoutMs;
}

size_t ApproxBytes(const StationState& s) {
  // This counts string lengths, not capacities. Volumes are counted per set even when several
  // copies share one DiskList.
  size_t n = sizeof(StationState) + s.stationId.size() + s.email.size() + s.osName.size() +
             s.peerAddress.size() + s.logOnAddress.size() + s.localIp.size() +
             s.hostName.size() + s.powerOnEmail.size() + s.powerOnHostName.size();
  for (const auto& d : s.disks) n += sizeof(DiskState) + d.drive.size() + d.station.size();
  return n;
}

// it must be a valid iterator. The per-address total is erased when it reaches zero, which is what
// ends the per-address loop in Park.
void StationRegistry::DropParked(std::map<ParkKey, Parked>::iterator it) {
  const std::string& from = it->first.second;
  m_parkOrder.erase(it->second.seq);
  m_parkOrderByAddress.erase(std::make_pair(from, it->second.seq));
  m_parkedBytes -= it->second.bytes;
  auto perAddress = m_parkedBytesByAddress.find(from);
  if (perAddress != m_parkedBytesByAddress.end()) {
    perAddress->second -= it->second.bytes;
    if (perAddress->second == 0) m_parkedBytesByAddress.erase(perAddress);
  }
  m_parked.erase(it);
}

void StationRegistry::Park(const std::string& id, const std::string& from,
                           const std::function<void(StationState&)>& change) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const ParkKey key(id, from);
  Parked set;
  auto it = m_parked.find(key);
  // An existing set is taken out and dropped, then reinserted with a fresh seq. Each change
  // therefore makes it the newest, and its old bytes are subtracted before being counted again.
  if (it != m_parked.end()) {
    set = std::move(it->second);
    DropParked(it);
  } else {
    set.state.stationId = id;
    // Only a new set can raise the count, so at m_max the set with the lowest seq of all makes
    // room.
    if (m_parked.size() >= m_max && !m_parkOrder.empty())
      DropParked(m_parked.find(m_parkOrder.begin()->second));
  }
  change(set.state);
  // Bytes are measured after change, so they reflect what the set now holds.
  set.bytes = ApproxBytes(set.state) + id.size() + from.size();
  set.seq = ++m_parkSeq;
  m_parkOrder.emplace(set.seq, key);
  m_parkOrderByAddress.emplace(std::make_pair(from, set.seq), key);
  m_parkedBytes += set.bytes;
  size_t& fromBytes = m_parkedBytesByAddress[from];
  fromBytes += set.bytes;
  m_parked.emplace(key, std::move(set));
  // The address's own oldest sets go first, then the oldest of all.
  while (m_parkedBytesByAddress.count(from) != 0 &&
         m_parkedBytesByAddress[from] > m_parkLimits.maxBytesPerAddress) {
    // The index sorts by address, then by seq, and seqs start at 1, so this finds the address's
    // oldest set. It can be the set just parked when that set alone exceeds the limit.
    auto oldest = m_parkOrderByAddress.lower_bound(std::make_pair(from, uint64_t{0}));
    DropParked(m_parked.find(oldest->second));
  }
  while (m_parkedBytes > m_parkLimits.maxBytes && !m_parkOrder.empty())
    DropParked(m_parked.find(m_parkOrder.begin()->second));
}

std::optional<StationState> StationRegistry::TakeParked(const std::string& id,
                                                        const std::string& from) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::optional<StationState> taken;
  // Keys sort by id, then address, and (id, "") comes before every key of id. Sets of id from
  // every address are dropped, and only the one from from is returned. next is saved first because
  // the erase invalidates it.
  auto it = m_parked.lower_bound(std::make_pair(id, std::string()));
  while (it != m_parked.end() && it->first.first == id) {
    auto next = std::next(it);
    if (it->first.second == from) taken = std::move(it->second.state);
    DropParked(it);
    it = next;
  }
  return taken;
}

size_t StationRegistry::ParkedSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_parked.size();
}

size_t StationRegistry::ParkedBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_parkedBytes;
}

size_t StationRegistry::ParkedBytesFrom(const std::string& from) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_parkedBytesByAddress.find(from);
  return it == m_parkedBytesByAddress.end() ? 0 : it->second;
}

Json::Value ToJson(const StationState& s, bool withDisks) {
  Json::Value v(Json::objectValue);
  // Only the station id and the two emails pass through CleanText. Every other text goes out as
  // stored.
  v["station"] = CleanText(s.stationId);
  v["loggedOn"] = s.loggedOn;
  v["email"] = CleanText(s.email);
  v["systemType"] = s.systemType;
  v["osName"] = s.osName;
  v["peer"] = s.peerAddress;
  v["logOnTime"] = Json::Int64(s.logOnTime);
  v["logOutTime"] = Json::Int64(s.logOutTime);
  v["lastSeen"] = Json::Int64(s.lastSeen);
  v["lastHeartBeat"] = Json::Int64(s.lastHeartBeat);
  v["requests"] = Json::UInt64(s.requests);

  Json::Value info(Json::objectValue);
  info["time"] = Json::Int64(s.serverInfoTime);
  info["localIp"] = s.localIp;
  info["externalPort"] = s.externalPort;
  info["localPort"] = s.localPort;
  info["hostName"] = s.hostName;
  v["serverInfo"] = info;

  Json::Value power(Json::objectValue);
  power["time"] = Json::Int64(s.powerOnTime);
  power["email"] = CleanText(s.powerOnEmail);
  power["hostName"] = s.powerOnHostName;
  v["powerOn"] = power;
  if (!withDisks) return v;

  Json::Value disks(Json::objectValue);
  disks["time"] = Json::Int64(s.disksTime);
  Json::Value list(Json::arrayValue);
  for (const auto& d : s.disks) {
    Json::Value dv(Json::objectValue);
    dv["drive"] = d.drive;
    dv["freeMiB"] = d.freeMiB;
    dv["systemType"] = d.systemType;
    dv["station"] = d.station;
    list.append(dv);
  }
  disks["volumes"] = list;
  v["disks"] = disks;
  return v;
}

}  // namespace central
