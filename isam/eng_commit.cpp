// Flushes shared between the programs of one machine that change the same
// set: a sync of a file puts on disk everything any program had written to
// it when the sync began, so a program whose writes another program's sync
// already covers does not sync again, and programs that sync at the same
// moment wait for one sync instead of making one each.
//
// The counts live in a small file in shared memory (/dev/shm) named after
// the set's lock file, one per user: only the user's own programs share it,
// and a file another user made there is never used. Programs that do not
// know it sync as they always do; so does this one where it cannot use the
// file. Its layout, in the machine's byte order (it never leaves it):
//
//  OFFSET   SIZE DESCRIPTION
//   0        8   COMMIT_MAGIC
//   8+32i    8   st_dev of the file with file number i (0: slot unclaimed)
//  16+32i    8   its st_ino
//  24+32i    8   written: tickets handed out, one per program's flush of it
//  32+32i    8   synced: the highest ticket a successful sync covered
//
// A flush takes a ticket once its writes are made; a sync that reads the
// tickets handed out before it starts covers them all. So a flush whose
// ticket is not above `synced` is on disk. The counts start from 0 whenever
// no program has the file open (each one holds a shared lock on its byte
// COMMIT_PRESENCE while it has), and the last one to leave removes it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "engine.h"
#include "os.h"

namespace {

constexpr uint64_t COMMIT_MAGIC = 0x314E59532D4E564FULL;  // "OVN-SYN1"
constexpr int COMMIT_SLOT_SIZE = 32;
constexpr int COMMIT_SLOTS_OFFSET = 8;
constexpr size_t COMMIT_FILE_SIZE = 4096;
constexpr off_t COMMIT_PRESENCE = 1 << 20;  // beyond every slot's flush lock byte

struct CommitSlot {
  uint64_t device;
  uint64_t inode;
  uint64_t written;
  uint64_t synced;
};
static_assert(sizeof(CommitSlot) == COMMIT_SLOT_SIZE, "commit slot layout");
static_assert(COMMIT_SLOTS_OFFSET + COMMIT_SLOT_SIZE * ENG_MAX_FILES <= int(COMMIT_FILE_SIZE),
              "commit file layout");

int commit_fd = -1;
uint8_t* commit_base = nullptr;
// Per file number: the slot in use for it, or null (sync alone).
CommitSlot* slots[ENG_MAX_FILES] = {};

int ofd(int fd, short type, off_t at, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0)
    if (errno != EINTR) return -errno;
  return 0;
}

constexpr const char* COMMIT_FOLDER = "/dev/shm";

// The commit file's name: the user's, and the lock file's device and inode.
std::string commit_name() {
  if (!eng_files || eng_file_count < 1 || eng_files[0].open_state == OPEN_STATE_CLOSED) return "";
  const FileControl& locks = eng_files[0];
  if (locks.device == 0 && locks.inode == 0) return "";
  return std::string(COMMIT_FOLDER) + "/orvane-flushes-" + std::to_string(::geteuid()) + "-" +
         std::to_string(locks.device) + "-" + std::to_string(locks.inode);
}

// The files of this user's sets that no program has open any more (their
// last program was killed): a program that makes a new one takes them away.
void sweep_abandoned(const std::string& prefix) {
  DIR* d = ::opendir(COMMIT_FOLDER);
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    std::string path = std::string(COMMIT_FOLDER) + "/" + e->d_name;
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ofd(fd, F_WRLCK, COMMIT_PRESENCE, false) == 0)
      ::unlink(path.c_str());
    ::close(fd);
  }
  ::closedir(d);
}

std::string commit_path;  // of the file mapped
pid_t commit_opener = 0;  // a child forked since shares the parent's lock and leaves it alone

// Opens and maps the file, creating it when missing; false when it cannot
// be used (then every flush syncs alone).
bool map_commit_file() {
  std::string name = commit_name();
  if (name.empty()) return false;
  int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    sweep_abandoned(std::string(COMMIT_FOLDER) + "/orvane-flushes-" + std::to_string(::geteuid()) +
                    "-");
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return false;
  struct stat st;
  // Only a file of this user's own that nobody else may write, on a file
  // system where every program's mapping shows the same pages.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 || os_fs_kind(fd) != OS_FS_LOCAL_MAPPED ||
      (st.st_size != off_t(COMMIT_FILE_SIZE) && ::ftruncate(fd, off_t(COMMIT_FILE_SIZE)) != 0)) {
    ::close(fd);
    return false;
  }
  void* p = ::mmap(nullptr, COMMIT_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  uint8_t* base = static_cast<uint8_t*>(p);
  // Alone with the file: the counts start again from 0. Otherwise wait for a
  // program that is starting them to be done.
  if (ofd(fd, F_WRLCK, COMMIT_PRESENCE, false) == 0) {
    std::memset(base, 0, COMMIT_FILE_SIZE);
    std::memcpy(base, &COMMIT_MAGIC, sizeof COMMIT_MAGIC);
  }
  uint64_t magic;
  std::memcpy(&magic, base, sizeof magic);
  if (ofd(fd, F_RDLCK, COMMIT_PRESENCE, true) != 0 || magic != COMMIT_MAGIC) {
    ::munmap(p, COMMIT_FILE_SIZE);
    ::close(fd);
    return false;
  }
  commit_fd = fd;
  commit_base = base;
  commit_path = name;
  commit_opener = ::getpid();
  return true;
}

