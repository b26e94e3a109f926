// The ISAM changes: add, rewrite and delete a record, keeping every index of
// its data file in step, and the undo of a change that failed halfway.
#include "engine.h"

namespace {

constexpr int16_t ISAM_SPLIT_MODE = 0;  // half of the entries stay in a splitting node

int16_t index_at(int16_t data_file, int i) {
  return i < ENG_MAX_INDEXES ? eng_defs[data_file].index_list[i] : int16_t(-1);
}

// After a failed sync nothing more is changed in the data file or its index
// files until the set is opened again.
// Nor is anything changed while reads take shared locks.
int16_t check_writable(int16_t data_file) {
  if (lck_state == LCK_STATE_READ) return isam_set_error(ERR_READ_ONLY, data_file);
  if (eng_check_writable(&eng_files[data_file])) return isam_set_error(engine_error, data_file);
  for (int i = 0; index_at(data_file, i) >= 0; ++i) {
    int16_t x = index_at(data_file, i);
    if (eng_files[x].open_state != 'n' && eng_check_writable(&eng_files[x]))
      return isam_set_error(engine_error, x);
  }
  return 0;
}

// Whether index x holds key (built with position 0) for the record at p,
// as far as a search can tell: 1 yes, 0 no, -1 the search failed.
int key_in_index(int16_t x, const uint8_t* key, int32_t p) {
  const FileHeader& h = eng_files[x].header;
  uint8_t probe[ENG_MAX_KEY];
  for (int16_t i = 0; i < h.key_length; ++i) probe[i] = key[i];
  if (h.duplicates == 1) eng_put_i32_be(probe + h.key_length - 4, p);
  int16_t saved = engine_error;
  int32_t found = idx_find_eq(x, probe);
  int result = found == p ? 1 : engine_error != 0 ? -1 : 0;
  engine_error = saved;
  return result;
}

// Whether an index change that failed with `code` took effect all the same.
// The index layer keeps the key count with the tree (after a failure the key
// is in the tree and counted, or neither), but a failure after the tree
// changed (an unlock, say) still leaves the change made: it then counts as
// done, so that the undo takes it back with the others.
bool add_took_effect(int16_t x, const uint8_t* key, int32_t p, int16_t code) {
  if (code == ERR_DUPLICATE_KEY || code == ERR_KEY_NULL_POSITION) return false;
  return key_in_index(x, key, p) == 1;
}

bool delete_took_effect(int16_t x, const uint8_t* key, int32_t p, int16_t code) {
  if (code == ERR_KEY_NOT_FOUND || code == ERR_KEY_OTHER_RECORD ||
      code == ERR_DUPLICATES_NEED_POSITION)
    return false;
  return key_in_index(x, key, p) == 0;
}

// The record now at the current position, read under its lock; key
// segments lie within record_length, the largest of which fits here.
uint8_t on_disk[65536];

// Whether the record at p is still the one this program holds as current.
// Since it was read (or added, or rewritten) another user may have deleted
// it, and even added a new record into the freed slot: changing it then
// would write over a slot of the deleted-record chain, or over the other
// user's record while its keys lead to our data. The record on disk must not
// be marked deleted and must build, in every index of the file, the key that
// the current record builds (or, like it, none). 0, or the code to report.
int16_t check_unchanged(int16_t data_file, int32_t p) {
  if (dat_read_record(data_file, p, on_disk) != 0) return engine_error;
  if (on_disk[0] == DELETED_MARK) return ERR_RECORD_CHANGED;
  const uint8_t* current = eng_defs[data_file].cur_record;
  for (int i = 0; index_at(data_file, i) >= 0; ++i) {
    int16_t x = index_at(data_file, i);
    uint8_t held[ENG_MAX_KEY];
    uint8_t found[ENG_MAX_KEY];
    int16_t held_length = key_build(x, current, held, p);
    int16_t found_length = key_build(x, on_disk, found, p);
    if (held_length != found_length) return ERR_RECORD_CHANGED;
    if (held_length && idx_compare_keys(held, found, &eng_files[x]) != 0) return ERR_RECORD_CHANGED;
  }
  return 0;
}

// A flush within or at the end of a change: a failed sync is the change's
// error (37, naming the file), left in isam_error.
bool flush_failed() {
  if (eng_flush() == 0) return false;
  isam_set_error(ERR_WRITE, eng_flush_failed_file);
  return true;
}

// The flush that ends a completed change.
int16_t finish() { return flush_failed() ? isam_error : 0; }

}  // namespace

