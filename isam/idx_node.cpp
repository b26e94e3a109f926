// Index node buffers: the pool with its LRU stamps, reading and writing nodes,
// and reaching the entries of plain and compressed nodes.
#include <cstring>
#include <vector>

#include "engine.h"
#include "index.h"

uint16_t lru_clock = 0;
uint32_t idx_torn_reads = 0;
uint32_t idx_kept_takes = 0;
int32_t path_stack[IDX_PATH_SIZE] = {};
int16_t path_depth = 0;

namespace {

// Node locks this program holds, all exclusive. A node that one of them
// covers cannot be torn by another writer, so it is read once; and a shared
// lock taken over one of them would turn it into a shared lock.
struct HeldLock {
  const FileControl* host;
  int32_t position;
};
// More than any change holds at once (a node, its neighbour, its parent and
// the index header).
HeldLock held_locks[8];
int held_count = 0;

bool lock_covers(const FileControl* host, int32_t position, int32_t node_size) {
  for (int i = 0; i < held_count; ++i) {
    int32_t d = held_locks[i].position - position;
    if (held_locks[i].host == host && d < node_size && -d < node_size) return true;
  }
  return false;
}

// One read of a node under a shared lock on it: no writer is half-way through.
int16_t read_shared(FileControl* host, FileControl* member, int32_t position, uint8_t* image,
                    uint16_t node_size) {
  if (int16_t rc = lck_index_lock_shared(position, member); rc != 0) return rc;
  int16_t rc = eng_block_io(ENG_IO_READ, host, position, image, node_size);
  if (rc != 0) {
    (void)lck_index_unlock(position, member);  // the read's failure is the one reported
    return eng_set_error(rc);
  }
  return lck_index_unlock(position, member);
}

// Interior nodes as this program last read and checked them, for readers,
// which a descent meets on every search. One is taken again, without its
// check, while the file holds the same bytes where the node's header, its
// entries and its check lie: a change by anyone, whether or not it writes
// checks, is seen as a change and read as any node is.
struct CachedNode {
  int16_t host = -1;  // file number of the index host; -1: free
  uint32_t generation = 0;
  int32_t position = 0;
  uint16_t node_size = 0;
  uint16_t span = 0;  // bytes from the node's start that must still be the same
};
constexpr size_t NODE_CACHE_SLOTS = 512;
std::vector<CachedNode> cached;
std::vector<uint8_t> cached_images;
// Bumped whenever a host's descriptor or mapping goes: its entries go too.
uint32_t host_generation[ENG_MAX_FILES] = {};

size_t cache_slot(const FileControl* host, int32_t position) {
  uint32_t h = uint32_t(position) * 2654435761u ^ uint32_t(host->file_number) * 40503u;
  return (h >> 7) % NODE_CACHE_SLOTS;
}

// The node's bytes in the file as the mapping shows them; null without a
// mapping in force that holds them.
const uint8_t* mapped_node(const FileControl* host, int32_t position, uint16_t node_size) {
  const OsMapping& m = host->mapping;
  if (!os_file_ops->map || host->map_refused || !m.base || m.fd != host->handle ||
      int64_t(position) + node_size > m.size)
    return nullptr;
  return m.base + position;
}

bool cache_take(const FileControl* host, int32_t position, uint8_t* image, uint16_t node_size) {
  if (cached.empty()) return false;
  size_t i = cache_slot(host, position);
  const CachedNode& c = cached[i];
  if (c.host != host->file_number || c.position != position || c.node_size != node_size ||
      c.generation != host_generation[host->file_number])
    return false;
  const uint8_t* kept = &cached_images[i * eng_image_size()];
  const uint8_t* now = mapped_node(host, position, node_size);
  if (!now || std::memcmp(now, kept, c.span) != 0) return false;
  std::memcpy(image, kept, node_size);
  return true;
}

void cache_put(const FileControl* host, int32_t position, const uint8_t* image, uint16_t node_size,
               int used) {
  size_t size = eng_image_size();
  if (node_size > size || !mapped_node(host, position, node_size)) return;
  if (cached.empty()) {
    cached.assign(NODE_CACHE_SLOTS, CachedNode{});
    cached_images.assign(NODE_CACHE_SLOTS * size, 0);
  }
  size_t i = cache_slot(host, position);
  int span = NODE_HEADER_SIZE + used + IDX_CHECK_SIZE;
  cached[i] = {host->file_number, host_generation[host->file_number], position, node_size,
               uint16_t(span < node_size ? span : node_size)};
  std::memcpy(&cached_images[i * size], image, node_size);
}

void cache_drop(const FileControl* host, int32_t position) {
  if (cached.empty()) return;
  CachedNode& c = cached[cache_slot(host, position)];
  if (c.host == host->file_number && c.position == position) c.host = -1;
}

}  // namespace

