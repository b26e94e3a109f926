// Searching one node, the descent from the root with right moves, and the
// right move with lock coupling that updates use.
#include <cstring>

#include "engine.h"
#include "index.h"

int16_t found_slot = 0;
int16_t last_compare = 0;
int16_t prev_compare = 0;
int16_t prev_trail = 0;
int32_t found_node = 0;
uint8_t found_key[IDX_MAX_KEY] = {};

// The leaf where the last leaf-level search ended, still holding its image.
NodeBuffer* idx_found_buffer = nullptr;

namespace {

int16_t go_right() {
  last_compare = 1;
  found_slot = 0;
  return IDX_GO_RIGHT;
}

}  // namespace

int16_t idx_search_node(NodeBuffer* b, const uint8_t* target, SearchMode mode) {
  const FileControl* member = &eng_files[b->file_number];
  int lo = 1, hi = b->count;
  prev_compare = 0;
  prev_trail = 0;
  // A node without a right neighbour has nowhere to send the search: its
  // bound is the end of the key space.
  bool can_go_right = b->right_sibling != 0;

  if (b->leaf) {
    if (can_go_right && idx_compare_keys(target, idx_high_key(b), member) > 0) return go_right();
    if (mode == SearchMode::at_least && b->count == 0 && can_go_right) return go_right();
  } else if (b->compression == 0 && b->count > 0 && can_go_right) {
    if (idx_compare_keys(target, idx_entry_key(b, b->count), member) > 0) return go_right();
  }
  if (b->count == 0) {
    found_slot = 0;
    last_compare = -1;
    return IDX_NO_ENTRY;
  }

  if (b->compression == 0) {
    while (hi - lo + 1 > 3) {
      int mid = lo + (hi - lo + 1) / 2;
      int16_t c = idx_compare_keys(target, idx_entry_key(b, int16_t(mid)), member);
      last_compare = c;
      found_slot = int16_t(mid);
      if (c > 0) {
        lo = mid + 1;
      } else if (c == 0) {
        return found_slot;
      } else {
        hi = mid;
      }
    }
    if (lo > hi) eng_fatal(FATAL_BINARY_BOUNDS);
  } else if (b->cursor_entry > 0 && b->cursor_entry <= b->count) {
    int16_t c = idx_compare_keys(target, idx_entry_key(b, b->cursor_entry), member);
    if (c == 0) {
      last_compare = 0;
      prev_compare = -1;
      found_slot = b->cursor_entry;
      return found_slot;
    }
    if (c > 0) {
      prev_compare = c;
      prev_trail = b->cursor_trail;
      lo = b->cursor_entry + 1;
    }
  }

  for (found_slot = int16_t(lo); found_slot <= hi; ++found_slot) {
    int16_t c = idx_compare_keys(target, idx_entry_key(b, found_slot), member);
    last_compare = c;
    if (c < 0 && mode == SearchMode::exact) return IDX_NO_ENTRY;
    if (c <= 0) return found_slot;
    prev_compare = c;
    prev_trail = b->cursor_trail;
  }
  if (can_go_right && (mode == SearchMode::at_least || (!b->leaf && b->compression != 0)))
    return go_right();
  last_compare = prev_compare;
  found_slot = int16_t(b->count + 1);
  return IDX_NO_ENTRY;
}

int32_t idx_search_leaf(const uint8_t* target, FileControl* member, NodeBuffer* leaf,
                        SearchMode mode) {
  SearchMode leaf_mode = mode == SearchMode::exact ? SearchMode::exact : SearchMode::at_least;
  IdxWalk walk(member);
  for (;;) {
    int16_t r = idx_search_node(leaf, target, leaf_mode);
    if (r == IDX_GO_RIGHT) {
      if (!walk.step()) return 0;
      leaf = idx_get_node(leaf->right_sibling, member);
      if (!leaf) return 0;
      continue;
    }
    found_node = leaf->position;
    idx_found_buffer = leaf;
    if (r == IDX_NO_ENTRY) return 0;
    std::memcpy(found_key, idx_entry_key(leaf, r), size_t(leaf->key_length));
    return idx_entry_position(leaf, r);
  }
}

