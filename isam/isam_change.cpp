// The ISAM changes: add, rewrite and delete a record, keeping every index of
// its data file in step, and the undo of a change that failed halfway.
#include <cstring>
#include <vector>

#include "engine.h"

namespace {

constexpr int16_t ISAM_SPLIT_MODE = IDX_SPLIT_EVEN;

int16_t index_at(int16_t data_file, int i) {
  return i < ENG_MAX_INDEXES ? eng_defs[data_file].index_list[i] : int16_t(-1);
}

// Whether the record builds no key in any index of its data file. Such a
// record is found by no key that could tell a write of it cut off by a power
// loss from a whole one (an add's record is on disk before its first key, a
// release's keys are gone before its mark): its writes are guarded by the
// record checks instead.
bool unkeyed(int16_t data_file, const uint8_t* record) {
  for (int i = 0; index_at(data_file, i) >= 0; ++i)
    if (key_build(index_at(data_file, i), record, work_key, 0) != 0) return false;
  return true;
}

// Releases the slot of a record that leaves the file.
int16_t release_slot(int16_t data_file, int32_t p, const uint8_t* record) {
  return unkeyed(data_file, record) ? dat_release_guarded(data_file, p)
                                    : dat_release_record(data_file, p);
}

// The record at p as it is before a guarded write changes it.
uint8_t slot_before[65536];

// Guards the write of record into the slot at p, which holds what it holds
// now; 0 or the code left in isam_error.
int16_t guard_slot(int16_t data_file, int32_t p, const uint8_t* record) {
  if (dat_read_record(data_file, p, slot_before) != 0 ||
      dat_guard_write(data_file, p, slot_before, record) != 0)
    return isam_set_error(engine_error, data_file);
  return 0;
}

// Slots of refused adds and moves whose release could not be made when they
// were refused: the data header lock stayed with other programs past every
// try (as while a replicated volume's syncs take a second each). No key
// leads to them and no other program uses them while this one has the set
// open; they are released at the start of the next change, or at close.
struct LateRelease {
  int16_t data_file;
  int32_t position;
  bool guarded;  // its record builds no key (see release_slot)
};
std::vector<LateRelease> late_releases;

void release_or_keep(int16_t data_file, int32_t position, bool guarded) {
  int16_t rc =
      guarded ? dat_release_guarded(data_file, position) : dat_release_record(data_file, position);
  if (rc != 0) late_releases.push_back({data_file, position, guarded});
}

// Whether a change may begin: nothing is changed while reads take shared
// locks. A file of the change whose sync failed since is written no more
// through its descriptor; it is opened again first, or the change is refused
// with the reason.
int16_t check_writable(int16_t data_file) {
  if (lck_state == LCK_STATE_READ) return isam_set_error(ERR_READ_ONLY, data_file);
  auto writable = [](int16_t file) {
    FileControl* e = &eng_files[file];
    return eng_reopen_failed(e) == 0 && eng_check_writable(e) == 0;
  };
  if (!writable(data_file)) return isam_set_error(engine_error, data_file);
  for (int i = 0; index_at(data_file, i) >= 0; ++i) {
    int16_t x = index_at(data_file, i);
    if (eng_files[x].open_state != OPEN_STATE_CLOSED && !writable(x))
      return isam_set_error(engine_error, x);
  }
  isam_release_late();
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

// Whether the record at p is still the one this program holds as current,
// byte for byte. Since it was read (or added, or rewritten) another user may
// have changed it, or deleted it and even added a new record into the freed
// slot: a rewrite would then undo the other user's change unseen, or write
// over a slot of the deleted-record chain, or over another record while its
// keys lead to our data. 0, or the code to report.
int16_t check_unchanged(int16_t data_file, int32_t p) {
  if (dat_read_record(data_file, p, on_disk) != 0) return engine_error;
  if (on_disk[DAT_MARK_OFFSET] == DELETED_MARK) return ERR_RECORD_CHANGED;
  size_t length = eng_files[data_file].header.record_length;
  if (std::memcmp(on_disk, isam_current_copy(data_file), length) != 0) return ERR_RECORD_CHANGED;
  return 0;
}

// A flush within or at the end of a change: a failed sync is the change's
// error (ERR_WRITE, naming the file), left in isam_error.
bool flush_failed() {
  if (eng_flush() == 0) return false;
  isam_set_error(ERR_WRITE, eng_flush_failed_file);
  return true;
}

// The flush that ends a completed change, then the clearing of the checks of
// the records it guarded (positions 0: none).
int16_t finish(int16_t data_file = -1, int32_t guarded = 0, int32_t also_guarded = 0) {
  if (flush_failed()) return isam_error;
  for (int32_t p : {guarded, also_guarded})
    if (p != 0 && dat_settle(data_file, p) != 0) return isam_set_error(engine_error, data_file);
  return 0;
}

// A position for a new record, locked by the allocation and entered in the
// lock table; 0 after isam_set_error when none could be had. A position whose
// lock could not be entered was never used: it is given back, and its lock,
// which is in no table.
int32_t new_locked_record(int16_t data_file) {
  int32_t p = dat_new_record(data_file);
  if (p == 0) {
    isam_set_error(engine_error, data_file);
    return 0;
  }
  lck_adding = 1;
  if (int16_t rc = lck_take_record(p, data_file)) {
    // Rollback, best effort: the lock's failure is the one reported.
    (void)dat_release_record(data_file, p);
    (void)lck_data_unlock(p, &eng_files[data_file]);
    (void)eng_flush();
    isam_set_error(rc, data_file);
    return 0;
  }
  return p;
}

}  // namespace

void isam_release_late() {
  if (late_releases.empty()) return;
  int16_t saved = engine_error;
  std::vector<LateRelease> tries;
  tries.swap(late_releases);
  for (const LateRelease& r : tries) release_or_keep(r.data_file, r.position, r.guarded);
  (void)eng_flush();  // as at the end of a change; a failure is the next change's
  engine_error = saved;
}

void isam_forget_late() { late_releases.clear(); }

int16_t isam_begin_change(int16_t data_file) { return check_writable(data_file); }

bool isam_builds_no_key(int16_t data_file, const uint8_t* record) {
  return unkeyed(data_file, record);
}

int16_t isam_enter_keys(int16_t data_file, const uint8_t* record, int32_t p) {
  for (int i = 0; index_at(data_file, i) >= 0; ++i) {
    int16_t x = index_at(data_file, i);
    if (key_build(x, record, work_key, 0) == 0) continue;
    if (idx_add_key(x, work_key, p, ISAM_SPLIT_MODE) != 0) {
      int16_t code = isam_set_error(engine_error, x);
      int done = add_took_effect(x, work_key, p, code) ? i + 1 : i;
      isam_undo_keys(UndoKind::add, data_file, int16_t(done), record, p);
      return isam_error;
    }
  }
  return 0;
}

void isam_release_unkeyed(int16_t data_file, int32_t p) { release_or_keep(data_file, p, false); }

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
  bool keys_out = true;
  for (int i = done - 1; i >= 0; --i) {
    int16_t x = index_at(data_file, i);
    if (key_build(x, record, work_key, 0) == 0) continue;
    // A key that cannot go back (another user has taken it since) leaves
    // the record found by no index: rebuild frees it into its recovery file.
    if (kind == UndoKind::add)
      keys_out = idx_delete_key(x, work_key, position) == 0 && keys_out;
    else
      (void)idx_add_key(x, work_key, position, ISAM_SPLIT_MODE);  // as above
  }
  // The keys go before the record, and reach the disk before it is
  // released, so no key ever leads to a free slot, not even after a crash.
  // When a key stays in, or that sync fails, the slot stays allocated.
  if (kind == UndoKind::add && keys_out && eng_flush() == 0) {
    release_or_keep(data_file, position, unkeyed(data_file, record));
    // The new record's lock is in no table with locking off or suspended;
    // a release that failed left it in place.
    if (lck_state != LCK_STATE_ON) (void)lck_data_unlock(position, &eng_files[data_file]);
  }
  (void)eng_flush();  // best effort: the change's own failure is reported
  engine_error = saved;
}

