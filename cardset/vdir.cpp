// The rules every writer of a vdir folder follows: its lock, its marker,
// files written by scratch file and rename, leftovers of killed writers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cardset.h"
#include "cs_sync.h"
#include "isam_admin.h"

namespace {

mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// The scratch files of the folder's writers: ".cardset-" and mkostemp's six
// letters and digits.
constexpr char SCRATCH_PREFIX[] = ".cardset-";
constexpr size_t SCRATCH_PREFIX_LENGTH = sizeof SCRATCH_PREFIX - 1;

bool scratch_file_name(const std::string& name) {
  if (name.size() != SCRATCH_PREFIX_LENGTH + 6 ||
      name.compare(0, SCRATCH_PREFIX_LENGTH, SCRATCH_PREFIX) != 0)
    return false;
  for (size_t i = SCRATCH_PREFIX_LENGTH; i < name.size(); ++i)
    if (!std::strchr("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", name[i]) ||
        name[i] == '\0')
      return false;
  return true;
}

// A new scratch file in the folder, held alone (adm_hold_alone) until the
// writer is done with it: that is how a later writer tells it from what a
// killed one left. Its descriptor, or -errno.
int make_scratch_file(const std::string& folder, std::string* scratch) {
  for (int tries = 0; tries < 100; ++tries) {
    *scratch = folder + "/" + SCRATCH_PREFIX + "XXXXXX";
    int fd = mkostemp(&(*scratch)[0], O_CLOEXEC);
    if (fd < 0) return -errno;
    // Another writer may have taken it for a leftover before the lock was
    // ours: it then holds it, or has removed it.
    int held = adm_hold_alone(fd);
    struct stat st;
    if (held != -EAGAIN && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    adm_close(fd);
  }
  return -EAGAIN;
}

// A scratch file that no writer holds any more, removed. True when it went.
bool remove_leftover(int dir_fd, const std::string& name) {
  int fd = adm_open_shared(dir_fd, name.c_str());
  if (fd < 0) return false;  // held by a running writer, or not ours to judge
  struct stat held, named;
  bool same = fstat(fd, &held) == 0 &&
              fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
              held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  bool removed = same && unlinkat(dir_fd, name.c_str(), 0) == 0;
  adm_close(fd);
  return removed;
}

// How long a writer waits for another one to finish with the folder.
constexpr long LOCK_WAIT_MS = 600000;

bool read_small_file(int dir_fd, const char* name, std::string* text) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() < (size_t(1) << 24))
    text->append(buf, size_t(n));
  close(fd);
  return n >= 0;
}

std::string new_folder_id() {
  unsigned char random[8] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, random, sizeof random) != ssize_t(sizeof random)) {
    uint64_t v = uint64_t(getpid()) * 2654435761u ^ uint64_t(std::time(nullptr));
    std::memcpy(random, &v, sizeof random);
  }
  if (fd >= 0) close(fd);
  return adm_hex(random, sizeof random);
}

}  // namespace

CsVdir::~CsVdir() {
  if (lock_fd >= 0) close(lock_fd);  // the lock goes with it
  if (dir_fd >= 0) close(dir_fd);
}

bool cs_vdir_contact_name(const std::string& name) {
  return name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".vcf") == 0;
}

std::string cs_vdir_file_name(const std::string& uid) {
  bool plain = !uid.empty() && uid.size() <= 200 && uid[0] != '.' && uid[0] != '-';
  for (char c : uid)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::strchr("._-@+=", c)))
      plain = false;
  if (plain) return uid + ".vcf";
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(cs_sync_hash(uid.data(), uid.size())));
  return std::string("uid-") + hex + ".vcf";
}

