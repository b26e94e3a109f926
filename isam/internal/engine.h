// Internal header of the engine core: file table, file header, parameter
// definitions, locks, data files and the handle budget. Not for programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "isam.h"

#include "index.h"  // NodeBuffer
#include "os.h"     // OsMapping

// ---- Sizes -------------------------------------------------------------------
constexpr int ENG_MAX_FILES = 40;          // file numbers 0..F-1, F at most this
constexpr int ENG_HANDLE_BUDGET = 20;      // open handles of non-permanent files
constexpr int ENG_HEADER_SIZE = 64;        // one header block
constexpr int ENG_MAX_KEY = 64;            // longest key
constexpr int ENG_MAX_MEMBERS = 31;        // members after an index host
constexpr int ENG_MAX_INDEXES = 10;        // index_list entries of a data file
constexpr int ENG_MAX_SEGMENTS = 3;        // key segments of one index
constexpr int ENG_NAME_SIZE = 64;          // file name field, NUL included
constexpr uint16_t ENG_FILE_VERSION = 97;  // every header carries it
constexpr int ENG_NODE_SLACK = 68;         // image bytes beyond node_sectors * 128
constexpr int LCK_TABLE_SIZE = 32;         // record locks one program holds
constexpr int LCK_RETRIES = 3002;          // tries of a header or node lock
constexpr int LCK_FILE_SHIFT = 25;         // file number bits of a lock position
constexpr int32_t ENG_POSITION_LIMIT = int32_t(1) << LCK_FILE_SHIFT;

constexpr int16_t FILE_TYPE_DATA = 0;
constexpr int16_t FILE_TYPE_INDEX = 1;
constexpr int16_t FILE_TYPE_PREFIXED = 2;
constexpr uint8_t STATUS_MARKED_C = 99;  // 'c'
constexpr uint8_t DELETED_MARK = 0xFF;   // first byte of a deleted record

// ---- Deleted record ------------------------------------------------------------
// A deleted record slot of a data file begins with the link of the chain of
// deleted records (the header's free_head is its first); every record length
// leaves room for it.
//
//  OFFSET SIZE DESCRIPTION
//   0      1   DELETED_MARK
//   1      4   position of the next deleted record, little-endian, 0 = end
//   5      -   the record's old bytes
constexpr int DAT_MARK_OFFSET = 0;
constexpr int DAT_NEXT_OFFSET = 1;
constexpr int DAT_LINK_SIZE = 5;  // also the shortest record
static_assert(DAT_NEXT_OFFSET == DAT_MARK_OFFSET + 1, "deleted record layout");
static_assert(DAT_LINK_SIZE == DAT_NEXT_OFFSET + 4, "deleted record layout");

// Fatal codes raised by the engine core.
constexpr int16_t FATAL_UNWRITTEN_NODE_AT_CLOSE = 206;
constexpr int16_t FATAL_BAD_OPEN_STATE = 222;
constexpr int16_t FATAL_BAD_SEGMENT_MODE = 226;

