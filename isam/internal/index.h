// Internal header of the B+tree index layer: node buffers, the node and entry
// layouts, the search state and every idx_ operation. Not for programs.
//
// Invariants:
// - A node holds keys up to its bound (a leaf's high key, an interior node's
//   last entry); the rightmost node of a level is bounded by all 0xFF.
// - Right links chain each level. A split keeps the left half in place and
//   links a new right node, on disk before anything links to it, so a key past
//   a node's bound is reached by right moves until its parent has the separator.
// - Nodes never merge and are never freed: a removal only takes a leaf entry out.
// - The key count changes before the tree, under the leaf's lock, and is taken
//   back when the tree stays as it was.
// - Writers lock each node they change, a parent before its child is let go;
//   readers lock nothing: a node is taken when its check holds and its image
//   hangs together, else read again under a shared lock that waits for writers.
// - Search state, path_stack and buffers serve one thread of one program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

struct FileControl;

// ---- Node header on disk -------------------------------------------------------
// Every node is node_size bytes (the host header's); integers little-endian.
//
//  OFFSET SIZE FIELD          DESCRIPTION
//   0      4   right_sibling  right neighbour on the same level, 0 = rightmost
//   4      4   left_sibling   leaves: left neighbour, 0 = leftmost; interior: 0
//   8      2   count          number of entries
//  10      2   used           bytes in use at the start of the entry area
//  12      1   leaf           1 leaf, 0 interior node
//  13      1   owner          member number of the index owning the node
//  14      -   entry area     entries 1..count packed from the start; in a leaf
//                             also the high key at a fixed slot
//  14+used 4   check          where 4 bytes fit before the high key's slot (leaf)
//                             or the node's end: CRC-32C of all node_size bytes
//                             but these, little-endian. Programs that do not
//                             know it leave whatever was there.
constexpr int NODE_RIGHT_OFFSET = 0;
constexpr int NODE_LEFT_OFFSET = 4;
constexpr int NODE_COUNT_OFFSET = 8;
constexpr int NODE_USED_OFFSET = 10;
constexpr int NODE_LEAF_OFFSET = 12;
constexpr int NODE_OWNER_OFFSET = 13;
constexpr int NODE_HEADER_SIZE = 14;
static_assert(NODE_LEFT_OFFSET == NODE_RIGHT_OFFSET + 4, "node header layout");
static_assert(NODE_COUNT_OFFSET == NODE_LEFT_OFFSET + 4, "node header layout");
static_assert(NODE_USED_OFFSET == NODE_COUNT_OFFSET + 2, "node header layout");
static_assert(NODE_LEAF_OFFSET == NODE_USED_OFFSET + 2, "node header layout");
static_assert(NODE_OWNER_OFFSET == NODE_LEAF_OFFSET + 1, "node header layout");
static_assert(NODE_HEADER_SIZE == NODE_OWNER_OFFSET + 1, "node header layout");

constexpr int IDX_MAX_KEY = 64;      // longest key
constexpr int IDX_POINTER_SIZE = 4;  // pointer before the key (kinds 1, 3)
constexpr int IDX_SUFFIX_SIZE = 4;   // record position ending a duplicates key
constexpr int IDX_EXPANDED_SIZE = IDX_POINTER_SIZE + IDX_MAX_KEY;
constexpr int IDX_PATH_SIZE = 10;  // path_stack entries; entry 0 is always 0

// The node header as plain values.
struct NodeHeader {
  int32_t right_sibling;
  int32_t left_sibling;
  int16_t count;
  uint16_t used;
  uint8_t leaf;
  uint8_t owner;
};

// Decodes/encodes the first 14 bytes of a node image, field by field.
void idx_header_decode(const uint8_t* image, NodeHeader* header);
void idx_header_encode(const NodeHeader& header, uint8_t* image);

// ---- Key types and entry kinds -----------------------------------------------------
constexpr uint8_t KEY_PLAIN = 0;     // bytes compared in order, uncompressed
constexpr uint8_t KEY_NUMERIC = 1;   // little-endian unsigned number
constexpr uint8_t KEY_LEADING = 4;   // leading-byte compression
constexpr uint8_t KEY_TRAILING = 8;  // trailing-blank compression
constexpr uint8_t KEY_FOLDED = 16;   // case-folded comparison
constexpr uint8_t KEY_COMPRESSION = KEY_LEADING | KEY_TRAILING;