// Claims or finds the slot of file number n; null when another file holds
// it (or its claim is not complete yet).
CommitSlot* slot_of(int16_t n, const FileControl& e) {
  auto* slot = reinterpret_cast<CommitSlot*>(commit_base + COMMIT_SLOTS_OFFSET +
                                             size_t(n) * COMMIT_SLOT_SIZE);
  if (e.inode == 0) return nullptr;
  uint64_t none = 0;
  if (__atomic_compare_exchange_n(&slot->inode, &none, e.inode, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST))
    __atomic_store_n(&slot->device, e.device, __ATOMIC_SEQ_CST);
  bool ours = __atomic_load_n(&slot->inode, __ATOMIC_SEQ_CST) == e.inode &&
              __atomic_load_n(&slot->device, __ATOMIC_SEQ_CST) == e.device;
  return ours ? slot : nullptr;
}

}  // namespace

void eng_commit_open() {
  eng_commit_close();
  if (eng_read_only || !map_commit_file()) return;
  for (int16_t n = 0; n < eng_file_count && n < ENG_MAX_FILES; ++n) {
    const FileControl& e = eng_files[n];
    if (e.open_state == OPEN_STATE_CLOSED || e.header.member_number != 0 || e.handle < 0 ||
        os_posix_network(e.handle))
      continue;
    // In memory a sync has nothing to wait for: sharing it would only cost
    // the calls of its lock.
    unsigned long magic = 0;
    if (os_fs_kind(e.handle, &magic) == OS_FS_LOCAL_MAPPED && magic == TMPFS_MAGIC) continue;
    slots[n] = slot_of(n, e);
  }
}

void eng_commit_close() {
  for (CommitSlot*& s : slots) s = nullptr;
  if (commit_base) ::munmap(commit_base, COMMIT_FILE_SIZE);
  // The last program to leave takes the file away; one that opens it
  // meanwhile keeps counts of its own, which are as sound.
  if (commit_fd >= 0 && commit_opener == ::getpid() &&
      ofd(commit_fd, F_WRLCK, COMMIT_PRESENCE, false) == 0)
    ::unlink(commit_path.c_str());
  if (commit_fd >= 0) ::close(commit_fd);
  commit_base = nullptr;
  commit_fd = -1;
}

namespace {

bool covered(const CommitSlot* s, uint64_t ticket) {
  return __atomic_load_n(&s->synced, __ATOMIC_SEQ_CST) >= ticket;
}

constexpr long COMMIT_POLL_NS = 30 * 1000;

}  // namespace

long eng_commit_wait_ns = 4 * 1000 * 1000;

bool eng_commit_counts(int16_t file, uint64_t* written, uint64_t* synced) {
  const CommitSlot* s = file >= 0 && file < ENG_MAX_FILES ? slots[file] : nullptr;
  if (!s) return false;
  *written = __atomic_load_n(&s->written, __ATOMIC_SEQ_CST);
  *synced = __atomic_load_n(&s->synced, __ATOMIC_SEQ_CST);
  return true;
}

int eng_commit_sync(FileControl* host) {
  int16_t n = host->file_number;
  CommitSlot* s = n >= 0 && n < ENG_MAX_FILES ? slots[n] : nullptr;
  if (!s) return os_file_ops->sync(host->handle);
  uint64_t ticket = __atomic_add_fetch(&s->written, 1, __ATOMIC_SEQ_CST);
  // One program syncs at a time; those that wait meanwhile are mostly
  // covered by the next one's sync.
  bool locked = false;
  for (long waited = 0; !locked; waited += COMMIT_POLL_NS) {
    if (covered(s, ticket)) return 0;
    locked = ofd(commit_fd, F_WRLCK, n, false) == 0;
    if (locked || waited >= eng_commit_wait_ns) break;
    struct timespec pause = {0, COMMIT_POLL_NS};
    nanosleep(&pause, nullptr);
  }
  if (locked && covered(s, ticket)) {
    (void)ofd(commit_fd, F_UNLCK, n, false);  // nothing was held back by it
    return 0;
  }
  uint64_t covers = __atomic_load_n(&s->written, __ATOMIC_SEQ_CST);
  int rc = os_file_ops->sync(host->handle);
  if (rc == 0) {
    uint64_t seen = __atomic_load_n(&s->synced, __ATOMIC_SEQ_CST);
    while (seen < covers && !__atomic_compare_exchange_n(&s->synced, &seen, covers, false,
                                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
  }
  if (locked) (void)ofd(commit_fd, F_UNLCK, n, false);  // the sync's outcome is what counts
  return rc;
}
