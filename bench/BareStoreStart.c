/* The floor of a start: a program that opens the store file with the sqlite3 C API, reads the
   rows a first call of the bridge reads, takes one line of standard input and answers it.
   usage: bare_store_start STORE_FILE < calls */

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

/* Writes the bodies one after the other; says how many there were. */
static int readBodies(sqlite3* db, const char* sql, FILE* out) {
  sqlite3_stmt* stmt = NULL;
  int rows = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) return 0; /* a table not made yet */
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    fputs((const char*)sqlite3_column_text(stmt, 0), out);
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rows;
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
  /* The write-ahead log's settings are the program's: neither run makes or deletes the file for the
     other, and each close empties it. */
  int persistent = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persistent);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", NULL, NULL, NULL);
  sqlite3_exec(db, "PRAGMA journal_size_limit=4194304", NULL, NULL, NULL);
  char line[4096];
  if (!fgets(line, sizeof line, stdin)) return 1;
  fputs("{\"id\":\"1\",\"resolved\":true,\"data\":{\"deviceSettings\":", stdout);
  if (readBodies(db, "SELECT body FROM \"DeviceSettings\" LIMIT 1", stdout) == 0) fputs("null", stdout);
  fputs(",\"serverConnectionConfigs\":[", stdout);
  readBodies(db, "SELECT body FROM \"ServerConnectionConfig\"", stdout);
  fputs("]}}\n", stdout);
  fflush(stdout);
  sqlite3_close(db);
  return 0;
}
