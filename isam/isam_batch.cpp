// Batches of adds: many records written with one sync of the data file, then
// their keys entered with one sync of the indexes.
#include <cstdlib>
#include <cstring>

#include "engine.h"

namespace {

struct Batch {
  int16_t data_file = -1;  // -1: no batch begun
  uint16_t length = 0;     // record length
  int count = 0;
  uint8_t* records = nullptr;  // ISAM_BATCH_RECORDS copies, malloc'd as the engine's tables
  int32_t positions[ISAM_BATCH_RECORDS];
  int16_t refusals[ISAM_BATCH_RECORDS];  // 0, or the code that refused the record
};
Batch batch;

const uint8_t* record_at(int i) { return batch.records + size_t(i) * batch.length; }

// Whether an index that allows no equal keys holds a key of record: 1 yes,
// 0 no, -1 the search failed (engine_error).
int key_taken(int16_t data_file, const uint8_t* record) {
  const FileDefinition& def = eng_defs[data_file];
  for (int i = 0; i < ENG_MAX_INDEXES && def.index_list[i] >= 0; ++i) {
    int16_t x = def.index_list[i];
    if (eng_files[x].header.duplicates == 1) continue;
    uint8_t key[ENG_MAX_KEY];
    if (key_build(x, record, key, 0) == 0) continue;
    engine_error = 0;
    if (idx_find_eq(x, key) != 0) return 1;
    if (engine_error != 0) return -1;
  }
  return 0;
}

}  // namespace

int16_t isam_batch_begin(int16_t data_file) {
  isam_error = 0;
  FileControl* entry = eng_check_file(data_file);
  if (!entry) return isam_set_error(engine_error, data_file);
  if (entry->header.file_type != FILE_TYPE_DATA)
    return isam_set_error(ERR_WRONG_FILE_KIND, data_file);
  if (eng_read_only) return isam_set_error(ERR_READ_ONLY, data_file);
  isam_batch_end();
  uint16_t length = entry->header.record_length;
  batch.records = static_cast<uint8_t*>(std::malloc(size_t(length) * ISAM_BATCH_RECORDS));
  if (!batch.records) return isam_set_error(ERR_NO_MEMORY, data_file);
  batch.data_file = data_file;
  batch.length = length;
  batch.count = 0;
  return 0;
}

int16_t isam_batch_add(const void* buffer) {
  const uint8_t* record = static_cast<const uint8_t*>(buffer);
  isam_error = 0;
  int16_t d = batch.data_file;
  if (d < 0) return isam_set_error(ERR_NO_CURRENT, -1);
  if (isam_builds_no_key(d, record)) return isam_add_record(d, record);
  if (batch.count == ISAM_BATCH_RECORDS) return isam_set_error(ERR_FILE_FULL, d);
  switch (key_taken(d, record)) {
    case 1:
      return isam_set_error(ERR_DUPLICATE_KEY, d);
    case -1:
      return isam_set_error(engine_error, d);
    default:
      break;
  }
  std::memcpy(batch.records + size_t(batch.count) * batch.length, record, batch.length);
  ++batch.count;
  return 0;
}

int isam_batch_count() { return batch.data_file < 0 ? 0 : batch.count; }

int16_t isam_batch_commit(IsamRefused refused, void* context) {
  isam_error = 0;
  int16_t d = batch.data_file;
  if (d < 0) return isam_set_error(ERR_NO_CURRENT, -1);
  int n = batch.count;
  batch.count = 0;
  FileControl* entry = &eng_files[d];
  int16_t failure = 0, failed_file = d;
  int stored = 0;  // records before this one are stored, unless refused
  // Refusals are told once the commit is over, so that refused may change
  // the set itself.
  auto tell = [&]() {
    for (int i = 0; refused && i < n; ++i)
      if (i >= stored || batch.refusals[i] != 0)
        refused(i, i >= stored ? failure : batch.refusals[i], context);
    if (failure != 0) return isam_set_error(failure, failed_file);
    isam_error = 0;
    return int16_t(0);
  };
  if (n == 0) return 0;
  if (isam_begin_change(d) != 0) {
    failure = isam_error, failed_file = isam_error_file;
    return tell();
  }
  // Every record is written first, its slot locked as an add's is, and no
  // key leads to it yet. Room for them all is made at once, best effort:
  // the adds grow the file as ever where it falls short.
  (void)dat_make_room(d, n);
  int written = 0;
  for (; written < n; ++written) {
    batch.refusals[written] = 0;
    int32_t p = dat_new_record(d);
    if (p == 0) {
      failure = engine_error;
      break;
    }
    if (int16_t rc = dat_write_record(d, p, record_at(written)); rc != 0) {
      failure = rc;
      isam_release_unkeyed(d, p);
      (void)lck_data_unlock(p, entry);  // a release stands or waits either way
      break;
    }
    batch.positions[written] = p;
  }
  stored = written;
  // The records, and the headers that hand out their slots, are on disk
  // before the first key that leads to any of them.
  if (eng_flush() != 0) {
    failure = ERR_WRITE, failed_file = eng_flush_failed_file;
    stored = 0;
  }
  for (int i = 0; i < written; ++i) {
    int32_t p = batch.positions[i];
    if (i >= stored) {
      isam_release_unkeyed(d, p);
    } else if (isam_enter_keys(d, record_at(i), p) != 0) {
      // A key taken meanwhile refuses its record alone; anything else ends
      // the commit there.
      if (isam_error == ERR_DUPLICATE_KEY) {
        batch.refusals[i] = ERR_DUPLICATE_KEY;
      } else {
        failure = isam_error, failed_file = isam_error_file;
        stored = i;
      }
    }
    // As an add's with locking off: until its keys are in, check takes the
    // record for a change under way. Slots handed out one after the other
    // make one range of locks.
    (void)lck_data_unlock(p, entry);
  }
  // A failed last sync refuses none: reads find every record whose keys went in.
  if (eng_flush() != 0 && failure == 0) failure = ERR_WRITE, failed_file = eng_flush_failed_file;
  return tell();
}

void isam_batch_end() {
  batch.data_file = -1;
  batch.count = 0;
  std::free(batch.records);
  batch.records = nullptr;
}

void isam_batch_forget() { isam_batch_end(); }
