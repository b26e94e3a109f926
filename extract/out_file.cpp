// Output files written beside their name and renamed over it once complete.
#include "out_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int NAME_TRIES = 100;
constexpr size_t SUFFIX_LENGTH = 6;

// Six characters from a 64-letter alphabet, fresh for every try.
std::string random_suffix() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[SUFFIX_LENGTH] = {};
  if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
    static unsigned counter = 0;
    unsigned v = unsigned(getpid()) * 2654435761u + ++counter * 40503u;
    for (unsigned char& b : bytes) b = (unsigned char)(v >>= 5);
  }
  std::string s;
  for (unsigned char b : bytes) s += letters[b & 63];
  return s;
}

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
  if (out->dir_fd >= 0) close(out->dir_fd);
  out->dir_fd = -1;
}

}  // namespace

int xtr_create_beside(int dir_fd, const std::string& base, mode_t mode, std::string* name) {
  for (int i = 0; i < NAME_TRIES; ++i) {
    std::string candidate = "." + base + "." + random_suffix();
    int fd =
        openat(dir_fd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      *name = candidate;
      return fd;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

void xtr_remove_left_beside(int dir_fd, const std::string& base) {
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    if (fd >= 0) close(fd);
    return;
  }
  const std::string prefix = "." + base + ".";
  while (const dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    struct stat st;
    if (name.size() == prefix.size() + SUFFIX_LENGTH &&
        name.compare(0, prefix.size(), prefix) == 0 &&
        fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      unlinkat(dir_fd, name.c_str(), 0);
  }
  closedir(dir);
}

int xtr_sync_dir(int dir_fd) {
  // Some file systems cannot sync a folder, and a folder we may only search
  // and write is open for its path alone: its names are as safe as they get.
  return fsync(dir_fd) == 0 || errno == EINVAL || errno == EBADF ? 0 : -errno;
}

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

  out->dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out->dir_fd < 0 && errno == EACCES)
    out->dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out->dir_fd < 0) return -errno;
  int fd = xtr_create_beside(out->dir_fd, base, 0600, &out->scratch);
  if (fd < 0) {
    close_dir(out);
    return fail(-fd);
  }
  // The old file's permissions, or what the umask gives a new file.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, replaces_file ? (named.st_mode & 0777) : (0666 & ~mask)) != 0 ||
      (out->stream = fdopen(fd, "wb")) == nullptr) {
    int e = errno;
    close(fd);
    unlinkat(out->dir_fd, out->scratch.c_str(), 0);
    close_dir(out);
    return fail(e);
  }
  return 0;
}

int xtr_out_commit(XtrOutFile* out) {
  if (!out->stream) return fail(EBADF);
  int error = 0;
  if (std::fflush(out->stream) != 0) error = errno;
  // A full disk or a failing device may report itself no earlier than here.
  if (error == 0 && !out->scratch.empty() && fsync(fileno(out->stream)) != 0) error = errno;
  if (std::fclose(out->stream) != 0 && error == 0) error = errno;
  out->stream = nullptr;
  if (out->scratch.empty()) return error ? fail(error) : 0;

  std::string dir, base;
  split_path(out->path.c_str(), &dir, &base);
  if (error == 0 && renameat(out->dir_fd, out->scratch.c_str(), out->dir_fd, base.c_str()) != 0)
    error = errno;
  if (error != 0) {
    unlinkat(out->dir_fd, out->scratch.c_str(), 0);
  } else {
    out->scratch.clear();
    int rc = xtr_sync_dir(out->dir_fd);
    if (rc != 0) error = -rc;
  }
  close_dir(out);
  return error ? fail(error) : 0;
}

void xtr_out_abandon(XtrOutFile* out) {
  int saved = errno;
  if (out->stream) std::fclose(out->stream);
  out->stream = nullptr;
  if (!out->scratch.empty() && out->dir_fd >= 0) unlinkat(out->dir_fd, out->scratch.c_str(), 0);
  out->scratch.clear();
  close_dir(out);
  errno = saved;
}
