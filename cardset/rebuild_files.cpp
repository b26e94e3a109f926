// New index files for rebuild: scratch files beside the old ones, and index
// files made again when they are lost.
#include "rebuild_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cardset.h"
#include "isam_admin.h"

int cs_scratch_like(int dir_fd, const std::string& name, int like_fd, AdmReplace* file,
                    std::string* warning) {
  warning->clear();
  struct stat old;
  if (fstat(like_fd, &old) != 0) return -errno;
  // Rebuild holds the set alone: what is there was left by one that was killed.
  adm_replace_remove_left(dir_fd, name);
  if (int rc = adm_replace_begin(dir_fd, name, 0600, file); rc != 0) return rc;
  int fd = file->fd;
  int rc = adm_hold_alone(fd);
  // Owner and group first: changing them can clear the setgid bit.
  if (rc == 0 && fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, uid_t(-1), old.st_gid) != 0)
    *warning = "cannot give it the group of the old file: " + std::string(std::strerror(errno));
  if (rc == 0 && fchmod(fd, old.st_mode & 07777) != 0) rc = -errno;
  if (rc != 0) {
    adm_replace_abandon(file);
    return rc;
  }
  return fd;
}

int cs_put_file_like(int dir_fd, const std::string& name, int like_fd, const void* bytes,
                     size_t length, std::string* warning) {
  AdmReplace file;
  int fd = cs_scratch_like(dir_fd, name, like_fd, &file, warning);
  if (fd < 0) return fd;
  long n = adm_write(fd, 0, bytes, length);
  int rc = n == long(length) ? 0 : n < 0 ? int(n) : -ENOSPC;
  if (rc != 0) {
    adm_replace_abandon(&file);
    return rc;
  }
  return adm_replace_commit(&file);
}

int cs_make_lost_index(const std::string& param, std::string* said) {
  int16_t code = isam_error, file = isam_error_file;
  // Missing or unreadable (12), too short for its headers (36), or headers
  // that are not an index's (13, 43).
  if (code != ERR_OPEN_FAILED && code != ERR_READ && code != ERR_BAD_FILE_TYPE &&
      code != ERR_BAD_VERSION)
    return 0;
  std::string path;
  std::vector<uint8_t> bytes;
  if (cs_empty_index_of(param, file, &path, &bytes) != 0) return 0;

  std::string dir = ".", base = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return cs_fail(dir + ": cannot open the folder: " + std::strerror(errno)), -1;
  // The set's ownership, as the parameter file has it: the lost file's own
  // may be what keeps it from being read.
  struct stat st;
  bool old_there = fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  int like = open(param.c_str(), O_PATH | O_CLOEXEC);
  std::string warning;
  int rc = like < 0 ? -errno
                    : cs_put_file_like(dir_fd, base, like, bytes.data(), bytes.size(), &warning);
  if (like >= 0) close(like);
  close(dir_fd);
  if (rc != 0) return cs_fail(path + ": cannot make the index again: " + std::strerror(-rc)), -1;
  if (!warning.empty()) cs_fail(path + ": " + warning);
  *said = path + ": " +
          (code == ERR_OPEN_FAILED && !old_there
               ? std::string("was missing")
               : "could not be read (" + cs_isam_text(code, file) + ")") +
          "; made again, empty, from " + param;
  return 1;
}