void idx_cache_forget(const FileControl* host) {
  if (host >= eng_files && host < eng_files + ENG_MAX_FILES) ++host_generation[host - eng_files];
}

void idx_cache_clear() {
  cached.clear();
  cached_images.clear();
  cached.shrink_to_fit();
  cached_images.shrink_to_fit();
}

void idx_header_decode(const uint8_t* image, NodeHeader* h) {
  h->right_sibling = eng_get_i32(image + NODE_RIGHT_OFFSET);
  h->left_sibling = eng_get_i32(image + NODE_LEFT_OFFSET);
  h->count = int16_t(eng_get_u16(image + NODE_COUNT_OFFSET));
  h->used = eng_get_u16(image + NODE_USED_OFFSET);
  h->leaf = image[NODE_LEAF_OFFSET];
  h->owner = image[NODE_OWNER_OFFSET];
}

void idx_header_encode(const NodeHeader& h, uint8_t* image) {
  eng_put_i32(image + NODE_RIGHT_OFFSET, h.right_sibling);
  eng_put_i32(image + NODE_LEFT_OFFSET, h.left_sibling);
  eng_put_u16(image + NODE_COUNT_OFFSET, uint16_t(h.count));
  eng_put_u16(image + NODE_USED_OFFSET, h.used);
  image[NODE_LEAF_OFFSET] = h.leaf;
  image[NODE_OWNER_OFFSET] = h.owner;
}

namespace {

// The index header lock of a key count, held on until the change's leaf lock
// goes, so that both go in one call (no lock is asked while it is held on).
FileControl* header_held = nullptr;

}  // namespace

int16_t idx_count_key(FileControl* member, int32_t delta) {
  (void)idx_release_header();  // none is held on here; a failure would be the next call's
  int16_t rc = eng_add_key_count_held(member, delta);
  if (rc == 0) header_held = member;
  return rc;
}

int16_t idx_release_header() {
  FileControl* member = header_held;
  header_held = nullptr;
  return member ? lck_index_unlock(0, member) : 0;
}

int16_t idx_lock(int32_t position, FileControl* member) {
  if (header_held) {
    if (int16_t rc = idx_release_header(); rc != 0) return eng_set_error(rc);
  }
  int16_t rc = lck_index_lock(position, member);
  if (rc != 0) return rc;
  // An untracked lock could be downgraded by a read's shared lock: refuse it.
  if (held_count == int(sizeof held_locks / sizeof held_locks[0])) {
    (void)lck_index_unlock(position, member);  // the full table is the failure reported
    return eng_set_error(ERR_LOCK_NODE);
  }
  held_locks[held_count++] = {eng_host(member), position};
  return 0;
}

int16_t idx_unlock(int32_t position, FileControl* member) {
  const FileControl* host = eng_host(member);
  for (int i = 0; i < held_count; ++i) {
    if (held_locks[i].host == host && held_locks[i].position == position) {
      held_locks[i] = held_locks[--held_count];
      break;
    }
  }
  if (header_held && eng_host(header_held) == host) {
    // One release for the header and the node when no other lock of this
    // program lies between them.
    bool between = false;
    for (int i = 0; i < held_count; ++i)
      between = between || (held_locks[i].host == host && held_locks[i].position < position);
    int16_t rc = 0;
    if (!between && lck_index_unlock_through(position, member, &rc)) {
      header_held = nullptr;
      return rc;
    }
    if ((rc = idx_release_header()) != 0) {
      (void)lck_index_unlock(position, member);  // the first failure is reported
      return rc;
    }
  }
  return lck_index_unlock(position, member);
}

