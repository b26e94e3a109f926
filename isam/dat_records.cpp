// Data files: reading and writing records, allocation from the deleted-record
// chain or the end of the file, release, growth and the index key counts.
// The layout of a deleted record is in engine.h.
#include <algorithm>
#include <cstring>

#include "engine.h"

int16_t dat_check_position(FileControl* entry, int32_t position) {
  if (position == 0) return eng_set_error(ERR_NULL_POSITION);
  FileControl* host = eng_host(entry);
  if (position <= host->header.logical_end) return 0;
  // Another user may have grown the file since the header was read.
  int16_t rc = eng_read_headers(host);
  if (rc) return rc;
  if (position <= host->header.logical_end) return 0;
  return eng_set_error(ERR_BEYOND_END);
}

static int16_t record_io(int16_t direction, int16_t file, int32_t position, void* buffer) {
  engine_error = 0;
  FileControl* entry = eng_check_file(file);
  if (!entry) return engine_error;
  int16_t rc = dat_check_position(entry, position);
  if (rc) return rc;
  if (!buffer) return eng_set_error(ERR_NO_BUFFER);
  return eng_block_io(direction, entry, position, buffer, entry->header.record_length);
}

int16_t dat_read_record(int16_t file, int32_t position, void* buffer) {
  return record_io(ENG_IO_READ, file, position, buffer);
}

int16_t dat_write_record(int16_t file, int32_t position, const void* buffer) {
  return record_io(ENG_IO_WRITE, file, position, const_cast<void*>(buffer));
}

int32_t eng_extend_file(FileControl* entry, uint16_t size) {
  FileControl* host = eng_host(entry);
  FileHeader& h = host->header;
  int32_t old = h.logical_end;
  int32_t old_physical = h.physical_end;
  int64_t end = int64_t(old) + size;
  if (end > INT32_MAX || old == INT32_MAX) {
    eng_set_error(ERR_FILE_FULL);
    return 0;
  }
  // A write that fails (a full disk) gives the space back: the header, which
  // the caller writes only on success, never claims space the file lacks.
  auto refuse = [&]() -> int32_t {
    h.logical_end = old;
    h.physical_end = old_physical;
    return 0;
  };
  h.logical_end = int32_t(end);
  if (h.logical_end <= h.physical_end) return old + 1;
  bool data = h.file_type == FILE_TYPE_DATA && h.record_length > 0;
  if (h.grow_size <= size) {
    h.physical_end = h.logical_end;
    // The new space is written whole (a record slot marked deleted) before
    // the header hands it out: on a full disk the change fails here, before
    // anything that another user can see has changed.
    static uint8_t deleted_slot[65536] = {DELETED_MARK};
    static uint8_t zeros[65536] = {};
    if (eng_block_io(ENG_IO_WRITE, host, old + 1, data ? deleted_slot : zeros, size) != 0)
      return refuse();
    return old + 1;
  }
  int64_t physical = h.physical_end < int32_t(h.grow_size) - 1
                         ? int64_t(h.grow_size) - 1
                         : int64_t(h.physical_end) + h.grow_size;
  if (physical > INT32_MAX) physical = h.logical_end;
  h.physical_end = int32_t(physical);
  if (h.physical_end < h.logical_end) {
    h.physical_end = h.logical_end;
    return old + 1;
  }
  uint8_t mark = DELETED_MARK;
  if (eng_block_io(ENG_IO_WRITE, host, h.physical_end, &mark, 1) != 0) return refuse();
  // Every slot of the new space looks deleted to a reader until it is handed
  // out; the slots are reached through logical_end, not the chain.
  if (data) {
    for (int64_t q = int64_t(old) + 1; q < h.physical_end; q += h.record_length) {
      if (eng_block_io(ENG_IO_WRITE, host, int32_t(q), &mark, 1) != 0) return refuse();
    }
    // The marks must be on disk before a header that moves logical_end over
    // them: after a power loss an unmarked slot inside logical_end would read
    // as a live record of zeros.
    if (eng_flush() != 0) return refuse();
  }
  if (eng_reopen(host) != 0) {
    eng_set_error(ERR_REOPEN_AFTER_GROW);
    return refuse();
  }
  return old + 1;
}