// Whether the comparison knows a key type: plain (compressed or not) or
// numeric, either of them case-folded.
inline bool idx_key_type_known(uint8_t key_type) {
  int t = key_type & ~KEY_FOLDED;
  return t == KEY_PLAIN || t == KEY_NUMERIC || (t & ~KEY_COMPRESSION) == 0;
}

// Entry kinds, from the node's leaf flag and the index's duplicates flag.
//  kind 0: leaf, duplicates: key only, record position in the key's last 4 bytes
//  kind 1: unique keys:      4-byte pointer, then the key
//  kind 3: interior, dups:   4-byte child pointer, then the key
constexpr uint8_t ENTRY_KEY_ONLY = 0;
constexpr uint8_t ENTRY_POINTER_KEY = 1;
constexpr uint8_t ENTRY_POINTER_DUP_KEY = 3;

// A compressed entry (key_type with bit 4, bit 8 or both), in this order:
//  SIZE          FIELD     DESCRIPTION
//   4            pointer   kinds 1 and 3 only, little-endian
//   1            lead      with bit 4: leading bytes shared with the entry before
//   1            trail     with bit 8: blanks that end the compressible part
//   k-lead-trail bytes     the rest of the compressible part (k = key_length,
//                          or key_length - 4 for kinds 0 and 3)
//   4            suffix    kinds 0 and 3 only: record position, high byte first
// A plain entry is the pointer (kinds 1, 3) and the whole key.

// ---- Node buffers ---------------------------------------------------------------
// One node in memory. The pool itself (eng_node_buffers, eng_node_count,
// eng_node_images) is allocated by eng_init; idx_pool_reset prepares it.
struct NodeBuffer {
  int32_t position;                     // node held; -1 none
  int16_t file_number;                  // member owning the node; -1 none
  uint16_t lru_stamp;                   // lru_clock when last used; 0 never used
  int16_t key_length;                   // the member's key_length
  int16_t slot_count;                   // leaf_slots or branch_slots
  uint16_t byte_limit;                  // leaf_bytes_max or branch_bytes_max
  int16_t compression;                  // key_type AND 0x0C
  uint16_t cursor_offset;               // entry-area offset of the cursor entry
  uint16_t cursor_length;               // stored length of the cursor entry
  char state;                           // NODE_STATE_WRITTEN or NODE_STATE_CHANGED
  uint8_t* entries;                     // image + 14
  uint8_t* image;                       // node_sectors * 128 + 68 bytes
  uint8_t entry_kind;                   // 0, 1 or 3
  int16_t cursor_entry;                 // cursor entry number; 0 none
  int16_t cursor_trail;                 // trail count of the cursor entry
  uint8_t expanded[IDX_EXPANDED_SIZE];  // cursor entry expanded: pointer, then key
  // The node header, copied from the image after a read and into it before a write.
  int32_t right_sibling;
  int32_t left_sibling;
  int16_t count;
  uint16_t used;
  uint8_t leaf;
  uint8_t owner;
};

// NodeBuffer::state.
constexpr char NODE_STATE_WRITTEN = 'n';  // as on disk, or free
constexpr char NODE_STATE_CHANGED = 'y';  // changed, still to be written

// Gives every pool buffer its image and marks it free; lru_clock and the first
// path_stack entry become 0. Called by eng_init after allocating the pool.
void idx_pool_reset();

extern uint16_t lru_clock;  // last stamp handed to a node buffer
// A buffer that picking a buffer for reuse passes over (the node an update is
// splitting); null for none.
extern NodeBuffer* idx_kept_buffer;

// Readers take no lock, so a read may meet another program's write of the same
// node half done. A node read without a lock is taken when its check holds and
// the image hangs together; otherwise (torn, or last written by a program that
// writes no check) it is read again under a shared lock on the node, which
// waits for the writer's exclusive one, and taken when it hangs together; an
// image that does not under the lock is read again up to this many times in
// all (then ERR_READ). Under a lock of this program's own one read serves.
constexpr int IDX_READ_TRIES = 50;
// Node images not taken on their first read, counted for tests and tools.
extern uint32_t idx_torn_reads;

// Readers keep the interior nodes they read and checked, and take one again
// without its check while the file still holds its bytes. Forgets a host's
// nodes (its descriptor or mapping goes).
void idx_cache_forget(const FileControl* host);
// Forgets every node (the tables go).
void idx_cache_clear();
// Nodes taken from those kept, counted for tests.
extern uint32_t idx_kept_takes;

