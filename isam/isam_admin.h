// Administration of a file set, for the shell tool: the files of the open
// set, their checks, statistics and repair, making files from a parameter
// file, and the engine's file layer for the files the tool writes itself.
// Nothing here knows a program's records; nothing outside the engine needs
// its layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "isam.h"

constexpr int ADM_MAX_KEY = 64;  // longest key; key buffers are this long

// ---- The files of the open set -------------------------------------------------
constexpr int16_t ADM_DATA_FILE = 0;  // file_type values
constexpr int16_t ADM_INDEX_FILE = 1;
constexpr int16_t ADM_PREFIXED_FILE = 2;

// One file number of the open set, as its entry holds it (nothing is read).
struct AdmFile {
  bool claimed;           // named by the parameter file
  bool open;              // opened with the set (perhaps closed for the handle budget)
  bool held;              // its descriptor is open now
  bool indexed;           // a data file with at least one index
  int16_t file_type;      // ADM_DATA_FILE, ADM_INDEX_FILE or ADM_PREFIXED_FILE
  int16_t member_number;  // 0 for a data file or an index host
  int16_t member_count;   // members after an index host
  uint16_t record_length;
  uint16_t node_size;
  int16_t key_length;
  const char* name;  // the file's name (its host's for a member)
  int fd;            // its host's descriptor, -1 when none
};
// File numbers run from 0 to adm_file_count() - 1; 0 when no set is open.
[[nodiscard]] int16_t adm_file_count();
// false when n is no file number of the open set.
bool adm_file(int16_t n, AdmFile* out);
// Opens the file again when the handle budget closed it; 0 or the engine's
// code (also in engine_error).
[[nodiscard]] int16_t adm_use_file(int16_t n);
// Bytes in the host file of n, -1 when unknown.
long long adm_file_size(int16_t n);
// The folder relative names of the set start at (AT_FDCWD: the working one).
[[nodiscard]] int adm_set_folder();

// ---- Checks --------------------------------------------------------------------
// One problem: the file number it concerns, that file's name, and a line.
using AdmFinding = std::function<void(int16_t file, const char* name, const char* text)>;
struct AdmCheckTotals {
  long files;        // data and index files checked
  long live;         // live records
  long chained;      // slots on the free chains
  long marked_only;  // slots marked free that no chain reaches
  long keys;         // leaf entries of every index
  long indexes;      // indexes verified
  long problems;     // lines passed to the finding
};
// Checks every invariant the engine relies on in the open set, changing
// nothing: headers, every index tree, every data file's slots and free chain,
// that records and index keys agree, and that no record is torn (its checks
// file holds the checks of a write cut off half-way). One pass over each file.
[[nodiscard]] AdmCheckTotals adm_check_set(const AdmFinding& finding);

// Verifies one index's tree (see idx_verify_member): each problem to
// problem, every leaf entry in key order to visit with the index's key
// length. -1 when index is no open index, else the problems found.
using AdmProblem = std::function<void(const char* text)>;
using AdmVisit = std::function<void(const uint8_t* key, int key_length, int32_t position)>;
[[nodiscard]] int adm_verify_index(int16_t index, const AdmProblem& problem, const AdmVisit& visit);

// ---- Record checks files ----------------------------------------------------
// Beside each data file the engine keeps a checks file of the set's own, so
// that a record a power loss cut off half-written is told from a whole one
// (check names it, rebuild recovers it). One file of a set, by name as the
// parameter file gives it, and whether it is a data file.
struct AdmSetFileName {
  std::string name;
  bool data;
};
// For every file of a set in file-number order: the name of its checks file
// (the data file's name with the extension SUM, or with SUM after it where
// that name is taken), "" for an index file or when both names are taken.
[[nodiscard]] std::vector<std::string> adm_checks_names(const std::vector<AdmSetFileName>& files);
// The checks file of data file d of the open set, "" when it has none.
[[nodiscard]] std::string adm_checks_name(int16_t d);
// Lets go of data file d's checks file (before rebuild replaces it).
void adm_forget_checks(int16_t d);