int32_t dat_new_record(int16_t file) {
  engine_error = 0;
  FileControl* entry = eng_check_file(file);
  if (!entry) return 0;
  if (entry->header.file_type != FILE_TYPE_DATA) {
    eng_set_error(ERR_WRONG_FILE_KIND);
    return 0;
  }
  if (eng_check_writable(entry)) return 0;
  if (lck_data_lock(0, entry) != 0) return 0;
  auto fail = [&](int16_t code) -> int32_t {
    (void)lck_data_unlock(0, entry);  // the failure reported is the one before
    eng_set_error(code);
    return 0;
  };
  if (eng_read_headers(entry) != 0) return fail(engine_error);
  int32_t p = entry->header.free_head;
  if (p == 0) {
    p = eng_extend_file(entry, entry->header.record_length);
    if (p == 0) return fail(engine_error);
  } else {
    uint8_t link[DAT_LINK_SIZE];
    if (eng_block_io(ENG_IO_READ, entry, p, link, DAT_LINK_SIZE) != 0) return fail(engine_error);
    if (link[DAT_MARK_OFFSET] != DELETED_MARK) return fail(ERR_BAD_FREE_CHAIN);
    entry->header.free_head = eng_get_i32(link + DAT_NEXT_OFFSET);
  }
  if (lck_data_lock(p, entry) != 0) return fail(engine_error);
  if (int16_t code = eng_write_headers(entry)) {
    // The position is not handed out, so its lock must not outlive the call.
    (void)lck_data_unlock(p, entry);  // the header write's failure is reported
    return fail(code);
  }
  if (lck_data_unlock(0, entry) != 0) return 0;
  return p;
}

int16_t dat_make_room(int16_t file, int32_t count) {
  engine_error = 0;
  FileControl* entry = eng_check_file(file);
  if (!entry) return engine_error;
  if (eng_check_writable(entry)) return engine_error;
  if (lck_data_lock(0, entry) != 0) return engine_error;
  auto done = [&](int16_t code) {
    (void)lck_data_unlock(0, entry);  // the code reported is the one before
    return code == 0 ? int16_t(0) : eng_set_error(code);
  };
  if (eng_read_headers(entry) != 0) return done(engine_error);
  FileHeader& h = entry->header;
  int64_t length = h.record_length;
  int64_t end = int64_t(h.logical_end) + count * length;
  // Slots of the chain come first; space past the limit is refused by the adds.
  if (h.free_head != 0 || end <= h.physical_end || end > INT32_MAX || length == 0) return done(0);
  // Every slot of the new space is marked deleted before the header that
  // holds it, as a growth marks it: one write per block of slots, one sync.
  constexpr int64_t BLOCK = 64 * 512;
  static uint8_t block[BLOCK];
  int64_t first_new = int64_t(h.physical_end) + 1;
  for (int64_t at = first_new; at <= end; at += BLOCK) {
    int64_t n = std::min(BLOCK, end + 1 - at);
    std::memset(block, 0, size_t(n));
    // Slots start at logical_end + 1 + k * length; the first that starts
    // at or after at:
    int64_t base = int64_t(h.logical_end) + 1;
    int64_t q = at <= base ? base : base + (at - base + length - 1) / length * length;
    for (; q < at + n; q += length) block[q - at] = DELETED_MARK;
    if (eng_block_io(ENG_IO_WRITE, entry, int32_t(at), block, uint16_t(n)) != 0)
      return done(engine_error);
  }
  if (eng_flush() != 0) return done(engine_error);
  int32_t old_physical = h.physical_end;
  h.physical_end = int32_t(end);
  if (eng_write_headers(entry) != 0) {
    h.physical_end = old_physical;
    return done(engine_error);
  }
  return done(0);
}

