// cardset upgrade: gives a set made before the extended card its two files
// (CARDX.DAT, CARDX.IDX) and declares them in its parameter file, with the
// set held alone as rebuild holds it. The new parameter file is the last
// step: a set is upgraded once it names the files, and a run cut off before
// that leaves only empty files, which the next run makes again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card_ext.h"
#include "cardset.h"
#include "cs_transfer.h"
#include "isam_admin.h"
#include "out_file.h"
#include "rebuild_files.h"

namespace {

// The parameter file's text; CS_OK, or CS_FAILED after a message.
int read_param(const std::string& param, std::string* text) {
  int fd = -1;
  long long size = 0;
  if (cs_open_input_file(param, &fd, &size) != CS_OK) return CS_FAILED;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text->append(buf, size_t(n));
  close(fd);
  return n < 0 ? cs_fail(param + ": cannot read: " + std::strerror(errno)) : CS_OK;
}

std::string folder_of(const std::string& param) {
  size_t slash = param.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : param.substr(0, slash);
}

// The parameter file with the two files declared: its sizes group counts
// them, its groups stay as they are and the new ones follow. "" when its
// first four numbers cannot be read.
std::string upgraded_text(const std::string& text) {
  const char* p = text.c_str();
  long sizes[4];
  char* end = nullptr;
  for (long& n : sizes) {
    n = std::strtol(p, &end, 10);
    if (end == p) return "";
    p = end;
  }
  std::string out = std::to_string(sizes[0]) + " " + std::to_string(sizes[1] + 1) + " " +
                    std::to_string(sizes[2]) + " " + std::to_string(sizes[3] + 1);
  std::string rest = p;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ' || rest.back() == '\t'))
    rest.pop_back();
  return out + rest + "\n" + CARD_EXT_PARAM_LINES;
}

// The bytes of the two files when empty, planned from the lines that declare
// them in a parameter file of their own in a scratch folder.
int plan_new_files(const std::string& param, std::vector<AdmNewFile>* files) {
  char temp[] = "/tmp/cardset-upgrade-XXXXXX";
  if (!mkdtemp(temp))
    return cs_fail(std::string("cannot make a scratch folder: ") + std::strerror(errno));
  std::string own = std::string(temp) + "/ORVANE.DDL";
  // Numbers 3 and 4 as in the set; node sectors as the set's parameter file has them.
  std::string text;
  if (read_param(param, &text) != CS_OK) return CS_FAILED;
  long sectors = 16;
  {
    const char* p = text.c_str();
    char* end = nullptr;
    for (int i = 0; i < 3; ++i) {
      long n = std::strtol(p, &end, 10);
      if (end == p) break;
      if (i == 2) sectors = n;
      p = end;
    }
  }
  std::string lines = "3 4 " + std::to_string(sectors) + " 1\n" + CARD_EXT_PARAM_LINES;
  FILE* f = std::fopen(own.c_str(), "w");
  bool ok = f && std::fputs(lines.c_str(), f) >= 0;
  if (f) ok = std::fclose(f) == 0 && ok;
  std::string message;
  int rc = ok ? adm_plan_files(own, 0, CS_DEFAULT_NODE_SIZE, files, &message) : -1;
  unlink(own.c_str());
  rmdir(temp);
  if (rc != 0) return cs_fail(message.empty() ? "cannot plan the new files" : message);
  // The change counter is the set's, made with it (or by hand for an older
  // one): the upgrade adds only the extended records' files.
  files->erase(
      std::remove_if(files->begin(), files->end(),
                     [](const AdmNewFile& planned) { return planned.name == ISAM_COUNTER_FILE; }),
      files->end());
  return CS_OK;
}

// One new file in the set's folder: a scratch file with the rights of the
// card data file, renamed into place. A file of that name that is not what
// a cut-off upgrade leaves (the same empty file) refuses the upgrade.
int put_new_file(int dir_fd, const AdmNewFile& f, int like_fd, const std::string& where) {
  std::string existing;
  int old = openat(dir_fd, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (old >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(old, buf, sizeof buf)) > 0) existing.append(buf, size_t(n));
    close(old);
    if (existing != std::string(f.bytes.begin(), f.bytes.end()))
      return cs_fail(where + f.name + ": already exists and is not an empty " + f.name +
                     "; not overwritten, nothing changed");
  } else if (errno != ENOENT) {
    return cs_fail(where + f.name + ": " + std::strerror(errno) + "; nothing changed");
  }
  std::string warning;
  int rc = cs_put_file_like(dir_fd, f.name, like_fd, f.bytes.data(), f.bytes.size(), &warning);
  if (rc != 0) return cs_fail(where + f.name + ": cannot make: " + std::strerror(-rc));
  if (!warning.empty()) cs_fail(where + f.name + ": " + warning);
  return CS_OK;
}