// ---- Statistics ----------------------------------------------------------------
struct AdmDataCounts {
  int32_t record_length;
  long live;
  long marked;   // slots marked deleted
  long chained;  // of them on the free chain
};
// Reads the headers and every slot of data file d; 0 or the engine's code.
[[nodiscard]] int16_t adm_data_counts(int16_t d, AdmDataCounts* out);

struct AdmIndexHead {
  int32_t keys;
  int16_t key_length;
  int32_t root;  // 0: empty
};
// Reads the headers of index x's file; 0 or the engine's code.
[[nodiscard]] int16_t adm_index_head(int16_t x, AdmIndexHead* out);
struct AdmIndexFill {
  int depth;
  long nodes;
  long long used;  // entry bytes in use
  long long room;  // entry bytes the nodes may hold
};
// Walks every level of index x from its root down the leftmost children
// (after adm_index_head); 0 or the engine's code.
[[nodiscard]] int16_t adm_index_fill(int16_t x, AdmIndexFill* out);

// Follows data file d's free chain from its header as it stands, reading each
// link: 0 when it ends, 1 at a link that is no marked slot, 2 when it holds
// more than limit slots. The slots reached go to *chain in chain order.
[[nodiscard]] int adm_walk_free_chain(int16_t d, size_t limit, std::vector<int32_t>* chain);

// ---- Records and keys ----------------------------------------------------------
// The record at a slot of data file d (record_length bytes); 0 or the engine's code.
[[nodiscard]] int16_t adm_read_slot(int16_t d, int32_t position, void* record);
// The record position the key leads to in an index, 0 when none.
[[nodiscard]] int32_t adm_key_position(int16_t index, const uint8_t* key);
// The key of the last ISAM read (ADM_MAX_KEY bytes), also of a failed one.
[[nodiscard]] const uint8_t* adm_read_key();

// ---- Repair --------------------------------------------------------------------
// The record slots of one data file up to its logical end, sorted out.
struct AdmSlots {
  int16_t data_file = -1;
  std::vector<int32_t> keep;        // live records the new indexes take
  std::vector<int32_t> recover;     // live records to the recovery file, then freed
  std::vector<int32_t> free_slots;  // marked deleted (or never written)
  std::vector<std::string> notes;   // why each record is recovered, for the terminal
};
// Sorts the slots of data file d against its indexes as they are now, before
// new ones replace them:
// - a live record is reached when, in one of its indexes, the key it builds
//   leads to it. A write order that keeps every card reached by a key it
//   carries, from the first write of a rewrite to the last, leaves only two
//   kinds of live record that no index reaches: an add cut off before its
//   key went in, and a delete cut off after its keys went out. Neither was
//   acknowledged, and the key may since have been added and deleted again
//   by others, so such a record is recovered, never indexed again.
// - live records that collide in a unique index: the one that index reaches
//   by the key wins; the others are recovered.
// - an index whose nodes are damaged, or that leads to none of the records
//   with a key in it (lost), cannot say what it reaches: there every
//   record with a key counts as reached, and among colliding records the
//   first in the file wins unless the index leads to another.
// - a record that a power loss left torn, part its old version and part its
//   new one (as its checks file tells), is recovered whatever its keys.
// A record that builds no key in any index is kept. 0 or an engine code.
[[nodiscard]] int16_t adm_sort_slots(int16_t d, AdmSlots* out);

// Closes every host file of the set and opens it again exclusively; false
// when any of them is open in another program.
[[nodiscard]] bool adm_take_set_alone();
// Makes fd, a new file, an empty index with the headers of index host's
// file (no keys, no root, nothing allocated beyond the headers and the
// header lock's region) and gives it to the engine in place of the old file,
// whose descriptor goes to *old_fd. 0; ERR_WRITE with fd closed and nothing
// given.
[[nodiscard]] int16_t adm_begin_empty_index(int16_t host, int fd, int* old_fd);
// Closes the new file of adm_begin_empty_index and gives the old one back.
void adm_abandon_empty_index(int16_t host, int old_fd);
// Forgets every node the buffers hold (after new index files were abandoned).
void adm_forget_nodes();
// Adds the keys of the records at keep of data file d to its indexes, counted
// in *keys. A key already there is passed to collision (the position the
// index has for it, the record's, the key and its length) and counted in
// *collisions. 0, or an engine code.
using AdmCollision = std::function<void(int16_t index, int32_t other, int32_t position,
                                        const uint8_t* key, int length)>;
