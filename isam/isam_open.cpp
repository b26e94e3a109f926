// Opening the file set from its parameter file, and closing it.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "engine.h"
#include "os.h"

namespace {

void reset_definitions() {
  for (FileDefinition& d : eng_defs) {
    d = FileDefinition{};
    d.data_file = -1;
    d.index_list[0] = -1;
    for (KeySegment& s : d.segments) s.position = -1;
  }
}

// Relative names in the parameter file start at the directory that holds it.
void set_directory(const char* path) {
  if (eng_dir_fd >= 0) ::close(eng_dir_fd);
  eng_dir_fd = AT_FDCWD;
  const char* slash = std::strrchr(path, '/');
  if (!slash) return;
  std::string dir(path, size_t(slash - path));
  if (dir.empty()) dir = "/";
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) eng_dir_fd = fd;
}

int16_t open_index(PrmReader* in, int16_t data_file, int16_t* slot) {
  PrmIndexLine line;
  int16_t rc = prm_read_index_line(in, *slot, &line);
  if (rc) return rc;
  // The slot counter may not pass the 10 entries of index_list.
  if (*slot + 1 + line.members > ENG_MAX_INDEXES)
    return isam_set_error(ERR_PARAM_TOO_MANY_KEYS, data_file);
  if ((rc = isam_claim_number(line.number))) return rc;
  rc = prm_read_segments(in, data_file, line.number, *slot, line.key_length, line.duplicates,
                         line.null_mode, line.null_byte, line.segment_count);
  if (rc) return rc;
  if (eng_open_file(line.number, line.name, line.mode))
    return isam_set_error(engine_error, line.number);
  // The file must be the index the line describes: an index file (of either
  // kind), with as many members as lines follow for them.
  const FileHeader& host = eng_files[line.number].header;
  if (host.file_type == FILE_TYPE_DATA) return isam_set_error(ERR_BAD_FILE_TYPE, line.number);
  if (host.member_count != line.members) return isam_set_error(ERR_MEMBER_FILE, line.number);
  int16_t key_lengths[ENG_MAX_INDEXES] = {line.key_length};
  for (int16_t k = 1; k <= line.members; ++k) {
    int16_t expected = int16_t(line.number + k);
    PrmMemberLine member;
    if ((rc = prm_read_member_line(in, expected, &member))) return rc;
    if (expected >= eng_file_count) return isam_set_error(ERR_BAD_FILE_NUMBER, expected);
    if (eng_defs[expected].claimed || eng_defs[expected].data_file >= 0)
      return isam_set_error(ERR_NUMBER_IN_USE, expected);
    rc = prm_read_segments(in, data_file, expected, int16_t(*slot + k), member.key_length,
                           member.duplicates, member.null_mode, member.null_byte,
                           member.segment_count);
    if (rc) return rc;
    key_lengths[k] = member.key_length;
  }
  for (int16_t k = 0; k <= line.members; ++k)
    if ((rc = isam_check_key_length(int16_t(line.number + k), key_lengths[k]))) return rc;
  *slot = int16_t(*slot + line.members + 1);
  return 0;
}

int16_t open_data_file(PrmReader* in) {
  PrmDataLine line;
  int16_t rc = prm_read_data_line(in, &line);
  if (rc) return rc;
  if ((rc = isam_claim_number(line.number))) return rc;
  if (eng_open_file(line.number, line.name, line.mode))
    return isam_set_error(engine_error, line.number);
  // Every read and write moves record_length bytes of the caller's buffer,
  // which the program sized by the parameter file: the header may not say
  // otherwise, nor be anything but a data file.
  const FileHeader& data = eng_files[line.number].header;
  if (data.file_type != FILE_TYPE_DATA || data.record_length != uint16_t(line.record_length))
    return isam_set_error(ERR_BAD_FILE_TYPE, line.number);
  int16_t slot = 0;
  while (slot < line.slots)
    if ((rc = open_index(in, line.number, &slot))) return rc;
  if (slot < ENG_MAX_INDEXES) eng_defs[line.number].index_list[slot] = -1;
  return 0;
}

// Closes every descriptor the engine holds, after a failed open of the set:
// the files would otherwise keep their descriptors and sharing locks. Only
// host entries hold one (members keep -1), whatever their headers say.
void close_opened() {
  for (int16_t n = 0; n < eng_file_count; ++n) {
    FileControl& e = eng_files[n];
    if (e.handle >= 0) (void)eng_dos_close(&e);  // the open's failure is the one reported
    e.open_state = OPEN_STATE_CLOSED;
  }
}

int16_t open_set(const char* path, bool read_only) {
  isam_error = 0;
  isam_error_file = 0;
  PrmReader in{prm_open(path)};
  if (!in.file) return isam_set_error_cause(ERR_PARAM_OPEN, 0, errno);
  int16_t sizes[PRM_SIZE_COUNT];
  if (prm_read_sizes(&in, sizes)) {
    std::fclose(in.file);
    return isam_error;
  }
  if (eng_init(sizes[PRM_NODE_BUFFERS], int16_t(sizes[PRM_INDEX_FILES] + sizes[PRM_DATA_FILES]),
               sizes[PRM_NODE_SECTORS])) {
    std::fclose(in.file);
    return isam_set_error(engine_error, 0);
  }
  eng_read_only = read_only;
  isam_forget_late();
  set_directory(path);
  reset_definitions();
  int16_t rc = 0;
  for (int16_t d = 0; d < sizes[PRM_DATA_FILES] && rc == 0; ++d) rc = open_data_file(&in);
  std::fclose(in.file);
  if (rc) {
    close_opened();
    eng_free_tables();
    return isam_error;
  }
  for (LockEntry& e : lck_table) e = LockEntry{-1, 0, false};
  eng_bulk_open(read_only);
  eng_commit_open();
  return 0;
}

}  // namespace

int16_t isam_open(const char* path) { return open_set(path, false); }

int16_t isam_open_read(const char* path) { return open_set(path, true); }

int16_t isam_close() {
  isam_release_late();
  isam_forget_late();
  isam_error = 0;
  int16_t result = 0;
  for (int16_t n = 0; n < eng_file_count; ++n) {
    if (!eng_defs[n].claimed) continue;
    if (eng_close_file(n, eng_files[n].mode) && result == 0) {
      result = engine_error;
      isam_set_error(result, n);
    }
  }
  dat_checks_close(true);
  eng_free_tables();
  return result;
}