int16_t isam_add_record(int16_t data_file, const void* buffer) {
  const uint8_t* record = static_cast<const uint8_t*>(buffer);
  isam_error = 0;
  FileControl* entry = eng_check_file(data_file);
  if (!entry) return isam_set_error(engine_error, data_file);
  if (entry->header.file_type != FILE_TYPE_DATA)
    return isam_set_error(ERR_WRONG_FILE_KIND, data_file);
  if (check_writable(data_file)) return isam_error;
  int32_t p = new_locked_record(data_file);
  if (p == 0) return isam_error;
  bool guarded = unkeyed(data_file, record);
  if (guarded && guard_slot(data_file, p, record) != 0) {
    isam_undo_keys(UndoKind::add, data_file, 0, record, p);
    return isam_error;
  }
  if (dat_write_record(data_file, p, record) != 0) {
    isam_set_error(engine_error, data_file);
    isam_undo_keys(UndoKind::add, data_file, 0, record, p);
    return isam_error;
  }
  // The record and the header that hands out its slot are on disk before
  // the first key that leads to them.
  if (!guarded && flush_failed()) {
    isam_undo_keys(UndoKind::add, data_file, 0, record, p);
    return isam_error;
  }
  if (isam_enter_keys(data_file, record, p) != 0) return isam_error;
  isam_keep_current(data_file, p, record);
  // With locking off or suspended the new record is in no table that a later
  // isam_lock would empty: its lock ends with the call.
  if (lck_state != LCK_STATE_ON) (void)lck_data_unlock(p, entry);  // the add stands either way
  return finish(data_file, guarded ? p : 0);
}

