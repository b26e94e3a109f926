// Adding a key: the descent, insertion into the leaf, node splits upward with
// lock coupling, new nodes and new roots.
#include <cstring>

#include "engine.h"
#include "index.h"

namespace {

uint8_t idx_work_key[IDX_MAX_KEY];

// Set by idx_insert_split once the leaf that links the key in is written.
bool key_linked = false;

// Per path_stack entry: whether that interior node might split when it takes
// one more entry (from its image as the descent read it).
bool path_may_split[IDX_PATH_SIZE];

int largest_entry(const NodeBuffer* b) {
  int pointer = b->entry_kind == ENTRY_KEY_ONLY ? 0 : IDX_POINTER_SIZE;
  int counts = ((b->compression & KEY_LEADING) ? 1 : 0) + ((b->compression & KEY_TRAILING) ? 1 : 0);
  return pointer + counts + b->key_length;
}

bool may_split(const NodeBuffer* b) {
  int limit = b->byte_limit;
  int room = idx_entry_room(b);
  if (room < limit) limit = room;
  return int(b->used) + largest_entry(b) > limit;
}

// The key-count update of an insertion or removal; 0 or its error (also in
// engine_error).
int16_t count_key(FileControl* member, int32_t delta) {
  int16_t rc = idx_count_key(member, delta);
  return rc == 0 ? 0 : eng_set_error(rc);
}

// Takes back a key-count update whose tree change failed with `code`, which
// stays the result.
int16_t take_back_count(FileControl* member, int32_t delta, int16_t code) {
  (void)idx_release_header();              // code is the result
  (void)eng_add_key_count(member, delta);  // rollback: code is the result
  return eng_set_error(code);
}

// Unlocks a node, keeping the code of the failure that made us give up.
int16_t give_up(int32_t position, FileControl* member, int16_t code) {
  (void)idx_unlock(position, member);  // code is the result
  return eng_set_error(code);
}

void set_node_kind(NodeBuffer* b, FileControl* member, bool leaf) {
  const FileHeader& h = member->header;
  b->leaf = leaf ? 1 : 0;
  b->entry_kind = idx_layout(member, leaf).kind;
  b->slot_count = int16_t(leaf ? h.leaf_slots : h.branch_slots);
  b->byte_limit = leaf ? h.leaf_bytes_max : h.branch_bytes_max;
}

// Entry-area offset of entry i (1..n+1) and its lead count.
void entry_place(NodeBuffer* b, int i, int n, int* offset, int* lead) {
  if (i > n) {
    *offset = b->used;
    *lead = 0;
    return;
  }
  idx_entry_key(b, int16_t(i));
  *offset = b->cursor_offset;
  int pointer = b->entry_kind == ENTRY_KEY_ONLY ? 0 : IDX_POINTER_SIZE;
  *lead = (b->compression & KEY_LEADING) ? b->entries[*offset + pointer] : 0;
}

// Moves the split point so that neither half runs past the room of a node
// (a leaf's high key, the node's end): the half that receives entry f + 1
// stores it whole again and can outgrow the limit. 0 when no point fits.
int fitting_split(NodeBuffer* b, int n, int f) {
  int room = idx_entry_room(b);
  for (int tries = 0; tries < n; ++tries) {
    int offset, lead;
    entry_place(b, f + 1, n, &offset, &lead);
    int kept = offset;
    int moved = b->used - offset + lead;
    if (kept <= room && moved <= room) return f;
    if (moved > room && f < n - 1) {
      ++f;
    } else if (kept > room && f > 1) {
      --f;
    } else {
      return 0;
    }
  }
  return 0;
}

// The node on the level above height `height` (0 = leaves) that covers the
// key, found by a fresh descent; path_stack is rebuilt down to it. Used when
// the tree has grown above the nodes this insertion descended through. A
// descent that shows no level above meets a root split whose new root is not
// yet in the header: its splitter holds the old root's lock until it is, so
// taking and dropping that lock waits for it. 0 when no parent is found, with
// ERR_FILE_FULL when it would lie deeper than path_stack holds.
int32_t find_parent(FileControl* member, const uint8_t* key, int height) {
  for (int tries = 0;; ++tries) {
    int32_t levels[64];
    int depth = 0;
    int32_t root = idx_root(member);
    int32_t r = root;
    IdxWalk walk(member);
    while (r != 0) {
      if (!walk.step()) return 0;
      NodeBuffer* b = idx_get_node(r, member);
      if (!b) return 0;
      if (b->leaf) break;
      int16_t n = idx_search_node(b, key, SearchMode::locate);
      if (n == IDX_GO_RIGHT) {
        r = b->right_sibling;
        continue;
      }
      if (n == IDX_NO_ENTRY) {  // no child for the key: the file is damaged
        eng_set_error(ERR_READ);
        return 0;
      }
      if (depth == 64) break;
      levels[depth++] = r;
      r = idx_entry_child(b, n);
    }
    if (r == 0 && engine_error != 0) return 0;
    int parent = depth - 1 - height;  // index in levels of the node at height + 1
    if (parent >= IDX_PATH_SIZE) {
      eng_set_error(ERR_FILE_FULL);
      return 0;
    }
    if (parent >= 0) {
      for (int i = 0; i < parent; ++i) path_stack[i + 1] = levels[i];
      path_depth = int16_t(parent);
      return levels[parent];
    }
    if (root == 0 || tries == 3) return 0;
    if (idx_lock(root, member) != 0) return 0;
    if (idx_unlock(root, member) != 0) return 0;
  }
}

}  // namespace

