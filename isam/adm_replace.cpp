// Files replaced whole: a scratch file beside the name, synced, renamed over
// it and the folder synced, through the file layer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "isam_admin.h"
#include "os.h"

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
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(v >>= 5);
  }
  std::string s;
  for (unsigned char b : bytes) s += letters[b & 63];
  return s;
}

void remove_scratch(AdmReplace* r) {
  if (!r->scratch.empty() && r->dir_fd != -1) unlinkat(r->dir_fd, r->scratch.c_str(), 0);
  r->scratch.clear();
}

}  // namespace

int adm_sync_folder(int dir_fd) {
  int rc = os_file_ops->sync_dir(dir_fd);
  return rc == -EINVAL || rc == -EBADF ? 0 : rc;
}

int adm_replace_begin(int dir_fd, const std::string& name, unsigned mode, AdmReplace* r) {
  *r = AdmReplace{};
  for (int i = 0; i < NAME_TRIES; ++i) {
    std::string candidate = "." + name + "." + random_suffix();
    int fd = openat(dir_fd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode_t(mode));
    if (fd >= 0) {
      adm_replace_adopt(dir_fd, name, candidate, fd, r);
      return 0;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

void adm_replace_adopt(int dir_fd, const std::string& name, const std::string& scratch, int fd,
                       AdmReplace* r) {
  *r = AdmReplace{dir_fd, fd, name, scratch};
}

int adm_replace_commit(AdmReplace* r, bool sync_folder) {
  if (r->fd < 0 || r->scratch.empty()) return -EBADF;
  int rc = os_file_ops->sync(r->fd);
  if (rc == 0) rc = os_file_ops->rename(r->dir_fd, r->scratch.c_str(), r->dir_fd, r->name.c_str());
  if (rc != 0) {
    adm_replace_abandon(r);
    return rc;
  }
  r->scratch.clear();
  // Closed only now: a lock the caller holds on it lasts until it has its name.
  rc = os_file_ops->close(r->fd);
  r->fd = -1;
  if (sync_folder) {
    int synced = adm_sync_folder(r->dir_fd);
    if (rc == 0) rc = synced;
  }
  return rc;
}

void adm_replace_abandon(AdmReplace* r) {
  int saved = errno;
  if (r->fd >= 0) os_file_ops->close(r->fd);
  r->fd = -1;
  remove_scratch(r);
  errno = saved;
}

void adm_replace_remove_left(int dir_fd, const std::string& name) {
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    if (fd >= 0) close(fd);
    return;
  }
  const std::string prefix = "." + name + ".";
  while (const dirent* e = readdir(dir)) {
    std::string entry = e->d_name;
    struct stat st;
    if (entry.size() == prefix.size() + SUFFIX_LENGTH &&
        entry.compare(0, prefix.size(), prefix) == 0 &&
        fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      unlinkat(dir_fd, entry.c_str(), 0);
  }
  closedir(dir);
}
