/*
 * Keeps the station bindings in one SQLite table, a row per station keyed by its id, holding the
 * account, the address and the heard time. Open must succeed before the other calls. Each method
 * prepares its statement on the one connection, binds the parameters and steps it. Put with a
 * release list, and Release, run their deletes and insert in one immediate transaction and roll
 * back on any failed step, so no partial change stays. Reads report a failing table through
 * *failed, which tells it apart from an empty result.
 */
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
  // Closing first lets Open be called again without leaving the previous connection open.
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
                      " address TEXT NOT NULL, heard INTEGER NOT NULL);"
                      // The bindings of an account are counted at its logons.
                      "CREATE INDEX IF NOT EXISTS station_bindings_by_email"
                      " ON station_bindings (email, heard)",
                      nullptr, nullptr, nullptr);
  }
  // sqlite3_open_v2 can hand back a connection even when opening fails, so its message is read
  // before Close releases it.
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
  // station is the primary key, so one step finds at most one row; SQLITE_DONE means no binding
  // rather than a failure.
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

// Returns false while the store is not open, so callers treat a closed store like a failed
// statement.
bool BindingStore::Exec(const char* sql) {
  return m_db != nullptr && sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool BindingStore::Delete(const std::string& email, const std::vector<std::string>& stations) {
  // An empty list succeeds without touching the file, so Put and Release need no transaction for
  // it.
  if (stations.empty()) return true;
  Stmt s = Prepare(m_db, "DELETE FROM station_bindings WHERE station = ?1 AND email = ?2");
  if (!s) return false;
  for (const std::string& station : stations) {
    // Resetting before each rebind reuses the one prepared statement; rows of a station held by
    // another email match nothing and are left without counting as a failure.
    sqlite3_reset(s.get());
    Bind(s.get(), 1, station);
    Bind(s.get(), 2, email);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return false;
  }
  return true;
}

bool BindingStore::Put(const StationBinding& b, const std::vector<std::string>& release) {
  Stmt s = Prepare(m_db,
                   "INSERT OR REPLACE INTO station_bindings (station, email, address, heard)"
                   " VALUES (?1, ?2, ?3, ?4)");
  if (!s) return false;
  Bind(s.get(), 1, b.station);
  Bind(s.get(), 2, b.email);
  Bind(s.get(), 3, b.address);
  sqlite3_bind_int64(s.get(), 4, b.heard);
  // A single statement is atomic on its own; BEGIN IMMEDIATE takes the write lock up front, so a
  // competing writer waits out the busy timeout instead of failing midway.
  if (release.empty()) return sqlite3_step(s.get()) == SQLITE_DONE;
  if (!Exec("BEGIN IMMEDIATE")) return false;
  // If Delete fails the insert is never stepped, and the ROLLBACK below also undoes any deletes
  // already done.
  if (Delete(b.email, release) && sqlite3_step(s.get()) == SQLITE_DONE && Exec("COMMIT"))
    return true;
  Exec("ROLLBACK");
  return false;
}

bool BindingStore::Release(const std::string& email, const std::vector<std::string>& stations) {
  if (stations.empty()) return true;
  if (!Exec("BEGIN IMMEDIATE")) return false;
  if (Delete(email, stations) && Exec("COMMIT")) return true;
  Exec("ROLLBACK");
  return false;
}

size_t BindingStore::CountOf(const std::string& email, bool* failed) {
  *failed = true;
  Stmt s = Prepare(m_db, "SELECT COUNT(*) FROM station_bindings WHERE email = ?1");
  if (!s) return 0;
  Bind(s.get(), 1, email);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return 0;
  *failed = false;
  return static_cast<size_t>(sqlite3_column_int64(s.get(), 0));
}

std::vector<StationBinding> BindingStore::Of(const std::string& email, bool* failed) {
  *failed = true;
  std::vector<StationBinding> out;
  Stmt s = Prepare(m_db,
                   "SELECT station, address, heard FROM station_bindings WHERE email = ?1"
                   " ORDER BY heard, station");
  if (!s) return out;
  Bind(s.get(), 1, email);
  // Rows read before a failing step stay in out, but *failed is cleared only when the loop ends on
  // SQLITE_DONE.
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    out.push_back(StationBinding{Column(s.get(), 0), email, Column(s.get(), 1),
                                 sqlite3_column_int64(s.get(), 2)});
  }
  *failed = rc != SQLITE_DONE;
  return out;
}

bool BindingStore::Heard(const std::string& station, const std::string& email, int64_t when) {
  Stmt s = Prepare(m_db,
                   "UPDATE station_bindings SET heard = ?3 WHERE station = ?1 AND email = ?2");
  if (!s) return false;
  Bind(s.get(), 1, station);
  Bind(s.get(), 2, email);
  sqlite3_bind_int64(s.get(), 3, when);
  // An update that matches no row, because another account holds the station, still ends in
  // SQLITE_DONE and returns true.
  return sqlite3_step(s.get()) == SQLITE_DONE;
}

}  // namespace central
