// One table of operations per store under test, so every benchmark runs the
// same steps on our engine and on each peer.
#pragma once

#include <cstdint>

#include "bench_cards.h"

// Results of every operation.
constexpr int BENCH_OK = 0;
constexpr int BENCH_MISSING = 1;  // no such card / end of the scan
constexpr int BENCH_BUSY = 2;     // another process holds the card; try again
constexpr int BENCH_FAILED = -1;  // anything else; the store says why on stderr

struct BenchStore {
  const char* name;
  // Makes an empty card file set in dir (which exists and is empty).
  int (*create)(const char* dir);
  // Opens the set in dir; the process may chdir there.
  int (*open)(const char* dir);
  int (*close)();
  int (*add)(const CardRecord* card);
  int (*read_eq)(const uint8_t* key, CardRecord* card);
  // The first card whose key is at least key; BENCH_MISSING past the end.
  int (*read_ge)(const uint8_t* key, CardRecord* card);
  // A walk over every card in key order.
  int (*scan_first)(CardRecord* card);
  int (*scan_next)(CardRecord* card);
  // Finds the card with this key and replaces it by card (same key).
  int (*rewrite)(const uint8_t* key, const CardRecord* card);
  // Finds the card with this key and deletes it.
  int (*remove)(const uint8_t* key);
};

// SQLite with a rollback journal, the store engine.csv compares with.
extern const BenchStore bench_sqlite_store;
// The peers beside it, in peers.csv: SQLite with a write-ahead log and a 256 MB
// mapping, the same as a WITHOUT ROWID table, Berkeley DB's B-tree in a
// transactional environment, LMDB with a read transaction per lookup and per
// scan step, and LMDB again with one read transaction for the whole scan.
extern const BenchStore bench_sqlite_wal_store;
extern const BenchStore bench_sqlite_keyed_store;
extern const BenchStore bench_bdb_store;
extern const BenchStore bench_lmdb_store;
extern const BenchStore bench_lmdb_scan_txn_store;
// Null when the engine's record operations are not built into the bench.
extern const BenchStore* const bench_engine_store;
// The engine again, its scan the export scan instead of stepping under locks
// (in peers.csv as a peer with the scan rows only).
extern const BenchStore* const bench_engine_export_store;

// Where the engine store finds the cardset program and which node size the
// sets it creates get (0 = what `cardset init` chooses).
void bench_engine_configure(const char* cardset_path, int node_size);

// Flushes to stable storage this process has asked for so far: fsync,
// fdatasync, syncfs and synchronous msync calls, and what a store notes
// itself (a write through a descriptor opened for synchronous writes).
long bench_sync_count();
void bench_sync_note();