namespace {

// A guarded release's record before and after its mark and link.
uint8_t released_before[65536];
uint8_t released_after[65536];

int16_t release(int16_t file, int32_t position, bool guard) {
  engine_error = 0;
  FileControl* entry = eng_check_file(file);
  if (!entry) return engine_error;
  int16_t rc = dat_check_position(entry, position);
  if (rc) return rc;
  if (entry->header.file_type != FILE_TYPE_DATA) return eng_set_error(ERR_WRONG_FILE_KIND);
  if ((rc = eng_check_writable(entry))) return rc;
  if ((rc = lck_data_lock(0, entry))) return rc;
  auto fail = [&](int16_t code) {
    (void)lck_data_unlock(0, entry);  // the failure reported is the one before
    return eng_set_error(code);
  };
  if ((rc = eng_read_headers(entry))) return fail(rc);
  if (position == entry->header.free_head) return fail(ERR_ALREADY_FREE);
  // The record's first bytes give way to the mark and the link; they are
  // kept, so that a release whose header write fails leaves the record whole.
  // A slot that was never written (its add failed) may lie past the end of
  // the file: there is nothing to keep.
  uint8_t kept[DAT_LINK_SIZE];
  bool keep = eng_block_io(ENG_IO_READ, entry, position, kept, DAT_LINK_SIZE) == 0;
  engine_error = 0;
  uint8_t link[DAT_LINK_SIZE];
  link[DAT_MARK_OFFSET] = DELETED_MARK;
  eng_put_i32(link + DAT_NEXT_OFFSET, entry->header.free_head);
  uint16_t length = entry->header.record_length;
  if (guard && keep && eng_block_io(ENG_IO_READ, entry, position, released_before, length) == 0) {
    std::memcpy(released_after, released_before, length);
    std::memcpy(released_after, link, DAT_LINK_SIZE);
    if ((rc = dat_guard_write(file, position, released_before, released_after))) return fail(rc);
  }
  engine_error = 0;
  if ((rc = eng_block_io(ENG_IO_WRITE, entry, position, link, DAT_LINK_SIZE))) return fail(rc);
  int32_t old_head = entry->header.free_head;
  entry->header.free_head = position;
  if ((rc = eng_write_headers(entry))) {
    // In case part of the header reached the file, the old one goes first.
    entry->header.free_head = old_head;
    (void)eng_write_headers(entry);  // rollback: the first failure is reported
    if (keep) (void)eng_block_io(ENG_IO_WRITE, entry, position, kept, DAT_LINK_SIZE);  // rollback
    return fail(rc);
  }
  // The record's own lock goes only once the release is certain; a failed
  // release leaves the record as it was, lock included.
  // It goes with the header lock in one call when no other record lock of
  // this program lies between them.
  int16_t both = 0;
  bool together =
      !lck_holds_record_below(position, file) && lck_data_unlock_through(position, entry, &both);
  if (!together) (void)lck_data_unlock(position, entry);  // the release stands either way
  lck_forget_placed(position, file);
  engine_error = 0;
  if (together ? both != 0 : lck_data_unlock(0, entry) != 0) return eng_set_error(ERR_UNLOCK_DATA);
  return 0;
}

}  // namespace

int16_t dat_release_record(int16_t file, int32_t position) {
  return release(file, position, false);
}

int16_t dat_release_guarded(int16_t file, int32_t position) {
  return release(file, position, true);
}

int16_t eng_add_key_count(FileControl* entry, int32_t delta) {
  if (int16_t rc = eng_add_key_count_held(entry, delta); rc != 0) return rc;
  return lck_index_unlock(0, entry);
}

int16_t eng_add_key_count_held(FileControl* entry, int32_t delta) {
  int16_t rc = lck_index_lock(0, entry);
  if (rc) return rc;
  FileControl* host = eng_host(entry);
  auto fail = [&](int16_t code) {
    (void)lck_index_unlock(0, entry);  // the failure reported is the one before
    return eng_set_error(code);
  };
  if ((rc = eng_read_headers(host))) return fail(rc);
  // No index holds 2^31 keys (positions stay below 2^25): a count that would
  // pass the range was damaged on disk.
  int64_t count = int64_t(entry->header.key_count) + delta;
  if (count > INT32_MAX || count < INT32_MIN) return fail(ERR_READ);
  entry->header.key_count = int32_t(count);
  if ((rc = eng_write_headers(host))) return fail(rc);
  return 0;
}