NodeBuffer* idx_new_node(FileControl* member, int32_t* new_position, bool first_root) {
  FileControl* host = eng_host(member);
  if (int16_t rc = idx_lock(0, member); rc != 0) {
    eng_set_error(rc);
    return nullptr;
  }
  auto fail = [&]() -> NodeBuffer* {
    give_up(0, member, engine_error);
    return nullptr;
  };
  if (idx_read_headers(member) != 0) return fail();
  if (first_root && member->header.root_node != 0) {
    (void)idx_unlock(0, member);  // the other program's root is what counts
    engine_error = IDX_ROOT_MADE_ELSEWHERE;
    return nullptr;
  }
  uint16_t node_size = host->header.node_size;
  int32_t position;
  if (host->header.file_type == FILE_TYPE_PREFIXED) {
    int32_t unit = eng_extend_file(host, uint16_t(node_size + PREFIX_SIZE));
    if (unit == 0) return fail();
    position = unit + PREFIX_SIZE;
    uint8_t prefix[PREFIX_SIZE];
    eng_put_u16(prefix + PREFIX_MARKER_OFFSET, PREFIX_MARKER);
    eng_put_u16(prefix + PREFIX_LENGTH_OFFSET, node_size);
    eng_put_u16(prefix + PREFIX_LENGTH_AGAIN_OFFSET, node_size);
    if (eng_write_prefix(host, position, prefix) != 0) return fail();
  } else {
    position = eng_extend_file(host, node_size);
    if (position == 0) return fail();
  }
  *new_position = position;
  if (eng_write_headers(host) != 0) return fail();
  if (!first_root) {
    if (int16_t rc = idx_unlock(0, member); rc != 0) {
      eng_set_error(rc);
      return nullptr;
    }
  }
  NodeBuffer* b = idx_pick_buffer();
  if (!b) {
    if (first_root) give_up(0, member, engine_error);
    return nullptr;
  }
  b->count = 0;
  b->used = 0;
  b->cursor_offset = b->cursor_length = 0;
  b->cursor_entry = 0;
  b->cursor_trail = 0;
  b->compression = member->header.key_type & KEY_COMPRESSION;
  b->file_number = member->file_number;
  b->key_length = member->header.key_length;
  b->position = position;
  b->state = NODE_STATE_CHANGED;
  b->right_sibling = b->left_sibling = 0;
  b->owner = uint8_t(member->header.member_number);
  idx_touch_buffer(b);
  return b;
}

