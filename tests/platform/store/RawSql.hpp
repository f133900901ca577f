/*
 * Opens the store's SQLite file directly through the sqlite3 C API, so tests can damage rows, drop
 * tables or read raw values without going through Store. Each helper opens its own connection and
 * closes it before returning.
 */
#pragma once

// Reaching the store file behind the store's back, as damage from outside would.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace ltv::store::sample {

// Uses sqlite3_exec, which runs every statement in a semicolon-separated text; sqlite's error
// message is added to the failure output.
inline void rawSql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The first column of the first row, -1 when there is none.
inline std::int64_t rawNumber(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  // Only the first column of the first row is read; a query that yields no row gives -1.
  const std::int64_t number = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return number;
}

// Returns the body text of the Note row with the given row number, or an empty string when no such
// row exists.
inline std::string rawBody(const std::filesystem::path& file, std::int64_t row) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, ("SELECT body FROM Note WHERE row=" + std::to_string(row)).c_str(), -1, &stmt, nullptr);
  std::string body =
      sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return body;
}

}  // namespace ltv::store::sample
