// The scan of a whole index in key order for exports and checks: each leaf
// read once into an image of the scan's own, each record read without a lock
// and taken only when it builds the key the leaf gave; one that does not
// (rewritten, moved or deleted since the leaf was read) is found again from
// its key in a leaf read afresh.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine.h"
#include "index.h"

namespace {

// Finds of one key again before its record counts as damaged: a writer's
// change is on disk once its write returns, so one more find sees it; the
// others cover writers that follow. After the first few, each find waits
// for the lock of a writer still at the record (a change under way).
constexpr int SCAN_FIND_TRIES = 16;
constexpr int SCAN_QUICK_FINDS = 3;

struct Scan {
  int16_t index = -1;            // the index scanned; -1 none
  int16_t ended = 0;             // once ended: ERR_NOT_FOUND past the last key,
                                 // ERR_NO_CURRENT after a leaf could not be read
  NodeBuffer leaf{};             // the leaf of the next entry, as read
  int16_t slot = 0;              // entry of the leaf taken last (0: none yet)
  bool any = false;              // a record was taken or reported
  uint8_t last[ENG_MAX_KEY]{};   // the key of that record
  int tries = 0;                 // finds of the key in retry
  uint8_t retry[ENG_MAX_KEY]{};  // that key
};
Scan scan;
std::vector<uint8_t> scan_image;  // the image of scan.leaf

// A record as read, before its check lets it reach the caller, and the same
// record read once more.
uint8_t scanned[65536];
uint8_t reread[65536];

// No lock keeps a writer out while the record is read: a second read that
// differs is a rewrite caught half way, treated as a change (found again,
// and after a few finds the writer's lock is waited for). From a mapping the
// second read costs a copy, not a system call.
int16_t read_whole(int16_t index, int32_t position) {
  if (int16_t rc = isam_verify_read(index, position, scanned)) return rc;
  int16_t data_file = eng_defs[index].data_file;
  if (dat_read_record(data_file, position, reread) != 0)
    return isam_set_error(engine_error, data_file);
  if (std::memcmp(scanned, reread, size_t(eng_files[data_file].header.record_length)) != 0)
    return isam_set_error(ERR_RECORD_CHANGED, data_file);
  return 0;
}

// Reads a leaf into the scan's image; 0 or the read's code. A node that is
// not a leaf where a leaf must be is damage.
int16_t load_leaf(FileControl* member, int32_t position) {
  if (scan_image.size() != eng_image_size()) scan_image.assign(eng_image_size(), 0);
  scan.leaf.image = scan_image.data();
  scan.leaf.entries = scan.leaf.image + NODE_HEADER_SIZE;
  if (int16_t rc = idx_load_node(&scan.leaf, position, member)) return rc;
  if (!scan.leaf.leaf) return eng_set_error(ERR_READ);
  return 0;
}

// The leaf image the last search read, copied as the scan's own: its entry
// at found_slot comes next.
void take_found(NodeBuffer* found) {
  if (scan_image.size() != eng_image_size()) scan_image.assign(eng_image_size(), 0);
  std::memcpy(scan_image.data(), found->image, eng_image_size());
  scan.leaf = *found;
  scan.leaf.image = scan_image.data();
  scan.leaf.entries = scan.leaf.image + NODE_HEADER_SIZE;
  scan.slot = int16_t(found_slot - 1);
}

int16_t end_scan(int16_t code, int16_t index) {
  scan.ended = code == ERR_NOT_FOUND ? ERR_NOT_FOUND : ERR_NO_CURRENT;
  return isam_set_error(code, index);
}

int16_t fail(int16_t index) {
  scan.ended = ERR_NO_CURRENT;
  return isam_set_error(engine_error ? engine_error : ERR_READ, index);
}

// Searches the index again from key (a fresh descent): the scan goes on
// from the first entry at or after it. 0, ERR_NOT_FOUND past the last key,
// or the search's code.
int16_t find_again(int16_t index, FileControl* member, const uint8_t* key) {
  uint8_t found[ENG_MAX_KEY];
  int32_t r = idx_find_ge(index, key, found);
  if (engine_error != 0) return fail(index);
  if (r == 0 || !idx_found_buffer || idx_found_buffer->file_number != member->file_number)
    return end_scan(ERR_NOT_FOUND, index);
  take_found(idx_found_buffer);
  return 0;
}

// Waits until no writer holds the record: a shared lock taken and given
// back at once. Not over a lock of this program's own, which it would turn
// into a shared one; a lock never granted is left to the next find.
void await_writer(int16_t data_file, int32_t position) {
  for (const LockEntry& e : lck_table)
    if (e.placed && e.file_number == data_file && e.position == position) return;
  FileControl* entry = eng_check_file(data_file);
  // Only the wait matters: the lock is given back at once.
  if (entry && lck_data_lock_shared(position, entry) == 0) (void)lck_data_unlock(position, entry);
  engine_error = 0;
}

void advise_whole(FileControl* entry) {
  FileControl* host = eng_host(entry);
  if (host->open_state == OPEN_STATE_OPEN && host->handle >= 0)
    posix_fadvise(host->handle, 0, 0, POSIX_FADV_WILLNEED);
}

// The entries of the leaf image from the slot after the last taken, then of
// the leaves to its right, each leaf read once; every record checked
// against its key, and found again from that key when it fails.
int16_t scan_on(int16_t index, void* buffer) {
  FileControl* member = eng_check_file(index);
  if (!member) return isam_set_error(engine_error, index);
  int16_t data_file = eng_defs[index].data_file;
  IdxWalk walk(member);
  for (;;) {
    if (scan.slot >= scan.leaf.count) {
      int32_t right = scan.leaf.right_sibling;
      if (right == 0) return end_scan(ERR_NOT_FOUND, index);
      if (!walk.step() || load_leaf(member, right) != 0) return fail(index);
      scan.slot = 0;
      continue;
    }
    ++scan.slot;
    const uint8_t* key = idx_entry_key(&scan.leaf, scan.slot);
    // Keys only move right, so an entry not beyond the last one taken is one
    // this scan has passed already.
    if (scan.any && idx_compare_keys(key, scan.last, member) <= 0) continue;
    int32_t position = idx_entry_position(&scan.leaf, scan.slot);
    std::memcpy(read_key, key, size_t(member->header.key_length));
    engine_error = 0;
    int16_t rc =
        position == 0 ? isam_set_error(ERR_NULL_POSITION, index) : read_whole(index, position);
    if (rc == 0) {
      std::memcpy(buffer, scanned, eng_files[data_file].header.record_length);
      isam_keep_current(data_file, position, static_cast<const uint8_t*>(buffer));
      std::memcpy(scan.last, read_key, sizeof scan.last);
      scan.any = true;
      scan.tries = 0;
      return isam_set_error(0, 0);
    }
    if (rc == ERR_RECORD_CHANGED) {
      if (scan.tries == 0 || idx_compare_keys(read_key, scan.retry, member) != 0) {
        scan.tries = 0;
        std::memcpy(scan.retry, read_key, sizeof scan.retry);
      }
      if (++scan.tries < SCAN_FIND_TRIES) {
        // Blocks kept may be older than the change: from here on they are read
        // again, checked as they were the first time.
        eng_bulk_forget();
        if (scan.tries > SCAN_QUICK_FINDS) await_writer(data_file, position);
        // Finds count as steps: in a damaged tree they could go round.
        if (!walk.step()) return fail(index);
        if (int16_t f = find_again(index, member, scan.retry)) return f;
        continue;
      }
    }
    // The record at this key cannot be read: reported, and passed over by
    // the next call.
    std::memcpy(scan.last, read_key, sizeof scan.last);
    scan.any = true;
    scan.tries = 0;
    return rc;
  }
}

}  // namespace

