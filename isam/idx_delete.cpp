// Removing a key from its leaf. Nodes are never merged: separators and high
// keys stay, and a leaf may become empty.
#include <cstring>

#include "engine.h"
#include "index.h"

namespace {
uint8_t delete_key[IDX_MAX_KEY];
}  // namespace

// The member's key count goes down first, under the leaf's lock, and back up
// when the leaf cannot be written, so that a failure leaves nothing half done.
int16_t idx_remove_key(FileControl* member, const uint8_t* key, int32_t position) {
  int32_t r = idx_root(member);
  if (r == 0) return engine_error != 0 ? engine_error : eng_set_error(ERR_KEY_NOT_FOUND);
  IdxWalk walk(member);
  if (!walk.step()) return engine_error;
  IdxDescent d{key};
  NodeBuffer* b = idx_descend(member, walk, idx_get_node(r, member), d);
  if (!b) return engine_error;
  r = b->position;
  if (int16_t rc = idx_lock(r, member); rc != 0) return eng_set_error(rc);
  b = idx_get_node(r, member);
  if (!b) {
    int16_t rc = engine_error;
    (void)idx_unlock(r, member);  // the read's failure is the one reported
    return eng_set_error(rc);
  }
  b = idx_move_right(key, member, b);
  if (!b) return engine_error;
  int32_t here = b->position;
  int16_t rc = 0;
  if (last_compare != 0 || found_slot < 1 || found_slot > b->count) {
    rc = ERR_KEY_NOT_FOUND;
  } else if (idx_entry_position(b, found_slot) != position) {
    rc = ERR_KEY_OTHER_RECORD;
  } else if ((rc = idx_count_key(member, -1)) != 0) {
    // Nothing changed yet.
  } else {
    idx_remove_entry(b);
    rc = idx_write_node(b, b->count);
    if (rc != 0) {
      (void)idx_release_header();          // the write's failure is reported
      (void)eng_add_key_count(member, 1);  // rollback: the write's failure is reported
    }
  }
  // An unlock that fails after the leaf is written fails the call with the
  // key out and uncounted.
  int16_t u = idx_unlock(here, member);
  if (rc == 0) rc = u;
  if (rc != 0) return eng_set_error(rc);
  return 0;
}

int16_t idx_delete_key(int16_t file, const uint8_t* key, int32_t position) {
  engine_error = 0;
  FileControl* member = eng_check_file(file);
  if (!member) return engine_error;
  if (int16_t rc = idx_check_layout(member); rc != 0) return rc;
  std::memmove(delete_key, key, size_t(member->header.key_length));
  if (member->header.duplicates == 1) idx_set_key_position(delete_key, member, position);
  return idx_remove_key(member, delete_key, position);
}

int32_t idx_delete_unique(int16_t file, const uint8_t* key) {
  engine_error = 0;
  FileControl* member = eng_check_file(file);
  if (!member) return 0;
  if (member->header.duplicates == 1) {
    eng_set_error(ERR_DUPLICATES_NEED_POSITION);
    return 0;
  }
  if (idx_check_layout(member) != 0) return 0;
  int32_t position = idx_search(member, key, SearchMode::exact);
  if (position == 0) {
    if (engine_error == 0) eng_set_error(ERR_KEY_NOT_FOUND);
    return 0;
  }
  std::memmove(delete_key, key, size_t(member->header.key_length));
  if (idx_remove_key(member, delete_key, position) != 0) return 0;
  return position;
}
