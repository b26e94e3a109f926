// The POSIX file layer: pread/pwrite, open-file-description locks for the
// region locks and for the sharing mode, fsync, and shared read-only mappings
// on local file systems. On a network file system each client keeps a cache
// of its own, so there every read skips the local cache and every write is
// on the server before a lock is released.
#include <cerrno>
#include <cstdio>  // renameat
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <vector>

#include "os.h"

namespace {

OsFsKind kind_of(unsigned long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return OS_FS_LOCAL_MAPPED;
    case FUSE_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC:
    case V9FS_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
      return OS_FS_NETWORK;
    default:
      return OS_FS_LOCAL;
  }
}

// What the layer remembers of a descriptor on a network file system: whether
// it was written since its last sync, and a sync's failure, kept until the
// descriptor is closed so that the engine's next sync hears of it.
struct NetFile {
  bool network = false;
  bool dirty = false;
  int failed = 0;  // -errno of a failed sync, else 0
};
std::vector<NetFile> net_files;  // by descriptor
int net_dirty = 0;               // descriptors with dirty set
bool net_forced = false;         // every file opened from now on counts as on the network

NetFile* net_file(int fd) {
  if (fd < 0 || size_t(fd) >= net_files.size() || !net_files[size_t(fd)].network) return nullptr;
  return &net_files[size_t(fd)];
}

// After a failed sync the file is not synced again (the kernel may have
// dropped what it held), but it no longer counts as unsynced, so the
// releases held back are made.
int net_sync(NetFile* f, int fd) {
  if (!f->dirty) return f->failed;
  f->dirty = false;
  --net_dirty;
  if (!f->failed && ::fsync(fd) != 0) f->failed = -errno;
  return f->failed;
}

void net_sync_all() {
  if (net_dirty == 0) return;
  for (size_t fd = 0; fd < net_files.size(); ++fd)
    if (net_files[fd].network && net_files[fd].dirty) net_sync(&net_files[fd], int(fd));
}

// Before a lock is released, whatever it protects must be where other
// machines read; every lock lies on one file, while the writes it covers may
// be in any file of the set. Syncing at each release would cost a round trip
// to the server's disk for every header lock, so a release made while
// something is unsynced is held back until the sync the engine makes at the
// end of the change, which then covers all of them.
struct HeldRelease {
  int fd;
  int64_t position, length;
};
std::vector<HeldRelease> held_releases;

int ofd_lock(int fd, short type, int64_t position, int64_t length);

void release_held() {
  if (held_releases.empty()) return;
  net_sync_all();
  for (const HeldRelease& h : held_releases) ofd_lock(h.fd, F_UNLCK, h.position, h.length);
  held_releases.clear();
}

// A lock asked for on a range whose release is held back is taken after
// that release, never folded into it; and a process waits for another's lock
// only once it holds nothing back, so two can never wait for each other.
bool overlaps_held(int fd, int64_t position, int64_t length) {
  for (const HeldRelease& h : held_releases)
    if (h.fd == fd && h.position < position + length && position < h.position + h.length)
      return true;
  return false;
}

// Remembers a new descriptor's file system.
int net_note(int fd) {
  if (fd < 0) return fd;
  if (size_t(fd) >= net_files.size()) net_files.resize(size_t(fd) + 1);
  net_files[size_t(fd)] = NetFile{};
  net_files[size_t(fd)].network = net_forced || os_fs_kind(fd) == OS_FS_NETWORK;
  return fd;
}

void net_forget(int fd) {
  NetFile* f = net_file(fd);
  if (!f) return;
  if (f->dirty) --net_dirty;
  *f = NetFile{};
}

// How long a read past the end of a network file is tried again: a client
// learns that another machine made the file longer only when its cached
// length is looked up again.
constexpr int64_t NET_GROWTH_WAIT_NS = 2500 * 1000000LL;

// OFD locks belong to the open file description, not to the process, so
// closing another descriptor of the same file (the handle budget does) keeps
// them, and two opens in one process exclude each other as two users would.
int ofd_lock(int fd, short type, int64_t position, int64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = position;
  fl.l_len = length;
  fl.l_pid = 0;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  int e = errno;
  return (e == EAGAIN || e == EACCES) ? -EAGAIN : -e;
}

// Whether another open file description holds a lock on the byte.
bool byte_locked(int fd, int64_t position) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = position;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// The sharing mode: a read lock on the reserved byte for deny-none, a write
// lock for exclusive use; a conflicting opener is refused, and told when the
// holder is repairing the set.
int take_share(int fd, bool shared) {
  int rc = ofd_lock(fd, shared ? F_RDLCK : F_WRLCK, OS_SHARE_BYTE, 1);
  if (rc == 0) return fd;
  bool repair = rc == -EAGAIN && byte_locked(fd, OS_REPAIR_BYTE);
  ::close(fd);
  return repair ? OS_HELD_FOR_REPAIR : rc == -EAGAIN ? -EACCES : rc;
}