int cs_vdir_open(const std::string& path, const std::string& set_id, const std::string& set_path,
                 CsVdir* v) {
  v->path = path;
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    return cs_fail(path + ": cannot make the folder: " + std::strerror(errno));
  v->dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (v->dir_fd < 0) return cs_fail(path + ": is not a folder: " + std::strerror(errno));
  // The folder itself is locked, so that nothing is left in it for the lock.
  v->lock_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (v->lock_fd < 0) return cs_fail(path + ": cannot open: " + std::strerror(errno));
  bool told = false;
  for (long waited_us = 0, pause = 1000;; waited_us += pause, pause = std::min(pause * 2, 50000L)) {
    if (flock(v->lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK || waited_us > LOCK_WAIT_MS * 1000)
      return cs_fail(path + ": another sync or export is writing the folder; nothing done");
    if (!told)
      cs_printf(stderr, "cardset: %s: waiting for another sync or export of the folder\n",
                path.c_str());
    told = true;
    usleep(useconds_t(pause));
  }
  std::string text;
  if (!read_small_file(v->dir_fd, CS_VDIR_MARKER, &text)) {
    if (errno != ENOENT)
      return cs_fail(path + "/" + CS_VDIR_MARKER + ": cannot read: " + std::strerror(errno));
    v->folder_id = new_folder_id();
    return CS_OK;
  }
  v->marker = text;
  std::string marked_set, marked_path;
  size_t at = 0;
  bool ours = false;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line == "cardset folder") ours = true;
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string word = line.substr(0, blank), value = line.substr(blank + 1);
    if (word == "set") marked_set = value;
    if (word == "path") marked_path = value;
    if (word == "folder") v->folder_id = value;
    if (word == "exported") v->exported.push_back(value);
  }
  if (!ours)
    return cs_fail(path + "/" + CS_VDIR_MARKER + ": is not a marker of ours; nothing done");
  bool same =
      !set_id.empty() && !marked_set.empty() ? marked_set == set_id : marked_path == set_path;
  if (!same)
    return cs_fail(path + ": belongs to another set (" + marked_path +
                   "); a folder is synced with one set only; nothing done");
  if (v->folder_id.size() != 16) v->folder_id = new_folder_id();
  v->marked = true;
  return CS_OK;
}

int cs_vdir_write_marker(const CsVdir& v, const std::string& set_id, const std::string& set_path) {
  std::string text = "cardset folder\n";
  if (!set_id.empty()) text += "set " + set_id + "\n";
  text += "path " + set_path + "\nfolder " + v.folder_id + "\n";
  for (const std::string& name : v.exported) text += "exported " + name + "\n";
  if (v.marked && text == v.marker) return CS_OK;
  return cs_vdir_put_file(v, CS_VDIR_MARKER, text);
}

// Written under a new name and renamed over the old one, so that a reader
// never sees half a card and a link planted under the card's name is
// replaced, not followed.
int cs_vdir_put_file(const CsVdir& v, const std::string& name, const std::string& text) {
  std::string scratch;
  int fd = make_scratch_file(v.path, &scratch);
  if (fd < 0) return cs_fail(v.path + ": cannot write: " + std::strerror(-fd));
  fchmod(fd, 0666 & ~current_umask());
  // Its lock lasts until the file has its name (adm_replace_commit closes it last).
  AdmReplace file;
  adm_replace_adopt(v.dir_fd, name, scratch.substr(scratch.rfind('/') + 1), fd, &file);
  long written = adm_write(fd, 0, text.data(), text.size());
  int rc = written == long(text.size()) ? 0 : written < 0 ? int(written) : -EIO;
  if (rc != 0)
    adm_replace_abandon(&file);
  else
    rc = adm_replace_commit(&file, false);  // the folder is synced once, by cs_vdir_sync
  if (rc == 0) return CS_OK;
  return cs_fail(v.path + "/" + name + ": write failed: " + std::strerror(-rc));
}

long cs_vdir_remove_leftovers(const CsVdir& v) {
  long removed = 0;
  if (DIR* d = fdopendir(dup(v.dir_fd))) {
    rewinddir(d);  // the descriptor's offset is shared with every copy
    std::vector<std::string> scratch;
    while (dirent* e = readdir(d))
      if (scratch_file_name(e->d_name)) scratch.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : scratch) removed += remove_leftover(v.dir_fd, name);
  }
  return removed;
}

std::string cs_set_real_path() {
  char link[64], path[4096];
  int fd = adm_set_folder();
  if (fd == AT_FDCWD) return getcwd(path, sizeof path) ? std::string(path) : std::string(".");
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string(".");
}

int cs_vdir_sync(const CsVdir& v) {
  if (int rc = adm_sync_folder(v.dir_fd); rc != 0)
    return cs_fail(v.path + ": cannot flush the folder: " + std::strerror(-rc));
  return CS_OK;
}
