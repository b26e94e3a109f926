// The sync's memory: what the last run saw of each contact, kept in the set's
// own SYNC.DAT and SYNC.IDX through the engine, each change one locked step.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "cs_sync.h"
#include "isam.h"
#include "isam_admin.h"

// Remembers per folder and contact what a sync last saw, as fixed-size records reached through a
// 16-byte key: eight bytes of folder id, then eight bytes of uid hash. Callers hand over
// SyncMemory values, which are turned into records and back here, while one further record carries
// the set's own id. Reads run without a lock; each change runs inside a retried locked step. All
// of them share one static record buffer, so what a read left there lasts only until the next
// call.
const char* const CS_SYNC_PARAM_LINES =
    "5 SYNC.DAT 512 16384 1 1\n"
    "6 SYNC.IDX 16 0 0 0 16384 1 0 32 1\n"
    "2 16 0\n";

namespace {

// The engine keeps the address of the buffer of each data file's current
// record: this outlives every call.
SyncRecord current;

// One locked step (ISAM_LOCK_ON_CHECKED), retried for a while when another
// program holds the record; every lock released after.
template <typename Step>
int locked_step(Step step) {
  // Tries run from 0 to 2000 with a 1 ms pause after each failed one, so a held record delays the
  // caller about two seconds or more before ERR_LOCK_DATA comes back. A step can therefore run
  // many times and must set up its buffer afresh each time.
  for (int tries = 0;; ++tries) {
    isam_lock(ISAM_LOCK_OFF);
    int result = isam_lock(ISAM_LOCK_ON_CHECKED) == 0 ? step() : isam_error;
    // Saved before unlocking, since that is an engine call too, and put back so the caller can
    // still report the step's own error.
    int16_t code = isam_error, file = isam_error_file;
    isam_lock(ISAM_LOCK_OFF);
    isam_error = code, isam_error_file = file;
    if (result != ERR_LOCK_DATA || tries == 2000) return result;
    usleep(1000);
  }
}

// Highest byte first, so that comparing keys byte by byte orders them by number: 0x0102 ends in
// the bytes 01 02.
void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

// The folder id as its 8 bytes: 16 hex digits.
void folder_bytes(const std::string& id, uint8_t out[8]) {
  std::memset(out, 0, 8);
  for (size_t i = 0; i < 16 && i < id.size(); ++i) {
    char c = id[i];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 0;
    // Even positions fill the high half of a byte, odd ones the low half: "1f" gives 0x10, then
    // 0x1f. A short id leaves zeros behind it.
    out[i / 2] = uint8_t(out[i / 2] | (i % 2 ? v : v << 4));
  }
}

void make_key(const std::string& folder_id, const std::string& uid, uint8_t key[16]) {
  folder_bytes(folder_id, key);
  // Setting the lowest bit keeps the hash of a real uid from being 0, which is reserved for an
  // empty uid.
  put_be64(key + 8, uid.empty() ? 0 : cs_sync_hash(uid.data(), uid.size()) | 1);
}

SyncMemory from_record(const SyncRecord& r) {
  SyncMemory m;
  // The stored length is capped at the field's size, so a bad record can't make this read past it.
  m.uid.assign(r.uid, std::min<size_t>(r.uid_length, sizeof r.uid));
  m.name.assign(r.name, std::min<size_t>(r.name_length, sizeof r.name));
  std::memcpy(m.card_key, r.card_key, CARD_KEY_LENGTH);
  m.set_hash = r.set_hash, m.file_hash = r.file_hash;
  m.set_seen = r.set_seen, m.file_seen = r.file_seen;
  m.set_pending = r.set_pending, m.file_pending = r.file_pending;
  m.set_pending_seen = r.set_pending_seen, m.file_pending_seen = r.file_pending_seen;
  return m;
}

void to_record(const std::string& folder_id, const SyncMemory& m, SyncRecord* r) {
  // Clears the unused tails of the text fields as well, so no stray memory reaches the file.
  std::memset(r, 0, sizeof *r);
  uint8_t key[16];
  make_key(folder_id, m.uid, key);
  std::memcpy(r->folder, key, 8);
  std::memcpy(r->uid_hash, key + 8, 8);
  std::memcpy(r->card_key, m.card_key, CARD_KEY_LENGTH);
  r->set_hash = m.set_hash, r->file_hash = m.file_hash;
  r->set_seen = m.set_seen, r->file_seen = m.file_seen;
  r->set_pending = m.set_pending, r->file_pending = m.file_pending;
  r->set_pending_seen = m.set_pending_seen, r->file_pending_seen = m.file_pending_seen;
  r->uid_length = uint16_t(m.uid.size());
  std::memcpy(r->uid, m.uid.data(), std::min(m.uid.size(), sizeof r->uid));
  r->name_length = uint16_t(std::min(m.name.size(), sizeof r->name));
  std::memcpy(r->name, m.name.data(), r->name_length);
}

// Adds or replaces the record of key with *r.
int store(const uint8_t key[16], const SyncRecord& r) {
  return locked_step([&] {
    if (isam_read_eq(CS_SYNC_INDEX, key, &current) == 0) {
      // The copy has to follow the read, which has just overwritten the shared buffer with the old
      // record.
      std::memcpy(&current, &r, sizeof r);
      return int(isam_rewrite_record(CS_SYNC_DATA_FILE, &current));
    }
    if (isam_error != ERR_NOT_FOUND) return int(isam_error);
    std::memcpy(&current, &r, sizeof r);
    return int(isam_add_record(CS_SYNC_DATA_FILE, &current));
  });
}

}  // namespace

