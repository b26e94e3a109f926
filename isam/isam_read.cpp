// The ISAM reads: an index search, then the record it leads to, locked when
// locking is on and checked against the key it was found by.
#include <cstring>

#include "engine.h"

namespace {

// A record as read, before the read check lets it reach the caller.
uint8_t fetched[65536];

bool has_string_segment(int16_t index) {
  for (const KeySegment& s : eng_defs[index].segments) {
    if (s.position < 0) break;
    if (s.mode == 4 || s.mode == 5) return true;
  }
  return false;
}

// The member entry of an index and its data file, for a read; null after
// setting isam_error.
FileControl* read_index(int16_t index) {
  isam_error = 0;
  FileControl* member = eng_check_file(index);
  if (!member) {
    isam_set_error(engine_error, index);
    return nullptr;
  }
  if (eng_defs[index].data_file < 0) {
    isam_set_error(ERR_WRONG_FILE_KIND, index);
    return nullptr;
  }
  return member;
}

// Next and previous start from the current record's key in this index.
FileControl* current_key(int16_t index) {
  FileControl* member = read_index(index);
  if (!member) return nullptr;
  const FileDefinition& data = eng_defs[eng_defs[index].data_file];
  if (data.cur_position == 0) {
    isam_set_error(ERR_NO_CURRENT, eng_defs[index].data_file);
    return nullptr;
  }
  if (key_build(index, data.cur_record, work_key, data.cur_position) == 0) {
    isam_set_error(ERR_NOT_FOUND, index);
    return nullptr;
  }
  return member;
}

// Each data file's current record as the engine last read, added or
// rewrote it; the caller's buffer may have been edited since. Room of its
// own for each, so that keeping it, at the end of a change, never allocates:
// a failed allocation would leave a change made and reported as failed.
uint8_t current_copies[ENG_MAX_FILES][65536];

}  // namespace

void isam_keep_current(int16_t data_file, int32_t position, const uint8_t* record) {
  std::memcpy(current_copies[data_file], record, eng_files[data_file].header.record_length);
  eng_defs[data_file].cur_position = position;
  eng_defs[data_file].cur_record = record;
}

const uint8_t* isam_current_copy(int16_t data_file) { return current_copies[data_file]; }

int16_t isam_verify_read(int16_t index, int32_t position, void* buffer) {
  int16_t data_file = eng_defs[index].data_file;
  if (dat_read_record(data_file, position, buffer) != 0)
    return isam_set_error(engine_error, data_file);
  const uint8_t* record = static_cast<const uint8_t*>(buffer);
  if (eng_files[data_file].header.file_type == FILE_TYPE_DATA &&
      record[DAT_MARK_OFFSET] == DELETED_MARK)
    return isam_set_error(ERR_RECORD_CHANGED, data_file);
  if (!has_string_segment(index)) {
    uint8_t key[ENG_MAX_KEY];
    if (key_build(index, record, key, position) == 0 ||
        idx_compare_keys(key, read_key, &eng_files[index]) != 0)
      return isam_set_error(ERR_RECORD_CHANGED, data_file);
  }
  // A record that a power loss left half old, half new is no version of the
  // card: it is refused like one that no longer matches its key (a write
  // still under way reads whole once its writer's lock is gone).
  if (dat_record_torn(data_file, position, record))
    return isam_set_error(ERR_RECORD_CHANGED, data_file);
  return 0;
}

namespace {

// The record read again, to compare with the first read.
uint8_t fetched_again[65536];

// A read in locking mode without placing the record's lock: the record read
// twice, alike both times and checked as a locked read checks it, and then
// no other program's lock on it that the read's own would have met. A
// writer holds its lock until its write is done, so a record read while a
// write was under way is seen as held. false: the read is made under the
// lock instead, with every outcome that has.
bool fetch_unplaced(int16_t index, int32_t position) {
  int16_t data_file = eng_defs[index].data_file;
  if (!lck_read_unplaced(position, data_file)) return false;
  bool whole =
      isam_verify_read(index, position, fetched) == 0 &&
      dat_read_record(data_file, position, fetched_again) == 0 &&
      std::memcmp(fetched, fetched_again, eng_files[data_file].header.record_length) == 0 &&
      lck_enter_unplaced(position, data_file) == 0;
  if (!whole) isam_error = engine_error = 0;
  return whole;
}

}  // namespace