int16_t idx_new_root(FileControl* member, int32_t left, int32_t right_child, const uint8_t* key) {
  int32_t position = 0;
  bool first_leaf = right_child == 0;
  NodeBuffer* b = idx_new_node(member, &position, first_leaf);
  if (!b) return engine_error;
  set_node_kind(b, member, first_leaf);
  prev_compare = last_compare = 0;
  idx_insert_entry(b, key, left);
  b->count = 1;
  if (!first_leaf) {
    uint8_t top[IDX_MAX_KEY];
    std::memset(top, 0xFF, sizeof top);
    idx_entry_key(b, 1);
    prev_compare = last_compare = 0;
    idx_insert_entry(b, top, right_child);
    b->count = 2;
  } else {
    std::memset(idx_high_key(b), 0xFF, size_t(b->key_length));
  }
  // The root is on disk before the header names it.
  int16_t rc = idx_write_node(b, b->count);
  if (rc == 0 && eng_flush() != 0) rc = engine_error;
  if (rc != 0) {
    if (first_leaf) give_up(0, member, rc);
    return eng_set_error(rc);
  }
  if (!first_leaf) {
    if ((rc = idx_lock(0, member)) != 0) return eng_set_error(rc);
    if (idx_read_headers(member) != 0) return give_up(0, member, engine_error);
  }
  member->header.root_node = position;
  if (eng_write_headers(member) != 0) return give_up(0, member, engine_error);
  if ((rc = idx_unlock(0, member)) != 0) return eng_set_error(rc);
  return 0;
}

