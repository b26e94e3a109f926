// The record checks file of a data file (layout in engine.h): the checks of a
// record's old and new version, written and synced before the record is
// written where no key tells a cut-off write from a whole one, and cleared
// once the record is on disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "index.h"
#include "isam_admin.h"
#include "os.h"

namespace {

// One data file's checks file as this program holds it.
struct ChecksFile {
  bool looked = false;    // an open was tried since the set was opened
  int fd = -1;            // -1: there is none (or it cannot be opened)
  bool writable = false;  // opened for writing
  bool network = false;   // on a network file system: no write is left unsynced
  bool failed = false;    // a sync failed: nothing more is written through fd
  bool unsynced = false;  // cleared entries not yet synced
  // The slots whose entries were not clear when the file was first read: a
  // power loss leaves its torn records there. An entry a writer makes later
  // is of a write under way, which a read sees whole (after the writer's
  // lock, or read twice); so a read looks at an entry only of these slots.
  bool scanned = false;
  std::vector<int32_t> marked;  // positions, ascending
  // Positions whose entries this program wrote and has not cleared: their
  // writes are under way, or failed (whose entries stay).
  std::vector<int32_t> to_clear;
};
ChecksFile checks[ENG_MAX_FILES];

int32_t first_slot(uint16_t record_length) {
  return std::max<int32_t>(ENG_HEADER_SIZE, record_length);
}

// The sectors of the data file that the record at position touches.
int pieces_of(int32_t position, uint16_t record_length) {
  return int((int64_t(position) + record_length - 1) / DAT_SECTOR - position / DAT_SECTOR + 1);
}

// Record bytes [start, end) of piece i of the record at position.
void piece_bounds(int32_t position, uint16_t record_length, int i, int* start, int* end) {
  int64_t sector = int64_t(position) / DAT_SECTOR + i;
  *start = int(std::max<int64_t>(sector * DAT_SECTOR - position, 0));
  *end = int(std::min<int64_t>((sector + 1) * DAT_SECTOR - position, record_length));
}

// Where the entry of the record at position lies in the checks file; -1 for
// a position that is no record slot.
int64_t entry_offset(int32_t position, uint16_t record_length) {
  int32_t first = first_slot(record_length);
  if (record_length == 0 || position < first || (position - first) % record_length != 0) return -1;
  return int64_t((position - first) / record_length) * dat_checks_entry_size(record_length);
}

void make_entry(int32_t position, uint16_t record_length, const uint8_t* old_record,
                const uint8_t* new_record, uint8_t* entry, int entry_size) {
  std::memset(entry, 0, size_t(entry_size));
  int n = pieces_of(position, record_length);
  eng_put_i32(entry + DAT_CHECKS_POSITION_OFFSET, position);
  eng_put_u16(entry + DAT_CHECKS_LENGTH_OFFSET, record_length);
  eng_put_u16(entry + DAT_CHECKS_PIECES_OFFSET, uint16_t(n));
  for (int i = 0; i < n; ++i) {
    int start, end;
    piece_bounds(position, record_length, i, &start, &end);
    uint8_t* sums = entry + DAT_CHECKS_SUMS_OFFSET + DAT_CHECKS_SUM_SIZE * i;
    eng_put_i32(sums, int32_t(idx_crc32c(old_record + start, size_t(end - start))));
    eng_put_i32(sums + 4, int32_t(idx_crc32c(new_record + start, size_t(end - start))));
  }
  eng_put_i32(entry + DAT_CHECKS_CHECK_OFFSET,
              int32_t(idx_crc32c(entry + DAT_CHECKS_POSITION_OFFSET,
                                 size_t(entry_size - DAT_CHECKS_POSITION_OFFSET))));
}

// The data file's checks file, opened at its first use; null when there is none.
ChecksFile* open_checks(int16_t file) {
  ChecksFile& c = checks[file];
  if (c.looked) return c.fd >= 0 ? &c : nullptr;
  c.looked = true;
  std::string name = dat_checks_name(file);
  if (name.empty()) return nullptr;
  c.fd = eng_read_only ? -1 : os_file_ops->open(eng_dir_fd, name.c_str(), true);
  c.writable = c.fd >= 0;
  // A user who may read the checks file but not write it still has its
  // entries checked; writes go unguarded, as in a set without one.
  if (c.fd < 0) c.fd = os_file_ops->open_read(eng_dir_fd, name.c_str(), true);
  if (c.fd < 0) return nullptr;
  // Anyone who may write the folder can plant a link or a second name for
  // another user's file there; entries are written into the file alone.
  struct stat opened, named;
  if (::fstat(c.fd, &opened) != 0 ||
      ::fstatat(eng_dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino ||
      opened.st_nlink != 1) {
    os_file_ops->close(c.fd);
    c.fd = -1;
    return nullptr;
  }
  c.network = os_posix_network(c.fd);
  return &c;
}

// Reads the entry at offset: false when the file does not reach that far
// (no entry) or cannot be read. On a network file system a read past the end
// waits for the file to grow: the length is looked up first there.
bool read_entry(ChecksFile* c, int64_t offset, uint8_t* entry, int size) {
  struct stat st;
  if (c->network && (::fstat(c->fd, &st) != 0 || offset + size > st.st_size)) return false;
  return os_file_ops->read(c->fd, offset, entry, size_t(size)) == long(size);
}

// Notes the slots of data file `file` whose entries are not clear, reading
// the checks file once, in large pieces.
void scan_entries(int16_t file, ChecksFile* c) {
  c->scanned = true;
  struct stat st;
  if (::fstat(c->fd, &st) != 0) return;
  uint16_t length = eng_files[file].header.record_length;
  int size = dat_checks_entry_size(length);
  int64_t entries = st.st_size / size;
  constexpr int64_t PER_READ = 32768;
  std::vector<uint8_t> chunk;
  for (int64_t s = 0; s < entries; s += PER_READ) {
    int64_t n = std::min(PER_READ, entries - s);
    chunk.resize(size_t(n * size));
    if (os_file_ops->read(c->fd, s * size, chunk.data(), chunk.size()) != long(chunk.size()))
      return;
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t* e = chunk.data() + i * size;
      if (eng_get_i32(e + DAT_CHECKS_CHECK_OFFSET) != 0)
        c->marked.push_back(int32_t(first_slot(length) + (s + i) * length));
    }
  }
}

// After a failed sync the kernel may have dropped what was written: no
// record of the data file is changed again until the set is opened again.
int16_t sync_failed(int16_t file, ChecksFile* c) {
  c->failed = true;
  eng_host(&eng_files[file])->sync_failed = true;
  return eng_set_error(ERR_WRITE);
}

void close_one(ChecksFile* c, bool sync) {
  if (c->fd >= 0) {
    if (sync && c->unsynced) (void)os_file_ops->sync(c->fd);  // best effort (see engine.h)
    os_file_ops->close(c->fd);
  }
  *c = ChecksFile{};
}

}  // namespace