void idx_pool_reset() {
  size_t size = eng_image_size();
  for (int i = 0; i < eng_node_count; ++i) {
    NodeBuffer& b = eng_node_buffers[i];
    std::memset(&b, 0, sizeof b);
    b.position = -1;
    b.file_number = -1;
    b.state = NODE_STATE_WRITTEN;
    b.lru_stamp = 0;
    b.image = eng_node_images + size * size_t(i);
    b.entries = b.image + NODE_HEADER_SIZE;
  }
  lru_clock = 0;
  path_stack[0] = 0;
  path_depth = 0;
  held_count = 0;
  header_held = nullptr;
}

void idx_touch_buffer(NodeBuffer* buffer) {
  (void)eng_lru_next(
      lru_clock, eng_node_buffers, eng_node_count, buffer,
      [](NodeBuffer& b) -> uint16_t& { return b.lru_stamp; },
      [](const NodeBuffer&) { return true; });
}

NodeBuffer* idx_kept_buffer = nullptr;

// The least recently used buffer, among equal stamps the last one, written
// first when it holds a change. The kept buffer is passed over (a stamp of 0
// at a clock wrap would otherwise put the node being split first in line).
NodeBuffer* idx_pick_buffer() {
  NodeBuffer* b = nullptr;
  for (int i = 0; i < eng_node_count; ++i) {
    NodeBuffer* c = &eng_node_buffers[i];
    if (c != idx_kept_buffer && (!b || c->lru_stamp <= b->lru_stamp)) b = c;
  }
  if (b->state == NODE_STATE_CHANGED && idx_flush_node(b) != 0) return nullptr;
  return b;
}

NodeBuffer* idx_get_node(int32_t position, FileControl* member) {
  if (position == 0) eng_fatal(FATAL_NODE_ZERO);
  NodeBuffer* b = nullptr;
  for (int i = 0; i < eng_node_count && !b; ++i)
    if (eng_node_buffers[i].position == position &&
        eng_node_buffers[i].file_number == member->file_number)
      b = &eng_node_buffers[i];
  if (b && b->state == NODE_STATE_CHANGED) eng_fatal(FATAL_NODE_PENDING);
  if (!b && !(b = idx_pick_buffer())) return nullptr;
  if (idx_load_node(b, position, member) != 0) return nullptr;
  return b;
}

int16_t idx_check_layout(const FileControl* member) {
  const FileControl* host = member - member->header.member_number;
  const FileHeader& h = member->header;
  int node_size = host->header.node_size;
  // The whole node, and one entry more, must fit a buffer's image.
  if (node_size <= NODE_HEADER_SIZE || size_t(node_size) + IDX_EXPANDED_SIZE > eng_image_size())
    return eng_set_error(ERR_READ);
  int suffix = h.duplicates == 1 ? IDX_SUFFIX_SIZE : 0;
  if (h.key_length < 1 + suffix || h.key_length > IDX_MAX_KEY) return eng_set_error(ERR_READ);
  if (!idx_key_type_known(h.key_type)) return eng_set_error(ERR_READ);
  // The leaf high key lies inside the node.
  int high = idx_high_key_offset(member);
  if (high < 0 || NODE_HEADER_SIZE + high + h.key_length > node_size)
    return eng_set_error(ERR_READ);
  return 0;
}

IdxWalk::IdxWalk(const FileControl* member) {
  const FileControl* host = member - member->header.member_number;
  long nodes = host->header.node_size ? long(host->header.logical_end) / host->header.node_size : 0;
  left = 2 * (nodes < 0 ? 0 : nodes) + 64;
}

bool IdxWalk::step() {
  if (--left >= 0) return true;
  eng_set_error(ERR_READ);
  return false;
}

int16_t idx_read_headers(FileControl* member) { return eng_read_headers(eng_host(member)); }