void isam_scan_forget() { scan = Scan{}; }

int16_t isam_read_ahead(int16_t file) {
  if (!eng_check_file(file)) return isam_set_error(engine_error, file);
  int16_t data_file = eng_defs[file].data_file < 0 ? file : eng_defs[file].data_file;
  if (FileControl* data = eng_check_file(data_file)) advise_whole(data);
  // Members of one index file share their host: each host once.
  const FileControl* advised[ENG_MAX_INDEXES] = {};
  int count = 0;
  for (int16_t x : eng_defs[data_file].index_list) {
    if (x < 0) break;
    FileControl* e = eng_check_file(x);
    if (!e || std::find(advised, advised + count, eng_host(e)) != advised + count) continue;
    advise_whole(e);
    advised[count++] = eng_host(e);
  }
  engine_error = 0;
  return 0;
}

int16_t isam_scan_first(int16_t index, void* buffer) {
  isam_error = 0;
  scan = Scan{};
  eng_bulk_refresh();
  EngBulkReads blocks;
  FileControl* member = eng_check_file(index);
  if (!member) return isam_set_error(engine_error, index);
  if (eng_defs[index].data_file < 0) return isam_set_error(ERR_WRONG_FILE_KIND, index);
  isam_read_ahead(index);
  scan.index = index;
  uint8_t first[ENG_MAX_KEY];
  engine_error = 0;
  if (idx_find_first(index, first) == 0)
    return end_scan(engine_error ? engine_error : ERR_NOT_FOUND, index);
  // The leftmost leaf, read once more as the scan's own.
  if (load_leaf(member, member->current_node) != 0) return fail(index);
  scan.slot = 0;
  return scan_on(index, buffer);
}

int16_t isam_scan_from(int16_t index, const void* key, void* buffer) {
  isam_error = 0;
  scan = Scan{};
  eng_bulk_refresh();
  EngBulkReads blocks;
  FileControl* member = eng_check_file(index);
  if (!member) return isam_set_error(engine_error, index);
  if (eng_defs[index].data_file < 0) return isam_set_error(ERR_WRONG_FILE_KIND, index);
  scan.index = index;
  uint8_t from[ENG_MAX_KEY];
  std::memcpy(from, key, size_t(member->header.key_length));
  engine_error = 0;
  if (int16_t rc = find_again(index, member, from)) return rc;
  return scan_on(index, buffer);
}

int16_t isam_scan_next(int16_t index, void* buffer) {
  isam_error = 0;
  EngBulkReads blocks;
  if (scan.index != index || index < 0) return isam_set_error(ERR_NO_CURRENT, index);
  if (scan.ended) return isam_set_error(scan.ended, index);
  return scan_on(index, buffer);
}