int32_t isam_current_position(int16_t data_file) {
  isam_error = 0;
  FileControl* entry = eng_check_file(data_file);
  if (!entry) {
    isam_set_error(engine_error, data_file);
    return 0;
  }
  if (entry->header.file_type != FILE_TYPE_DATA) {
    isam_set_error(ERR_WRONG_FILE_KIND, data_file);
    return 0;
  }
  int32_t p = eng_defs[data_file].cur_position;
  if (p == 0) {
    isam_set_error(ERR_NO_CURRENT, data_file);
    return 0;
  }
  if (lck_take_record(p, data_file) != 0) return 0;
  if (check_writable(data_file)) return 0;
  if (int16_t rc = check_unchanged(data_file, p)) {
    isam_set_error(rc, data_file);
    return 0;
  }
  return p;
}

void isam_undo_keys(UndoKind kind, int16_t data_file, int16_t done, const uint8_t* record,
                    int32_t position) {
  int16_t saved = engine_error;
  for (int i = done - 1; i >= 0; --i) {
    int16_t x = index_at(data_file, i);
    if (key_build(x, record, work_key, 0) == 0) continue;
    if (kind == UndoKind::add) idx_delete_key(x, work_key, position);
    else idx_add_key(x, work_key, position, ISAM_SPLIT_MODE);
  }
  // The keys go before the record, and reach the disk before it is
  // released, so no key ever leads to a free slot, not even after a crash.
  // When that sync fails the slot stays allocated, found by no key.
  if (kind == UndoKind::add && eng_flush() == 0) {
    dat_release_record(data_file, position);
    // The new record's lock is in no table with locking off or suspended;
    // a release that failed left it in place.
    if (lck_state != 2) lck_data_unlock(position, &eng_files[data_file]);
  }
  eng_flush();
  engine_error = saved;
}

int16_t isam_add_record(int16_t data_file, const void* buffer) {
  const uint8_t* record = static_cast<const uint8_t*>(buffer);
  isam_error = 0;
  FileControl* entry = eng_check_file(data_file);
  if (!entry) return isam_set_error(engine_error, data_file);
  if (entry->header.file_type != FILE_TYPE_DATA) return isam_set_error(ERR_WRONG_FILE_KIND, data_file);
  if (check_writable(data_file)) return isam_error;
  int32_t p = dat_new_record(data_file);
  if (p == 0) return isam_set_error(engine_error, data_file);
  lck_adding = 1;
  if (int16_t rc = lck_take_record(p, data_file)) {
    // The position was never used: give it back, and its lock, which is in
    // no table.
    dat_release_record(data_file, p);
    lck_data_unlock(p, entry);
    eng_flush();
    return isam_set_error(rc, data_file);
  }
  if (dat_write_record(data_file, p, record) != 0) {
    isam_set_error(engine_error, data_file);
    isam_undo_keys(UndoKind::add, data_file, 0, record, p);
    return isam_error;
  }
  bool synced = false;
  for (int i = 0; index_at(data_file, i) >= 0; ++i) {
    int16_t x = index_at(data_file, i);
    if (key_build(x, record, work_key, 0) == 0) continue;
    // The record and the header that hands out its slot are on disk before
    // the first key that leads to them.
    if (!synced && flush_failed()) {
      isam_undo_keys(UndoKind::add, data_file, int16_t(i), record, p);
      return isam_error;
    }
    synced = true;
    if (idx_add_key(x, work_key, p, ISAM_SPLIT_MODE) != 0) {
      int16_t code = isam_set_error(engine_error, x);
      int done = add_took_effect(x, work_key, p, code) ? i + 1 : i;
      isam_undo_keys(UndoKind::add, data_file, int16_t(done), record, p);
      return isam_error;
    }
  }
  eng_defs[data_file].cur_position = p;
  eng_defs[data_file].cur_record = record;
  // With locking off or suspended the new record is in no table that a later
  // isam_lock would empty: its lock ends with the call.
  if (lck_state != 2) lck_data_unlock(p, entry);
  return finish();
}

namespace {

// One index's part in a rewrite: the keys the current and the new record
// build (with the position), and whether they differ.
struct KeyChange {
  int16_t index;
  bool remove_old;  // the old key is taken out
  bool add_new;     // the new key is put in
  uint8_t old_key[ENG_MAX_KEY];
  uint8_t new_key[ENG_MAX_KEY];
};

// Takes back a rewrite that failed: the new keys of the first `added`
// changes go out, the record on disk gets its old bytes back (when it may
// have been written), and the old keys of the first `removed` changes go
// in again, each step on disk before the next.
void undo_rewrite(const KeyChange* changes, int added, int removed, bool record_written,
                  int16_t data_file, int32_t p) {
  int16_t saved = engine_error;
  for (int i = added - 1; i >= 0; --i)
    if (changes[i].add_new) idx_delete_key(changes[i].index, changes[i].new_key, p);
  // When a step cannot be put on disk the ones after it stay undone: the
  // record is then found by none of the keys that changed, which a rebuild
  // mends, rather than by a key it may not carry.
  bool safe = eng_flush() == 0;
  if (safe && record_written) safe = dat_write_record(data_file, p, on_disk) == 0 && eng_flush() == 0;
  if (safe)
    for (int i = removed - 1; i >= 0; --i)
      if (changes[i].remove_old)
        idx_add_key(changes[i].index, changes[i].old_key, p, ISAM_SPLIT_MODE);
  eng_flush();
  engine_error = saved;
}

}  // namespace

