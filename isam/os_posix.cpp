// The POSIX file layer: pread/pwrite, open-file-description locks for the
// region locks and for the sharing mode, fsync.
#include <cerrno>
#include <fcntl.h>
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

int posix_open(int dir_fd, const char* path, bool shared) {
  int fd = ::openat(dir_fd, path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  return take_share(fd, shared);
}

int posix_create(int dir_fd, const char* path, bool shared) {
  // Truncate only once the sharing lock is held, so a file another user has
  // open is never cut short under them.
  int fd = ::openat(dir_fd, path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -errno;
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

}  // namespace

const OsFileOps os_posix_ops = {posix_open,  posix_create, posix_close,  posix_read,
                                posix_write, posix_lock,   posix_unlock, posix_sync,
                                posix_lock_shared};
const OsFileOps* os_file_ops = &os_posix_ops;