// ---- File header ---------------------------------------------------------------
// The 64-byte header block at 64 * member_number of every data and index file.
// On disk every integer is little-endian; eng_header_decode/encode move each
// field from/to its offset whatever the host's byte order.
//
//  OFFSET SIZE FIELD             DESCRIPTION
//   0      2   version           must be 97
//   2      2   node_size         index node size; also the index lock length
//   4      2   record_length     data record size; data lock length; string part offset
//   6      2   grow_size         bytes the physical end advances by
//   8      2   open_mode         mode flags the file was last opened with
//  10      2   file_type         0 data, 1 index, 2 prefixed
//  12      4   reserved          kept as read
//  16      1   status            0 normal; anything else refuses the open
//  17      1   key_type          index comparison / compression kind
//  18      1   duplicates        1 = equal keys allowed, position in last 4 key bytes
//  19      1   reserved          kept as read
//  20      4   key_count         keys in this index
//  24      4   free_head         first deleted record, 0 = none
//  28      4   logical_end       last byte in use
//  32      4   physical_end      last byte the file was grown to
//  36      4   reserved          kept as read
//  40      4   root_node         index root, 0 = empty
//  44      6   reserved          kept as read
//  50      2   leaf_bytes_max    leaf split limit
//  52      2   branch_bytes_max  interior split limit
//  54      2   leaf_slots        slot of the leaf high key
//  56      2   branch_slots      carried into interior node buffers
//  58      2   key_length        key bytes, at most 64
//  60      2   member_count      members after the host (host header only)
//  62      2   member_number     0 in the first header, k for member k
struct FileHeader {
  uint16_t version;
  uint16_t node_size;
  uint16_t record_length;
  uint16_t grow_size;
  int16_t open_mode;
  int16_t file_type;
  uint8_t reserved_12[4];
  uint8_t status;
  uint8_t key_type;
  uint8_t duplicates;
  uint8_t reserved_19;
  int32_t key_count;
  int32_t free_head;
  int32_t logical_end;
  int32_t physical_end;
  uint8_t reserved_36[4];
  int32_t root_node;
  uint8_t reserved_44[6];
  uint16_t leaf_bytes_max;
  uint16_t branch_bytes_max;
  uint16_t leaf_slots;
  uint16_t branch_slots;
  int16_t key_length;
  int16_t member_count;
  int16_t member_number;
};
static_assert(sizeof(FileHeader) == ENG_HEADER_SIZE, "header block is 64 bytes");
static_assert(offsetof(FileHeader, node_size) == 2, "header layout");
static_assert(offsetof(FileHeader, record_length) == 4, "header layout");
static_assert(offsetof(FileHeader, grow_size) == 6, "header layout");
static_assert(offsetof(FileHeader, open_mode) == 8, "header layout");
static_assert(offsetof(FileHeader, file_type) == 10, "header layout");
static_assert(offsetof(FileHeader, status) == 16, "header layout");
static_assert(offsetof(FileHeader, key_type) == 17, "header layout");
static_assert(offsetof(FileHeader, duplicates) == 18, "header layout");
static_assert(offsetof(FileHeader, key_count) == 20, "header layout");
static_assert(offsetof(FileHeader, free_head) == 24, "header layout");
static_assert(offsetof(FileHeader, logical_end) == 28, "header layout");
static_assert(offsetof(FileHeader, physical_end) == 32, "header layout");
static_assert(offsetof(FileHeader, root_node) == 40, "header layout");
static_assert(offsetof(FileHeader, leaf_bytes_max) == 50, "header layout");
static_assert(offsetof(FileHeader, branch_bytes_max) == 52, "header layout");
static_assert(offsetof(FileHeader, leaf_slots) == 54, "header layout");
static_assert(offsetof(FileHeader, branch_slots) == 56, "header layout");
static_assert(offsetof(FileHeader, key_length) == 58, "header layout");
static_assert(offsetof(FileHeader, member_count) == 60, "header layout");
static_assert(offsetof(FileHeader, member_number) == 62, "header layout");

void eng_header_decode(const uint8_t* raw, FileHeader* header);
void eng_header_encode(const FileHeader& header, uint8_t* raw);

// Little-endian and big-endian field helpers for on-disk bytes.
inline uint16_t eng_get_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline int32_t eng_get_i32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                 (uint32_t(p[3]) << 24));
}
inline void eng_put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void eng_put_i32(uint8_t* p, int32_t v) {
  uint32_t u = uint32_t(v);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(u >> (8 * i));
}
inline int32_t eng_get_i32_be(const uint8_t* p) {
  return int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) |
                 uint32_t(p[3]));
}
inline void eng_put_i32_be(uint8_t* p, int32_t v) {
  uint32_t u = uint32_t(v);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(u >> (24 - 8 * i));
}

// ---- File control --------------------------------------------------------------
// One per file number: a data file, an index host or an index member.
struct FileControl {
  FileHeader header;         // image of this entry's header block
  char name[ENG_NAME_SIZE];  // path (host entries only)
  int handle;                // descriptor while open; -1 in member entries
  int16_t file_number;       // this entry's own number
  uint16_t use_stamp;        // LRU stamp for the handle budget, 0 = none
  int16_t hold_count;        // non-zero: never virtually closed
  int32_t current_node;      // index current position: node
  int16_t current_slot;      // index current position: entry number
  char open_state;           // OPEN_STATE_CLOSED, _OPEN or _VIRTUAL
  int16_t mode;              // open mode this engine opened the file with; the
                             // header's open_mode is another user's after a re-read
  // Linux additions (host entries):
  bool written;      // written since the last flush; synced by eng_flush
  bool sync_failed;  // an fsync (or a lock through it) failed: not used again; opened anew
  int sync_cause;    // the errno of that fsync
  bool counted;      // the handle counts in eng_open_count
  uint64_t device;   // st_dev and st_ino of the file opened (0, 0: unknown)
  uint64_t inode;
  OsMapping mapping;  // reads come from it while it covers them
  bool map_refused;   // the file layer made no mapping of this descriptor
};

