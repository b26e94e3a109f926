// The application's record locking: the isam_lock switch and the table of
// the record locks this program holds.
#include "engine.h"
#include "os.h"

int16_t lck_state = LCK_STATE_OFF;
LockEntry lck_table[LCK_TABLE_SIZE];
int16_t lck_adding = 0;

namespace {

// Places the locks of the records entered unplaced; the first refusal is
// reported, and its entry freed.
int16_t hold_read_records() {
  isam_error = 0;
  int16_t result = 0, result_file = 0;
  for (LockEntry& e : lck_table) {
    if (e.file_number < 0 || e.placed) continue;
    if (lck_take_record(e.position, e.file_number) == 0) continue;
    if (result == 0) result = isam_error, result_file = isam_error_file;
    e = LockEntry{-1, 0, false};
  }
  return isam_set_error(result, result_file);
}

}  // namespace

int16_t isam_lock(int16_t mode) {
  if (mode == ISAM_LOCK_HOLD) return hold_read_records();
  if (mode > ISAM_LOCK_ON_CHECKED && mode != ISAM_LOCK_READ) {
    if (mode == ISAM_LOCK_SUSPEND && lck_state == LCK_STATE_ON)
      lck_state = LCK_STATE_SUSPENDED;
    else if (mode == ISAM_LOCK_RESUME && lck_state == LCK_STATE_SUSPENDED)
      lck_state = LCK_STATE_ON;
    isam_error = 0;
    return 0;
  }
  for (LockEntry& e : lck_table) {
    if (e.file_number < 0) continue;
    if (mode == ISAM_LOCK_ON_CHECKED || mode == ISAM_LOCK_READ)
      return isam_set_error(ERR_LOCKS_HELD, 0);
    // An unlock that fails (the record was released meanwhile) is of no
    // consequence: the entry is freed all the same.
    if (e.placed && e.file_number < eng_file_count && eng_files)
      (void)lck_data_unlock(e.position, &eng_files[e.file_number]);
    e.file_number = -1;
    e.position = 0;
    e.placed = false;
  }
  // No record lock is held now: a lock file whose descriptor failed is
  // opened again (its locks were lost with it).
  if (eng_files && eng_file_count > 0) (void)eng_reopen_failed(&eng_files[0]);
  lck_state = mode == ISAM_LOCK_OFF    ? LCK_STATE_OFF
              : mode == ISAM_LOCK_READ ? LCK_STATE_READ
                                       : LCK_STATE_ON;
  isam_error = 0;
  return 0;
}

int16_t lck_take_record(int32_t position, int16_t file) {
  int16_t adding = lck_adding;
  lck_adding = 0;
  if (lck_state == LCK_STATE_OFF || lck_state == LCK_STATE_SUSPENDED) return 0;
  LockEntry* free_entry = nullptr;
  for (LockEntry& e : lck_table) {
    if (e.file_number == file && e.position == position) {
      if (e.placed) return 0;
      free_entry = &e;  // entered by a read without its lock: placed now
      adding = 0;
      break;
    }
    if (e.file_number < 0 && !free_entry) free_entry = &e;
  }
  if (!free_entry) return isam_set_error(ERR_LOCK_TABLE_FULL, file);
  if (!adding) {
    FileControl* entry = eng_check_file(file);
    if (!entry) return isam_set_error(engine_error, file);
    int16_t rc = lck_state == LCK_STATE_READ ? lck_data_lock_shared(position, entry)
                                             : lck_data_lock(position, entry);
    if (rc != 0) return isam_set_error(engine_error, file);
  }
  free_entry->file_number = file;
  free_entry->position = position;
  free_entry->placed = true;
  return 0;
}

namespace {

// The table's entry of the record, or else its first free entry; null when
// the table is full.
LockEntry* entry_for(int32_t position, int16_t file) {
  LockEntry* free_entry = nullptr;
  for (LockEntry& e : lck_table) {
    if (e.file_number == file && e.position == position) return &e;
    if (e.file_number < 0 && !free_entry) free_entry = &e;
  }
  return free_entry;
}

}  // namespace

bool lck_read_unplaced(int32_t position, int16_t file) {
  if (lck_state != LCK_STATE_ON && lck_state != LCK_STATE_READ) return false;
  if (!os_file_ops->probe_lock || !eng_files || eng_file_count < 1 ||
      eng_files[0].open_state != OPEN_STATE_OPEN)
    return false;
  const LockEntry* e = entry_for(position, file);
  return e && !(e->file_number == file && e->placed);
}

// Asked after the record was read, so a writer that held the lock while
// the read was made is still seen holding it: a write is made before the
// lock that covers it goes.
int lck_enter_unplaced(int32_t position, int16_t file) {
  FileControl* entry = eng_check_file(file);
  LockEntry* e = entry_for(position, file);
  if (!entry || !e || position <= 0) return -1;
  if (!lck_data_free(position, entry, lck_state == LCK_STATE_READ)) return -1;
  if (e->file_number != file) *e = LockEntry{file, position, false};
  return 0;
}

bool lck_holds_record_below(int32_t position, int16_t file) {
  for (const LockEntry& e : lck_table)
    if (e.file_number == file && e.placed && e.position < position) return true;
  return false;
}

void lck_forget_placed(int32_t position, int16_t file) {
  for (LockEntry& e : lck_table)
    if (e.file_number == file && e.position == position) e.placed = false;
}

void lck_release_record(int32_t position, int16_t file) {
  for (LockEntry& e : lck_table) {
    if (e.file_number != file || e.position != position) continue;
    // As in isam_lock: the entry is freed whether or not the unlock succeeds.
    if (e.placed && file < eng_file_count && eng_files)
      (void)lck_data_unlock(position, &eng_files[file]);
    e.file_number = -1;
    e.position = 0;
    e.placed = false;
  }
}

// All entries free before the first isam_open; isam_open frees them again.
namespace {
struct LockTableInit {
  LockTableInit() {
    for (LockEntry& e : lck_table) e.file_number = -1;
  }
} lock_table_init;
}  // namespace