// A key must never lead to a record that does not carry it, whichever of
// the writes not yet synced a crash drops: the old keys that change go out
// and reach the disk before the record is written, and the record reaches
// the disk before the new keys go in. Meanwhile the record is not found by
// the keys that change, as during any rewrite.
int16_t isam_rewrite_record(int16_t data_file, const void* buffer) {
  const uint8_t* record = static_cast<const uint8_t*>(buffer);
  int32_t p = isam_current_position(data_file);
  if (p == 0) return isam_error;
  const uint8_t* current = eng_defs[data_file].cur_record;
  KeyChange changes[ENG_MAX_INDEXES];
  int count = 0;
  bool any_removed = false;
  bool any_added = false;
  for (; index_at(data_file, count) >= 0; ++count) {
    KeyChange& c = changes[count];
    c.index = index_at(data_file, count);
    int16_t old_length = key_build(c.index, current, c.old_key, p);
    int16_t new_length = key_build(c.index, record, c.new_key, p);
    bool changed = idx_compare_keys(c.old_key, c.new_key, &eng_files[c.index]) != 0;
    c.remove_old = changed && old_length != 0;
    c.add_new = changed && new_length != 0;
    any_removed = any_removed || c.remove_old;
    any_added = any_added || c.add_new;
  }
  for (int i = 0; i < count; ++i) {
    const KeyChange& c = changes[i];
    if (!c.remove_old || idx_delete_key(c.index, c.old_key, p) == 0) continue;
    int16_t code = isam_set_error(engine_error, c.index);
    int done = delete_took_effect(c.index, c.old_key, p, code) ? i + 1 : i;
    undo_rewrite(changes, 0, done, false, data_file, p);
    return isam_error;
  }
  if (any_removed && flush_failed()) {
    undo_rewrite(changes, 0, count, false, data_file, p);
    return isam_error;
  }
  if (dat_write_record(data_file, p, record) != 0) {
    isam_set_error(engine_error, data_file);
    undo_rewrite(changes, 0, count, true, data_file, p);
    return isam_error;
  }
  if (any_added && flush_failed()) {
    undo_rewrite(changes, 0, count, true, data_file, p);
    return isam_error;
  }
  for (int i = 0; i < count; ++i) {
    const KeyChange& c = changes[i];
    if (!c.add_new || idx_add_key(c.index, c.new_key, p, ISAM_SPLIT_MODE) == 0) continue;
    int16_t code = isam_set_error(engine_error, c.index);
    int done = add_took_effect(c.index, c.new_key, p, code) ? i + 1 : i;
    undo_rewrite(changes, done, count, true, data_file, p);
    return isam_error;
  }
  eng_defs[data_file].cur_position = p;
  eng_defs[data_file].cur_record = record;
  return finish();
}

int16_t isam_delete_record(int16_t data_file) {
  int32_t p = isam_current_position(data_file);
  if (p == 0) return isam_error;
  const uint8_t* record = eng_defs[data_file].cur_record;
  int16_t all = 0;
  bool removed = false;
  for (; index_at(data_file, all) >= 0; ++all) {
    int16_t x = index_at(data_file, all);
    if (key_build(x, record, work_key, 0) == 0) continue;
    removed = true;
    if (idx_delete_key(x, work_key, p) != 0) {
      int16_t code = isam_set_error(engine_error, x);
      int done = delete_took_effect(x, work_key, p, code) ? all + 1 : all;
      isam_undo_keys(UndoKind::remove, data_file, int16_t(done), record, p);
      return isam_error;
    }
  }
  // The keys are gone on disk before the slot joins the deleted-record chain.
  if (removed && flush_failed()) {
    isam_undo_keys(UndoKind::remove, data_file, all, record, p);
    return isam_error;
  }
  if (dat_release_record(data_file, p) != 0) {
    isam_set_error(engine_error, data_file);
    isam_undo_keys(UndoKind::remove, data_file, all, record, p);
    return isam_error;
  }
  return finish();
}
