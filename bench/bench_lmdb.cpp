// LMDB as a peer: the 342-byte card on its 10-byte key in one memory-mapped
// B-tree, one durable write transaction per change. Every lookup and every
// scan step is a read transaction of its own (a fresh snapshot, the scan
// finding its place again from the last key), as our engine reads afresh;
// a second store keeps one read transaction for the whole scan.
#include <lmdb.h>

#include <cstdio>
#include <cstring>

#include "bench_store.h"

namespace {

MDB_env* env = nullptr;
MDB_dbi dbi = 0;
MDB_txn* reader = nullptr;  // reset between reads, renewed for each
MDB_cursor* cursor = nullptr;
bool in_read = false;
bool scan_in_one_txn = false;
uint8_t scan_last[BENCH_KEY_SIZE];  // the key the scan stands on

constexpr size_t kMapBytes = size_t(16) << 30;

int fail(const char* what, int rc) {
  std::fprintf(stderr, "bench lmdb: %s: %s\n", what, mdb_strerror(rc));
  return BENCH_FAILED;
}

void end_read() {
  if (in_read) mdb_txn_reset(reader);
  in_read = false;
}

int begin_read() {
  end_read();
  int rc = mdb_txn_renew(reader);
  if (rc == 0) rc = mdb_cursor_renew(reader, cursor);
  if (rc != 0) return fail("read transaction", rc);
  in_read = true;
  return BENCH_OK;
}

void disconnect() {
  end_read();
  if (cursor) mdb_cursor_close(cursor);
  cursor = nullptr;
  if (reader) mdb_txn_abort(reader);
  reader = nullptr;
  if (env) mdb_env_close(env);
  env = nullptr;
}

int connect(const char* dir) {
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapBytes);
  if (rc == 0) rc = mdb_env_open(env, dir, 0, 0644);
  MDB_txn* txn = nullptr;
  if (rc == 0) rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
  if (rc == 0) {
    rc = mdb_txn_commit(txn);
    txn = nullptr;
  }
  if (txn) mdb_txn_abort(txn);
  if (rc == 0) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader);
  if (rc == 0) rc = mdb_cursor_open(reader, dbi, &cursor);
  if (rc == 0) {
    mdb_txn_reset(reader);
    return BENCH_OK;
  }
  disconnect();
  return fail("open", rc);
}

int lm_create(const char* dir) {
  int rc = connect(dir);
  disconnect();
  return rc;
}

int lm_open(const char* dir) {
  scan_in_one_txn = false;
  return connect(dir);
}

int lm_open_scan_txn(const char* dir) {
  scan_in_one_txn = true;
  return connect(dir);
}

int lm_close() {
  disconnect();
  return BENCH_OK;
}

MDB_val val(const void* data, size_t size) { return {size, const_cast<void*>(data)}; }

int copy_record(const MDB_val& v, CardRecord* card) {
  if (v.mv_size != BENCH_RECORD_SIZE) return fail("record size", MDB_CORRUPTED);
  std::memcpy(card, v.mv_data, BENCH_RECORD_SIZE);
  return BENCH_OK;
}

// Runs one change in a write transaction of its own. The commit flushes the
// data pages with fdatasync, then writes the meta page through a descriptor
// opened O_DSYNC: that second flush shows in no call, so it is noted here.
template <typename Body>
int in_transaction(const char* what, Body body) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc != 0) return fail("txn_begin", rc);
  rc = body(txn);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return rc == MDB_NOTFOUND ? BENCH_MISSING : fail(what, rc);
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return fail("commit", rc);
  bench_sync_note();
  return BENCH_OK;
}

int lm_add(const CardRecord* card) {
  uint8_t key[BENCH_KEY_SIZE];
  bench_card_key(card, key);
  return in_transaction("put", [&](MDB_txn* txn) {
    MDB_val k = val(key, BENCH_KEY_SIZE), d = val(card, BENCH_RECORD_SIZE);
    return mdb_put(txn, dbi, &k, &d, MDB_NOOVERWRITE);
  });
}