// The node check (layout above).
constexpr int IDX_CHECK_SIZE = 4;
// CRC-32C of data, continuing from crc (the result for the bytes before).
[[nodiscard]] uint32_t idx_crc32c(const uint8_t* data, size_t length, uint32_t crc = 0);
// Puts the check into a node image about to be written, when it has room.
void idx_check_seal(uint8_t* image, const FileControl* member, int node_size);
// Whether the image carries a check that matches it.
[[nodiscard]] bool idx_check_holds(const uint8_t* image, const FileControl* member, int node_size);
// Whether node writes carry the check; tests turn it off to write nodes as a
// program from before the check does.
extern bool idx_write_checks;

// ---- Search state ---------------------------------------------------------------
extern int16_t found_slot;              // entry number the last node search ended on
extern int16_t last_compare;            // target against the entry at found_slot
extern int16_t prev_compare;            // target against the entry before found_slot
extern int16_t prev_trail;              // trail count of that entry
extern int32_t found_node;              // leaf where the last leaf-level search ended
extern uint8_t found_key[IDX_MAX_KEY];  // key found by the last leaf-level search
// The buffer of the leaf where the last leaf-level search ended (its image as
// that search read it), or null.
extern NodeBuffer* idx_found_buffer;

// Interior nodes an insertion descended through; entry 0 stands for the level
// above the root.
extern int32_t path_stack[IDX_PATH_SIZE];
extern int16_t path_depth;

// 256 weights by byte value for case-folded key types. While none is installed
// the default table folds a-z onto A-Z and leaves every other byte as it is.
extern const uint16_t* fold_table;
extern const std::array<uint16_t, 256> idx_default_fold;

enum class SearchMode { locate, exact, at_least };

// ---- Nodes and entries ----------------------------------------------------------
[[nodiscard]] NodeBuffer* idx_get_node(int32_t position, FileControl* member);
[[nodiscard]] NodeBuffer* idx_pick_buffer();
void idx_touch_buffer(NodeBuffer* buffer);
[[nodiscard]] int16_t idx_load_node(NodeBuffer* buffer, int32_t position, FileControl* member);
[[nodiscard]] int16_t idx_write_node(NodeBuffer* buffer, int16_t count);
// Writes the node and frees the buffer, also when the write fails: the
// operation that changed the node fails with it, and nothing is left that
// closing would still have to write.
[[nodiscard]] int16_t idx_flush_node(NodeBuffer* buffer);
uint8_t* idx_entry_key(NodeBuffer* buffer, int16_t i);
uint8_t* idx_expand_entry(NodeBuffer* buffer, int16_t i);
[[nodiscard]] uint8_t* idx_high_key(NodeBuffer* buffer);
[[nodiscard]] int32_t idx_entry_child(NodeBuffer* buffer, int16_t i);
[[nodiscard]] int32_t idx_entry_position(NodeBuffer* buffer, int16_t i);
void idx_set_key_position(uint8_t* key, FileControl* member, int32_t position);
[[nodiscard]] int32_t idx_root(FileControl* member);
[[nodiscard]] int32_t idx_key_count(FileControl* member);
// Re-reads the headers of a member's file (eng_read_headers, which refuses a
// file whose layout fields changed while open and then keeps the headers as
// they were).
[[nodiscard]] int16_t idx_read_headers(FileControl* member);
// 0 when the member's layout figures fit a node buffer (node size, key
// length, the leaf high key's place), else ERR_READ: every node read checks
// them before it uses them.
[[nodiscard]] int16_t idx_check_layout(const FileControl* member);

// Layout figures of a member's nodes.
// Entry-area offset of a leaf's high key: (leaf_slots - 1) * s + p.
[[nodiscard]] int idx_high_key_offset(const FileControl* member);
// Bytes of entries a node may hold on disk: up to the high key in a leaf, the
// whole entry area in an interior node.
[[nodiscard]] int idx_entry_room(const NodeBuffer* buffer);

// Sets leaf_slots, branch_slots, leaf_bytes_max and branch_bytes_max of a new
// index header from its node_size, key_length, key_type and duplicates, with a
// margin of one uncompressed entry below the high key and the node end.
// 0, or ERR_NODE_TOO_BIG when a node cannot hold a few entries.
struct FileHeader;
[[nodiscard]] int idx_choose_capacity(FileHeader* header);