[[nodiscard]] int16_t adm_index_records(int16_t d, const std::vector<int32_t>& keep, long* keys,
                                        long* collisions, const AdmCollision& collision);
// Links every free slot (ascending) into a new free chain, lowest position
// first, unless the chain holds exactly those already. 0 or an engine code.
[[nodiscard]] int16_t adm_relink_free(int16_t d, const std::vector<int32_t>& free_slots);
// Syncs every file the engine wrote since the last flush; 0 or ERR_WRITE.
[[nodiscard]] int16_t adm_flush();

// ---- Making files --------------------------------------------------------------
// A data or index file of a parameter file, with its bytes when empty.
struct AdmNewFile {
  std::string path;  // resolved from the parameter file's folder
  std::string name;  // as the parameter file writes it
  int16_t number;
  bool index;
  std::vector<uint8_t> bytes;  // the header blocks of the empty file
};
// Every data and index file the parameter file names, empty, with index
// nodes of node_size bytes (0: the largest node_sectors allows, at most
// default_node_size), and the set's change counter (number -1)
// when its folder has none yet. Refuses when any of the named files exists.
// 0, or -1 with the reason in *message.
[[nodiscard]] int adm_plan_files(const std::string& param, uint16_t node_size,
                                 uint16_t default_node_size, std::vector<AdmNewFile>* files,
                                 std::string* message);
// The file an index file number of the parameter file belongs to and the
// bytes of that file when empty, with nodes as adm_plan_files makes them. 0,
// or -1 when the number is no index's; *message then says why when the
// parameter file could not be read.
[[nodiscard]] int adm_empty_index_of(const std::string& param, int16_t file,
                                     uint16_t default_node_size, std::string* path,
                                     std::vector<uint8_t>* bytes, std::string* message);

// ---- Locks of the tools' own ---------------------------------------------------
// A region of the set's lock space (through file 0, as every lock of the
// set) that no program following the engine's rules ever locks, for
// agreements between the tools: ADM_TOOL_LOCK_SIZE bytes from
// ADM_TOOL_LOCKS. The engine's locks lie below 2^38 (file numbers up to 39
// in the bits from 25, a position's bits from 25 up moved above bit 31) and
// the sharing-mode byte at 2^40, so the region between is free.
constexpr int64_t ADM_TOOL_LOCKS = int64_t(1) << 39;
constexpr int64_t ADM_TOOL_LOCK_SIZE = int64_t(1) << 32;
// An exclusive lock on length bytes at ADM_TOOL_LOCKS + offset, without
// waiting: 0, ERR_LOCK_DATA when another program holds any of them, ERR_SEEK
// when no set is open or the bytes lie outside the region.
[[nodiscard]] int16_t adm_tool_lock(int64_t offset, int64_t length);
void adm_tool_unlock(int64_t offset, int64_t length);

// ---- The file layer ------------------------------------------------------------
// The engine's file layer on descriptors of the tool's own, so that what a
// test puts in its place sees those too. Results as the file layer's: >= 0,
// or -errno.
[[nodiscard]] long adm_write(int fd, int64_t position, const void* data, size_t length);
[[nodiscard]] int adm_sync(int fd);
int adm_close(int fd);
[[nodiscard]] int adm_rename(int from_dir, const char* from, int to_dir, const char* to);
// A folder's sync that counts a file system which cannot sync a folder
// (EINVAL), or a folder open for its path alone (EBADF), as done: its names
// are as safe as they get there. 0 or -errno.
[[nodiscard]] int adm_sync_folder(int dir_fd);

