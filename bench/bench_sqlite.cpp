// The SQLite stores: the 342-byte card keyed on the same 10-byte key, one
// transaction per change (autocommit), synchronous=FULL, in the multi-process
// locking mode. Three configurations share the code: a rowid table with a
// unique index and a rollback journal (what engine.csv compares with), the
// same table with a write-ahead log and a 256 MB mapping, and a WITHOUT ROWID
// table keyed on the key itself with the log and the mapping.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_store.h"

namespace {

struct SqliteMode {
  const char* name;
  bool wal;
  const char* schema;
  const char* pragmas;  // run on every connection
};

constexpr SqliteMode kModes[] = {
    {"sqlite", false,
     "CREATE TABLE card(key BLOB NOT NULL, record BLOB NOT NULL);"
     "CREATE UNIQUE INDEX card_key ON card(key)",
     "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL"},
    {"sqlite_wal", true,
     "CREATE TABLE card(key BLOB NOT NULL, record BLOB NOT NULL);"
     "CREATE UNIQUE INDEX card_key ON card(key)",
     "PRAGMA synchronous=FULL; PRAGMA mmap_size=268435456"},
    {"sqlite_keyed", true,
     "CREATE TABLE card(key BLOB NOT NULL PRIMARY KEY, record BLOB NOT NULL) WITHOUT ROWID",
     "PRAGMA synchronous=FULL; PRAGMA mmap_size=268435456"},
};

const SqliteMode* mode = &kModes[0];
sqlite3* db = nullptr;
sqlite3_stmt* st_insert = nullptr;
sqlite3_stmt* st_eq = nullptr;
sqlite3_stmt* st_ge = nullptr;
sqlite3_stmt* st_scan = nullptr;
sqlite3_stmt* st_update = nullptr;
sqlite3_stmt* st_delete = nullptr;

constexpr int kBusyMillis = 600000;  // writers of the concurrency group queue up

int fail(const char* what) {
  std::fprintf(stderr, "bench sqlite: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
  return BENCH_FAILED;
}

std::string db_path(const char* dir) { return std::string(dir) + "/cards.db"; }

int exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "bench sqlite: %s: %s\n", sql, message ? message : "?");
    sqlite3_free(message);
    return BENCH_FAILED;
  }
  return BENCH_OK;
}

int connect(const char* dir, int flags) {
  if (sqlite3_open_v2(db_path(dir).c_str(), &db, flags, nullptr) != SQLITE_OK) return fail("open");
  sqlite3_busy_timeout(db, kBusyMillis);
  return exec(mode->pragmas);
}

void disconnect() {
  for (sqlite3_stmt** s : {&st_insert, &st_eq, &st_ge, &st_scan, &st_update, &st_delete}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  sqlite3_close(db);
  db = nullptr;
}

int prepare(sqlite3_stmt** s, const char* sql) {
  return sqlite3_prepare_v2(db, sql, -1, s, nullptr) == SQLITE_OK ? BENCH_OK : fail(sql);
}

// Runs a statement that changes one card to its end; busy waits are left to
// the busy handler, and a busy result that slips past it is retried.
int change(sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_BUSY) sqlite3_reset(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return fail("change");
  return sqlite3_changes(db) == 1 ? BENCH_OK : BENCH_MISSING;
}

// Steps a query for one row and copies its record.
int fetch(sqlite3_stmt* s, CardRecord* card, bool keep) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_BUSY) sqlite3_reset(s);
  if (rc == SQLITE_ROW) {
    if (sqlite3_column_bytes(s, 0) != BENCH_RECORD_SIZE) {
      sqlite3_reset(s);
      return fail("record size");
    }
    std::memcpy(card, sqlite3_column_blob(s, 0), BENCH_RECORD_SIZE);
    if (!keep) sqlite3_reset(s);
    return BENCH_OK;
  }
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? BENCH_MISSING : fail("query");
}

// The log mode is kept in the file, so it is set once here and the
// processes that open the set later need no lock to set it again.
int create_set(const char* dir) {
  if (connect(dir, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return BENCH_FAILED;
  int rc = exec(mode->schema);
  if (rc == BENCH_OK && mode->wal) rc = exec("PRAGMA journal_mode=WAL");
  disconnect();
  return rc;
}

int open_set(const char* dir) {
  if (connect(dir, SQLITE_OPEN_READWRITE)) return BENCH_FAILED;
  if (prepare(&st_insert, "INSERT INTO card(key, record) VALUES(?1, ?2)") ||
      prepare(&st_eq, "SELECT record FROM card WHERE key = ?1") ||
      prepare(&st_ge, "SELECT record FROM card WHERE key >= ?1 ORDER BY key LIMIT 1") ||
      prepare(&st_scan, "SELECT record FROM card ORDER BY key") ||
      prepare(&st_update, "UPDATE card SET record = ?2 WHERE key = ?1") ||
      prepare(&st_delete, "DELETE FROM card WHERE key = ?1")) {
    disconnect();
    return BENCH_FAILED;
  }
  return BENCH_OK;
}

int sq_close() {
  disconnect();
  return BENCH_OK;
}

void bind_key(sqlite3_stmt* s, const uint8_t* key) {
  sqlite3_bind_blob(s, 1, key, BENCH_KEY_SIZE, SQLITE_STATIC);
}

int sq_add(const CardRecord* card) {
  uint8_t key[BENCH_KEY_SIZE];
  bench_card_key(card, key);
  bind_key(st_insert, key);
  sqlite3_bind_blob(st_insert, 2, card, BENCH_RECORD_SIZE, SQLITE_STATIC);
  return change(st_insert);
}

int sq_read_eq(const uint8_t* key, CardRecord* card) {
  bind_key(st_eq, key);
  return fetch(st_eq, card, false);
}

int sq_read_ge(const uint8_t* key, CardRecord* card) {
  bind_key(st_ge, key);
  return fetch(st_ge, card, false);
}

int sq_scan_first(CardRecord* card) {
  sqlite3_reset(st_scan);
  return fetch(st_scan, card, true);
}

int sq_scan_next(CardRecord* card) { return fetch(st_scan, card, true); }

int sq_rewrite(const uint8_t* key, const CardRecord* card) {
  bind_key(st_update, key);
  sqlite3_bind_blob(st_update, 2, card, BENCH_RECORD_SIZE, SQLITE_STATIC);
  return change(st_update);
}

int sq_remove(const uint8_t* key) {
  bind_key(st_delete, key);
  return change(st_delete);
}

// Each store picks its configuration when it makes or opens a set; a
// process works with one store at a time.
template <int M>
int sq_create(const char* dir) {
  mode = &kModes[M];
  return create_set(dir);
}

template <int M>
int sq_open(const char* dir) {
  mode = &kModes[M];
  return open_set(dir);
}

template <int M>
constexpr BenchStore sqlite_store() {
  return {kModes[M].name, sq_create<M>,  sq_open<M>,   sq_close,   sq_add,   sq_read_eq,
          sq_read_ge,     sq_scan_first, sq_scan_next, sq_rewrite, sq_remove};
}

}  // namespace

const BenchStore bench_sqlite_store = sqlite_store<0>();
const BenchStore bench_sqlite_wal_store = sqlite_store<1>();
const BenchStore bench_sqlite_keyed_store = sqlite_store<2>();
