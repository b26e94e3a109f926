// The read operations of an index: exact, at-or-above, above, below, at-or-below,
// first, last, and stepping from the current position.
#include <cstring>

#include "engine.h"
#include "index.h"

namespace {

// Puts the current position on entry `slot` of a leaf in memory, copies its
// key and returns its record position.
int32_t take_entry(FileControl* member, NodeBuffer* leaf, int16_t slot, uint8_t* out) {
  member->current_node = leaf->position;
  member->current_slot = slot;
  std::memcpy(out, idx_entry_key(leaf, slot), size_t(leaf->key_length));
  return idx_entry_position(leaf, slot);
}

int32_t none(uint8_t* out) {
  out[0] = 0;
  return 0;
}

void clear_current(FileControl* member) {
  member->current_node = 0;
  member->current_slot = 0;
}

// The first entry of the leaves from `position` rightwards (emptied leaves
// are skipped), or 0.
int32_t first_from(FileControl* member, int32_t position, uint8_t* out) {
  IdxWalk walk(member);
  while (position != 0) {
    if (!walk.step()) return 0;
    NodeBuffer* leaf = idx_get_node(position, member);
    if (!leaf) return 0;
    if (leaf->count > 0) return take_entry(member, leaf, 1, out);
    position = leaf->right_sibling;
  }
  clear_current(member);
  return none(out);
}

// The leaf just left of leaf p, from p's left link `left`. A split of that
// leaf since p was read, or a split whose left-link write failed, has put
// nodes between them: their right links lead on to the one whose right link
// is p. Null when a read fails (engine_error set) or the links never reach p
// (engine_error 0).
NodeBuffer* left_of(FileControl* member, int32_t p, int32_t left, IdxWalk& walk) {
  while (left != 0) {
    if (!walk.step()) return nullptr;
    NodeBuffer* b = idx_get_node(left, member);
    if (!b) return nullptr;
    if (b->count < 0) {  // damaged
      eng_set_error(ERR_READ);
      return nullptr;
    }
    if (b->right_sibling == p) return b;
    left = b->right_sibling;
  }
  return nullptr;
}

// The entry before slot `slot` of the leaf just searched, taken from the image
// read by that search: re-reading the leaf could meet entries shifted by
// another program's change and skip one.
int32_t before_found(FileControl* member, NodeBuffer* leaf, int16_t slot, int16_t file,
                     uint8_t* out) {
  if (slot > leaf->count + 1) slot = int16_t(leaf->count + 1);
  if (slot > 1) return take_entry(member, leaf, int16_t(slot - 1), out);
  member->current_node = leaf->position;
  member->current_slot = 1;
  return idx_step_prev(file, out);
}

// A walk in key order from `key` must move away from it: an entry reached
// that is not beyond it (after it for `forwards`) comes from damaged links or
// entries out of order, which would take a reader round in a circle.
int32_t moved_on(FileControl* member, const uint8_t* key, bool forwards, int32_t r, uint8_t* out) {
  if (r == 0) return 0;
  int16_t c = idx_compare_keys(out, key, member);
  if (forwards ? c > 0 : c < 0) return r;
  clear_current(member);
  eng_set_error(ERR_READ);
  return none(out);
}

// The leaf of the current position, read afresh, when its entry at the
// current slot is still `key`; else null. Keys only ever move right and
// leaves are never freed, so an image of the leaf that holds the key shows
// its neighbours as a search would find them, without the descent.
NodeBuffer* current_leaf_at(FileControl* member, const uint8_t* key) {
  if (member->current_node == 0 || member->current_slot < 1) return nullptr;
  NodeBuffer* leaf = idx_get_node(member->current_node, member);
  if (!leaf || !leaf->leaf || member->current_slot > leaf->count) return nullptr;
  if (idx_compare_keys(key, idx_entry_key(leaf, member->current_slot), member) != 0) return nullptr;
  return leaf;
}

// The entry after slot `slot` of a leaf image: the next one in it, or the
// first of the leaves to its right.
int32_t after_slot(FileControl* member, NodeBuffer* leaf, int16_t slot, const uint8_t* from,
                   uint8_t* out) {
  if (slot < leaf->count)
    return moved_on(member, from, true, take_entry(member, leaf, int16_t(slot + 1), out), out);
  return moved_on(member, from, true, first_from(member, leaf->right_sibling, out), out);
}

}  // namespace

int32_t idx_find_eq(int16_t file, const uint8_t* key) {
  engine_error = 0;
  FileControl* member = eng_check_file(file);
  if (!member) return 0;
  int32_t r = idx_search(member, key, SearchMode::exact);
  if (engine_error != 0) {
    clear_current(member);
    return 0;
  }
  member->current_node = found_node;
  member->current_slot = found_node ? found_slot : 0;
  return r;
}

int32_t idx_find_ge(int16_t file, const uint8_t* key, uint8_t* out) {
  engine_error = 0;
  FileControl* member = eng_check_file(file);
  if (!member) return 0;
  int32_t r = idx_search(member, key, SearchMode::at_least);
  if (r == 0) {
    clear_current(member);
    return none(out);
  }
  std::memcpy(out, found_key, size_t(member->header.key_length));
  member->current_node = found_node;
  member->current_slot = found_slot;
  return r;
}

