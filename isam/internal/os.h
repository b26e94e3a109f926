// The engine's file layer: every system call on data and index files goes
// through one table, so tests can put a fault-injecting version in its place.
#pragma once

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

// A read-only view of a whole file shared with every other user of it: their
// writes show through at once, as they do to read. All zero: none.
struct OsMapping {
  const uint8_t* base;
  int64_t size;      // the file's length when last looked up: only bytes below it are read
  int64_t reserved;  // bytes of address space it spans, size or more, so growth rarely remaps
  int fd;            // the descriptor it maps
};

// What a file is on its server now: a change of any byte moves its change
// time, so two stamps that differ tell that the file was changed between.
struct OsFileStamp {
  uint64_t device, inode;
  int64_t size;
  int64_t mtime_ns, ctime_ns;
};
inline bool operator==(const OsFileStamp& a, const OsFileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// Results are >= 0 on success and -errno on failure.
struct OsFileOps {
  // Open read/write; shared = deny-none, else exclusive. -EACCES when the
  // sharing mode is refused because of another opener. A relative path is
  // taken from the directory dir_fd (AT_FDCWD for the working directory).
  int (*open)(int dir_fd, const char* path, bool shared);
  // Create (or truncate) and open as above.
  int (*create)(int dir_fd, const char* path, bool shared);
  int (*close)(int fd);
  long (*read)(int fd, int64_t position, void* buffer, size_t length);
  long (*write)(int fd, int64_t position, const void* buffer, size_t length);
  // Exclusive byte-range lock without waiting; -EAGAIN when refused.
  int (*lock)(int fd, int64_t position, int64_t length);
  int (*unlock)(int fd, int64_t position, int64_t length);
  int (*sync)(int fd);
  // Open for reading only, with the same sharing modes, for a program that
  // changes nothing (a user who may only read the files can still do so).
  int (*open_read)(int dir_fd, const char* path, bool shared);
  // Shared (read) byte-range lock without waiting; -EAGAIN when refused. It
  // excludes the exclusive locks of writers, never another reader's.
  int (*lock_shared)(int fd, int64_t position, int64_t length);
  // Maps fd for reading, or looks up the file's length again and widens the
  // mapping when the file has outgrown it (a mapping of another descriptor is
  // replaced). Bytes at or past mapping->size are never to be touched: the
  // page behind them may lie beyond the end of the file. -ENOTSUP on file
  // systems other than local ones, where another machine's writes would not
  // show through: read is used there. Null in a table that offers no mapping.
  int (*map)(int fd, OsMapping* mapping);
  void (*unmap)(OsMapping* mapping);  // and zeroes it
  // renameat: from (taken from from_dir) becomes to (from to_dir), replacing
  // what is there.
  int (*rename)(int from_dir, const char* from, int to_dir, const char* to);
  // fsync of a folder's descriptor, so that the names made in it survive a
  // power cut.
  int (*sync_dir)(int dir_fd);
  // An exclusive (or shared) byte-range lock that waits in the kernel until
  // it is granted. Null in a table that offers none.
  int (*lock_wait)(int fd, int64_t position, int64_t length, bool shared);
  // The file's stamp as its file system knows it now (a network client asks
  // its server; its answer is as fresh as the last read of the file). Null
  // in a table that offers none.
  int (*stamp)(int fd, OsFileStamp* out);
  // 1 when another holder (another open file description) has an exclusive
  // lock on any byte of the range, 0 when none has; nothing is locked. Null
  // in a table that offers none.
  int (*test_lock)(int fd, int64_t position, int64_t length);
  // Whether another open file description holds a lock that an exclusive
  // (or shared) lock of the range would meet, without placing one: 0 none,
  // -EAGAIN one does, -ENOTSUP when it cannot be told without asking a
  // server (a network file system). Null in a table that offers none.
  int (*probe_lock)(int fd, int64_t position, int64_t length, bool shared);
};

// Every open refuses what is not a regular file (a FIFO would hang the
// open or the first read, a device would be read or written as a set file).
constexpr int OS_NOT_REGULAR = -EINVAL;

// The POSIX version: pread/pwrite, open-file-description locks, fsync, and
// mmap on ext4, xfs, btrfs and tmpfs. On network and FUSE file systems it
// reads past the client's cache and syncs what was written before any lock
// is released.
extern const OsFileOps os_posix_ops;

// The kinds of file system the POSIX version tells apart (fstatfs).
enum OsFsKind {
  OS_FS_UNKNOWN,       // fstatfs failed
  OS_FS_LOCAL_MAPPED,  // ext4, xfs, btrfs, tmpfs: one page cache, reads mapped
  OS_FS_LOCAL,         // another local kind: one page cache, pread
  OS_FS_NETWORK,       // FUSE, NFS, SMB/CIFS, Ceph, 9P, AFS, ...: each client caches
};
// The kind of the file system fd lies on, and its magic number when asked.
[[nodiscard]] OsFsKind os_fs_kind(int fd, unsigned long* magic = nullptr);
// Tests: files opened from now on are treated as on a network file system,
// wherever they lie.
void os_posix_force_network(bool on);
// Whether the POSIX version treats fd as on a network file system, where a
// lock is released only once every write made is on the server.
[[nodiscard]] bool os_posix_network(int fd);
// The table in force; &os_posix_ops unless a test replaced it.
extern const OsFileOps* os_file_ops;

// ---- Where locks reach -----------------------------------------------------------
// The fields of one line of /proc/self/mountinfo that say what a mount is.
struct OsMount {
  unsigned major = 0, minor = 0;  // the st_dev of its files
  std::string point;              // where it is mounted
  std::string type;               // "ext4", "fuse.glusterfs", "nfs4", "fuse", ...
  std::string source;             // "server:/volume", "//host/share", a folder, ...
  std::string options;            // the mount's and its super block's, comma-separated
};
// false when the line is no mountinfo line.
[[nodiscard]] bool os_parse_mount(const std::string& line, OsMount* out);
// The mount fd's file lies on; false when it cannot be found.
[[nodiscard]] bool os_mount_of(int fd, OsMount* out);

enum OsLockReach {
  OS_LOCKS_LOCAL,       // one machine's file system: one kernel holds every lock
  OS_LOCKS_SHARED,      // a network file system that puts every lock on its servers
  OS_LOCKS_DECLARED,    // not known to, but declared to by the set's administrator
  OS_LOCKS_STAY_LOCAL,  // each machine (or mount) grants its own: changes would collide
};
struct OsLockVerdict {
  OsLockReach reach;
  const char* why;  // e.g. "sshfs sends no locks to the server"
};
// What the table of file systems says of a mount's locks.
[[nodiscard]] OsLockVerdict os_lock_reach(const OsMount& mount);
// The file in a set's folder whose words name the file system types (as
// mountinfo gives them) that its administrator declares to carry locks to
// every machine that uses the set.
constexpr const char* OS_LOCKS_FILE = "LOCKS.OK";
[[nodiscard]] bool os_locks_declared(int dir_fd, const std::string& type);
// The verdict for the file or folder fd: OS_LOCKS_LOCAL on a local file
// system (fstatfs), else by its mount and what the folder dir_fd declares;
// its mount when asked (type "an unknown file system" when none is found).
[[nodiscard]] OsLockVerdict os_fd_lock_reach(int fd, int dir_fd, OsMount* mount = nullptr);

// Offset of the byte whose lock stands for the sharing mode, far beyond the
// lock space (file numbers up to 39 shifted by 25 bits stay below 2^31).
constexpr int64_t OS_SHARE_BYTE = int64_t(1) << 40;
// The byte after it, locked too by a program that holds a file alone to
// repair the set (rebuild), so that an opener it refuses can say why.
constexpr int64_t OS_REPAIR_BYTE = OS_SHARE_BYTE + 1;
// What open and open_read give when the sharing mode is refused because the
// file is held alone for a repair (instead of -EACCES).
constexpr int OS_HELD_FOR_REPAIR = -EBUSY;

// ---- Fault-injecting version (tests) -------------------------------------------
// Wraps the POSIX version. It offers no mapping unless told to, so every read
// goes through read, none through a mapping of a file that a simulated crash
// cuts short. Writes and syncs are counted from the moment a
// fault is armed; the n-th one (1 = the next) fails with the given errno, once
// or from then on. Writes since each file's last successful sync are recorded
// so that a simulated crash can drop any subset of them; a rename carries
// the pending writes of the file it moves to its new name. Renames and folder
// syncs are counted apart from writes and syncs, and fail when armed to.
void os_fault_install();  // put the fault table in force, clear all faults and records
void os_fault_remove();   // back to the POSIX table
void os_fault_fail_write(int nth, int error, bool persistent);
void os_fault_fail_sync(int nth, int error, bool persistent);
// The n-th rename or folder sync from now (1 = the next) fails once with error.
void os_fault_fail_rename(int nth, int error);
void os_fault_fail_sync_dir(int nth, int error);
void os_fault_clear();                // disarm faults; keep the records
void os_fault_allow_map(bool allow);  // offer the POSIX mapping (off at install)
[[nodiscard]] int os_fault_writes();  // writes made through the table since install
[[nodiscard]] int os_fault_syncs();   // syncs asked through the table since install

struct OsPendingWrite {
  uint64_t file_id;  // device and inode of the file
  int64_t position;
  size_t length;
};
// The writes not yet covered by a successful sync, oldest first.
[[nodiscard]] std::vector<OsPendingWrite> os_fault_pending();
// A pending write that a power loss cuts off at a sector boundary inside it:
// only the bytes before the file offset `at` reach the disk, or only those
// from `at` on (disks write a block's sectors in any order).
struct OsTear {
  size_t write;  // its index in os_fault_pending()
  int64_t at;    // a file offset strictly inside the write
  bool keep_head;
};
// Simulated power loss: the pending writes whose index has drop[i] true are
// undone on disk (as if they never reached it); of those torn, only the part
// the tear keeps reaches it; the others stay. The engine's handles must be
// abandoned afterwards (eng_abandon). Clears the records.
void os_fault_crash(const std::vector<bool>& drop, const std::vector<OsTear>& tears = {});

// Handshakes with a test through descriptors it controls, so a race can be
// played out step by step instead of left to timing. The next write of
// `length` bytes at `position` stops part way: its first `split` bytes
// (length / 2 when 0) are written, one byte goes to notify_fd, and the rest
// follows once one byte arrives on resume_fd.
void os_fault_pause_write(int64_t position, size_t length, int notify_fd, int resume_fd,
                          size_t split = 0);
// The next lock (exclusive or shared) that is refused writes one byte to
// notify_fd: the caller is then waiting for another program's lock.
void os_fault_notify_refused_lock(int notify_fd);