// Passing an earlier result as h continues that hash over more bytes; a length of 0 returns h
// unchanged.
uint64_t cs_sync_hash(const void* bytes, size_t length, uint64_t h) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

bool cs_sync_ready() {
  AdmFile data, index;
  return adm_file(CS_SYNC_DATA_FILE, &data) && data.claimed && data.file_type == ADM_DATA_FILE &&
         data.record_length == CS_SYNC_RECORD && data.indexed && adm_file(CS_SYNC_INDEX, &index) &&
         index.claimed && index.file_type == ADM_INDEX_FILE && index.member_number == 0 &&
         index.key_length == CS_SYNC_KEY_LENGTH;
}

int cs_sync_load(const std::string& folder_id, std::vector<SyncMemory>* out) {
  out->clear();
  uint8_t key[16];
  make_key(folder_id, "", key);
  put_be64(key + 8, 1);  // past the set's own record
  isam_lock(ISAM_LOCK_OFF);
  int r = isam_read_ge(CS_SYNC_INDEX, key, &current);
  for (; r == 0; r = isam_read_next(CS_SYNC_INDEX, &current)) {
    // Keys sort by folder first, so the first record of another folder ends the scan.
    if (std::memcmp(current.folder, key, 8) != 0) break;
    out->push_back(from_record(current));
  }
  if (r != 0 && r != ERR_NOT_FOUND) return r;
  return 0;
}

int cs_sync_store(const std::string& folder_id, const SyncMemory& m) {
  SyncRecord r;
  to_record(folder_id, m, &r);
  uint8_t key[16];
  make_key(folder_id, m.uid, key);
  return store(key, r);
}

int cs_sync_forget(const std::string& folder_id, const std::string& uid) {
  uint8_t key[16];
  make_key(folder_id, uid, key);
  return locked_step([&] {
    // The read makes the record current for the delete below; one already gone counts as success.
    if (isam_read_eq(CS_SYNC_INDEX, key, &current) != 0)
      return isam_error == ERR_NOT_FOUND ? 0 : int(isam_error);
    return int(isam_delete_record(CS_SYNC_DATA_FILE));
  });
}

int cs_sync_set_id(bool make, std::string* id) {
  id->clear();
  uint8_t key[16] = {};
  isam_lock(ISAM_LOCK_OFF);
  if (isam_read_eq(CS_SYNC_INDEX, key, &current) == 0) {
    id->assign(current.uid, std::min<size_t>(current.uid_length, sizeof current.uid));
    return 0;
  }
  if (isam_error != ERR_NOT_FOUND) return isam_error;
  // Without make, a missing id is no error: the result is 0 and id stays empty.
  if (!make) return 0;
  uint8_t random[8];
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool got = fd >= 0 && read(fd, random, sizeof random) == ssize_t(sizeof random);
  if (fd >= 0) close(fd);
  if (!got) {
    uint64_t v = cs_sync_hash(&current, 0, uint64_t(std::time(nullptr)) ^ uint64_t(getpid()));
    std::memcpy(random, &v, sizeof random);
  }
  SyncRecord r;
  std::memset(&r, 0, sizeof r);
  std::string made = adm_hex(random, sizeof random);
  r.uid_length = uint16_t(made.size());
  std::memcpy(r.uid, made.data(), made.size());
  // Two first runs at once: the one that came second keeps the first's id.
  int rc = locked_step([&] {
    std::memcpy(&current, &r, sizeof r);
    return int(isam_add_record(CS_SYNC_DATA_FILE, &current));
  });
  // Passing false means this second call only reads, so it can't recurse again.
  if (rc == ERR_DUPLICATE_KEY) return cs_sync_set_id(false, id);
  if (rc != 0) return rc;
  *id = made;
  return 0;
}
