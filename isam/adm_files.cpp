// Administration: the files of the open set as the shell tool sees them,
// single records and keys, and the file layer for the tool's own files.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "engine.h"
#include "index.h"
#include "isam_admin.h"
#include "os.h"

// Thin calls that let the shell tool reach the engine's open set and its file layer. File numbers
// index eng_files and eng_defs side by side, and eng_host leads from a member to the entry holding
// the name and descriptor it shares. Calls that go through the engine report its error codes,
// while the ones over os_file_ops hand back that layer's result unchanged.
static_assert(ADM_MAX_KEY == ENG_MAX_KEY, "key buffers of the tool hold any key");
static_assert(ADM_DATA_FILE == FILE_TYPE_DATA && ADM_INDEX_FILE == FILE_TYPE_INDEX &&
                  ADM_PREFIXED_FILE == FILE_TYPE_PREFIXED,
              "file types as the headers hold them");

// Gives 0 while eng_files is null, so a loop over file numbers then does nothing.
int16_t adm_file_count() { return eng_files ? eng_file_count : 0; }

// On false, out is left untouched.
bool adm_file(int16_t n, AdmFile* out) {
  if (!eng_files || n < 0 || n >= eng_file_count) return false;
  FileControl* e = &eng_files[n];
  FileControl* host = eng_host(e);
  const FileHeader& h = e->header;
  *out = AdmFile{eng_defs[n].claimed != 0,
                 e->open_state != OPEN_STATE_CLOSED,
                 e->open_state == OPEN_STATE_OPEN,
                 eng_defs[n].index_list[0] >= 0,
                 h.file_type,
                 h.member_number,
                 h.member_count,
                 h.record_length,
                 h.node_size,
                 h.key_length,
                 host->name,
                 host->handle};
  return true;
}

int16_t adm_use_file(int16_t n) { return eng_check_file(n) ? 0 : engine_error; }

// The number is not checked here, so it must be a valid one of the open set.
long long adm_file_size(int16_t n) {
  FileControl* host = eng_host(&eng_files[n]);
  struct stat st;
  if (host->handle < 0 || fstat(host->handle, &st) != 0) return -1;
  return st.st_size;
}

int adm_set_folder() { return eng_dir_fd; }

// A nonzero read result only signals failure; the code itself comes from engine_error.
int16_t adm_read_slot(int16_t d, int32_t position, void* record) {
  return dat_read_record(d, position, record) != 0 ? engine_error : 0;
}

int32_t adm_key_position(int16_t index, const uint8_t* key) { return idx_find_eq(index, key); }

const uint8_t* adm_read_key() { return read_key; }

int16_t adm_flush() { return eng_flush(); }

// Compare the count returned with length, as adm_begin_empty_index does for its own writes.
long adm_write(int fd, int64_t position, const void* data, size_t length) {
  return os_file_ops->write(fd, position, data, length);
}

int adm_sync(int fd) { return os_file_ops->sync(fd); }

int adm_close(int fd) { return os_file_ops->close(fd); }

int adm_rename(int from_dir, const char* from, int to_dir, const char* to) {
  return os_file_ops->rename(from_dir, from, to_dir, to);
}

int adm_hold_alone(int fd) { return os_file_ops->lock(fd, OS_SHARE_BYTE, 2); }

// The highest byte an engine lock can reach: the last file number, the
// highest position and the longest lock.
static_assert((int64_t(ENG_MAX_FILES - 1) << LCK_FILE_SHIFT) +
                      (int64_t(INT32_MAX >> LCK_FILE_SHIFT) << 31) + ENG_POSITION_LIMIT + 65536 <
                  ADM_TOOL_LOCKS,
              "the tools' locks lie beyond every lock of the engine");
static_assert(ADM_TOOL_LOCKS + ADM_TOOL_LOCK_SIZE <= OS_SHARE_BYTE,
              "the tools' locks lie below the sharing-mode byte");

namespace {

bool tool_region(int64_t offset, int64_t length) {
  return eng_files && eng_file_count > 0 && eng_files[0].open_state == OPEN_STATE_OPEN &&
         offset >= 0 && length > 0 && offset + length <= ADM_TOOL_LOCK_SIZE;
}

}  // namespace

int16_t adm_tool_lock(int64_t offset, int64_t length) {
  if (!tool_region(offset, length)) return ERR_SEEK;
  int rc = os_file_ops->lock(eng_files[0].handle, ADM_TOOL_LOCKS + offset, length);
  return rc == 0 ? 0 : rc == -EAGAIN ? ERR_LOCK_DATA : ERR_SEEK;
}

void adm_tool_unlock(int64_t offset, int64_t length) {
  if (tool_region(offset, length))
    (void)os_file_ops->unlock(eng_files[0].handle, ADM_TOOL_LOCKS + offset, length);
}

int adm_open_shared(int dir_fd, const char* path) {
  return os_file_ops->open_read(dir_fd, path, true);
}

// High half of each byte first: the byte 0x4F gives "4F".
std::string adm_hex(const void* bytes, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  std::string s;
  s.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0xF];
  }
  return s;
}

AdmFsKind adm_fs_kind(int fd, unsigned long* magic) {
  switch (os_fs_kind(fd, magic)) {
    case OS_FS_LOCAL_MAPPED:
    case OS_FS_LOCAL:
      return ADM_FS_LOCAL;
    case OS_FS_NETWORK:
      return ADM_FS_NETWORK;
    default:
      return ADM_FS_UNKNOWN;
  }
}

const char* const ADM_LOCKS_FILE = OS_LOCKS_FILE;

bool adm_lock_reach(int fd, int dir_fd, AdmLockReach* out) {
  OsMount mount;
  OsLockVerdict v = os_fd_lock_reach(fd, dir_fd, &mount);
  if (mount.point.empty()) return false;
  static_assert(int(ADM_LOCKS_LOCAL) == int(OS_LOCKS_LOCAL) &&
                    int(ADM_LOCKS_SHARED) == int(OS_LOCKS_SHARED) &&
                    int(ADM_LOCKS_DECLARED) == int(OS_LOCKS_DECLARED) &&
                    int(ADM_LOCKS_STAY_LOCAL) == int(OS_LOCKS_STAY_LOCAL),
                "one scale of verdicts");
  *out = AdmLockReach{AdmLocks(v.reach), mount.type, mount.point, v.why};
  return true;
}