namespace {

// One index change of a rewrite that moves its record, kept so that a
// failure can take the changes back in reverse order.
struct KeyStep {
  int16_t index;
  bool added;  // the key went in (else out)
  int32_t position;
  uint8_t key[ENG_MAX_KEY];
};

struct Moves {
  KeyStep steps[2 * ENG_MAX_INDEXES];
  int count = 0;
};

// One key in or out, entered in moves when it took effect. 0 or the code,
// left in isam_error.
int16_t move_key(Moves* moves, int16_t x, const uint8_t* key, int32_t p, bool add) {
  int16_t rc = add ? idx_add_key(x, key, p, ISAM_SPLIT_MODE) : idx_delete_key(x, key, p);
  bool done = rc == 0;
  if (rc != 0) {
    int16_t code = isam_set_error(engine_error, x);
    done = add ? add_took_effect(x, key, p, code) : delete_took_effect(x, key, p, code);
  }
  if (done) {
    KeyStep& step = moves->steps[moves->count++];
    step.index = x;
    step.added = add;
    step.position = p;
    for (int i = 0; i < ENG_MAX_KEY; ++i) step.key[i] = key[i];
  }
  return rc;
}

// Takes back the key changes of a failed move, the last first, so that the
// old record's keys are in again before the new record's go: the card stays
// found by keys it carries. A step that fails (a key another user has taken
// since cannot go back) ends the undo there, noticed; the new record is then
// kept, since keys may lead to it. Otherwise the new record's slot is freed
// once no key on disk leads to it.
void undo_move(const Moves& moves, int16_t data_file, int32_t q, const uint8_t* record) {
  int16_t saved = engine_error;
  bool complete = true;
  for (int i = moves.count - 1; i >= 0 && complete; --i) {
    const KeyStep& s = moves.steps[i];
    complete = (s.added ? idx_delete_key(s.index, s.key, s.position)
                        : idx_add_key(s.index, s.key, s.position, ISAM_SPLIT_MODE)) == 0;
  }
  if (complete && eng_flush() == 0) {
    release_or_keep(data_file, q, unkeyed(data_file, record));
    if (lck_state != LCK_STATE_ON) (void)lck_data_unlock(q, &eng_files[data_file]);  // in no table
  }
  (void)eng_flush();  // best effort: the change's own failure is reported
  engine_error = saved;
}

// Whether the new record builds, in some index, a key other than the
// current record's (compared without the position).
bool keys_change(int16_t data_file, const uint8_t* current, const uint8_t* record, int32_t p) {
  for (int i = 0; index_at(data_file, i) >= 0; ++i) {
    int16_t x = index_at(data_file, i);
    uint8_t old_key[ENG_MAX_KEY], new_key[ENG_MAX_KEY];
    int16_t old_length = key_build(x, current, old_key, p);
    int16_t new_length = key_build(x, record, new_key, p);
    if (old_length != new_length) return true;
    if (new_length && idx_compare_keys(old_key, new_key, &eng_files[x]) != 0) return true;
  }
  return false;
}

// A rewrite that changes a key moves the card to a new slot, as an add of
// the new version followed by a delete of the old one: the new record is on
// disk before its keys, its keys before the old keys go out, and the old
// keys are out on disk before the old slot is freed. Whichever step a crash
// cuts off, every key leads to a record that carries it, and the card is
// found by the keys of one version or the other (for a moment, both). A key
// that is taken refuses the rewrite before any key of the old version has
// changed, and no other user can take the old keys meanwhile.
int16_t rewrite_moving(int16_t data_file, int32_t p, const uint8_t* record) {
  const uint8_t* current = isam_current_copy(data_file);
  FileControl* entry = &eng_files[data_file];
  int32_t q = new_locked_record(data_file);
  if (q == 0) return isam_error;
  Moves moves;
  auto fail = [&]() {
    undo_move(moves, data_file, q, record);
    return isam_error;
  };
  bool new_guarded = unkeyed(data_file, record);
  if (new_guarded && guard_slot(data_file, q, record) != 0) return fail();
  if (dat_write_record(data_file, q, record) != 0) {
    isam_set_error(engine_error, data_file);
    return fail();
  }
  if (flush_failed()) return fail();
  // A unique index in which both versions build the same key holds it for
  // the old record until the old key is out: that key moves afterwards.
  bool moves_later[ENG_MAX_INDEXES] = {};
  uint8_t old_key[ENG_MAX_INDEXES][ENG_MAX_KEY];
  uint8_t new_key[ENG_MAX_INDEXES][ENG_MAX_KEY];
  int16_t old_length[ENG_MAX_INDEXES], new_length[ENG_MAX_INDEXES];
  int count = 0;
  for (; index_at(data_file, count) >= 0; ++count) {
    int16_t x = index_at(data_file, count);
    old_length[count] = key_build(x, current, old_key[count], p);
    new_length[count] = key_build(x, record, new_key[count], q);
    moves_later[count] = eng_files[x].header.duplicates != 1 && old_length[count] &&
                         new_length[count] &&
                         idx_compare_keys(old_key[count], new_key[count], &eng_files[x]) == 0;
  }
  for (int i = 0; i < count; ++i)
    if (new_length[i] && !moves_later[i] &&
        move_key(&moves, index_at(data_file, i), new_key[i], q, true) != 0)
      return fail();
  if (flush_failed()) return fail();
  for (int i = 0; i < count; ++i) {
    int16_t x = index_at(data_file, i);
    if (old_length[i] && move_key(&moves, x, old_key[i], p, false) != 0) return fail();
    if (moves_later[i] && move_key(&moves, x, new_key[i], q, true) != 0) return fail();
  }
  if (flush_failed()) return fail();
  // No key leads to the old slot any more. A release that fails leaves the
  // old record as it was, and the undo puts its keys back.
  bool old_guarded = unkeyed(data_file, current);
  if (release_slot(data_file, p, current) != 0) {
    isam_set_error(engine_error, data_file);
    return fail();
  }
  isam_keep_current(data_file, q, record);
  if (lck_state != LCK_STATE_ON) (void)lck_data_unlock(q, entry);  // the move stands either way
  return finish(data_file, new_guarded ? q : 0, old_guarded ? p : 0);
}

}  // namespace