DatVersions dat_checks_judge(const uint8_t* entry, int entry_size, int32_t position,
                             uint16_t record_length, const uint8_t* record) {
  int n = pieces_of(position, record_length);
  uint32_t check = idx_crc32c(entry + DAT_CHECKS_POSITION_OFFSET,
                              size_t(entry_size - DAT_CHECKS_POSITION_OFFSET));
  if (uint32_t(eng_get_i32(entry + DAT_CHECKS_CHECK_OFFSET)) != check ||
      eng_get_i32(entry + DAT_CHECKS_POSITION_OFFSET) != position ||
      eng_get_u16(entry + DAT_CHECKS_LENGTH_OFFSET) != record_length ||
      eng_get_u16(entry + DAT_CHECKS_PIECES_OFFSET) != n ||
      DAT_CHECKS_SUMS_OFFSET + DAT_CHECKS_SUM_SIZE * n > entry_size)
    return DAT_ONE_VERSION;
  bool all_old = true, all_new = true;
  for (int i = 0; i < n; ++i) {
    int start, end;
    piece_bounds(position, record_length, i, &start, &end);
    uint32_t sum = idx_crc32c(record + start, size_t(end - start));
    const uint8_t* sums = entry + DAT_CHECKS_SUMS_OFFSET + DAT_CHECKS_SUM_SIZE * i;
    bool old_one = sum == uint32_t(eng_get_i32(sums));
    bool new_one = sum == uint32_t(eng_get_i32(sums + 4));
    if (!old_one && !new_one) return DAT_OTHER;
    all_old = all_old && old_one;
    all_new = all_new && new_one;
  }
  return all_old || all_new ? DAT_ONE_VERSION : DAT_TORN;
}

int16_t dat_guard_write(int16_t file, int32_t position, const uint8_t* old_record,
                        const uint8_t* new_record) {
  ChecksFile* c = open_checks(file);
  if (c && c->failed) {
    // As a data file whose sync failed: written no more through that
    // descriptor, opened again first.
    close_one(c, false);
    c = open_checks(file);
    if (!c || !c->writable) return eng_set_error(ERR_WRITE);
  }
  if (!c || !c->writable) return 0;
  uint16_t length = eng_files[file].header.record_length;
  int64_t offset = entry_offset(position, length);
  if (offset < 0) return 0;
  uint8_t entry[DAT_CHECKS_ENTRY_MAX];
  int size = dat_checks_entry_size(length);
  // Whatever sectors of a write reach the disk, a record whose versions
  // differ in one sector at most is one version or the other: it needs no
  // entry, unless one a power loss left there could mistake it for a mix.
  int differing = 0;
  for (int i = 0; i < pieces_of(position, length); ++i) {
    int start, end;
    piece_bounds(position, length, i, &start, &end);
    differing += std::memcmp(old_record + start, new_record + start, size_t(end - start)) != 0;
  }
  if (differing <= 1 &&
      (!read_entry(c, offset, entry, size) || eng_get_i32(entry + DAT_CHECKS_CHECK_OFFSET) == 0))
    return 0;
  make_entry(position, length, old_record, new_record, entry, size);
  // The entry must be on disk before any byte of the record can be: a
  // failure leaves the record unwritten.
  if (os_file_ops->write(c->fd, offset, entry, size_t(size)) != long(size))
    return eng_set_error(ERR_WRITE);
  if (os_file_ops->sync(c->fd) != 0) return sync_failed(file, c);
  c->unsynced = false;
  c->to_clear.push_back(position);
  return 0;
}