// FileControl::open_state. A virtually closed file gave its descriptor up to
// the handle budget and is opened again at its next use.
constexpr char OPEN_STATE_CLOSED = 'n';
constexpr char OPEN_STATE_OPEN = 'y';
constexpr char OPEN_STATE_VIRTUAL = 'v';

// The host entry of any entry (data file, index host or member).
inline FileControl* eng_host(FileControl* entry) { return entry - entry->header.member_number; }

// ---- Parameter definitions -------------------------------------------------------
struct KeySegment {
  int16_t position;  // record offset (modes 0-3) or string ordinal (4, 5); -1 ends the list
  int16_t length;    // key bytes it contributes
  int16_t mode;      // 0..5
};

struct FileDefinition {
  int16_t claimed;                      // named on a data-file or index line
  int16_t data_file;                    // for an index: its data file; -1 otherwise
  int16_t index_list[ENG_MAX_INDEXES];  // for a data file: its indexes, -1 ends
  int32_t cur_position;                 // current record, 0 = none
  const uint8_t* cur_record;            // caller's buffer of the current record
  int16_t null_mode;                    // 1: a key of null_byte only is not indexed
  uint8_t null_byte;
  KeySegment segments[ENG_MAX_SEGMENTS];
};

struct LockEntry {
  int16_t file_number;  // -1 = free
  int32_t position;
  // Whether its region lock is placed. A read that no other program's lock
  // kept out enters its record unplaced; the lock is placed when a change of
  // the record needs it, and an unplaced entry is freed without a call.
  bool placed;
};

// ---- Engine state --------------------------------------------------------------
extern FileControl* eng_files;        // the file table, eng_file_count entries
extern int16_t eng_file_count;        // F
extern NodeBuffer* eng_node_buffers;  // the node buffer pool
extern int16_t eng_node_count;        // buffers in the pool
extern uint8_t* eng_node_images;      // one area of eng_node_count images
extern int16_t node_sectors;          // node image size in 128-byte units
extern int16_t eng_open_count;        // open handles of non-permanent files
extern uint16_t eng_lru_clock;        // last use stamp handed out
extern uint16_t eng_file_version;     // 97
extern FileDefinition eng_defs[ENG_MAX_FILES];
extern uint8_t read_key[ENG_MAX_KEY];  // key of the last ISAM read
extern uint8_t work_key[ENG_MAX_KEY];  // scratch key
extern int eng_dir_fd;  // directory of the parameter file; relative names start there
extern int16_t eng_flush_failed_file;  // file whose sync failed in the last eng_flush
extern bool eng_read_only;             // the set was opened for reading only

extern int16_t lck_state;  // one of the states below, set by isam_lock
constexpr int16_t LCK_STATE_OFF = 0;
constexpr int16_t LCK_STATE_ON = 2;  // exclusive record locks
constexpr int16_t LCK_STATE_SUSPENDED = 3;
constexpr int16_t LCK_STATE_READ = 5;  // reads take shared locks; changes refused
extern LockEntry lck_table[LCK_TABLE_SIZE];
extern int16_t lck_adding;  // the record being entered is locked already
// Tests: a refused header or node lock is waited for in one blocking call
// (the file layer's lock_wait) instead of up to LCK_RETRIES tries.
extern bool lck_wait_in_kernel;

// Node image size in bytes: node_sectors * 128 + 68.
inline size_t eng_image_size() { return size_t(node_sectors) * 128 + ENG_NODE_SLACK; }

// ---- Errors, headers, block transfer -------------------------------------------
int16_t eng_set_error(int16_t code);
int16_t isam_set_error(int16_t code, int16_t file);
// The same for a failure of the file layer: cause is an errno (from
// eng_cause_of) or an ISAM_CAUSE_ value, carried up with the code to
// isam_error_cause.
int16_t eng_set_error_cause(int16_t code, int cause);
int16_t isam_set_error_cause(int16_t code, int16_t file, int cause);
// The errno of a file layer result (-errno), 0 for a short transfer.
[[nodiscard]] int eng_cause_of(long rc);
extern int eng_open_cause;  // why the last eng_dos_open failed (errno or ISAM_CAUSE_)
constexpr int ENG_LOCKS_WORDS_SIZE = 512;
extern char eng_locks_words[ENG_LOCKS_WORDS_SIZE];  // the words of ISAM_CAUSE_LOCKS_LOCAL
[[noreturn]] void eng_fatal(int16_t code);