int16_t isam_rewrite_record(int16_t data_file, const void* buffer) {
  const uint8_t* record = static_cast<const uint8_t*>(buffer);
  int32_t p = isam_current_position(data_file);
  if (p == 0) return isam_error;
  if (keys_change(data_file, isam_current_copy(data_file), record, p))
    return rewrite_moving(data_file, p, record);
  // Every key stays: only the record changes, in its place, which no key
  // can tell from a mix of the two versions.
  if (guard_slot(data_file, p, record) != 0) return isam_error;
  if (dat_write_record(data_file, p, record) != 0) {
    isam_set_error(engine_error, data_file);
    // In case part of it reached the file.
    int16_t saved = engine_error;
    (void)dat_write_record(data_file, p, isam_current_copy(data_file));  // best effort
    (void)eng_flush();
    engine_error = saved;
    return isam_error;  // the entry stays: the record may be either version, or a mix
  }
  isam_keep_current(data_file, p, record);
  return finish(data_file, p);
}

int16_t isam_delete_record(int16_t data_file) {
  int32_t p = isam_current_position(data_file);
  if (p == 0) return isam_error;
  const uint8_t* record = isam_current_copy(data_file);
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
  if (release_slot(data_file, p, record) != 0) {
    isam_set_error(engine_error, data_file);
    isam_undo_keys(UndoKind::remove, data_file, all, record, p);
    return isam_error;
  }
  return finish(data_file, removed ? 0 : p);
}
