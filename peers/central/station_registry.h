// What the central server knows of each PC, by station id: its logon, what it last
// reported and when it was last seen. A record exists once the PC has logged on. The server's loop writes it; any thread may
// read copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace central {

struct DiskState {
  std::string drive;
  uint32_t freeMiB = 0;
  uint16_t systemType = 0;
  std::string station;  // the station text inside the record
};

// The volumes of a disk report. Shared, never changed once made, so a copy of a station
// (the state file's snapshot) costs no copy of its volumes.
class DiskList {
 public:
  DiskList() = default;
  DiskList(std::vector<DiskState> disks)  // NOLINT: a report's volumes convert as they are
      : m_disks(std::make_shared<const std::vector<DiskState>>(std::move(disks))) {}
  size_t size() const { return m_disks ? m_disks->size() : 0; }
  bool empty() const { return size() == 0; }
  const DiskState& operator[](size_t i) const { return (*m_disks)[i]; }
  std::vector<DiskState>::const_iterator begin() const { return All().begin(); }
  std::vector<DiskState>::const_iterator end() const { return All().end(); }
  // The same for every copy of one report: what the state writer keys its text by.
  const void* Identity() const { return m_disks.get(); }

 private:
  const std::vector<DiskState>& All() const {
    static const std::vector<DiskState> none;
    return m_disks ? *m_disks : none;
  }
  std::shared_ptr<const std::vector<DiskState>> m_disks;
};

// Times are milliseconds since the epoch; 0 means never.
struct StationState {
  std::string stationId;
  bool loggedOn = false;
  std::string email;          // of the latest successful logon
  uint16_t systemType = 0;
  std::string osName;
  std::string peerAddress;    // "ip:port" of its latest request that was taken
  std::string logOnAddress;   // "ip" the latest successful logon came from
  int64_t logOnTime = 0;
  int64_t logOutTime = 0;
  int64_t lastSeen = 0;       // any request naming this station
  int64_t lastHeartBeat = 0;
  uint64_t requests = 0;
  // Numbers the logon that began the session holding the station; a logon of the same
  // account within the session keeps it.
  uint64_t session = 0;
  // When the station was last heard from as the account store holds it (see
  // BindingStore); rewritten there once it is CentralOptions::stationHeardWriteMs old.
  int64_t heardStored = 0;

  // SV_SET_SV_INFO
  int64_t serverInfoTime = 0;
  std::string localIp;
  uint16_t externalPort = 0;
  uint16_t localPort = 0;
  std::string hostName;

  // SV_SET_POWER_ON_INFO
  int64_t powerOnTime = 0;
  std::string powerOnEmail;
  std::string powerOnHostName;

  // SV_SET_DISK_INFO
  int64_t disksTime = 0;
  DiskList disks;
};

// What the reports of stations that have never logged on may hold, in bytes (as
// ApproxBytes counts them): in all, and from one IP address. Past either, the sets that
// were changed longest ago are dropped first.
struct ParkLimits {
  size_t maxBytes = 4u << 20;
  size_t maxBytesPerAddress = 512u << 10;
};

// About the memory a record takes.
size_t ApproxBytes(const StationState& s);

class StationRegistry {
 public:
  // How Update may create a missing record.
  enum class Create {
    No,        // only existing records
    IfRoom,    // while fewer than the maximum exist
    Evicting,  // when full, drop the least recently seen station that is not logged on
  };

  explicit StationRegistry(size_t maxStations, ParkLimits parkLimits = {})
      : m_max(maxStations), m_parkLimits(parkLimits) {}

  // Runs change on the station's record under the lock. false when there is no record
  // and none could be created.
  bool Update(const std::string& id, Create create, const std::function<void(StationState&)>& change);

  std::optional<StationState> Find(const std::string& id) const;
  std::vector<StationState> All() const;
  size_t Size() const;
  // True when the station's session lives and its latest logon came from host.
  bool LiveFrom(const std::string& id, const std::string& host, int64_t now,
                int64_t sessionTimeoutMs) const;
  // A number for a new session.
  uint64_t NextSession();

  // Reports for a station without a record wait apart, one set per station and address
  // they came from, until a logon from that address takes them (TakeParked). They are
  // neither listed nor found; when the maximum of sets or the ParkLimits is reached the
  // sets changed longest ago make room.
  void Park(const std::string& id, const std::string& from,
            const std::function<void(StationState&)>& change);
  // Removes every waiting set of the station and returns the one that came from from.
  std::optional<StationState> TakeParked(const std::string& id, const std::string& from);
  size_t ParkedSize() const;
  size_t ParkedBytes() const;
  size_t ParkedBytesFrom(const std::string& from) const;

 private:
  using ParkKey = std::pair<std::string, std::string>;  // station id, address
  struct Parked {
    StationState state;
    size_t bytes = 0;
    uint64_t seq = 0;  // of its latest change
  };
  // Under m_mutex.
  void DropParked(std::map<ParkKey, Parked>::iterator it);

  mutable std::mutex m_mutex;
  size_t m_max;
  ParkLimits m_parkLimits;
  uint64_t m_nextSession = 1;
  std::map<std::string, StationState> m_stations;
  std::map<ParkKey, Parked> m_parked;
  // The sets by the order of their latest change, in all and by address.
  uint64_t m_parkSeq = 0;
  std::map<uint64_t, ParkKey> m_parkOrder;
  std::map<std::pair<std::string, uint64_t>, ParkKey> m_parkOrderByAddress;
  size_t m_parkedBytes = 0;
  std::map<std::string, size_t> m_parkedBytesByAddress;
};

// True while the station's session lives: it logged on or sent a heartbeat less than
// timeoutMs before now.
bool SessionAlive(const StationState& s, int64_t now, int64_t timeoutMs);

// The station as JSON (times as milliseconds since the epoch); without "disks" when
// withDisks is false.
Json::Value ToJson(const StationState& s, bool withDisks = true);

}  // namespace central