// Re-reads the header blocks of an open file into its entries. Nothing
// changes on a failure: ERR_MEMBER_FILE when a block names another member
// number than its own, or the file now claims another member count than it
// was opened with; ERR_BAD_FILE_TYPE when file_type or record_length changed,
// ERR_PARAM_KEY_LENGTH when key_length or duplicates did, ERR_READ when
// another layout field (version, node_size, key_type and the four capacity
// fields) differs from the entry's.
[[nodiscard]] int16_t eng_read_headers(FileControl* entry);
// Reads and decodes header block k of a host's file; ERR_MEMBER_FILE unless
// its member_number is k.
[[nodiscard]] int16_t eng_read_header_block(FileControl* host, int16_t k, FileHeader* out);
[[nodiscard]] int16_t eng_write_headers(FileControl* entry);
// The direction of eng_block_io.
constexpr int16_t ENG_IO_READ = 0;
constexpr int16_t ENG_IO_WRITE = 1;
// Moves length bytes at position of the entry's host file (length 0 means
// the entry's record_length).
// Reads come from the file's mapping when the file layer makes one, else
// from read; either way the bytes are those the file holds at that moment.
[[nodiscard]] int16_t eng_block_io(int16_t direction, FileControl* entry, int32_t position,
                                   void* buffer, uint16_t length);
// Unmaps a host's file, before its descriptor is closed or changed.
void eng_drop_mapping(FileControl* host);
// Every unit allocated in a prefixed file (FILE_TYPE_PREFIXED) has a prefix
// in front of it; the unit's position is the byte after the prefix. On disk
// little-endian:
//
//  OFFSET SIZE DESCRIPTION
//   0      2   PREFIX_MARKER
//   2      2   unit length
//   4      2   unit length again
constexpr int PREFIX_MARKER_OFFSET = 0;
constexpr int PREFIX_LENGTH_OFFSET = 2;
constexpr int PREFIX_LENGTH_AGAIN_OFFSET = 4;
constexpr int PREFIX_SIZE = 6;
constexpr uint16_t PREFIX_MARKER = 0xFBFB;
static_assert(PREFIX_LENGTH_OFFSET == PREFIX_MARKER_OFFSET + 2, "unit prefix layout");
static_assert(PREFIX_LENGTH_AGAIN_OFFSET == PREFIX_LENGTH_OFFSET + 2, "unit prefix layout");
static_assert(PREFIX_SIZE == PREFIX_LENGTH_AGAIN_OFFSET + 2, "unit prefix layout");
// Writes the PREFIX_SIZE bytes of prefix in front of the unit at position.
[[nodiscard]] int16_t eng_write_prefix(FileControl* entry, int32_t position, const uint8_t* prefix);
// Syncs every file written since the last flush; ERR_WRITE when a sync fails.
[[nodiscard]] int16_t eng_flush();
// Flushes shared between the programs of one machine (eng_commit.cpp): once
// the set is open for changes, a file's sync is skipped when another
// program's sync, begun after this program's writes, has covered them.
void eng_commit_open();
void eng_commit_close();
// The sync of one host file through the shared counts: the file layer's
// result (0 or -errno).
[[nodiscard]] int eng_commit_sync(FileControl* host);
// How long a flush waits for another program's sync before it syncs alone,
// so that a program stopped in the middle of its sync holds up no other.
extern long eng_commit_wait_ns;
// Tests: the tickets handed out for file number `file` and the highest one
// a sync covered; false when its flushes are not shared.
[[nodiscard]] bool eng_commit_counts(int16_t file, uint64_t* written, uint64_t* synced);
// 0, ERR_READ_ONLY when the set was opened for reading only, or ERR_WRITE
// when the file (through its host) had a failed sync.
[[nodiscard]] int16_t eng_check_writable(FileControl* entry);

// ---- Reads in large blocks on a network file system -------------------------------
// The change counter (ISAM_COUNTER_FILE) moves at every change of a set on
// a network file system, before its locks are released. Without it the set
// is read as it would be without blocks. It holds its value alone.
constexpr int ENG_COUNTER_SIZE = 16;
// Set while a read that changes nothing reads the set in large blocks: the
// export scan, the rank of a key, check. Other reads come from the server.
extern bool eng_bulk_reading;
// Reads in blocks for as long as it lives, as the one before it did after.
struct EngBulkReads {
  bool was = eng_bulk_reading;
  EngBulkReads() { eng_bulk_reading = true; }
  ~EngBulkReads() { eng_bulk_reading = was; }
  EngBulkReads(const EngBulkReads&) = delete;
  EngBulkReads& operator=(const EngBulkReads&) = delete;
};
void eng_bulk_open(bool read_only);  // at the end of opening a set
void eng_bulk_close();
// Drops every block kept: something changed while it was read.
void eng_bulk_forget();
// At the start of a pass outside isam_bulk_begin: the blocks kept are checked
// against the counter and the files' headers and stamps, and those that may
// be old are dropped.
void eng_bulk_refresh();
// The read made from a block (read from the server first when none holds it);
// false when the read is to be made as without blocks.
[[nodiscard]] bool eng_bulk_read(FileControl* host, int32_t position, void* buffer,
                                 uint16_t length);