int16_t isam_fetch_found(int16_t index, int32_t position, void* buffer) {
  if (position == 0) return isam_set_error(engine_error ? engine_error : ERR_NOT_FOUND, index);
  int16_t data_file = eng_defs[index].data_file;
  if (fetch_unplaced(index, position)) {
    std::memcpy(buffer, fetched, eng_files[data_file].header.record_length);
    isam_keep_current(data_file, position, static_cast<const uint8_t*>(buffer));
    return isam_set_error(0, 0);
  }
  if (int16_t rc = lck_take_record(position, data_file)) return rc;
  // The caller's buffer holds the current record, from which the next and
  // previous reads build their key: a record that fails the check must not
  // reach it.
  if (int16_t rc = isam_verify_read(index, position, fetched)) return rc;
  std::memcpy(buffer, fetched, eng_files[data_file].header.record_length);
  isam_keep_current(data_file, position, static_cast<const uint8_t*>(buffer));
  return isam_set_error(0, 0);
}

// Searches of a read with shared locks. A writer's change is complete once
// its lock is gone, which the read waited for: one search more sees it, the
// others cover writers that follow. A record that never matches its key is
// damage, reported after the last.
constexpr int READ_SEARCH_TRIES = 16;

// The search, then the record it found. A reader that takes shared locks
// (no change follows) does not give up when a writer changed or deleted the
// record between the two: it searches again from the same key.
template <class Search>
int16_t search_and_fetch(int16_t index, void* buffer, Search search) {
  for (int tries = 1;; ++tries) {
    int32_t position = search();
    int16_t rc = isam_fetch_found(index, position, buffer);
    if (rc != ERR_RECORD_CHANGED || lck_state != LCK_STATE_READ || tries >= READ_SEARCH_TRIES)
      return rc;
    lck_release_record(position, eng_defs[index].data_file);
  }
}

int16_t isam_read_eq(int16_t index, const void* key, void* buffer) {
  FileControl* member = read_index(index);
  if (!member) return isam_error;
  std::memcpy(read_key, key, size_t(member->header.key_length));
  return search_and_fetch(index, buffer, [&] { return idx_find_eq(index, read_key); });
}

int16_t isam_read_ge(int16_t index, const void* key, void* buffer) {
  if (!read_index(index)) return isam_error;
  uint8_t target[ENG_MAX_KEY];
  std::memcpy(target, key, size_t(eng_files[index].header.key_length));
  return search_and_fetch(index, buffer, [&] { return idx_find_ge(index, target, read_key); });
}

int16_t isam_read_le(int16_t index, const void* key, void* buffer) {
  if (!read_index(index)) return isam_error;
  uint8_t target[ENG_MAX_KEY];
  std::memcpy(target, key, size_t(eng_files[index].header.key_length));
  return search_and_fetch(index, buffer, [&] { return idx_find_le(index, target, read_key); });
}

int16_t isam_read_first(int16_t index, void* buffer) {
  if (!read_index(index)) return isam_error;
  return search_and_fetch(index, buffer, [&] { return idx_find_first(index, read_key); });
}

int16_t isam_read_last(int16_t index, void* buffer) {
  if (!read_index(index)) return isam_error;
  return search_and_fetch(index, buffer, [&] { return idx_find_last(index, read_key); });
}

int16_t isam_read_next(int16_t index, void* buffer) {
  if (!current_key(index)) return isam_error;
  return search_and_fetch(index, buffer, [&] { return idx_find_next(index, work_key, read_key); });
}

int16_t isam_read_prev(int16_t index, void* buffer) {
  if (!current_key(index)) return isam_error;
  return search_and_fetch(index, buffer, [&] { return idx_find_prev(index, work_key, read_key); });
}