namespace {

// Reads the node into the buffer's image until the image is one a writer
// left whole (see IDX_READ_TRIES); own: under a lock of this program's own.
int16_t read_whole(NodeBuffer* b, FileControl* host, FileControl* member, int32_t position,
                   uint16_t node_size, bool own) {
  for (int tries = 0;; ++tries) {
    // The first read takes no lock; it stands when the node's check holds.
    bool lone = tries == 0 && !own;
    int16_t rc = lone || own ? eng_block_io(ENG_IO_READ, host, position, b->image, node_size)
                             : read_shared(host, member, position, b->image, node_size);
    if (rc != 0) return rc;
    bool whole = !lone || idx_check_holds(b->image, member, node_size);
    // A node of another member is a fault of the file, not of timing: the
    // file is damaged.
    if (whole && b->image[NODE_OWNER_OFFSET] != uint8_t(member->header.member_number)) {
      b->position = -1;
      b->file_number = -1;
      return eng_set_error(ERR_READ);
    }
    if (whole && idx_image_consistent(b->image, member, node_size)) return 0;
    // Under the node's lock nobody else writes it: the node is damaged.
    if (own) return eng_set_error(ERR_READ);
    ++idx_torn_reads;
    if (tries + 1 >= IDX_READ_TRIES) return eng_set_error(ERR_READ);
  }
}

}  // namespace

int16_t idx_load_node(NodeBuffer* b, int32_t position, FileControl* member) {
  FileControl* host = eng_host(member);
  if (int16_t rc = idx_check_layout(member); rc != 0) {
    b->position = -1;
    b->file_number = -1;
    b->state = NODE_STATE_WRITTEN;
    return rc;
  }
  b->position = position;
  b->file_number = member->file_number;
  b->state = NODE_STATE_WRITTEN;
  b->key_length = member->header.key_length;
  b->compression = member->header.key_type & KEY_COMPRESSION;
  b->cursor_offset = b->cursor_length = 0;
  b->cursor_entry = 0;
  b->cursor_trail = 0;
  idx_touch_buffer(b);

  uint16_t node_size = host->header.node_size;
  bool own = lock_covers(host, position, node_size);
  bool from_cache = !own && cache_take(host, position, b->image, node_size);
  idx_kept_takes += from_cache;
  if (!from_cache) {
    if (int16_t rc = read_whole(b, host, member, position, node_size, own); rc != 0) return rc;
  }

  NodeHeader h;
  idx_header_decode(b->image, &h);
  b->right_sibling = h.right_sibling;
  b->left_sibling = h.left_sibling;
  b->count = h.count;
  b->used = h.used;
  b->leaf = h.leaf;
  b->owner = h.owner;
  const FileHeader& mh = member->header;
  NodeLayout l = idx_layout(member, b->leaf == 1);
  b->entry_kind = l.kind;
  if (b->leaf) {
    b->slot_count = int16_t(mh.leaf_slots);
    b->byte_limit = mh.leaf_bytes_max;
  } else {
    b->slot_count = int16_t(mh.branch_slots);
    b->byte_limit = mh.branch_bytes_max;
  }
  // Entries never reach a leaf's high key nor the last bytes of the image
  // that an insertion's one more entry needs: such a node is damaged.
  if (int(b->used) > idx_entry_room(b)) {
    b->position = -1;
    b->file_number = -1;
    return eng_set_error(ERR_READ);
  }
  if (!own && !from_cache && !b->leaf) cache_put(host, position, b->image, node_size, b->used);
  return 0;
}

int16_t idx_write_node(NodeBuffer* b, int16_t count) {
  if (count < 0) eng_fatal(FATAL_NEGATIVE_COUNT);
  idx_touch_buffer(b);
  b->state = NODE_STATE_CHANGED;
  b->count = count;
  return idx_flush_node(b);
}

int16_t idx_flush_node(NodeBuffer* b) {
  FileControl* member = &eng_files[b->file_number];
  if (b->owner != uint8_t(member->header.member_number)) eng_fatal(FATAL_WRITE_OWNER);
  FileControl* host = eng_host(member);
  NodeHeader h{b->right_sibling, b->left_sibling, b->count, b->used, b->leaf, b->owner};
  idx_header_encode(h, b->image);
  if (idx_write_checks) idx_check_seal(b->image, member, host->header.node_size);
  cache_drop(host, b->position);
  int16_t rc = eng_block_io(ENG_IO_WRITE, host, b->position, b->image, host->header.node_size);
  // A failed write ends the operation that changed the node, which reports
  // the error: the buffer is dropped, not kept to be written later.
  b->state = NODE_STATE_WRITTEN;
  b->file_number = -1;
  b->position = -1;
  return rc;
}

