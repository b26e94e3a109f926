// The POSIX file layer: pread/pwrite, open-file-description locks for the
// region locks and for the sharing mode, fsync, and shared read-only mappings
// on local file systems.
#include <cerrno>
#include <cstdio>  // renameat
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "os.h"

namespace {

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

// The sharing mode: a read lock on the reserved byte for deny-none, a write
// lock for exclusive use; a conflicting opener is refused.
int take_share(int fd, bool shared) {
  int rc = ofd_lock(fd, shared ? F_RDLCK : F_WRLCK, OS_SHARE_BYTE, 1);
  if (rc == 0) return fd;
  ::close(fd);
  return rc == -EAGAIN ? -EACCES : rc;
}

// Opens without blocking (a FIFO would wait for a writer) and keeps the
// descriptor only when it is a regular file; O_NONBLOCK is then taken off.
int open_regular(int dir_fd, const char* path, int flags, mode_t mode = 0) {
  int fd = ::openat(dir_fd, path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return OS_NOT_REGULAR;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int posix_open(int dir_fd, const char* path, bool shared) {
  int fd = open_regular(dir_fd, path, O_RDWR);
  if (fd < 0) return fd;
  return take_share(fd, shared);
}

int posix_open_read(int dir_fd, const char* path, bool shared) {
  int fd = open_regular(dir_fd, path, O_RDONLY);
  if (fd < 0) return fd;
  return take_share(fd, shared);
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
  return fd;
}

int posix_close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

long posix_read(int fd, int64_t position, void* buffer, size_t length) {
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

long posix_write(int fd, int64_t position, const void* buffer, size_t length) {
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

int posix_lock(int fd, int64_t position, int64_t length) {
  return ofd_lock(fd, F_WRLCK, position, at_least_one(length));
}

int posix_lock_shared(int fd, int64_t position, int64_t length) {
  return ofd_lock(fd, F_RDLCK, position, at_least_one(length));
}

int posix_unlock(int fd, int64_t position, int64_t length) {
  return ofd_lock(fd, F_UNLCK, position, at_least_one(length));
}

int posix_sync(int fd) { return ::fsync(fd) == 0 ? 0 : -errno; }

// Local file systems share one page cache between a mapping and every
// process's pwrite; on a network file system another machine's writes reach
// a mapping only when the client decides to look.
bool mapping_coherent(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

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

}  // namespace

const OsFileOps os_posix_ops = {posix_open,  posix_create, posix_close,     posix_read,
                                posix_write, posix_lock,   posix_unlock,    posix_sync,
                                posix_open_read, posix_lock_shared, posix_map,
                                posix_unmap, posix_rename, posix_sync_dir};
const OsFileOps* os_file_ops = &os_posix_ops;