// Opens without blocking (a FIFO would wait for a writer) and keeps the
// descriptor only when it is a regular file; O_NONBLOCK is then taken off.
int open_regular(int dir_fd, const char* path, int flags, mode_t mode = 0) {
  int fd = ::openat(dir_fd, path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return OS_NOT_REGULAR;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A network client may still hold the name of a file that another machine
// has since replaced (rebuild renames new files over the old ones): using it
// fails with ESTALE until the client looks the name up again, which a FUSE
// client does once its entry has timed out (a second by default).
constexpr int NET_STALE_TRIES = 150;  // 20 ms apart: 3 s

int open_shared(int dir_fd, const char* path, int flags, bool shared) {
  int fd = -ESTALE;
  for (int attempt = 0; attempt < NET_STALE_TRIES && fd == -ESTALE; ++attempt) {
    if (attempt > 0) {
      struct timespec pause = {0, 20 * 1000000L};
      nanosleep(&pause, nullptr);
    }
    fd = open_regular(dir_fd, path, flags);
    if (fd >= 0) fd = take_share(fd, shared);
  }
  return net_note(fd);
}

int posix_open(int dir_fd, const char* path, bool shared) {
  return open_shared(dir_fd, path, O_RDWR, shared);
}

int posix_open_read(int dir_fd, const char* path, bool shared) {
  return open_shared(dir_fd, path, O_RDONLY, shared);
}

int posix_create(int dir_fd, const char* path, bool shared) {
  // Truncate only once the sharing lock is held, so a file another user has
  // open is never cut short under them.
  int fd = open_regular(dir_fd, path, O_RDWR | O_CREAT, 0666);
  if (fd < 0) return fd;
  fd = take_share(fd, shared);
  if (fd < 0) return fd;
  if (::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  return net_note(fd);
}

// Closing gives up the sharing lock: what was written goes to the server first.
int posix_close(int fd) {
  release_held();
  int synced = 0;
  if (NetFile* f = net_file(fd)) synced = net_sync(f, fd);
  net_forget(fd);
  int rc = ::close(fd) == 0 ? 0 : -errno;
  return rc ? rc : synced;
}

long plain_read(int fd, int64_t position, void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, length - done, position + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return long(done);
}

int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Drops the client's cached pages that hold any byte of the range: the
// kernel drops only whole pages inside the range it is given.
void drop_cached(int fd, int64_t position, size_t length) {
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  int64_t start = position / page * page;
  int64_t end = (position + int64_t(length) + page - 1) / page * page;
  ::posix_fadvise(fd, off_t(start), off_t(end - start), POSIX_FADV_DONTNEED);
}

// On a network file system the local cache of the range is dropped first, so
// the bytes come from the server. A read that ends short may only mean that
// the client's idea of the file's length is old: it asks the server again
// and tries once more, for a while, before it believes the end of the file.
long posix_read(int fd, int64_t position, void* buffer, size_t length) {
  if (!net_file(fd)) return plain_read(fd, position, buffer, length);
  drop_cached(fd, position, length);
  long n = plain_read(fd, position, buffer, length);
  int64_t deadline = 0;
  for (int attempt = 0; n >= 0 && size_t(n) < length; ++attempt) {
    int64_t now = monotonic_ns();
    if (attempt == 0)
      deadline = now + NET_GROWTH_WAIT_NS;
    else if (now >= deadline)
      break;
    else {
      struct timespec pause = {0, (attempt < 10 ? 2 : 50) * 1000000L};
      nanosleep(&pause, nullptr);
    }
    struct statx sx;
    ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx);
    drop_cached(fd, position, length);
    n = plain_read(fd, position, buffer, length);
  }
  return n;
}

long posix_write(int fd, int64_t position, const void* buffer, size_t length) {
  // Even a write that fails half-way may have reached the client's cache.
  NetFile* f = net_file(fd);
  if (f && !f->dirty) f->dirty = true, ++net_dirty;
  size_t done = 0;
  while (done < length) {
    ssize_t n =
        ::pwrite(fd, static_cast<const char*>(buffer) + done, length - done, position + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    done += size_t(n);
  }
  return long(done);
}

// A length of 0 means "to the end of the file" to fcntl, which would take
// every later file's lock space: a lock covers at least one byte.
int64_t at_least_one(int64_t length) { return length > 0 ? length : 1; }

int take_lock(int fd, short type, int64_t position, int64_t length) {
  length = at_least_one(length);
  if (held_releases.empty()) return ofd_lock(fd, type, position, length);
  // The same range asked for again (a header lock, say, at each record of a
  // batch) is still held: it is kept instead of released, so it costs no
  // sync; its release waits for the next, as its writes' do.
  for (size_t i = 0; i < held_releases.size(); ++i) {
    const HeldRelease& h = held_releases[i];
    if (h.fd != fd || h.position != position || h.length != length) continue;
    if (ofd_lock(fd, type, position, length) != 0) break;
    held_releases.erase(held_releases.begin() + long(i));
    return 0;
  }
  if (overlaps_held(fd, position, length)) release_held();
  int rc = ofd_lock(fd, type, position, length);
  if (rc != -EAGAIN || held_releases.empty()) return rc;
  release_held();
  return ofd_lock(fd, type, position, length);
}

int posix_lock(int fd, int64_t position, int64_t length) {
  return take_lock(fd, F_WRLCK, position, length);
}

int posix_lock_shared(int fd, int64_t position, int64_t length) {
  return take_lock(fd, F_RDLCK, position, length);
}

// Nothing is held back while this process waits for another's lock.
int posix_lock_wait(int fd, int64_t position, int64_t length, bool shared) {
  release_held();
  struct flock fl = {};
  fl.l_type = shared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = position;
  fl.l_len = at_least_one(length);
  while (fcntl(fd, F_OFD_SETLKW, &fl) != 0)
    if (errno != EINTR) return -errno;
  return 0;
}

// On a network file system the question goes to the server as a lock
// would, and a lock released there may be held back: the caller places the
// lock instead.
int posix_probe_lock(int fd, int64_t position, int64_t length, bool shared) {
  if (net_file(fd)) return -ENOTSUP;
  struct flock fl = {};
  fl.l_type = shared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = position;
  fl.l_len = at_least_one(length);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -errno;
  return fl.l_type == F_UNLCK ? 0 : -EAGAIN;
}

// A failed sync is not reported here: the lock is released all the same, and
// the engine hears of the failure from its next sync of the file.
int posix_unlock(int fd, int64_t position, int64_t length) {
  length = at_least_one(length);
  if (net_dirty > 0 && net_file(fd)) {
    held_releases.push_back({fd, position, length});
    return 0;
  }
  return ofd_lock(fd, F_UNLCK, position, length);
}

// On a network file system a file synced before a lock was released and not
// written since needs no second round trip. Once nothing is left unsynced,
// the releases held back are made.
int posix_sync(int fd) {
  NetFile* f = net_file(fd);
  if (!f) return ::fsync(fd) == 0 ? 0 : -errno;
  int rc = net_sync(f, fd);
  if (net_dirty == 0) release_held();
  return rc;
}

// Local file systems share one page cache between a mapping and every
// process's pwrite; on a network file system another machine's writes reach
// a mapping only when the client decides to look.
bool mapping_coherent(int fd) { return os_fs_kind(fd) == OS_FS_LOCAL_MAPPED; }

void posix_unmap(OsMapping* m) {
  if (m->base) ::munmap(const_cast<uint8_t*>(m->base), size_t(m->reserved));
  *m = OsMapping{};
}

int posix_map(int fd, OsMapping* m) {
  if (m->base && m->fd != fd) posix_unmap(m);
  if (!m->base && !mapping_coherent(fd)) return -ENOTSUP;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  int64_t size = st.st_size;
  if (m->base && size <= m->reserved) {
    m->size = size;
    return 0;
  }
  if (size == 0) return 0;  // nothing to map yet; read gives the short read
  // Twice the length, so that a growing file is remapped a few times only;
  // the pages past the end are reserved, never touched.
  long page = ::sysconf(_SC_PAGESIZE);
  int64_t want = size < (int64_t(1) << 19) ? int64_t(1) << 20 : 2 * size;
  want = (want + page - 1) / page * page;
  void* p = ::mmap(nullptr, size_t(want), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return -errno;
  posix_unmap(m);
  *m = OsMapping{static_cast<const uint8_t*>(p), size, want, fd};
  return 0;
}

int posix_rename(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : -errno;
}

int posix_sync_dir(int dir_fd) { return ::fsync(dir_fd) == 0 ? 0 : -errno; }

int64_t ns_of(const struct statx_timestamp& t) {
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A network client answers from the attributes its last exchange with the
// server brought, so the caller reads from the file first.
int posix_stamp(int fd, OsFileStamp* out) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
              STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &sx) != 0)
    return -errno;
  out->device = (uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  out->inode = sx.stx_ino;
  out->size = int64_t(sx.stx_size);
  out->mtime_ns = ns_of(sx.stx_mtime);
  out->ctime_ns = ns_of(sx.stx_ctime);
  return 0;
}

// A reader's lock asked for in thought: refused only by an exclusive lock.
int posix_test_lock(int fd, int64_t position, int64_t length) {
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = position;
  fl.l_len = at_least_one(length);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -errno;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

}  // namespace

void os_posix_force_network(bool on) { net_forced = on; }

bool os_posix_network(int fd) { return net_file(fd) != nullptr; }

OsFsKind os_fs_kind(int fd, unsigned long* magic) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return OS_FS_UNKNOWN;
  if (magic) *magic = static_cast<unsigned long>(fs.f_type);
  return kind_of(static_cast<unsigned long>(fs.f_type));
}

const OsFileOps os_posix_ops = {posix_open,      posix_create,      posix_close,     posix_read,
                                posix_write,     posix_lock,        posix_unlock,    posix_sync,
                                posix_open_read, posix_lock_shared, posix_map,       posix_unmap,
                                posix_rename,    posix_sync_dir,    posix_lock_wait, posix_stamp,
                                posix_test_lock, posix_probe_lock};
const OsFileOps* os_file_ops = &os_posix_ops;
