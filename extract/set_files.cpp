// Whether a path names one of the files of the open card file set. Files
// are compared by device and inode, so another spelling of the same name, a
// link or a symbolic link to it is recognised as well.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "extract.h"
#include "isam.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// path relative to the directory dir_fd (AT_FDCWD: the working directory).
bool same_file(const struct stat& a, int dir_fd, const char* path) {
  struct stat b;
  return path != nullptr && path[0] != '\0' && fstatat(dir_fd, path, &b, 0) == 0 && same_file(a, b);
}

// The directory that holds the parameter file, where the names in it start.
std::string directory_of(const char* param_path) {
  std::string p = param_path ? param_path : "";
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

int xtr_is_set_file(const char* param_path, const char* path) {
  struct stat target;
  if (stat(path, &target) != 0) return 0;  // not there yet: nothing to overwrite
  if (same_file(target, AT_FDCWD, param_path)) return 1;
  // The data and index files: by the file the engine opened, or by their
  // name, which the parameter file gives relative to its own directory; and
  // the data files' checks files by theirs; and the set's change counter
  // beside them.
  std::vector<IsamFile> files(size_t(isam_list_files(nullptr, 0)));
  isam_list_files(files.data(), int16_t(files.size()));
  int dir_fd = open(directory_of(param_path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int found = dir_fd >= 0 && same_file(target, dir_fd, ISAM_COUNTER_FILE) ? 1 : 0;
  for (const IsamFile& f : files) {
    if (found) break;
    bool known = f.device != 0 || f.inode != 0;
    if ((known && uint64_t(target.st_dev) == f.device && uint64_t(target.st_ino) == f.inode) ||
        (dir_fd >= 0 && same_file(target, dir_fd, f.path)) ||
        (dir_fd >= 0 && same_file(target, dir_fd, isam_checks_path(f.file_number)))) {
      found = 1;
      break;
    }
  }
  if (dir_fd >= 0) close(dir_fd);
  return found;
}
