// Output files written beside their name and renamed over it once complete.
#include "out_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

void split_path(const char* path, std::string* dir, std::string* base) {
  std::string p = path;
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = p;
  } else {
    *dir = slash == 0 ? "/" : p.substr(0, slash);
    *base = p.substr(slash + 1);
  }
}

int fail(int error) {
  errno = error;
  return -error;
}

void close_dir(XtrOutFile* out) {
  if (out->file.dir_fd >= 0) close(out->file.dir_fd);
  out->file.dir_fd = -1;
}

// The stream's bytes go to the file through the engine's file layer, so that
// what a test puts in its place sees an export's writes too.
ssize_t layer_write(void* cookie, const char* bytes, size_t length) {
  XtrOutFile* out = static_cast<XtrOutFile*>(cookie);
  long n = adm_write(out->file.fd, out->written, bytes, length);
  if (n < 0) {
    errno = int(-n);
    return -1;
  }
  out->written += n;
  return ssize_t(n);
}

}  // namespace

int xtr_out_open(XtrOutFile* out, const char* path) {
  *out = XtrOutFile{};
  out->path = path;
  std::string dir, base;
  split_path(path, &dir, &base);
  if (base.empty() || base == "." || base == "..") return fail(EISDIR);

  struct stat named;
  bool exists = lstat(path, &named) == 0;
  if (!exists && errno != ENOENT) return -errno;
  bool replaces_file = exists && S_ISREG(named.st_mode);
  if (exists && !replaces_file) {
    struct stat target;
    bool streams =
        stat(path, &target) == 0 && (S_ISFIFO(target.st_mode) || S_ISCHR(target.st_mode));
    if (streams) {
      // Nothing to replace: a pipe or a device takes the bytes as they come.
      int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return -errno;
      out->stream = fdopen(fd, "wb");
      if (!out->stream) {
        int e = errno;
        close(fd);
        return fail(e);
      }
      return 0;
    }
    if (S_ISDIR(named.st_mode)) return fail(EISDIR);
    // A link (to a file, a folder or nothing) is replaced; a block
    // device or a socket is not ours to replace or write.
    if (!S_ISLNK(named.st_mode)) return fail(EINVAL);
  }

  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 && errno == EACCES) dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -errno;
  if (int rc = adm_replace_begin(dir_fd, base, 0600, &out->file); rc != 0) {
    close(dir_fd);
    return fail(-rc);
  }
  // The old file's permissions, or what the umask gives a new file.
  mode_t mask = umask(0);
  umask(mask);
  cookie_io_functions_t io = {nullptr, layer_write, nullptr, nullptr};
  if (fchmod(out->file.fd, replaces_file ? (named.st_mode & 0777) : (0666 & ~mask)) != 0 ||
      (out->stream = fopencookie(out, "wb", io)) == nullptr) {
    int e = errno;
    adm_replace_abandon(&out->file);
    close_dir(out);
    return fail(e);
  }
  return 0;
}

int xtr_out_commit(XtrOutFile* out) {
  if (!out->stream) return fail(EBADF);
  int error = 0;
  if (std::fflush(out->stream) != 0) error = errno;
  if (std::fclose(out->stream) != 0 && error == 0) error = errno;
  out->stream = nullptr;
  if (out->file.fd < 0) return error ? fail(error) : 0;
  // A full disk or a failing device may report itself no earlier than the sync.
  if (error != 0)
    adm_replace_abandon(&out->file);
  else if (int rc = adm_replace_commit(&out->file); rc != 0)
    error = -rc;
  close_dir(out);
  return error ? fail(error) : 0;
}

void xtr_out_abandon(XtrOutFile* out) {
  int saved = errno;
  if (out->stream) std::fclose(out->stream);
  out->stream = nullptr;
  adm_replace_abandon(&out->file);
  close_dir(out);
  errno = saved;
}
