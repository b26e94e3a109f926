// cardset init: a new card file set, its parameter file and its empty files.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cardset.h"
#include "isam.h"

namespace {

constexpr const char* PARAM_NAME = "ORVANE.DDL";

// File 0 is a small data file of its own that carries every region lock of
// the set; file 1 the card index (last name, first name, card number), file 2
// the 342-byte cards. Nodes of 2048 bytes (16 x 128), the size the node-size
// benchmark found best for reads and adds of cards.
const char* const PARAM_TEXT =
    "8 1 16 2\n"
    "0 LOCKS.DAT 16 0 1 0\n"
    "2 CARDS.DAT 342 8208 1 1\n"
    "1 CARDS.IDX 10 0 0 0 16384 1 0 32 3\n"
    "2 4 0\n"
    "22 4 0\n"
    "42 2 0\n";

int write_param(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return -errno;
  size_t len = std::strlen(PARAM_TEXT);
  ssize_t n = ::write(fd, PARAM_TEXT, len);
  int rc = n == ssize_t(len) ? 0 : (n < 0 ? -errno : -ENOSPC);
  if (rc == 0 && ::fsync(fd) != 0) rc = -errno;
  ::close(fd);
  if (rc != 0) ::unlink(path.c_str());
  return rc;
}

}  // namespace

int cs_init(const std::vector<std::string>& args) {
  std::string dir;
  bool demo = false;
  for (const std::string& a : args) {
    if (a == "--demo") demo = true;
    else if (dir.empty() && !a.empty() && a[0] != '-') dir = a;
    else return cs_usage_error("init");
  }
  if (dir.empty()) dir = ".";

  // Every directory made here, deepest last, so a failure can take them back.
  std::vector<std::string> made_dirs;
  struct stat st;
  for (std::string d = dir; !d.empty() && ::stat(d.c_str(), &st) != 0;) {
    made_dirs.insert(made_dirs.begin(), d);
    size_t slash = d.find_last_of('/');
    d = slash == std::string::npos ? "" : d.substr(0, slash);
  }
  auto remove_dirs = [&]() {
    for (auto d = made_dirs.rbegin(); d != made_dirs.rend(); ++d) ::rmdir(d->c_str());
  };
  for (const std::string& d : made_dirs) {
    if (::mkdir(d.c_str(), 0777) != 0 && errno != EEXIST) {
      int e = errno;
      remove_dirs();
      return cs_fail(d + ": cannot make the directory: " + std::strerror(e));
    }
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return cs_fail(dir + ": not a directory");

  std::string param = dir + "/" + PARAM_NAME;
  std::vector<std::string> made;
  auto undo = [&](int result) {
    for (const std::string& m : made) ::unlink(m.c_str());
    ::unlink(param.c_str());
    remove_dirs();
    return result;
  };
  for (const char* name : {PARAM_NAME, "LOCKS.DAT", "CARDS.DAT", "CARDS.IDX"}) {
    std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0) return cs_fail(path + ": already exists; not overwritten");
  }
  if (int rc = write_param(param)) {
    remove_dirs();
    return cs_fail(param + ": cannot write: " + std::strerror(-rc));
  }
  if (cs_make_files(param, 0, &made) != CS_OK) return undo(CS_FAILED);
  // The files' directory was flushed with them; a directory made here is an
  // entry of its parent, which is flushed too.
  for (const std::string& d : made_dirs)
    if (int rc = cs_sync_parent(d))
      return undo(cs_fail(d + ": cannot flush its parent directory: " + std::strerror(-rc)));
  if (!demo) return CS_OK;

  if (isam_open(param.c_str()) != 0)
    return undo(cs_fail(param + ": cannot open the new set (code " +
                        std::to_string(isam_error) + ", file " + std::to_string(isam_error_file) +
                        ")"));
  int rc = cs_add_demo_cards();
  int closed = isam_close();
  if (rc != 0 || closed != 0)
    return undo(cs_fail(dir + ": cannot add the demonstration cards (code " +
                        std::to_string(isam_error) + ", file " + std::to_string(isam_error_file) +
                        ")"));
  return CS_OK;
}
