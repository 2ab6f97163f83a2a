// Which account each station belongs to, kept in the table station_bindings of the
// server's --db file, so that it outlasts logouts, lapsed sessions and restarts: the
// service logs out at every stop, and the wire cannot tell that logout from an account
// switch. A station id is no secret, so once a station has logged on with an account,
// another account takes it only from the address it last logged on from, or once it has
// not been heard from for the keep time. An account holds a bounded number of bindings;
// the handlers decide which of them go (station_handlers.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace central {

struct StationBinding {
  std::string station;
  std::string email;    // the account that holds it
  std::string address;  // "ip" its latest successful logon came from
  int64_t heard = 0;    // ms since the epoch: its latest logon or heartbeat, as stored
};

class BindingStore {
 public:
  BindingStore() = default;
  ~BindingStore();
  BindingStore(const BindingStore&) = delete;
  BindingStore& operator=(const BindingStore&) = delete;

  // Opens (creating when missing) the file and its table. false with error set.
  bool Open(const std::string& path, std::string* error);
  void Close();

  // The station's binding; none when it has none, or when the file failed (*failed set).
  std::optional<StationBinding> Find(const std::string& station, bool* failed);
  // Stores the binding, replacing the station's, and removes the bindings of release that
  // belong to the same account, all or nothing. false when the file failed.
  bool Put(const StationBinding& binding, const std::vector<std::string>& release = {});
  // Removes the stations' bindings while email holds them. false when the file failed.
  bool Release(const std::string& email, const std::vector<std::string>& stations);
  // How many stations the account is bound to; 0 with *failed set when the file failed.
  size_t CountOf(const std::string& email, bool* failed);
  // The account's bindings, heard from longest ago first; *failed set when the file failed.
  std::vector<StationBinding> Of(const std::string& email, bool* failed);
  // Stores when the station was last heard from, while email holds it. false on failure.
  bool Heard(const std::string& station, const std::string& email, int64_t when);

 private:
  // Deletes the stations' bindings of email; inside the caller's transaction.
  bool Delete(const std::string& email, const std::vector<std::string>& stations);
  bool Exec(const char* sql);

  sqlite3* m_db = nullptr;
};

}  // namespace central