void eng_bulk_wrote(FileControl* host);  // before each write of a set file
// At the start of the flush that ends a change: moves the counter; and after
// the flush's syncs, syncs it so that it is on the server with the change.
void eng_bulk_flush();
void eng_bulk_sync();

// ---- Initialisation ------------------------------------------------------------
[[nodiscard]] int16_t eng_init(int16_t buffers, int16_t files, int16_t sectors);
void eng_free_tables();
// Drops every handle and table without writing anything (simulated crash).
void eng_abandon();

// ---- Opening and closing, handle budget ------------------------------------------
[[nodiscard]] FileControl* eng_check_file(int16_t file);
[[nodiscard]] int16_t eng_open_file(int16_t file, const char* name, int16_t mode);
[[nodiscard]] int16_t eng_close_file(int16_t file, int16_t mode);
[[nodiscard]] int eng_dos_open(FileControl* entry, int16_t mode);
[[nodiscard]] int eng_dos_create(FileControl* entry);
[[nodiscard]] int eng_dos_close(FileControl* entry);
[[nodiscard]] int16_t eng_reopen(FileControl* entry);
// Opens a file whose sync failed again, at the start of a change, so that
// the change writes through a new descriptor; its nodes are read afresh.
// 0, or ERR_WRITE with the open's cause (the file is then virtually closed
// and each use tries again).
[[nodiscard]] int16_t eng_reopen_failed(FileControl* entry);
[[nodiscard]] int16_t eng_close_lru();

// The next stamp of a 16-bit LRU clock, given to `stamp(items[i])` of the item
// used; 0 stays "never used". When the clock wraps the non-zero stamps are
// renumbered in the same order, so that the lowest of those `ranked` admits
// becomes 1.
template <typename Item, typename Stamp, typename Ranked>
uint16_t eng_lru_next(uint16_t& clock, Item* items, int count, Item* used, Stamp stamp,
                      Ranked ranked) {
  ++clock;
  if (clock != 0) return stamp(*used) = clock;
  uint16_t m = 0xFFFF;
  for (int i = 0; i < count; ++i) {
    uint16_t s = stamp(items[i]);
    if (s != 0 && s < m && ranked(items[i])) m = s;
  }
  uint16_t d = uint16_t(m - 1);
  for (int i = 0; i < count; ++i)
    if (stamp(items[i]) != 0) stamp(items[i]) = uint16_t(stamp(items[i]) - d);
  clock = uint16_t(0u - d);  // 65536 - d in 16 bits
  return stamp(*used) = clock;
}
[[nodiscard]] uint16_t eng_lru_touch(FileControl* entry);

// ---- Data files -----------------------------------------------------------------
[[nodiscard]] int32_t dat_new_record(int16_t file);
[[nodiscard]] int16_t dat_release_record(int16_t file, int32_t position);
[[nodiscard]] int16_t dat_read_record(int16_t file, int32_t position, void* buffer);
[[nodiscard]] int16_t dat_write_record(int16_t file, int32_t position, const void* buffer);
[[nodiscard]] int16_t dat_check_position(FileControl* entry, int32_t position);
[[nodiscard]] int32_t eng_extend_file(FileControl* entry, uint16_t size);
[[nodiscard]] int16_t eng_add_key_count(FileControl* entry, int32_t delta);
// The same, leaving the index header lock held on success (the caller
// releases it); on failure it is released.
[[nodiscard]] int16_t eng_add_key_count_held(FileControl* entry, int32_t delta);
// Grows a data file whose deleted-record chain is empty so that count more
// records fit inside its physical end, the new space marked and synced in
// one go (the adds of a batch then grow it no further). 0 or the code.
[[nodiscard]] int16_t dat_make_room(int16_t file, int32_t count);
// The release of a record that no key protects (see dat_guard_write): the
// change from the record to its deleted mark and link is guarded.
[[nodiscard]] int16_t dat_release_guarded(int16_t file, int32_t position);