int16_t idx_insert_split(NodeBuffer* node, FileControl* member, const uint8_t* key,
                         int32_t position, int16_t split_mode) {
  uint8_t entry_key[IDX_MAX_KEY];
  std::memcpy(entry_key, key, size_t(member->header.key_length));
  int32_t pointer = position;
  int height = 0;
  int key_length = member->header.key_length;
  // Once the leaf that links the key in is written, a failure (a neighbour's
  // left link, the separator posted above, a new root) leaves the key in the
  // tree, reached by the right link of the split.
  key_linked = false;
  // Unlocks the node held; the result is the failure `code`, else the unlock's.
  auto stop = [&](int32_t locked, int16_t code) -> int16_t {
    int16_t u = idx_unlock(locked, member);
    return code != 0 ? eng_set_error(code) : u != 0 ? eng_set_error(u) : 0;
  };

  for (;;) {
    int32_t here = node->position;
    int n = node->count + 1;
    uint8_t high_key[IDX_MAX_KEY];
    if (node->leaf) std::memcpy(high_key, idx_high_key(node), size_t(key_length));
    if (found_slot == 0 || found_slot > node->count) last_compare = 0;
    idx_insert_entry(node, entry_key, pointer);

    int room = idx_entry_room(node);
    if (node->used <= node->byte_limit && int(node->used) <= room) {
      int16_t rc = idx_write_node(node, int16_t(n));
      if (height == 0 && rc == 0) key_linked = true;
      return stop(here, rc);
    }

    // Split: entries 1..f stay, f+1..n go to a new node on the right.
    int f = split_mode == IDX_SPLIT_EVEN        ? n / 2
            : split_mode == IDX_SPLIT_KEEP_MOST ? 6 * n / 7
                                                : n / 7 + 1;
    if (f < 1) f = 1;
    if (f > n - 1) f = n - 1;
    node->count = int16_t(n);  // the entries in memory, for the walks below
    f = fitting_split(node, n, f);
    if (f == 0) return stop(here, ERR_NODE_TOO_BIG);

    int32_t new_position = 0;
    idx_kept_buffer = node;
    NodeBuffer* fresh = idx_new_node(member, &new_position, false);
    idx_kept_buffer = nullptr;
    if (!fresh) return stop(here, engine_error);
    set_node_kind(fresh, member, node->leaf == 1);

    uint8_t separator[IDX_MAX_KEY];
    std::memcpy(separator, idx_entry_key(node, int16_t(f)), size_t(key_length));
    int32_t moved_pointer = idx_entry_position(node, int16_t(f + 1));
    const uint8_t* moved_key = idx_entry_key(node, int16_t(f + 1));
    int moved_offset = node->cursor_offset;
    int after_moved = moved_offset + node->cursor_length;
    prev_compare = last_compare = 0;
    idx_insert_entry(fresh, moved_key, moved_pointer);
    int tail = node->used - after_moved;
    std::memcpy(fresh->entries + fresh->used, node->entries + after_moved, size_t(tail));
    fresh->used = uint16_t(fresh->used + tail);
    node->used = uint16_t(moved_offset);
    node->cursor_offset = node->cursor_length = 0;
    node->cursor_entry = 0;
    if (node->leaf) {
      std::memcpy(idx_high_key(fresh), high_key, size_t(key_length));
      std::memcpy(idx_high_key(node), separator, size_t(key_length));
    }
    fresh->right_sibling = node->right_sibling;
    if (node->leaf) fresh->left_sibling = here;
    node->right_sibling = new_position;
    int32_t neighbour = fresh->right_sibling;
    bool leaf = node->leaf == 1;

    // New node first, then the old one: until the old node is on disk its
    // keys are still all in it; after, the moved keys are reached through
    // its right link. The new node is flushed before anything that links to
    // it is written (the old node, its right neighbour, the parent): a power
    // loss may drop any of the writes since the last flush, and a link to a
    // node that never reached the disk would lose the moved keys.
    if (int16_t rc = idx_write_node(fresh, int16_t(n - f)); rc != 0) return stop(here, rc);
    if (eng_flush() != 0) return stop(here, engine_error);
    if (int16_t rc = idx_write_node(node, int16_t(f)); rc != 0) return stop(here, rc);
    if (height == 0) key_linked = true;

    // A neighbour whose left link stays old is passed by backward reads,
    // which go right from it to the node just before theirs.
    if (leaf && neighbour != 0) {
      if (idx_lock(neighbour, member) != 0) return stop(here, engine_error);
      NodeBuffer* nb = idx_get_node(neighbour, member);
      int16_t rc = nb ? 0 : engine_error;
      if (nb) {
        nb->left_sibling = new_position;
        rc = idx_write_node(nb, nb->count);
      }
      int16_t u = idx_unlock(neighbour, member);
      if (int16_t failed = rc != 0 ? rc : u; failed != 0) return stop(here, failed);
    }

    // One level up: (separator, old node) goes in before the entry that
    // led to the old node, which now leads to the new one.
    int32_t parent = path_depth > 0 ? path_stack[path_depth--] : 0;
    if (parent == 0) {
      // Holding the old node's lock keeps it the root until the new root is in.
      int32_t root = idx_root(member);
      if (root == here) return stop(here, idx_new_root(member, here, new_position, separator));
      // The tree grew above us meanwhile: find the parent level afresh.
      if (root != 0) parent = find_parent(member, separator, height);
      if (parent == 0) return stop(here, engine_error != 0 ? engine_error : ERR_FILE_FULL);
    }
    if (idx_lock(parent, member) != 0) return stop(here, engine_error);
    NodeBuffer* up = idx_get_node(parent, member);
    if (!up) {
      int16_t rc = engine_error;
      (void)idx_unlock(parent, member);  // the read's failure is the one reported
      return stop(here, rc);
    }
    up = idx_move_right(separator, member, up);
    if (!up) return stop(here, engine_error);
    if (found_slot < 1 || found_slot > up->count) {
      (void)idx_unlock(up->position, member);  // the damage is the failure reported
      return stop(here, ERR_READ);             // the parent has no entry for the key: damaged
    }
    int32_t child = idx_entry_child(up, found_slot);
    // Normally the old node; another node when the old node's own separator
    // has not reached this level yet.
    pointer = child;
    if (int16_t u = idx_unlock(here, member); u != 0) {
      (void)idx_unlock(up->position, member);  // the first unlock's failure is reported
      return eng_set_error(u);
    }
    // Cursor is on found_slot: re-point it at the new node.
    eng_put_i32(up->entries + up->cursor_offset, new_position);
    if (up->compression != 0) eng_put_i32(up->expanded, new_position);
    std::memcpy(entry_key, separator, size_t(key_length));
    node = up;
    ++height;
  }
}