namespace {
// The root each index member's readers last read from its header, 0 none.
int32_t reader_root[ENG_MAX_FILES] = {};
}  // namespace

NodeBuffer* idx_reader_start(FileControl* member, IdxWalk& walk) {
  // A split leaves its node's left half in place, so a former root still
  // leads to every key by right moves; one that has a right neighbour now is
  // no longer the root, and a descent from it would walk its whole level:
  // then the header is read. The remembered root is trusted only while the
  // header image in memory still names it: that image changes when this
  // program opens the file, reads its headers or makes a root (also one whose
  // header write then failed, which the file never named).
  int32_t& seen = reader_root[member->file_number];
  bool remembered = seen != 0 && seen == member->header.root_node;
  int32_t r = remembered ? seen : (seen = idx_root(member));
  if (r == 0) return nullptr;
  for (;;) {
    if (!walk.step()) return nullptr;
    NodeBuffer* b = idx_get_node(r, member);
    if (!b) return nullptr;
    if (!remembered || b->right_sibling == 0) return b;
    remembered = false;
    if ((r = seen = idx_root(member)) == 0) return nullptr;
  }
}

NodeBuffer* idx_descend(FileControl* member, IdxWalk& walk, NodeBuffer* b, IdxDescent& d) {
  d.leaf = nullptr;
  for (;;) {
    if (!b) return nullptr;
    if (b->leaf) return d.leaf = b;
    int16_t n = idx_search_node(b, d.key, SearchMode::locate);
    int32_t r = 0;
    if (n == IDX_GO_RIGHT) {
      r = b->right_sibling;
    } else if (n != IDX_NO_ENTRY) {
      if (d.keep_path) {
        // A tree deeper than path_stack holds (made elsewhere) is not changed.
        if (path_depth + 1 >= IDX_PATH_SIZE) {
          eng_set_error(ERR_FILE_FULL);
          return nullptr;
        }
        path_stack[++path_depth] = b->position;
        if (d.at_branch) d.at_branch(b, path_depth);
      }
      r = idx_entry_child(b, n);
    }
    // No child for the key, or a child link of 0: the file is damaged.
    if (r == 0) {
      eng_set_error(ERR_READ);
      return nullptr;
    }
    if (!walk.step()) return nullptr;
    b = idx_get_node(r, member);
  }
}

int32_t idx_search(FileControl* member, const uint8_t* target, SearchMode mode) {
  found_node = 0;
  found_key[0] = 0;
  idx_found_buffer = nullptr;
  found_slot = 0;
  IdxWalk walk(member);
  IdxDescent d{target};
  NodeBuffer* leaf = idx_descend(member, walk, idx_reader_start(member, walk), d);
  return leaf ? idx_search_leaf(target, member, leaf, mode) : 0;
}

NodeBuffer* idx_move_right(const uint8_t* target, FileControl* member, NodeBuffer* node) {
  // Gives up the lock held, keeping the error that ended the move.
  auto fail = [member](int32_t held) -> NodeBuffer* {
    int16_t rc = engine_error;
    (void)idx_unlock(held, member);  // the error that ended the move is kept
    eng_set_error(rc);
    return nullptr;
  };
  IdxWalk walk(member);
  while (idx_search_node(node, target, SearchMode::locate) == IDX_GO_RIGHT) {
    int32_t here = node->position;
    int32_t next = node->right_sibling;
    if (!walk.step() || idx_lock(next, member) != 0) return fail(here);
    if (idx_unlock(here, member) != 0) return fail(next);
    node = idx_get_node(next, member);
    if (!node) return fail(next);
  }
  return node;
}
