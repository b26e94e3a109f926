// cardset init: a new card file set, its parameter file and its empty files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "card_ext.h"
#include "cardset.h"
#include "isam_admin.h"

namespace {

constexpr const char* PARAM_NAME = "ORVANE.DDL";

int write_param(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return -errno;
  std::string text = cs_param_text(true);
  size_t len = text.size();
  long n = adm_write(fd, 0, text.data(), len);
  int rc = n == long(len) ? 0 : (n < 0 ? int(n) : -ENOSPC);
  if (rc == 0) rc = adm_sync(fd);
  adm_close(fd);
  if (rc != 0) ::unlink(path.c_str());
  return rc;
}

// The group of --group NAME (a name, or a number); false when there is none.
bool find_group(const std::string& name, gid_t* gid) {
  if (const group* g = getgrnam(name.c_str())) {
    *gid = g->gr_gid;
    return true;
  }
  char* end = nullptr;
  unsigned long n = std::strtoul(name.c_str(), &end, 10);
  if (name.empty() || *end != '\0') return false;
  *gid = gid_t(n);
  return true;
}

// Gives path to the group with the mode, without following a link; 0 or -errno.
int give_to_group(const std::string& path, gid_t gid, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = 0;
  // The group first: changing it may clear the setgid bit.
  if (::fchown(fd, uid_t(-1), gid) != 0 || ::fchmod(fd, mode) != 0) rc = -errno;
  ::close(fd);
  return rc;
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string cs_param_text(bool extended) {
  // File 0 is a small data file of its own that carries every region lock of
  // the set; file 1 the card index (last name, first name, card number), file
  // 2 the 342-byte cards, files 3 and 4 the cards' extended records. Nodes of
  // 2048 bytes (16 x 128), the size the node-size benchmark found best for
  // reads and adds of cards.
  std::string text = extended ? "8 2 16 3\n" : "8 1 16 2\n";
  text +=
      "0 LOCKS.DAT 16 0 1 0\n"
      "2 CARDS.DAT 342 8208 1 1\n"
      "1 CARDS.IDX 10 0 0 0 16384 1 0 32 3\n"
      "2 4 0\n"
      "22 4 0\n"
      "42 2 0\n";
  if (extended) text += CARD_EXT_PARAM_LINES;
  return text;
}

int cs_init(const std::vector<std::string>& args) {
  std::string dir, group;
  bool demo = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--demo")
      demo = true;
    else if (a == "--group" && i + 1 < args.size())
      group = args[++i];
    else if (dir.empty() && !a.empty() && a[0] != '-')
      dir = a;
    else
      return cs_usage_error("init");
  }
  if (dir.empty()) dir = ".";
  gid_t gid = 0;
  if (!group.empty() && !find_group(group, &gid)) return cs_fail(group + ": no such group");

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
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return cs_fail(dir + ": not a directory");
  if (!group.empty()) {
    // A folder made here is the group's alone; one that was there keeps its
    // other rights and gains the group's. Setgid: every new file is the group's.
    bool made_here = !made_dirs.empty() && made_dirs.back() == dir;
    mode_t mode = made_here ? 02770 : ((st.st_mode & 07777) | 02070);
    if (int rc = give_to_group(dir, gid, mode)) {
      remove_dirs();
      return cs_fail(dir + ": cannot give the folder to group " + group + ": " +
                     std::strerror(-rc) +
                     (rc == -EPERM ? " (only a member of the group can)" : ""));
    }
  }

  std::string param = dir + "/" + PARAM_NAME;
  std::vector<std::string> made;
  auto undo = [&](int result) {
    for (const std::string& m : made) ::unlink(m.c_str());
    ::unlink(param.c_str());
    remove_dirs();
    return result;
  };
  for (const char* name : {PARAM_NAME, "LOCKS.DAT", "CARDS.DAT", "CARDS.IDX", CARD_EXT_DATA_NAME,
                           CARD_EXT_INDEX_NAME}) {
    std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0) return cs_fail(path + ": already exists; not overwritten");
  }
  if (int rc = write_param(param)) {
    remove_dirs();
    return cs_fail(param + ": cannot write: " + std::strerror(-rc));
  }
  if (cs_make_files(param, 0, &made) != CS_OK) return undo(CS_FAILED);
  if (!group.empty()) {
    // Rights of the files themselves, whatever the umask: read and write for
    // the group, nothing for others.
    std::vector<std::string> files = made;
    files.push_back(param);
    for (const std::string& f : files)
      if (int rc = give_to_group(f, gid, 0660))
        return undo(cs_fail(f + ": cannot give it to group " + group + ": " + std::strerror(-rc)));
  }
  // The files' directory was flushed with them; a directory made here is an
  // entry of its parent, which is flushed too.
  for (const std::string& d : made_dirs)
    if (int rc = cs_sync_parent(d))
      return undo(cs_fail(d + ": cannot flush its parent directory: " + std::strerror(-rc)));
  if (demo) {
    if (isam_open(param.c_str()) != 0)
      return undo(cs_fail(
          param + ": cannot open the new set: " + cs_isam_text(isam_error, isam_error_file)));
    int rc = cs_add_demo_cards();
    int16_t code = isam_error, file = isam_error_file;
    int closed = isam_close();
    if (rc == 0 && closed != 0) code = isam_error, file = isam_error_file;
    if (rc != 0 || closed != 0)
      return undo(
          cs_fail(dir + ": cannot add the demonstration cards: " + cs_isam_text(code, file)));
  }

  std::string names = PARAM_NAME;
  for (const std::string& m : made) names += ", " + base_name(m);
  std::printf(
      "made a card file set in %s: %s, %s\n", dir.c_str(), names.c_str(),
      demo ? (std::to_string(CS_DEMO_CARDS) + " demonstration cards").c_str() : "no cards yet");
  if (!group.empty())
    std::printf(
        "for the users of group %s: the folder is setgid and the group's, every file 0660\n",
        group.c_str());
  std::printf("start the card program there with: cd %s && orvane\n", dir.c_str());
  return CS_OK;
}
