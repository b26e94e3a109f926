// The application's record locking: the isam_lock switch and the table of
// the record locks this program holds.
#include "engine.h"

int16_t lck_state = LCK_STATE_OFF;
LockEntry lck_table[LCK_TABLE_SIZE];
int16_t lck_adding = 0;

int16_t isam_lock(int16_t mode) {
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
    if (e.file_number < eng_file_count && eng_files)
      (void)lck_data_unlock(e.position, &eng_files[e.file_number]);
    e.file_number = -1;
    e.position = 0;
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
    if (e.file_number == file && e.position == position) return 0;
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
  return 0;
}

void lck_release_record(int32_t position, int16_t file) {
  for (LockEntry& e : lck_table) {
    if (e.file_number != file || e.position != position) continue;
    // As in isam_lock: the entry is freed whether or not the unlock succeeds.
    if (file < eng_file_count && eng_files) (void)lck_data_unlock(position, &eng_files[file]);
    e.file_number = -1;
    e.position = 0;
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
