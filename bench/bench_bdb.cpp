// Berkeley DB as a peer: a B-tree of the 342-byte card on its 10-byte key in a
// transactional environment (log, locks, a 256 MB shared cache), one durable
// transaction per change, reads without one. Several processes share the
// environment's regions in the set's folder.
#include <db.h>

#include <cstdio>
#include <cstring>

#include "bench_store.h"

namespace {

DB_ENV* env = nullptr;
DB* db = nullptr;
DBC* scan = nullptr;  // the cursor of the walk in progress

constexpr u_int32_t kCacheBytes = 256u << 20;  // as much as the SQLite peers map

int fail(const char* what, int rc) {
  std::fprintf(stderr, "bench bdb: %s: %s\n", what, db_strerror(rc));
  return BENCH_FAILED;
}

void disconnect() {
  if (scan) scan->close(scan);
  scan = nullptr;
  if (db) db->close(db, 0);
  db = nullptr;
  if (env) env->close(env, 0);
  env = nullptr;
}

// Opens the environment and the tree; only the process that makes the set
// runs recovery, which must not run while others have it open.
int connect(const char* dir, bool create) {
  int rc = db_env_create(&env, 0);
  if (rc != 0) return fail("db_env_create", rc);
  if ((rc = env->set_cachesize(env, 0, kCacheBytes, 1)) != 0 ||
      (rc = env->set_lk_detect(env, DB_LOCK_DEFAULT)) != 0) {
    disconnect();
    return fail("environment settings", rc);
  }
  u_int32_t flags = DB_CREATE | DB_INIT_TXN | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL;
  if (create) flags |= DB_RECOVER;
  if ((rc = env->open(env, dir, flags, 0644)) != 0) {
    disconnect();
    return fail("environment open", rc);
  }
  if ((rc = db_create(&db, env, 0)) != 0 ||
      (rc = db->open(db, nullptr, "cards.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT,
                     0644)) != 0) {
    disconnect();
    return fail("tree open", rc);
  }
  return BENCH_OK;
}

int bd_create(const char* dir) {
  int rc = connect(dir, true);
  disconnect();
  return rc;
}

int bd_open(const char* dir) { return connect(dir, false); }

int bd_close() {
  disconnect();
  return BENCH_OK;
}

DBT key_dbt(const uint8_t* key) {
  DBT k;
  std::memset(&k, 0, sizeof k);
  k.data = const_cast<uint8_t*>(key);
  k.size = BENCH_KEY_SIZE;
  return k;
}

// A buffer the library fills: a found key or a record.
DBT out_dbt(void* into, u_int32_t size) {
  DBT d;
  std::memset(&d, 0, sizeof d);
  d.data = into;
  d.ulen = size;
  d.flags = DB_DBT_USERMEM;
  return d;
}

int record_or_fail(int rc, const DBT& d, const char* what) {
  if (rc == DB_NOTFOUND) return BENCH_MISSING;
  if (rc != 0) return fail(what, rc);
  return d.size == BENCH_RECORD_SIZE ? BENCH_OK : fail("record size", 0);
}

// Runs one change in a transaction of its own, committed durably; a
// deadlock with another process aborts it and the change starts again.
template <typename Body>
int in_transaction(const char* what, Body body) {
  for (;;) {
    DB_TXN* txn = nullptr;
    int rc = env->txn_begin(env, nullptr, &txn, 0);
    if (rc != 0) return fail("txn_begin", rc);
    rc = body(txn);
    if (rc == DB_LOCK_DEADLOCK) {
      txn->abort(txn);
      continue;
    }
    if (rc != 0) {
      txn->abort(txn);
      return rc == DB_NOTFOUND ? BENCH_MISSING : fail(what, rc);
    }
    rc = txn->commit(txn, 0);
    return rc == 0 ? BENCH_OK : fail("commit", rc);
  }
}

int bd_add(const CardRecord* card) {
  uint8_t key[BENCH_KEY_SIZE];
  bench_card_key(card, key);
  return in_transaction("put", [&](DB_TXN* txn) {
    DBT k = key_dbt(key), d = key_dbt(reinterpret_cast<const uint8_t*>(card));
    d.size = BENCH_RECORD_SIZE;
    return db->put(db, txn, &k, &d, DB_NOOVERWRITE);
  });
}

int bd_read_eq(const uint8_t* key, CardRecord* card) {
  for (;;) {
    DBT k = key_dbt(key), d = out_dbt(card, BENCH_RECORD_SIZE);
    int rc = db->get(db, nullptr, &k, &d, 0);
    if (rc != DB_LOCK_DEADLOCK) return record_or_fail(rc, d, "get");
  }
}

// Positions a cursor on the first key at least key and reads that card.
int cursor_range(DBC* c, const uint8_t* key, CardRecord* card) {
  uint8_t found[BENCH_KEY_SIZE];
  std::memcpy(found, key, BENCH_KEY_SIZE);
  DBT k = out_dbt(found, BENCH_KEY_SIZE), d = out_dbt(card, BENCH_RECORD_SIZE);
  k.size = BENCH_KEY_SIZE;
  return record_or_fail(c->get(c, &k, &d, DB_SET_RANGE), d, "cursor get");
}

int bd_read_ge(const uint8_t* key, CardRecord* card) {
  DBC* c = nullptr;
  int rc = db->cursor(db, nullptr, &c, 0);
  if (rc != 0) return fail("cursor", rc);
  int result = cursor_range(c, key, card);
  c->close(c);
  return result;
}

int scan_step(u_int32_t how, CardRecord* card) {
  uint8_t found[BENCH_KEY_SIZE];
  DBT k = out_dbt(found, BENCH_KEY_SIZE), d = out_dbt(card, BENCH_RECORD_SIZE);
  int result = record_or_fail(scan->get(scan, &k, &d, how), d, "cursor step");
  if (result != BENCH_OK) {
    scan->close(scan);
    scan = nullptr;
  }
  return result;
}

int bd_scan_first(CardRecord* card) {
  if (scan) scan->close(scan);
  int rc = db->cursor(db, nullptr, &scan, 0);
  if (rc != 0) return fail("cursor", rc);
  return scan_step(DB_FIRST, card);
}

int bd_scan_next(CardRecord* card) { return scan ? scan_step(DB_NEXT, card) : BENCH_MISSING; }

int bd_rewrite(const uint8_t* key, const CardRecord* card) {
  return in_transaction("rewrite", [&](DB_TXN* txn) {
    CardRecord old;
    DBT k = key_dbt(key), d = out_dbt(&old, sizeof old);
    int rc = db->get(db, txn, &k, &d, DB_RMW);
    if (rc != 0) return rc;
    d = key_dbt(reinterpret_cast<const uint8_t*>(card));
    d.size = BENCH_RECORD_SIZE;
    return db->put(db, txn, &k, &d, 0);
  });
}

int bd_remove(const uint8_t* key) {
  return in_transaction("del", [&](DB_TXN* txn) {
    DBT k = key_dbt(key);
    return db->del(db, txn, &k, 0);
  });
}

}  // namespace

const BenchStore bench_bdb_store = {
    "bdb",      bd_create,     bd_open,      bd_close,   bd_add,    bd_read_eq,
    bd_read_ge, bd_scan_first, bd_scan_next, bd_rewrite, bd_remove,
};
