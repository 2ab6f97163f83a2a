#include "central/station_bindings.h"
#include "central/sqlite_stmt.h"

#include <sqlite3.h>

#include <memory>

namespace central {

using sql::Bind;
using sql::Column;
using sql::kBusyTimeoutMs;
using sql::Prepare;
using sql::Stmt;

BindingStore::~BindingStore() { Close(); }

bool BindingStore::Open(const std::string& path, std::string* error) {
  Close();
  int rc = sqlite3_open_v2(path.c_str(), &m_db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    // The server's loop writes here: a write-ahead log synced at its checkpoints keeps a
    // logon from waiting for the disk, and loses at most the latest changes to a power cut.
    rc = sqlite3_exec(m_db,
                      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                      "CREATE TABLE IF NOT EXISTS station_bindings ("
                      "station TEXT PRIMARY KEY NOT NULL, email TEXT NOT NULL,"
                      " address TEXT NOT NULL, heard INTEGER NOT NULL)",
                      nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    if (error) *error = path + ": " + (m_db ? sqlite3_errmsg(m_db) : "cannot open");
    Close();
    return false;
  }
  return true;
}

void BindingStore::Close() {
  if (m_db != nullptr) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

std::optional<StationBinding> BindingStore::Find(const std::string& station, bool* failed) {
  *failed = false;
  Stmt s = Prepare(m_db, "SELECT email, address, heard FROM station_bindings WHERE station = ?1");
  if (!s) {
    *failed = true;
    return std::nullopt;
  }
  Bind(s.get(), 1, station);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    *failed = true;
    return std::nullopt;
  }
  return StationBinding{station, Column(s.get(), 0), Column(s.get(), 1),
                        sqlite3_column_int64(s.get(), 2)};
}

bool BindingStore::Put(const StationBinding& b) {
  Stmt s = Prepare(m_db,
                   "INSERT OR REPLACE INTO station_bindings (station, email, address, heard)"
                   " VALUES (?1, ?2, ?3, ?4)");
  if (!s) return false;
  Bind(s.get(), 1, b.station);
  Bind(s.get(), 2, b.email);
  Bind(s.get(), 3, b.address);
  sqlite3_bind_int64(s.get(), 4, b.heard);
  return sqlite3_step(s.get()) == SQLITE_DONE;
}

bool BindingStore::Heard(const std::string& station, const std::string& email, int64_t when) {
  Stmt s = Prepare(m_db,
                   "UPDATE station_bindings SET heard = ?3 WHERE station = ?1 AND email = ?2");
  if (!s) return false;
  Bind(s.get(), 1, station);
  Bind(s.get(), 2, email);
  sqlite3_bind_int64(s.get(), 3, when);
  return sqlite3_step(s.get()) == SQLITE_DONE;
}

}  // namespace central