int upgrade_open_set(const std::string& dir, const std::string& param) {
  std::string where = dir.empty() ? "" : dir + (dir.back() == '/' ? "" : "/");
  if (card_ext_ready()) {
    std::printf("%s: already has %s and %s; nothing to do\n", param.c_str(), CARD_EXT_DATA_NAME,
                CARD_EXT_INDEX_NAME);
    return CS_OK;
  }
  // Numbers 3 and 4 follow the three files of a set made by init.
  AdmFile cards;
  if (adm_file_count() != 3 || !adm_file(CARD_DATA_FILE, &cards) || !cards.claimed ||
      cards.record_length != sizeof(CardRecord))
    return cs_fail(param +
                   ": is not a card file set as cardset init made them (files 0 to 2, "
                   "342-byte cards); nothing changed");
  if (!adm_take_set_alone())
    return cs_fail(param + ": the set is open in another program; upgrade needs it alone");
  std::string text;
  if (read_param(param, &text) != CS_OK) return CS_FAILED;
  std::string upgraded = upgraded_text(text);
  if (upgraded.empty()) return cs_fail(param + ": its sizes group cannot be read; nothing changed");
  std::vector<AdmNewFile> files;
  if (plan_new_files(param, &files) != CS_OK) return CS_FAILED;

  int dir_fd = open(folder_of(param).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return cs_fail(folder_of(param) + ": cannot open: " + std::strerror(errno));
  AdmFile data;
  adm_file(CARD_DATA_FILE, &data);
  int result = CS_OK;
  for (const AdmNewFile& f : files)
    if (result == CS_OK) result = put_new_file(dir_fd, f, data.fd, where);
  // The parameter file last, by the same scratch file and rename, with its own rights.
  if (result == CS_OK) {
    std::string base =
        param.substr(param.rfind('/') == std::string::npos ? 0 : param.rfind('/') + 1);
    int like = open(param.c_str(), O_RDONLY | O_CLOEXEC);
    std::string warning;
    int rc = like < 0
                 ? -errno
                 : cs_put_file_like(dir_fd, base, like, upgraded.data(), upgraded.size(), &warning);
    if (like >= 0) close(like);
    if (rc != 0)
      result = cs_fail(param + ": cannot write the new parameter file: " + std::strerror(-rc) +
                       "; the set is as it was");
  }
  close(dir_fd);
  if (result != CS_OK) return result;
  // The two files and the record checks file of the new data file.
  std::string made;
  for (size_t i = 0; i < files.size(); ++i)
    made += (i == 0 ? "" : i + 1 == files.size() ? " and " : ", ") + where + files[i].name;
  std::printf(
      "%s: upgraded: %s made, empty, %s and %s declared in %s; cards now keep every value "
      "of a contact\n",
      param.c_str(), made.c_str(), CARD_EXT_DATA_NAME, CARD_EXT_INDEX_NAME, param.c_str());
  return CS_OK;
}

}  // namespace

int cs_upgrade(const std::vector<std::string>& args) {
  if (args.size() > 1 || (args.size() == 1 && args[0].compare(0, 1, "-") == 0))
    return cs_usage_error("upgrade");
  std::string dir = args.empty() ? "" : args[0];
  std::string param = cs_param_path(dir);
  if (isam_open(param.c_str()) != 0) return cs_open_failed(dir, param);
  int result = upgrade_open_set(dir, param);
  if (isam_close() != 0 && result == CS_OK)
    result = cs_fail(param + ": closing the set failed: " + cs_isam_text());
  return result;
}
