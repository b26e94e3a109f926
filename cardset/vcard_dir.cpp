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

// Written under a new name and renamed over the old one, so that a reader
// never sees half a card and a link planted under the card's name is
// replaced, not followed.
int put_card_file(const std::string& folder, const std::string& name, const std::string& text) {
  std::string scratch = folder + "/.cardset-XXXXXX";
  int fd = mkstemp(&scratch[0]);
  if (fd < 0) return cs_fail(folder + ": cannot write: " + std::strerror(errno));
  fchmod(fd, 0666 & ~current_umask());
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  int e = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(scratch.c_str(), (folder + "/" + name).c_str()) == 0) return CS_OK;
  e = errno ? errno : e;
  unlink(scratch.c_str());
  return cs_fail(folder + "/" + name + ": write failed: " + std::strerror(e));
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
    vcard_put_card(&text, *card, version);
    std::string name = card_uid(*card) + ".vcf";
    if (put_card_file(folder, name, text) != CS_OK) return CS_FAILED;
    written.insert(name);
    int r = cs_read_next_card(card);
    if (r == ERR_NOT_FOUND) break;
    if (r != 0)
      return cs_fail(folder + ": a read failed part way: " + cs_isam_text() + "; nothing removed");
  }
  // The files of cards that are gone (deleted, or renamed to another key).
  long removed = 0;
  if (DIR* d = opendir(folder.c_str())) {
    std::vector<std::string> stale;
    while (dirent* e = readdir(d))
      if (card_file_name(e->d_name) && !written.count(e->d_name)) stale.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : stale) removed += unlink((folder + "/" + name).c_str()) == 0;
  }
  // The new names survive a power cut with the folder's entries synced.
  int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  std::fprintf(stderr, "cardset: %s: %zu card%s written, %ld removed\n", folder.c_str(),
               written.size(), written.size() == 1 ? "" : "s", removed);
  return CS_OK;
}