int lm_read_eq(const uint8_t* key, CardRecord* card) {
  if (begin_read() != BENCH_OK) return BENCH_FAILED;
  MDB_val k = val(key, BENCH_KEY_SIZE), d;
  int rc = mdb_get(reader, dbi, &k, &d);
  int result = rc == MDB_NOTFOUND ? BENCH_MISSING
               : rc != 0          ? fail("get", rc)
                                  : copy_record(d, card);
  end_read();
  return result;
}

// Moves the cursor and reads the card it lands on, keeping its key.
int cursor_read(MDB_val* k, MDB_cursor_op op, CardRecord* card) {
  MDB_val d;
  int rc = mdb_cursor_get(cursor, k, &d, op);
  if (rc == MDB_NOTFOUND) return BENCH_MISSING;
  if (rc != 0) return fail("cursor get", rc);
  if (k->mv_size != BENCH_KEY_SIZE) return fail("key size", MDB_CORRUPTED);
  std::memcpy(scan_last, k->mv_data, BENCH_KEY_SIZE);
  return copy_record(d, card);
}

int lm_read_ge(const uint8_t* key, CardRecord* card) {
  if (begin_read() != BENCH_OK) return BENCH_FAILED;
  MDB_val k = val(key, BENCH_KEY_SIZE);
  int result = cursor_read(&k, MDB_SET_RANGE, card);
  end_read();
  return result;
}

int lm_scan_first(CardRecord* card) {
  if (begin_read() != BENCH_OK) return BENCH_FAILED;
  MDB_val k;
  int result = cursor_read(&k, MDB_FIRST, card);
  if (!scan_in_one_txn || result != BENCH_OK) end_read();
  return result;
}

int lm_scan_next(CardRecord* card) {
  MDB_val k;
  int result;
  if (scan_in_one_txn) {
    if (!in_read) return BENCH_MISSING;
    result = cursor_read(&k, MDB_NEXT, card);
    if (result != BENCH_OK) end_read();
    return result;
  }
  // A new snapshot: the first key above the last one seen.
  if (begin_read() != BENCH_OK) return BENCH_FAILED;
  uint8_t last[BENCH_KEY_SIZE];
  std::memcpy(last, scan_last, BENCH_KEY_SIZE);
  k = val(last, BENCH_KEY_SIZE);
  result = cursor_read(&k, MDB_SET_RANGE, card);
  if (result == BENCH_OK && std::memcmp(scan_last, last, BENCH_KEY_SIZE) == 0)
    result = cursor_read(&k, MDB_NEXT, card);
  end_read();
  return result;
}

int lm_rewrite(const uint8_t* key, const CardRecord* card) {
  return in_transaction("rewrite", [&](MDB_txn* txn) {
    MDB_val k = val(key, BENCH_KEY_SIZE), d;
    int rc = mdb_get(txn, dbi, &k, &d);
    if (rc != 0) return rc;
    d = val(card, BENCH_RECORD_SIZE);
    return mdb_put(txn, dbi, &k, &d, 0);
  });
}

int lm_remove(const uint8_t* key) {
  return in_transaction("del", [&](MDB_txn* txn) {
    MDB_val k = val(key, BENCH_KEY_SIZE);
    return mdb_del(txn, dbi, &k, nullptr);
  });
}

}  // namespace

const BenchStore bench_lmdb_store = {
    "lmdb",     lm_create,     lm_open,      lm_close,   lm_add,    lm_read_eq,
    lm_read_ge, lm_scan_first, lm_scan_next, lm_rewrite, lm_remove,
};

const BenchStore bench_lmdb_scan_txn_store = {
    "lmdb_scan_txn", lm_create,     lm_open_scan_txn, lm_close,   lm_add,    lm_read_eq,
    lm_read_ge,      lm_scan_first, lm_scan_next,     lm_rewrite, lm_remove,
};