uint8_t* idx_entry_key(NodeBuffer* b, int16_t i) {
  if (b->compression != 0) return idx_expand_entry(b, i);
  if (i < 1 || i > b->count + 1) eng_fatal(FATAL_ENTRY_NUMBER);
  int pointer = b->entry_kind == ENTRY_KEY_ONLY ? 0 : IDX_POINTER_SIZE;
  b->cursor_entry = i;
  b->cursor_length = uint16_t(b->key_length + pointer);
  b->cursor_offset = uint16_t((i - 1) * b->cursor_length);
  b->cursor_trail = 0;
  return b->entries + b->cursor_offset + pointer;
}

uint8_t* idx_expand_entry(NodeBuffer* b, int16_t i) {
  if (i < 1 || i > b->count + 1) eng_fatal(FATAL_ENTRY_NUMBER);
  int pointer = b->entry_kind == ENTRY_KEY_ONLY ? 0 : IDX_POINTER_SIZE;
  int suffix = b->entry_kind == ENTRY_POINTER_KEY ? 0 : IDX_SUFFIX_SIZE;
  int k = b->key_length - suffix;
  uint8_t* key = b->expanded + pointer;
  if (i == b->cursor_entry) return key;
  if (i < b->cursor_entry) {
    b->cursor_offset = b->cursor_length = 0;
    b->cursor_entry = 0;
  }
  while (b->cursor_entry < i) {
    ++b->cursor_entry;
    b->cursor_offset = uint16_t(b->cursor_offset + b->cursor_length);
    const uint8_t* e = b->entries + b->cursor_offset;
    int pos = 0;
    if (pointer) {
      std::memcpy(b->expanded, e, IDX_POINTER_SIZE);
      pos = IDX_POINTER_SIZE;
    }
    int lead = (b->compression & KEY_LEADING) ? e[pos++] : 0;
    int trail = (b->compression & KEY_TRAILING) ? e[pos++] : 0;
    if (lead + trail > k) eng_fatal(FATAL_COMPRESSION_COUNTS);
    b->cursor_trail = int16_t(trail);
    int stored = k - lead - trail;
    std::memcpy(key + lead, e + pos, size_t(stored));
    pos += stored;
    std::memset(key + lead + stored, ' ', size_t(trail));
    if (suffix) {
      std::memcpy(key + k, e + pos, IDX_SUFFIX_SIZE);
      pos += IDX_SUFFIX_SIZE;
    }
    b->cursor_length = uint16_t(pos);
  }
  return key;
}

uint8_t* idx_high_key(NodeBuffer* b) {
  int pointer = b->entry_kind == ENTRY_POINTER_KEY ? IDX_POINTER_SIZE : 0;
  int counts = ((b->compression & KEY_LEADING) ? 1 : 0) + ((b->compression & KEY_TRAILING) ? 1 : 0);
  int s = b->key_length + counts + pointer;
  return b->entries + (b->slot_count - 1) * s + pointer;
}

int32_t idx_entry_child(NodeBuffer* b, int16_t i) {
  if (b->entry_kind == ENTRY_KEY_ONLY) eng_fatal(FATAL_CHILD_OF_KIND0);
  return eng_get_i32(idx_entry_key(b, i) - IDX_POINTER_SIZE);
}

int32_t idx_entry_position(NodeBuffer* b, int16_t i) {
  if (b->entry_kind != ENTRY_KEY_ONLY) return idx_entry_child(b, i);
  const uint8_t* key = idx_entry_key(b, i);
  return eng_get_i32_be(key + b->key_length - IDX_SUFFIX_SIZE);
}

void idx_set_key_position(uint8_t* key, FileControl* member, int32_t position) {
  eng_put_i32_be(key + member->header.key_length - IDX_SUFFIX_SIZE, position);
}

int32_t idx_root(FileControl* member) {
  if (idx_read_headers(member) != 0) return 0;
  return member->header.root_node;
}

int32_t idx_key_count(FileControl* member) {
  if (idx_read_headers(member) != 0) return 0;
  return member->header.key_count;
}