// The shape of a member's entries in a leaf or an interior node.
struct NodeLayout {
  uint8_t kind;      // entry kind 0, 1 or 3
  int key_length;    // whole key
  int compression;   // key_type AND 0x0C
  int pointer;       // 4 before the key (kinds 1, 3), else 0
  int suffix;        // 4 record position bytes ending the key (kinds 0, 3), else 0
  int counts;        // lead and trail count bytes: 0, 1 or 2
  int compressible;  // key bytes that compression may drop
};
[[nodiscard]] NodeLayout idx_layout(const FileControl* member, bool leaf);

// Whether a node image hangs together (header within bounds, entry chain
// ending at `used`); a torn read almost never does.
[[nodiscard]] bool idx_image_consistent(const uint8_t* image, const FileControl* member,
                                        int node_size);

// Node and header locks of the index layer (lck_index_lock/unlock), remembering
// which nodes this program holds: a node read under its own lock is read once.
[[nodiscard]] int16_t idx_lock(int32_t position, FileControl* member);
[[nodiscard]] int16_t idx_unlock(int32_t position, FileControl* member);
// The key count of a change, under the leaf's lock (see eng_add_key_count):
// the index header lock it takes is held on, and released with the next
// node unlock in one call, or before the next lock asked, or by
// idx_release_header at the end of the change.
[[nodiscard]] int16_t idx_count_key(FileControl* member, int32_t delta);
[[nodiscard]] int16_t idx_release_header();

// Bounds a walk along child and sibling links: in a damaged index whose links
// run in a cycle a reader must not go round for ever. A walk never meets more
// nodes than the file holds, and only a few more when concurrent splits add
// some meanwhile; past twice that the links are taken to be damaged.
struct IdxWalk {
  long left;
  explicit IdxWalk(const FileControl* member);
  // One more node; false, with ERR_READ in engine_error, past the bound.
  [[nodiscard]] bool step();
};

// ---- Comparison, search and reads ------------------------------------------------
[[nodiscard]] int16_t idx_compare_keys(const uint8_t* a, const uint8_t* b,
                                       const FileControl* member);
// The entry number the search of one node ends on (found_slot, with
// last_compare and prev_compare set), or one of these:
constexpr int16_t IDX_GO_RIGHT = -1;  // the target lies beyond the node: its right neighbour
constexpr int16_t IDX_NO_ENTRY = -2;  // no entry in the node leads to the target
[[nodiscard]] int16_t idx_search_node(NodeBuffer* buffer, const uint8_t* target, SearchMode mode);
// The first node of a reader's descent: the root, or a former root, which
// still covers every key through right moves. Null when a read fails
// (engine_error set) or the index is empty. Writers start from idx_root.
[[nodiscard]] NodeBuffer* idx_reader_start(FileControl* member, IdxWalk& walk);
// One descent by key from a node already read down to the leaf that covers
// the key, without locks: right moves where a split has moved the key on, and
// ERR_READ for a node with no child for the key or a child link of 0 (the file
// is damaged). With keep_path, each interior node left through a child link
// goes on path_stack (ERR_FILE_FULL when the tree is deeper than it holds) and
// is shown to at_branch, if set, as the descent read it.
struct IdxDescent {
  const uint8_t* key;                                       // asks: the key to follow
  bool keep_path = false;                                   // asks: fill path_stack
  void (*at_branch)(const NodeBuffer*, int16_t) = nullptr;  // asks: node and its path_depth
  NodeBuffer* leaf = nullptr;                               // returns: the leaf reached
};
// The leaf reached (also in d.leaf), or null with the failure in engine_error.
[[nodiscard]] NodeBuffer* idx_descend(FileControl* member, IdxWalk& walk, NodeBuffer* from,
                                      IdxDescent& d);
[[nodiscard]] int32_t idx_search(FileControl* member, const uint8_t* target, SearchMode mode);
[[nodiscard]] int32_t idx_search_leaf(const uint8_t* target, FileControl* member, NodeBuffer* leaf,
                                      SearchMode mode);
[[nodiscard]] NodeBuffer* idx_move_right(const uint8_t* target, FileControl* member,
                                         NodeBuffer* locked);

