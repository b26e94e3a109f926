// The recovery file of rebuild, which keeps every card the new indexes leave
// out.
#include "rebuild_recover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "card_ext.h"
#include "card_text.h"
#include "card_record.h"
#include "cardset.h"
#include "isam_admin.h"

namespace {

// RECOVERED-YYYYMMDD-HHMMSS.csv (or the suffix given) in the folder dir_fd,
// taken by an empty file made new (never a file or link that is there
// already), which the whole recovery file then replaces; a second one in the
// same second gets -2, -3 ... before the suffix. 0 or -errno.
int reserve_recovery_name(int dir_fd, std::string* name, const char* suffix) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  for (int n = 1; n < 100; ++n) {
    *name = std::string("RECOVERED-") + stamp + (n > 1 ? "-" + std::to_string(n) : "") + suffix;
    int fd =
        openat(dir_fd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return close(fd), 0;
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

// The name beside the parameter file, as the user gave that file's path.
std::string beside(const std::string& param, const std::string& name) {
  size_t slash = param.find_last_of('/');
  return slash == std::string::npos ? name : param.substr(0, slash + 1) + name;
}

// As readable as the records it holds, and no more: the mode of a file of the set.
int first_data_fd(const std::vector<AdmSlots>& slots) {
  AdmFile first;
  adm_file(slots.front().data_file, &first);
  return first.fd;
}

// Writes text to a new recovery file with the suffix, synced with its
// folder before anything of the set changes: a power cut leaves it whole or
// empty. "" and *path, else why not.
std::string write_recovery_file(const std::string& text, const char* suffix, int like_fd,
                                const std::string& param, std::string* path) {
  std::string name;
  // The set's folder is held as a path only, which cannot be synced.
  int dir_fd = openat(adm_set_folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int rc = dir_fd < 0 ? -errno : reserve_recovery_name(dir_fd, &name, suffix);
  if (rc != 0) {
    if (dir_fd >= 0) close(dir_fd);
    return beside(param, name) + ": cannot make the recovery file: " + std::strerror(-rc);
  }
  AdmReplace file;
  rc = adm_replace_begin(dir_fd, name, 0600, &file);
  if (rc == 0) {
    struct stat st;
    if (fstat(like_fd, &st) == 0) fchmod(file.fd, st.st_mode & 0666);
    long written = adm_write(file.fd, 0, text.data(), text.size());
    rc = written == long(text.size()) ? 0 : written < 0 ? int(written) : -EIO;
    // Its name too must survive a power cut before any record is freed.
    if (rc == 0)
      rc = adm_replace_commit(&file);
    else
      adm_replace_abandon(&file);
  }
  if (rc != 0) unlinkat(dir_fd, name.c_str(), 0);
  close(dir_fd);
  if (rc != 0)
    return beside(param, name) + ": cannot write the recovery file: " + std::strerror(-rc);
  *path = beside(param, name);
  return "";
}

}  // namespace

std::string rebuild_write_contacts(const std::string& text, const std::string& param,
                                   std::string* path) {
  AdmFile cards;
  adm_file(CARD_DATA_FILE, &cards);
  return write_recovery_file(text, ".vcf", cards.fd, param, path);
}

std::string rebuild_write_recovery(const std::vector<AdmSlots>& slots, const std::string& param,
                                   std::string* path) {
  path->clear();
  std::string text;
  long count = 0, fragments = 0;
  for (const AdmSlots& s : slots) {
    if (s.recover.empty()) continue;
    AdmFile data;
    adm_file(s.data_file, &data);
    // A chunk of an extended record that no key reaches was being written or
    // removed by a change a kill cut off: its record never was one a card
    // picked (a record's head goes in last and out first).
    if (s.data_file == CARD_EXT_DATA_FILE && card_ext_ready()) {
      fragments += long(s.recover.size());
      continue;
    }
    // Cards in the columns of the CSV export; the records of any other
    // data file as their file, position and bytes in hexadecimal.
    bool cards = data.record_length == sizeof(CardRecord);
    if (text.empty()) {
      if (cards)
        csv_put_header(&text);
      else
        text += "file,position,record\r\n";
    }
    std::vector<uint8_t> record(data.record_length);
    for (int32_t p : s.recover) {
      if (int16_t rc = adm_read_slot(s.data_file, p, record.data()); rc != 0)
        return std::string(data.name) + ": record " + std::to_string(p) +
               " cannot be read: " + isam_strerror(rc) + " (isam error " + std::to_string(rc) + ")";
      if (cards) {
        CardRecord card;
        std::memcpy(&card, record.data(), sizeof card);
        csv_put_card(&text, card);
      } else {
        csv_put_field(&text, data.name);
        text += "," + std::to_string(p) + "," + adm_hex(record.data(), record.size()) + "\r\n";
      }
      ++count;
    }
  }
  if (fragments > 0)
    std::printf("%ld chunk%s of extended records that a change cut off: freed\n", fragments,
                fragments == 1 ? "" : "s");
  if (count == 0) return "";

  if (std::string why = write_recovery_file(text, ".csv", first_data_fd(slots), param, path);
      !why.empty())
    return why;
  for (const AdmSlots& s : slots) {
    AdmFile data;
    adm_file(s.data_file, &data);
    for (const std::string& note : s.notes) cs_printf(stdout, "%s: %s\n", data.name, note.c_str());
  }
  cs_printf(stdout, "%ld record%s that the indexes cannot take: kept in %s and freed\n", count,
            count == 1 ? "" : "s", path->c_str());
  return "";
}

void rebuild_free_recovered(AdmSlots* slots) {
  slots->free_slots.insert(slots->free_slots.end(), slots->recover.begin(), slots->recover.end());
  std::sort(slots->free_slots.begin(), slots->free_slots.end());
}