namespace {
int16_t add_key(int16_t file, const uint8_t* key, int32_t position, int16_t split_mode);
}  // namespace

int16_t idx_add_key(int16_t file, const uint8_t* key, int32_t position, int16_t split_mode) {
  int16_t rc = add_key(file, key, position, split_mode);
  int16_t u = idx_release_header();
  return rc != 0 ? rc : u != 0 ? eng_set_error(u) : 0;
}

namespace {

int16_t add_key(int16_t file, const uint8_t* key, int32_t position, int16_t split_mode) {
  engine_error = 0;
  FileControl* member = eng_check_file(file);
  if (!member) return engine_error;
  if (position == 0) return eng_set_error(ERR_KEY_NULL_POSITION);
  if (int16_t rc = idx_check_layout(member); rc != 0) return rc;
  const FileHeader& h = member->header;
  std::memmove(idx_work_key, key, size_t(h.key_length));
  if (h.duplicates == 1) idx_set_key_position(idx_work_key, member, position);

  path_depth = 0;
  int32_t r = idx_root(member);
  if (r == 0 && engine_error != 0) return engine_error;
  if (r == 0) {
    // The key count goes first, so that a failure leaves nothing half done.
    if (int16_t rc = count_key(member, 1); rc != 0) return rc;
    int16_t rc = idx_new_root(member, position, 0, idx_work_key);
    if (rc == 0) return 0;
    take_back_count(member, -1, rc == IDX_ROOT_MADE_ELSEWHERE ? 0 : rc);
    if (rc != IDX_ROOT_MADE_ELSEWHERE) return eng_set_error(rc);
    engine_error = 0;  // another program made the first root: use its tree
    r = idx_root(member);
    if (r == 0) return engine_error != 0 ? engine_error : eng_set_error(ERR_READ);
  }

  IdxWalk walk(member);
  if (!walk.step()) return engine_error;
  IdxDescent d{idx_work_key};
  d.keep_path = true;
  d.at_branch = [](const NodeBuffer* node, int16_t depth) {
    path_may_split[depth] = may_split(node);
  };
  NodeBuffer* b = idx_descend(member, walk, idx_get_node(r, member), d);
  if (!b) return engine_error;
  r = b->position;
  if (int16_t rc = idx_lock(r, member); rc != 0) return eng_set_error(rc);
  b = idx_get_node(r, member);
  if (!b) return give_up(r, member, engine_error);
  b = idx_move_right(idx_work_key, member, b);
  if (!b) return engine_error;
  if (last_compare == 0) return give_up(b->position, member, ERR_DUPLICATE_KEY);

  // With path_stack full, an insertion that could split every level up to the
  // root would need one interior level more than the stack holds.
  if (path_depth == IDX_PATH_SIZE - 1 && may_split(b)) {
    bool all = true;
    for (int i = 1; i <= path_depth; ++i) all = all && path_may_split[i];
    if (all) return give_up(b->position, member, ERR_FILE_FULL);
  }

  // The key count is changed first, under the leaf's lock: a failed update
  // of the count then leaves the tree as it was. A failed insertion takes
  // the count back unless its key was linked in before a later step (a
  // split's) failed: the key is then in the tree and counted.
  if (int16_t rc = count_key(member, 1); rc != 0) return give_up(b->position, member, rc);
  if (int16_t rc = idx_insert_split(b, member, idx_work_key, position, split_mode); rc != 0)
    return key_linked ? eng_set_error(rc) : take_back_count(member, -1, rc);
  return 0;
}

}  // namespace