int32_t idx_find_next(int16_t file, const uint8_t* key, uint8_t* out) {
  engine_error = 0;
  FileControl* member = eng_check_file(file);
  if (!member) return 0;
  // The key may be out's own buffer.
  uint8_t from[IDX_MAX_KEY];
  std::memcpy(from, key, size_t(member->header.key_length));
  if (NodeBuffer* leaf = current_leaf_at(member, from))
    return after_slot(member, leaf, member->current_slot, from, out);
  int32_t r = idx_find_ge(file, from, out);
  if (r == 0 || last_compare != 0) return r;
  // The key itself is stored: the entry after it, from the same image.
  return after_slot(member, idx_found_buffer, found_slot, from, out);
}

int32_t idx_find_prev(int16_t file, const uint8_t* key, uint8_t* out) {
  engine_error = 0;
  FileControl* member = eng_check_file(file);
  if (!member) return none(out);
  uint8_t from[IDX_MAX_KEY];
  std::memcpy(from, key, size_t(member->header.key_length));
  NodeBuffer* leaf = current_leaf_at(member, from);
  int16_t slot = member->current_slot;
  if (!leaf) {
    (void)idx_find_eq(file, from);  // for the current position it leaves; failures in engine_error
    if (engine_error != 0) return none(out);
    if (member->current_node == 0 || !idx_found_buffer) return none(out);
    leaf = idx_found_buffer;
    slot = found_slot;
  }
  return moved_on(member, from, false, before_found(member, leaf, slot, file, out), out);
}

int32_t idx_find_le(int16_t file, const uint8_t* key, uint8_t* out) {
  int32_t r = idx_find_eq(file, key);
  FileControl* member = &eng_files[file];
  if (r != 0) {
    std::memcpy(out, key, size_t(member->header.key_length));
    return r;
  }
  if (engine_error != 0 || member->current_node == 0 || !idx_found_buffer) return none(out);
  return before_found(member, idx_found_buffer, found_slot, file, out);
}

int32_t idx_find_first(int16_t file, uint8_t* out) {
  engine_error = 0;
  FileControl* member = eng_check_file(file);
  if (!member) return 0;
  IdxWalk walk(member);
  NodeBuffer* b = idx_reader_start(member, walk);
  if (!b) {
    if (engine_error == 0) clear_current(member);
    return none(out);
  }
  for (;;) {
    if (b->leaf) return first_from(member, b->position, out);
    int32_t r = idx_entry_child(b, 1);
    if (r == 0) {  // a child link of 0: the file is damaged
      eng_set_error(ERR_READ);
      return 0;
    }
    if (!walk.step()) return 0;
    b = idx_get_node(r, member);
    if (!b) return 0;
  }
}

int32_t idx_find_last(int16_t file, uint8_t* out) {
  engine_error = 0;
  FileControl* member = eng_check_file(file);
  if (!member) return 0;
  IdxWalk walk(member);
  NodeBuffer* b = idx_reader_start(member, walk);
  if (!b) {
    if (engine_error == 0) clear_current(member);
    return none(out);
  }
  for (;;) {
    // A split since the parent was read may have moved the last keys right;
    // on the leaf level too.
    int32_t r = b->right_sibling;
    if (r == 0) {
      if (b->leaf) break;
      r = idx_entry_child(b, b->count);
    }
    if (r == 0) {
      eng_set_error(ERR_READ);
      return 0;
    }
    if (!walk.step()) return 0;
    b = idx_get_node(r, member);
    if (!b) return 0;
  }
  while (b->count == 0) {
    if (b->left_sibling == 0) {
      clear_current(member);
      return none(out);
    }
    b = left_of(member, b->position, b->left_sibling, walk);
    if (!b) {
      if (engine_error == 0) eng_set_error(ERR_LINKS_UNSTABLE);
      return 0;
    }
  }
  return take_entry(member, b, b->count, out);
}

int32_t idx_step_next(int16_t file, uint8_t* out) {
  engine_error = 0;
  FileControl* member = eng_check_file(file);
  if (!member) return 0;
  IdxWalk walk(member);
  while (member->current_node != 0) {
    if (!walk.step()) return 0;
    NodeBuffer* leaf = idx_get_node(member->current_node, member);
    if (!leaf) return 0;
    if (member->current_slot < leaf->count)
      return take_entry(member, leaf, int16_t(member->current_slot + 1), out);
    member->current_node = leaf->right_sibling;
    member->current_slot = 0;
  }
  return none(out);
}

int32_t idx_step_prev(int16_t file, uint8_t* out) {
  engine_error = 0;
  FileControl* member = eng_check_file(file);
  if (!member) return 0;
  if (member->current_node == 0) return none(out);
  int retries = 10;
  int32_t p = member->current_node;
  NodeBuffer* node = idx_get_node(p, member);
  if (!node) return 0;
  IdxWalk walk(member);
  for (;;) {
    if (!walk.step()) return 0;
    if (member->current_slot > 1) {
      if (member->current_slot > node->count + 1) member->current_slot = int16_t(node->count + 1);
      if (member->current_slot > 1)
        return take_entry(member, node, int16_t(member->current_slot - 1), out);
    }
    member->current_node = node->left_sibling;
    if (member->current_node == 0) return none(out);
    NodeBuffer* left = left_of(member, p, member->current_node, walk);
    if (!left && engine_error != 0) return 0;
    if (!left) {
      // The links have changed under us: read p again.
      if (retries == 0) {
        eng_set_error(ERR_LINKS_UNSTABLE);
        return 0;
      }
      --retries;
      member->current_node = p;
      node = idx_get_node(p, member);
      if (!node) return 0;
      continue;
    }
    member->current_slot = left->count;
    if (left->count == 0) {
      // Empty: go on further left from it.
      p = left->position;
      node = left;
      member->current_slot = 1;
      continue;
    }
    return take_entry(member, left, left->count, out);
  }
}