// ---- Record checks -------------------------------------------------------------
// A disk may cut a write short at any 512-byte sector boundary when the power
// fails, and a record carries no check of its own: it would read as a mix of
// its old and its new version. So before a record is written where no key can
// tell (in place, or a record that builds no key), the checks of both
// versions go into a file of the set's own beside the data file and reach the
// disk; once the record has reached it too, the entry is cleared. A record
// whose sectors are some from one version and some from the other is torn. A
// record that matches neither in some sector was written by a program that
// keeps no checks, and is taken as it is.
//
// The file is the data file's name with the extension SUM (CARDS.SUM beside
// CARDS.DAT). It holds one entry per record slot, slot s (position first +
// s * record_length, first = the larger of 64 and record_length) at
// s * dat_checks_entry_size(record_length); past its end and where the check
// fails there is no entry. Little-endian:
//
//  OFFSET SIZE DESCRIPTION
//   0      4   CRC-32C of the entry's bytes from offset 4 on
//   4      4   the record's position
//   8      2   the record length
//  10      2   n: the 512-byte sectors of the data file the record touches
//  12      8n  per sector, in file order: CRC-32C of the old version's bytes
//              in it, then of the new version's
//  12+8n   -   zeros up to the entry size
constexpr int DAT_SECTOR = 512;
constexpr int DAT_CHECKS_CHECK_OFFSET = 0;
constexpr int DAT_CHECKS_POSITION_OFFSET = 4;
constexpr int DAT_CHECKS_LENGTH_OFFSET = 8;
constexpr int DAT_CHECKS_PIECES_OFFSET = 10;
constexpr int DAT_CHECKS_SUMS_OFFSET = 12;
constexpr int DAT_CHECKS_SUM_SIZE = 8;  // old and new, 4 bytes each
static_assert(DAT_CHECKS_POSITION_OFFSET == DAT_CHECKS_CHECK_OFFSET + 4, "checks entry layout");
static_assert(DAT_CHECKS_LENGTH_OFFSET == DAT_CHECKS_POSITION_OFFSET + 4, "checks entry layout");
static_assert(DAT_CHECKS_PIECES_OFFSET == DAT_CHECKS_LENGTH_OFFSET + 2, "checks entry layout");
static_assert(DAT_CHECKS_SUMS_OFFSET == DAT_CHECKS_PIECES_OFFSET + 2, "checks entry layout");
// Bytes of one entry for records of this length: room for the most sectors
// such a record can touch, rounded up to 16.
constexpr int dat_checks_entry_size(uint16_t record_length) {
  int most_pieces = (record_length + DAT_SECTOR - 2) / DAT_SECTOR + 1;
  return (DAT_CHECKS_SUMS_OFFSET + DAT_CHECKS_SUM_SIZE * most_pieces + 15) / 16 * 16;
}
constexpr int DAT_CHECKS_ENTRY_MAX = dat_checks_entry_size(UINT16_MAX);
static_assert(dat_checks_entry_size(342) == 32, "a card's entry: two sectors");
// What the checks say of a record as read.
enum DatVersions {
  DAT_ONE_VERSION,  // no entry, or every sector from the same version
  DAT_TORN,         // some sectors from the old version, some from the new
  DAT_OTHER,        // a sector that is neither: written by a program that keeps no checks
};
[[nodiscard]] DatVersions dat_checks_judge(const uint8_t* entry, int entry_size, int32_t position,
                                           uint16_t record_length, const uint8_t* record);
// Writes and syncs the entry for the record at position changing from
// old_record to new_record, before the record is written; none when the two
// differ in one sector at most (any part of the write leaves one of them).
// 0 (also when the data file has no checks file, or none this program may
// write), or ERR_WRITE (the record must not be written; after a failed sync
// the data file refuses changes as after one of its own).
[[nodiscard]] int16_t dat_guard_write(int16_t file, int32_t position, const uint8_t* old_record,
                                      const uint8_t* new_record);
// Clears the entry, if the guard wrote one, once the guarded record is on
// disk (its flush succeeded).
// 0 or ERR_WRITE: the change is on disk either way, but a failed write is
// reported as every other is.
[[nodiscard]] int16_t dat_settle(int16_t file, int32_t position);
// Whether the record read at position is a torn one.
[[nodiscard]] bool dat_record_torn(int16_t file, int32_t position, const uint8_t* record);
// Closes every checks file; with sync, what was cleared since its last sync
// is synced first (best effort: an entry left behind only costs a check).
void dat_checks_close(bool sync);
// Closes one data file's checks file; the next use opens the file by its name.
void dat_checks_forget(int16_t file);
// The checks file's name of data file `file` of the open set, "" for none.
[[nodiscard]] std::string dat_checks_name(int16_t file);

