// `cardset rebuild [DIR]`: new index files made from the data files, written
// beside the old ones, flushed and renamed over them, with the set opened
// exclusively so that no other program sees the change half made.
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cardset.h"
#include "cs_transfer.h"
#include "isam_admin.h"
#include "rebuild_files.h"
#include "rebuild_recover.h"

namespace {

struct NewIndex {
  int16_t host;      // file number of the index host
  int old_fd;        // the old index file, kept open (exclusively) until the rename
  std::string name;  // old name
  std::string temp;  // name of the new file beside it, once made
};

// An empty index file with the old one's headers beside the old one.
int16_t start_new_index(NewIndex* ni) {
  AdmFile host;
  adm_file(ni->host, &host);
  std::string warning;
  AdmReplace file;
  int fd = cs_scratch_like(adm_set_folder(), ni->name, host.fd, &file, &warning);
  if (fd < 0) return ERR_OPEN_FAILED;
  // The engine writes it as an index of the set; the renames come once all are flushed.
  ni->temp = file.scratch;
  if (!warning.empty()) cs_fail(ni->name + ": " + warning);
  if (adm_begin_empty_index(ni->host, fd, &ni->old_fd) != 0) {
    unlinkat(adm_set_folder(), ni->temp.c_str(), 0);
    return ERR_WRITE;
  }
  return 0;
}

// Drops the new files and gives the old index files back to the engine.
void abandon_new(std::vector<NewIndex>& made) {
  for (NewIndex& ni : made) {
    adm_abandon_empty_index(ni.host, ni.old_fd);
    unlinkat(adm_set_folder(), ni.temp.c_str(), 0);
  }
  // Node buffers still hold nodes of the new files.
  adm_forget_nodes();
}

std::string key_text(const uint8_t* key, int length) {
  std::string s;
  for (int i = 0; i < length; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", key[i]);
    s += buf;
  }
  return s;
}

// Adds the keys of the records that rebuild keeps of data file d to the new
// indexes. 0, or an engine code; a collision in a unique index (which the
// sorting of the records rules out) is listed and counted.
int16_t index_records(const AdmSlots& slots, long* keys, long* collisions) {
  return adm_index_records(
      slots.data_file, slots.keep, keys, collisions,
      [](int16_t x, int32_t other, int32_t p, const uint8_t* key, int k) {
        cs_printf(stderr,
                  "cardset: index %d: the records at positions %ld and %ld have the same "
                  "key %s\n",
                  x, long(other), long(p), key_text(key, k).c_str());
      });
}

// Data file d's record checks file made again, empty: the checks it held
// were of records this rebuild has now recovered or found whole. A data file
// with an index gets one (a set made before there were any, too). "" or what
// went wrong; the old file then stays, whose entries only cost a check.
std::string renew_checks(int16_t d) {
  std::string name = adm_checks_name(d);
  AdmFile f;
  if (name.empty() || !adm_file(d, &f)) return "";
  int dir = adm_set_folder();
  struct stat st;
  if (!f.indexed && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
  std::string warning;
  AdmReplace file;
  int fd = cs_scratch_like(dir, name, f.fd, &file, &warning);
  if (fd < 0) return name + ": cannot make the record checks file: " + std::strerror(-fd);
  adm_forget_checks(d);
  // The folder is synced once, at the end of the rebuild.
  if (int rc = adm_replace_commit(&file, false); rc != 0)
    return name + ": cannot make the record checks file: " + std::strerror(-rc);
  if (!warning.empty()) cs_fail(name + ": " + warning);
  return "";
}

int rebuild_open_set(const std::string& param) {
  if (!adm_take_set_alone())
    return cs_fail(param + ": the set is open in another program; rebuild needs it alone");

  // Which records the new indexes take is decided against the old ones,
  // and every other card is in the recovery file before anything changes.
  std::vector<AdmSlots> slots;
  for (int16_t d = 0; d < adm_file_count(); ++d) {
    AdmFile f;
    adm_file(d, &f);
    if (!f.claimed || f.file_type != ADM_DATA_FILE) continue;
    slots.emplace_back();
    if (int16_t rc = adm_sort_slots(d, &slots.back()); rc != 0)
      return cs_fail(param + ": rebuilding stopped: " + isam_strerror(rc) + " (isam error " +
                     std::to_string(rc) + ")" + "; the set is unchanged");
  }
  std::string recovery;
  if (std::string why = rebuild_write_recovery(slots, param, &recovery); !why.empty())
    return cs_fail(why + "; the set is unchanged");

  std::vector<NewIndex> made;
  for (int16_t n = 0; n < adm_file_count(); ++n) {
    AdmFile f;
    adm_file(n, &f);
    if (!f.claimed || !f.held || f.file_type != ADM_INDEX_FILE) continue;
    NewIndex ni{n, -1, f.name, ""};
    if (int16_t rc = start_new_index(&ni); rc != 0) {
      abandon_new(made);
      return cs_fail(ni.name + ": cannot make the new index beside it: " + cs_isam_text(rc, n) +
                     "; the set is unchanged");
    }
    made.push_back(ni);
  }

  long keys = 0, collisions = 0;
  for (const AdmSlots& sorted : slots) {
    if (int16_t rc = index_records(sorted, &keys, &collisions); rc != 0) {
      abandon_new(made);
      return cs_fail(param + ": rebuilding stopped: " + cs_isam_text(rc, sorted.data_file) +
                     "; the set is unchanged");
    }
  }
  if (collisions > 0) {
    abandon_new(made);
    return cs_fail(param + ": " + std::to_string(collisions) +
                   " record(s) collide in a unique index; the set is unchanged");
  }

  // Everything of the new files on disk before any name changes.
  int16_t rc = adm_flush();
  for (NewIndex& ni : made) {
    AdmFile f;
    adm_file(ni.host, &f);
    if (rc == 0 && adm_sync(f.fd) != 0) rc = ERR_WRITE;
  }
  if (rc != 0) {
    abandon_new(made);
    return cs_fail(param + ": writing the new indexes failed; the set is unchanged");
  }
  int dir = adm_set_folder();
  for (NewIndex& ni : made) {
    if (int renamed = adm_rename(dir, ni.temp.c_str(), dir, ni.name.c_str()); renamed != 0)
      return cs_fail(ni.name + ": cannot rename the new index over it: " + std::strerror(-renamed));
    adm_close(ni.old_fd);
  }
  // Slots that interrupted changes left neither live nor on the chain, and
  // the recovered records, which no new index leads to.
  for (AdmSlots& sorted : slots) {
    rebuild_free_recovered(&sorted);
    int16_t d = sorted.data_file;
    if (int16_t relinked = adm_relink_free(d, sorted.free_slots); relinked != 0) {
      AdmFile f;
      adm_file(d, &f);
      return cs_fail(f.name + std::string(": relinking the free records failed: ") +
                     cs_isam_text(relinked, d));
    }
    if (std::string why = renew_checks(d); !why.empty()) return cs_fail(why);
  }
  // The extended records over the new indexes.
  if (std::string why = rebuild_extended(param); !why.empty()) return cs_fail(why);
  // The set's folder is held as a path only, which cannot be synced.
  int dir_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    int synced = adm_sync_folder(dir_fd);
    close(dir_fd);
    if (synced != 0)
      return cs_fail(param + ": cannot flush the set's folder: " + std::strerror(-synced));
  }
  cs_printf(stdout, "%s: %ld key%s in %zu index file%s\n", param.c_str(), keys,
            keys == 1 ? "" : "s", made.size(), made.size() == 1 ? "" : "s");
  return CS_OK;
}

}  // namespace

int cs_rebuild(const std::vector<std::string>& args) {
  if (args.size() > 1 || (args.size() == 1 && args[0].compare(0, 1, "-") == 0))
    return cs_usage_error("rebuild");
  std::string dir = args.empty() ? "" : args[0];
  std::string param = cs_param_path(dir);
  // An index that is lost or unreadable is made again, empty, and then
  // rebuilt with the others; each file at most once.
  int16_t opened = isam_open(param.c_str());
  for (int16_t last = -1; opened != 0 && isam_error_file != last;) {
    last = isam_error_file;
    std::string said;
    int made = cs_make_lost_index(param, &said);
    if (made < 0) return CS_FAILED;
    if (made == 0) break;
    cs_printf(stdout, "%s\n", said.c_str());
    opened = isam_open(param.c_str());
  }
  if (opened != 0) return cs_open_failed(dir, param);
  int result = rebuild_open_set(param);
  if (isam_close() != 0 && result == CS_OK)
    result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  return result;
}