// Reads by file number of an index member; each returns the record position of
// the entry reached (its key copied to out, key_length bytes) or 0.
[[nodiscard]] int32_t idx_find_eq(int16_t file, const uint8_t* key);
[[nodiscard]] int32_t idx_find_ge(int16_t file, const uint8_t* key, uint8_t* out);
[[nodiscard]] int32_t idx_find_next(int16_t file, const uint8_t* key, uint8_t* out);
[[nodiscard]] int32_t idx_find_prev(int16_t file, const uint8_t* key, uint8_t* out);
[[nodiscard]] int32_t idx_find_le(int16_t file, const uint8_t* key, uint8_t* out);
[[nodiscard]] int32_t idx_find_first(int16_t file, uint8_t* out);
[[nodiscard]] int32_t idx_find_last(int16_t file, uint8_t* out);
[[nodiscard]] int32_t idx_step_next(int16_t file, uint8_t* out);
[[nodiscard]] int32_t idx_step_prev(int16_t file, uint8_t* out);

// ---- Insertion and removal --------------------------------------------------------
// 0 or an error code (also in engine_error). An insertion that would need more
// interior levels than path_stack holds is refused with ERR_FILE_FULL. Both
// change the key count before the tree, under the leaf's lock, and take it
// back when the tree is left unchanged: after a failure the key is in the
// tree and counted, or neither. A failure after the leaf is written (while
// posting a split, or unlocking) leaves the change made; the caller tells
// which by a search.
// How many of a full node's n entries stay in it when it splits.
constexpr int16_t IDX_SPLIT_EVEN = 0;       // n / 2
constexpr int16_t IDX_SPLIT_KEEP_MOST = 1;  // 6n / 7: room on the right, for rising keys
constexpr int16_t IDX_SPLIT_KEEP_FEW = 2;   // n / 7 + 1: room on the left, for falling keys
[[nodiscard]] int16_t idx_add_key(int16_t file, const uint8_t* key, int32_t position,
                                  int16_t split_mode);
[[nodiscard]] int16_t idx_delete_key(int16_t file, const uint8_t* key, int32_t position);
[[nodiscard]] int32_t idx_delete_unique(int16_t file, const uint8_t* key);
[[nodiscard]] int16_t idx_remove_key(FileControl* member, const uint8_t* key, int32_t position);
[[nodiscard]] int16_t idx_insert_split(NodeBuffer* leaf, FileControl* member, const uint8_t* key,
                                       int32_t position, int16_t split_mode);
// The first root (right_child 0, first_root true) is refused with this
// result, also left in engine_error, when another program made the root
// meanwhile: the key goes into that program's tree instead.
constexpr int16_t IDX_ROOT_MADE_ELSEWHERE = -1;
[[nodiscard]] int16_t idx_new_root(FileControl* member, int32_t left, int32_t right_child,
                                   const uint8_t* key);
[[nodiscard]] NodeBuffer* idx_new_node(FileControl* member, int32_t* new_position, bool first_root);
void idx_insert_entry(NodeBuffer* buffer, const uint8_t* key, int32_t pointer);
void idx_remove_entry(NodeBuffer* buffer);

// ---- Verification -------------------------------------------------------------------
// Checks one member's tree without trusting it: node owners, counts and used
// bytes within bounds, compression counts, keys in order within and across
// nodes, keys within their high keys and parent separators, sibling links,
// leaves on one level, rightmost bounds all 0xFF, the key count. Each problem
// is passed to `problem` as one line; `visit` gets every leaf entry in order.
// Never stops the program on damaged nodes.
using IdxProblem = std::function<void(const char* text)>;
using IdxVisit = std::function<void(const uint8_t* key, int32_t position)>;
struct IdxVerifyResult {
  int32_t keys;   // leaf entries found
  int32_t nodes;  // nodes read
  int levels;     // levels of the tree
  int problems;   // lines passed to problem
};
[[nodiscard]] IdxVerifyResult idx_verify_member(FileControl* member, const IdxProblem& problem,
                                                const IdxVisit& visit);

// Fatal codes of the index layer.
constexpr int16_t FATAL_BINARY_BOUNDS = 207;
constexpr int16_t FATAL_NODE_PENDING = 208;
constexpr int16_t FATAL_CHILD_OF_KIND0 = 209;
constexpr int16_t FATAL_KEY_TYPE = 210;
constexpr int16_t FATAL_NEGATIVE_COUNT = 216;
constexpr int16_t FATAL_WRITE_OWNER = 230;
constexpr int16_t FATAL_ENTRY_NUMBER = 232;
constexpr int16_t FATAL_COMPRESSION_COUNTS = 233;
constexpr int16_t FATAL_INSERT_STATE = 235;
constexpr int16_t FATAL_FOLLOWER_SHRINK = 236;
constexpr int16_t FATAL_NODE_ZERO = 237;
constexpr int16_t FATAL_REMOVE_SHRINK = 238;
