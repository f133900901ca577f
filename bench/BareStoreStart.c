/* The floor of a start: a program that opens the store file with the sqlite3 C API, reads the
   rows a first call of the bridge reads, takes one line of standard input and answers it.
   usage: bare_store_start STORE_FILE < calls */

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

static void readBodies(sqlite3* db, const char* sql, FILE* out) {
  sqlite3_stmt* stmt = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) return; /* a table not made yet */
  while (sqlite3_step(stmt) == SQLITE_ROW) fputs((const char*)sqlite3_column_text(stmt, 0), out);
  sqlite3_finalize(stmt);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: bare_store_start STORE_FILE\n", stderr);
    return 2;
  }
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) {
    fprintf(stderr, "bare_store_start: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", NULL, NULL, NULL);
  char line[4096];
  if (!fgets(line, sizeof line, stdin)) return 1;
  fputs("{\"id\":\"1\",\"resolved\":true,\"data\":{\"deviceSettings\":", stdout);
  readBodies(db, "SELECT body FROM \"DeviceSettings\" LIMIT 1", stdout);
  fputs(",\"serverConnectionConfigs\":[", stdout);
  readBodies(db, "SELECT body FROM \"ServerConnectionConfig\"", stdout);
  fputs("]}}\n", stdout);
  fflush(stdout);
  sqlite3_close(db);
  return 0;
}
