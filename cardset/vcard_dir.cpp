// A vCard export as a folder of one file per card, named after its UID: the
// layout that vdir address books and sync tools read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "card_text.h"
#include "cardset.h"
#include "cs_damaged.h"
#include "cs_transfer.h"
#include "extract.h"
#include "isam.h"
#include "isam_admin.h"

namespace {

mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// A name this export gives a card's file: "card-" and 20 hex digits, ".vcf".
bool card_file_name(const std::string& name) {
  if (name.size() != 29 || name.compare(0, 5, "card-") != 0 || name.compare(25, 4, ".vcf") != 0)
    return false;
  for (size_t i = 5; i < 25; ++i)
    if (!std::strchr("0123456789abcdef", name[i])) return false;
  return true;
}

// The scratch files of this export: ".cardset-" and mkstemp's six letters
// and digits.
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

// A new scratch file in folder, held alone (adm_hold_alone) until the
// export is done with it: that is how a later export tells it from what a
// killed export left. Its descriptor, or -errno.
int make_scratch_file(const std::string& folder, std::string* scratch) {
  for (int tries = 0; tries < 100; ++tries) {
    *scratch = folder + "/" + SCRATCH_PREFIX + "XXXXXX";
    int fd = mkstemp(&(*scratch)[0]);
    if (fd < 0) return -errno;
    // Another export may have taken it for a leftover before the lock was
    // ours: it then holds it, or has removed it.
    int held = adm_hold_alone(fd);
    struct stat st;
    if (held != -EAGAIN && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    adm_close(fd);
  }
  return -EAGAIN;
}

// Written under a new name and renamed over the old one, so that a reader
// never sees half a card and a link planted under the card's name is
// replaced, not followed.
int put_card_file(const std::string& folder, const std::string& name, const std::string& text) {
  std::string scratch;
  int fd = make_scratch_file(folder, &scratch);
  if (fd < 0) return cs_fail(folder + ": cannot write: " + std::strerror(-fd));
  fchmod(fd, 0666 & ~current_umask());
  long written = adm_write(fd, 0, text.data(), text.size());
  int rc = written == long(text.size()) ? adm_sync(fd) : written < 0 ? int(written) : -EIO;
  if (rc == 0) rc = adm_rename(AT_FDCWD, scratch.c_str(), AT_FDCWD, (folder + "/" + name).c_str());
  if (rc != 0) unlink(scratch.c_str());
  // Closed only now: the lock goes with the descriptor.
  int closed = adm_close(fd);
  if (rc == 0) rc = closed;
  if (rc == 0) return CS_OK;
  return cs_fail(folder + "/" + name + ": write failed: " + std::strerror(-rc));
}

// A scratch file that no export holds any more, removed: it holds the card
// an export was writing when it was killed. True when it went.
bool remove_leftover(int dir_fd, const std::string& name) {
  int fd = adm_open_shared(dir_fd, name.c_str());
  if (fd < 0) return false;  // held by a running export, or not ours to judge
  struct stat held, named;
  bool same = fstat(fd, &held) == 0 &&
              fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
              held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  bool removed = same && unlinkat(dir_fd, name.c_str(), 0) == 0;
  adm_close(fd);
  return removed;
}

}  // namespace

int cs_export_vcard_folder(const std::string& folder, CardRecord* card, bool have_card,
                           int version) {
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    return cs_fail(folder + ": cannot make the folder: " + std::strerror(errno));
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return cs_fail(folder + ": is not a folder");
  std::set<std::string> written;
  while (have_card) {
    std::string text;
    CardExt ext;
    int got = cs_read_card_ext(card, &ext);
    if (got != 0 && got != ERR_NOT_FOUND)
      return cs_fail(folder + ": a read failed part way: " + cs_isam_text() + "; nothing removed");
    // A card deleted since the scan read it has no file any more.
    if (got == 0) {
      vcard_put_contact(&text, *card, ext, version);
      std::string name = card_uid(*card) + ".vcf";
      if (put_card_file(folder, name, text) != CS_OK) return CS_FAILED;
      written.insert(name);
    }
    int r = cs_read_next_card(card);
    if (r == ERR_NOT_FOUND) break;
    if (r != 0)
      return cs_fail(folder + ": a read failed part way: " + cs_isam_text() + "; nothing removed");
  }
  // The files of cards that are gone (deleted, or renamed to another key),
  // and the scratch files of exports killed half-way.
  long removed = 0, leftovers = 0;
  int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* d = dir_fd >= 0 ? fdopendir(dup(dir_fd)) : nullptr) {
    std::vector<std::string> stale, scratch;
    while (dirent* e = readdir(d)) {
      if (card_file_name(e->d_name) && !written.count(e->d_name)) stale.push_back(e->d_name);
      if (scratch_file_name(e->d_name)) scratch.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : stale) removed += unlinkat(dir_fd, name.c_str(), 0) == 0;
    for (const std::string& name : scratch) leftovers += remove_leftover(dir_fd, name);
  }
  // The new names survive a power cut with the folder's entries synced.
  if (dir_fd >= 0) {
    adm_sync_dir(dir_fd);
    close(dir_fd);
  }
  std::string left = leftovers == 0
                         ? ""
                         : ", " + std::to_string(leftovers) + " unfinished file" +
                               (leftovers == 1 ? "" : "s") + " of a killed export removed";
  cs_printf(stderr, "cardset: %s: %zu card%s written, %ld removed%s\n", folder.c_str(),
            written.size(), written.size() == 1 ? "" : "s", removed, left.c_str());
  return CS_OK;
}
