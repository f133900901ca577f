/* The floor of a start: a program that opens the store file with the sqlite3 C API and the
   store's settings, reads the rows a first call of the bridge reads, takes one line of standard
   input and answers it, then stores the start's and the end's log lines (the program stores the
   first beside the first call: the answer does not wait for it) and closes. Each line is also
   written to standard error, as the program writes it where no journal runs.
   usage: bare_store_start STORE_FILE < calls */

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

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

/* A random upper-case UUID, as the store's log entries have. */
static void newUuid(char out[37]) {
  unsigned char bytes[16] = {0};
  FILE* random = fopen("/dev/urandom", "rb");
  if (random) {
    if (fread(bytes, 1, sizeof bytes, random) != sizeof bytes) memset(bytes, 0, sizeof bytes);
    fclose(random);
  }
  bytes[6] = (unsigned char)((bytes[6] & 0x0f) | 0x40);
  bytes[8] = (unsigned char)((bytes[8] & 0x3f) | 0x80);
  char* at = out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
    at += sprintf(at, "%02X", bytes[i]);
  }
}

static void storeLogLine(sqlite3* db, const char* message) {
  fprintf(stderr, "default com.lyretomevaults.app: [AppDelegate.cpp] %s\n", message);
  char id[37];
  newUuid(id);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const long long timestamp = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
  char body[512];
  snprintf(body, sizeof body, "{\"id\":\"%s\",\"tag\":\"AppDelegate.cpp\",\"level\":\"info\",\"message\":\"%s\",\"timestamp\":%lld}",
           id, message, timestamp);
  sqlite3_stmt* insert = NULL;
  if (sqlite3_prepare_v2(db, "INSERT INTO LogEntry (pk, i_timestamp, body) VALUES (?, ?, ?)", -1, &insert, NULL) !=
      SQLITE_OK)
    return; /* a table not made yet */
  sqlite3_bind_text(insert, 1, id, -1, SQLITE_STATIC);
  sqlite3_bind_int64(insert, 2, timestamp);
  sqlite3_bind_text(insert, 3, body, -1, SQLITE_STATIC);
  sqlite3_step(insert);
  sqlite3_finalize(insert);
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
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", NULL, NULL, NULL);
  char line[4096];
  if (!fgets(line, sizeof line, stdin)) return 1;
  fputs("{\"id\":\"1\",\"resolved\":true,\"data\":{\"deviceSettings\":", stdout);
  if (readBodies(db, "SELECT body FROM \"DeviceSettings\" LIMIT 1", stdout) == 0) fputs("null", stdout);
  fputs(",\"serverConnectionConfigs\":[", stdout);
  readBodies(db, "SELECT body FROM \"ServerConnectionConfig\"", stdout);
  fputs("]}}\n", stdout);
  fflush(stdout);
  storeLogLine(db, "Lyretomevault is now active");
  storeLogLine(db, "Lyretomevault is terminating");
  sqlite3_close(db);
  return 0;
}