// ---- Replacing a file ----------------------------------------------------------
// A whole new file in place of the one named name in the folder dir_fd: written
// under a scratch name beside it, synced, renamed over name, and the folder
// synced, every step but the scratch file's making through the file layer, so
// a failure leaves the old file as it was and a power cut leaves the old file
// or the new one whole. A link planted at name is replaced, never followed.
struct AdmReplace {
  int dir_fd = -1;      // the folder (the caller's; never closed here)
  int fd = -1;          // the scratch file, -1 once closed
  std::string name;     // the name it takes
  std::string scratch;  // the name it is written under; empty once renamed or removed
};
// Makes the scratch file ".NAME.XXXXXX" with O_EXCL, O_NOFOLLOW and
// O_CLOEXEC, so that nothing already there is ever opened; mode as given,
// less the umask. 0 or -errno, with nothing made.
[[nodiscard]] int adm_replace_begin(int dir_fd, const std::string& name, unsigned mode,
                                    AdmReplace* r);
// Takes a scratch file the caller made in r->dir_fd under r->scratch (open as
// fd) for adm_replace_commit and adm_replace_abandon.
void adm_replace_adopt(int dir_fd, const std::string& name, const std::string& scratch, int fd,
                       AdmReplace* r);
// Syncs the scratch file, renames it over the name, closes it and, when
// sync_folder, syncs the folder (adm_sync_folder); else the caller syncs it
// once for many files. 0, or -errno: before the rename the scratch file is
// removed and the old file stays; after it (a close or the folder's sync
// failed) the new file is in place whole, its name perhaps not yet safe.
[[nodiscard]] int adm_replace_commit(AdmReplace* r, bool sync_folder = true);
// Closes and removes the scratch file; the old file stays as it was. Keeps errno.
void adm_replace_abandon(AdmReplace* r);
// Removes the scratch files adm_replace_begin made for name in dir_fd that a
// killed program left: only for a caller that knows no other program is
// writing there. Folders are left alone; links are removed, not followed.
void adm_replace_remove_left(int dir_fd, const std::string& name);

// Takes the lock that holds a file exclusively, as the engine holds the files
// of a set opened alone to repair it.
[[nodiscard]] int adm_hold_alone(int fd);
// Opens a regular file for reading, shared as the engine shares the files of
// a set: -EACCES while another descriptor holds it alone (adm_hold_alone).
[[nodiscard]] int adm_open_shared(int dir_fd, const char* path);
// The kind of file system the file or folder fd lies on, as the engine tells
// them apart, and its magic number when asked.
enum AdmFsKind {
  ADM_FS_UNKNOWN,  // it could not be told
  ADM_FS_LOCAL,    // one page cache for every program
  ADM_FS_NETWORK,  // FUSE, NFS, SMB/CIFS, Ceph, 9P, AFS, ...: each machine caches
};
[[nodiscard]] AdmFsKind adm_fs_kind(int fd, unsigned long* magic = nullptr);
// Whether the locks taken on the file or folder fd reach every program that
// can change the set, as the engine decides before it opens a set for
// changes; dir_fd is the set's folder, which may hold the declaration.
enum AdmLocks {
  ADM_LOCKS_LOCAL,       // one machine's file system
  ADM_LOCKS_SHARED,      // a network file system that puts every lock on its servers
  ADM_LOCKS_DECLARED,    // declared to by the administrator (ADM_LOCKS_FILE)
  ADM_LOCKS_STAY_LOCAL,  // each machine or mount grants its own: changes are refused
};
struct AdmLockReach {
  AdmLocks locks;
  std::string type;   // as /proc/self/mountinfo names it: "fuse.glusterfs", "nfs4", ...
  std::string point;  // where it is mounted
  std::string why;    // what is known of its locks, e.g. "sshfs sends no locks to the server"
};
// false when the mount cannot be found.
[[nodiscard]] bool adm_lock_reach(int fd, int dir_fd, AdmLockReach* out);
// The file of the set's folder that declares file system types safe, one
// or more types a line, as mountinfo names them; # starts a comment.
extern const char* const ADM_LOCKS_FILE;
// Bytes (a key, a record) as upper-case hexadecimal, two digits a byte, as
// findings and the recovery file show them.
std::string adm_hex(const void* bytes, size_t length);