// ---- Locks ------------------------------------------------------------------------
// Lock position: position OR (file number << 25). A position of 2^25 or more
// would run into the next file's lock space, so its bits from 25 up move above
// the file number bits (bit 31 on); below 2^25 the two agree.
inline int64_t lck_position(int32_t position, int16_t file) {
  uint32_t p = uint32_t(position);
  return int64_t(p & (uint32_t(ENG_POSITION_LIMIT) - 1)) | (int64_t(file) << LCK_FILE_SHIFT) |
         (int64_t(p >> LCK_FILE_SHIFT) << 31);
}
[[nodiscard]] int16_t lck_take_record(int32_t position, int16_t file);
// Whether a read of the record may go without its region lock: locking is on
// (either kind), the table has room for it and holds no placed lock of it,
// and the lock file's table can tell another program's lock without placing
// one (not on a network file system, where the lock is placed as always).
[[nodiscard]] bool lck_read_unplaced(int32_t position, int16_t file);
// After a read without the lock: 0 when no other program holds a lock on
// the record that the read's own lock would have met (exclusive for
// LCK_STATE_ON, shared for LCK_STATE_READ), and the record is then entered
// unplaced; -1 when one does, or it cannot be told: the read is made again
// under the lock, as a locked read is.
[[nodiscard]] int lck_enter_unplaced(int32_t position, int16_t file);
// The record's region lock was removed with its release: its entry stays
// (the record stays current) but is freed without an unlock.
void lck_forget_placed(int32_t position, int16_t file);
// Whether the table holds a placed lock of another record of the file below
// position.
[[nodiscard]] bool lck_holds_record_below(int32_t position, int16_t file);
// Gives up one record lock of the table (its entry and its region lock).
void lck_release_record(int32_t position, int16_t file);
[[nodiscard]] int16_t lck_data_lock(int32_t position, FileControl* entry);
// A reader's shared lock on a record, waited for like a header lock: it
// lets other readers in and keeps writers out (ERR_LOCK_DATA after every
// retry).
[[nodiscard]] int16_t lck_data_lock_shared(int32_t position, FileControl* entry);
[[nodiscard]] int16_t lck_data_unlock(int32_t position, FileControl* entry);
// Whether no other program holds a lock on the record that lck_data_lock
// (shared: lck_data_lock_shared) would meet, asked without placing one;
// false also when the file layer cannot tell.
[[nodiscard]] bool lck_data_free(int32_t position, FileControl* entry, bool shared);
[[nodiscard]] int16_t lck_index_lock(int32_t position, FileControl* entry);
// A reader's shared lock on a node (or the index header), waited for like
// a writer's: while it is held no writer can be half-way through the node.
[[nodiscard]] int16_t lck_index_lock_shared(int32_t position, FileControl* entry);
[[nodiscard]] int16_t lck_index_unlock(int32_t position, FileControl* entry);
// Releases, in one call, every lock this program holds in an index file's
// lock space from its header to the end of the node at position (callers
// hold no other lock there), or in a data file's from its header to the end
// of the record at position. false (nothing released) when the span would
// reach past the file's share of the lock space: release each then.
[[nodiscard]] bool lck_index_unlock_through(int32_t position, FileControl* entry, int16_t* rc);
[[nodiscard]] bool lck_data_unlock_through(int32_t position, FileControl* entry, int16_t* rc);

