// The central server's small layer over SQLite, shared by its stores: statements that
// finalize themselves, text binding and reading, and a database opened for the loop.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace central::sql {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Null when db is null or the statement does not compile.
inline Stmt Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return nullptr;
  return Stmt(s);
}

inline void Bind(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

inline std::string Column(sqlite3_stmt* s, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  return text == nullptr ? std::string()
                         : std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, index)));
}

// How long a statement waits for another connection's lock on the same file.
inline constexpr int kBusyTimeoutMs = 1000;

}  // namespace central::sql