int16_t dat_settle(int16_t file, int32_t position) {
  ChecksFile* c = open_checks(file);
  if (!c || !c->writable) return 0;
  auto made = std::find(c->to_clear.begin(), c->to_clear.end(), position);
  if (made == c->to_clear.end()) return 0;  // the write needed no entry
  c->to_clear.erase(made);
  if (c->failed) return eng_set_error(ERR_WRITE);
  uint16_t length = eng_files[file].header.record_length;
  int64_t offset = entry_offset(position, length);
  int size = dat_checks_entry_size(length);
  if (offset < 0) return 0;
  // A cleared entry that a power loss takes back only leaves the checks of a
  // whole record behind. It reaches the disk with the next guarded write;
  // on a network file system at once, since a lock is released only once
  // everything written is on the server.
  static const uint8_t zeros[DAT_CHECKS_ENTRY_MAX] = {};
  if (os_file_ops->write(c->fd, offset, zeros, size_t(size)) != long(size))
    return eng_set_error(ERR_WRITE);
  c->unsynced = true;
  if (!c->network) return 0;
  if (os_file_ops->sync(c->fd) != 0) return sync_failed(file, c);
  c->unsynced = false;
  return 0;
}

bool dat_record_torn(int16_t file, int32_t position, const uint8_t* record) {
  ChecksFile* c = open_checks(file);
  if (!c) return false;
  if (!c->scanned) scan_entries(file, c);
  if (!std::binary_search(c->marked.begin(), c->marked.end(), position)) return false;
  // The entry as it is now: a writer may have cleared or replaced it since.
  uint16_t length = eng_files[file].header.record_length;
  int64_t offset = entry_offset(position, length);
  int size = dat_checks_entry_size(length);
  uint8_t entry[DAT_CHECKS_ENTRY_MAX];
  if (offset < 0 || !read_entry(c, offset, entry, size)) return false;
  return dat_checks_judge(entry, size, position, length, record) == DAT_TORN;
}

void dat_checks_close(bool sync) {
  for (ChecksFile& c : checks) close_one(&c, sync);
}

void dat_checks_forget(int16_t file) {
  if (file >= 0 && file < ENG_MAX_FILES) close_one(&checks[file], false);
}

std::string dat_checks_name(int16_t file) {
  std::vector<AdmSetFileName> names;
  size_t at = size_t(-1);
  for (int16_t n = 0; n < eng_file_count; ++n) {
    const FileControl& e = eng_files[n];
    if (!eng_defs[n].claimed || e.open_state == OPEN_STATE_CLOSED || e.header.member_number != 0)
      continue;
    if (n == file) at = names.size();
    names.push_back({e.name, e.header.file_type == FILE_TYPE_DATA});
  }
  if (at == size_t(-1)) return "";
  return adm_checks_names(names)[at];
}

std::vector<std::string> adm_checks_names(const std::vector<AdmSetFileName>& files) {
  std::vector<std::string> out(files.size());
  std::vector<std::string> taken;
  for (const AdmSetFileName& f : files) taken.push_back(f.name);
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].data) continue;
    const std::string& name = files[i].name;
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    // The extension gives way; where that name is taken, it is kept.
    for (std::string candidate :
         {(extension ? name.substr(0, dot) : name) + ".SUM", name + ".SUM"}) {
      if (std::find(taken.begin(), taken.end(), candidate) != taken.end()) continue;
      out[i] = candidate;
      taken.push_back(candidate);
      break;
    }
  }
  return out;
}

std::string adm_checks_name(int16_t d) { return dat_checks_name(d); }

const char* isam_checks_path(int16_t data_file) {
  static std::string names[ENG_MAX_FILES];
  if (data_file < 0 || data_file >= ENG_MAX_FILES) return "";
  names[data_file] = dat_checks_name(data_file);
  return names[data_file].c_str();
}

void adm_forget_checks(int16_t d) { dat_checks_forget(d); }