// ---- Parameter file --------------------------------------------------------------
// Items are separated by white space; line breaks carry no meaning.
struct PrmReader {
  std::FILE* file;
};
// The parameter file opened for reading; null (errno set) when it cannot be
// opened or is not a regular file: a FIFO or a device would hang the reader.
[[nodiscard]] std::FILE* prm_open(const char* path);
struct PrmDataLine {
  int16_t number;
  char name[ENG_NAME_SIZE];
  int16_t record_length;  // not used by opening
  int16_t grow_size;      // not used by opening
  int16_t mode;
  int16_t slots;
};
struct PrmIndexLine {
  int16_t number;
  char name[ENG_NAME_SIZE];
  int16_t key_length;
  int16_t key_type;  // not used by opening
  int16_t duplicates;
  int16_t members;
  int16_t grow_size;  // not used by opening
  int16_t mode;
  int16_t null_mode;
  int16_t null_byte;
  int16_t segment_count;
};
struct PrmMemberLine {
  int16_t number;
  int16_t key_length;
  int16_t key_type;  // not used by opening
  int16_t duplicates;
  int16_t null_mode;
  int16_t null_byte;
  int16_t segment_count;
};
// The numbers of the sizes group, in their order.
enum PrmSize {
  PRM_NODE_BUFFERS,  // buffers of the node pool
  PRM_INDEX_FILES,   // file numbers of the index files and their members
  PRM_NODE_SECTORS,  // node image size in 128-byte units
  PRM_DATA_FILES,    // data files, each a data line
  PRM_SIZE_COUNT
};
// Each reads one group and returns 0 or the ISAM code it set (isam_error,
// isam_error_file).
[[nodiscard]] int16_t prm_read_sizes(PrmReader* in, int16_t sizes[PRM_SIZE_COUNT]);
[[nodiscard]] int16_t prm_read_data_line(PrmReader* in, PrmDataLine* line);
[[nodiscard]] int16_t prm_read_index_line(PrmReader* in, int16_t slot, PrmIndexLine* line);
[[nodiscard]] int16_t prm_read_member_line(PrmReader* in, int16_t expected, PrmMemberLine* line);
// Reads count segment lines of index (ERR_PARAM_SEGMENT_LINE when one is
// short); a list of fewer than 3 is ended by position -1.
[[nodiscard]] int16_t prm_read_segment_lines(PrmReader* in, int16_t index, int16_t count,
                                             KeySegment segments[ENG_MAX_SEGMENTS]);
// Stores one index definition at the slot of the data file's index_list and
// reads its segment lines, checking them against the key length
// (ERR_PARAM_KEY_LENGTH) and against the open data file's records
// (ERR_PARAM_SEGMENT_LINE).
[[nodiscard]] int16_t prm_read_segments(PrmReader* in, int16_t data_file, int16_t index,
                                        int16_t slot, int16_t key_length, int16_t duplicates,
                                        int16_t null_mode, int16_t null_byte,
                                        int16_t segment_count);
[[nodiscard]] int16_t isam_claim_number(int16_t file);
// Once an index file is open: 0 when the header's key_length is both the
// parameter file's key_length and the length of the key its segments build
// (with the position when the header says duplicates 1), else
// ERR_PARAM_KEY_LENGTH for that index. Keys are built into 64-byte buffers.
[[nodiscard]] int16_t isam_check_key_length(int16_t index, int16_t key_length);

// ---- Record operations (internal steps) -----------------------------------------
[[nodiscard]] int16_t isam_fetch_found(int16_t index, int32_t position, void* buffer);
[[nodiscard]] int16_t isam_verify_read(int16_t index, int32_t position, void* buffer);
[[nodiscard]] int32_t isam_current_position(int16_t data_file);
// The engine's own copy of a data file's current record, as it was read,
// added or rewritten: rewrite and delete build the old keys from it and
// compare it with the record on disk. isam_keep_current makes the record
// current (position and copy).
void isam_keep_current(int16_t data_file, int32_t position, const uint8_t* record);
[[nodiscard]] const uint8_t* isam_current_copy(int16_t data_file);
// Ends the scan of isam_scan_first/next: the set it read is going.
void isam_scan_forget();
// Releases the slots of refused changes whose release failed then (the data
// header lock stayed taken); those refused again are kept for the next try.
// At the start of every change and at close.
void isam_release_late();
void isam_forget_late();  // a new set: none are kept
// Whether a change of data_file may begin (see check_writable); 0 or the
// code left in isam_error.
[[nodiscard]] int16_t isam_begin_change(int16_t data_file);
[[nodiscard]] bool isam_builds_no_key(int16_t data_file, const uint8_t* record);
// Enters the keys of the record at p, which is on disk already, in every
// index of its data file; on a failure those entered are taken back and the
// slot released as for a refused add. 0 or the code left in isam_error.
[[nodiscard]] int16_t isam_enter_keys(int16_t data_file, const uint8_t* record, int32_t p);
// Releases a slot written that no key leads to, now or at the next change.
void isam_release_unkeyed(int16_t data_file, int32_t p);
// The batch of adds is dropped (the set is closing or abandoned).
void isam_batch_forget();
enum class UndoKind { add, remove };
void isam_undo_keys(UndoKind kind, int16_t data_file, int16_t done, const uint8_t* record,
                    int32_t position);
