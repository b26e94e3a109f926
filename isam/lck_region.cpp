// Region locks: every lock of the file set lies on file 0's descriptor at
// position OR (file number << 25), record locks never wait, header and node
// locks are tried up to 3002 times.
#include <cerrno>
#include <ctime>

#include "engine.h"
#include "os.h"

bool lck_wait_in_kernel = false;

namespace {

// Pause between two tries of a refused header or node lock: short at first,
// longer while the lock stays taken, so a waiter neither spins nor dawdles.
void lock_pause(int attempt) {
  long micros = attempt < 20 ? 50 : attempt < 200 ? 200 : 1000;
  struct timespec ts = {0, micros * 1000};
  nanosleep(&ts, nullptr);
}

int lock_fd() {
  if (!eng_files || eng_file_count < 1 || eng_files[0].open_state != OPEN_STATE_OPEN) return -1;
  return eng_files[0].handle;
}

// A lock reaches no further than its 2^25-byte share of the lock space: a
// record or node near the end of it would otherwise lock the next file's
// header. Lock and unlock cut it alike.
int64_t lock_length(int32_t position, uint16_t length) {
  int64_t room = ENG_POSITION_LIMIT - (int64_t(position) & (ENG_POSITION_LIMIT - 1));
  return length < room ? length : room;
}

// A lock the file system could not place at all is told apart from one
// another program holds. Its descriptor is not trusted with locks again (a
// replicated volume that lost its quorum gives EBADFD for every lock it held
// then): isam_lock opens it anew once no record lock is held.
int16_t lock_failed(int16_t refused, int rc) {
  if (rc == -EAGAIN) return eng_set_error(refused);
  eng_files[0].sync_failed = true;
  eng_files[0].sync_cause = eng_cause_of(rc);
  return eng_set_error_cause(refused, eng_cause_of(rc));
}

// One region lock; retry says whether a refusal is tried again, shared
// whether it is a reader's lock (exclusive otherwise).
int16_t place(int32_t position, int16_t file, uint16_t length, bool retry, int16_t refused,
              bool shared = false) {
  if (position < 0) return eng_set_error(ERR_SEEK);
  int fd = lock_fd();
  if (fd < 0) return eng_set_error(ERR_SEEK);
  int64_t at = lck_position(position, file);
  if (retry && lck_wait_in_kernel && os_file_ops->lock_wait) {
    int64_t span = lock_length(position, length);
    int rc = shared ? os_file_ops->lock_shared(fd, at, span) : os_file_ops->lock(fd, at, span);
    if (rc == -EAGAIN) rc = os_file_ops->lock_wait(fd, at, span, shared);
    return rc == 0 ? 0 : lock_failed(refused, rc);
  }
  int tries = retry ? LCK_RETRIES : 1;
  int rc = -EAGAIN;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (attempt > 0) lock_pause(attempt);
    int64_t span = lock_length(position, length);
    rc = shared ? os_file_ops->lock_shared(fd, at, span) : os_file_ops->lock(fd, at, span);
    if (rc == 0) return 0;
    if (rc != -EAGAIN) break;
  }
  return lock_failed(refused, rc);
}

int16_t remove(int32_t position, int16_t file, uint16_t length, int16_t refused) {
  if (position < 0) return eng_set_error(ERR_SEEK);
  int fd = lock_fd();
  if (fd < 0) return eng_set_error(ERR_SEEK);
  if (int rc = os_file_ops->unlock(fd, lck_position(position, file), lock_length(position, length));
      rc != 0)
    return lock_failed(refused, rc);
  return 0;
}

// One release of the span from a file's header lock to the end of the lock
// at position.
bool remove_through(int32_t position, int16_t file, uint16_t length, int16_t refused, int16_t* rc) {
  int64_t span = int64_t(position) + length;
  if (position <= 0 || span > ENG_POSITION_LIMIT) return false;
  int fd = lock_fd();
  if (fd < 0) return false;
  int r = os_file_ops->unlock(fd, lck_position(0, file), span);
  *rc = r == 0 ? 0 : lock_failed(refused, r);
  return true;
}

}  // namespace

bool lck_index_unlock_through(int32_t position, FileControl* entry, int16_t* rc) {
  FileControl* host = eng_host(entry);
  return remove_through(position, host->file_number, host->header.node_size, ERR_UNLOCK_NODE, rc);
}

bool lck_data_unlock_through(int32_t position, FileControl* entry, int16_t* rc) {
  FileControl* host = eng_host(entry);
  return remove_through(position, host->file_number, host->header.record_length, ERR_UNLOCK_DATA,
                        rc);
}

int16_t lck_data_lock(int32_t position, FileControl* entry) {
  FileControl* host = eng_host(entry);
  return place(position, host->file_number, host->header.record_length, position == 0,
               ERR_LOCK_DATA);
}

int16_t lck_data_lock_shared(int32_t position, FileControl* entry) {
  FileControl* host = eng_host(entry);
  return place(position, host->file_number, host->header.record_length, true, ERR_LOCK_DATA, true);
}

bool lck_data_free(int32_t position, FileControl* entry, bool shared) {
  int fd = lock_fd();
  if (fd < 0 || position <= 0 || !os_file_ops->probe_lock) return false;
  FileControl* host = eng_host(entry);
  return os_file_ops->probe_lock(fd, lck_position(position, host->file_number),
                                 lock_length(position, host->header.record_length), shared) == 0;
}

int16_t lck_data_unlock(int32_t position, FileControl* entry) {
  FileControl* host = eng_host(entry);
  return remove(position, host->file_number, host->header.record_length, ERR_UNLOCK_DATA);
}

int16_t lck_index_lock(int32_t position, FileControl* entry) {
  FileControl* host = eng_host(entry);
  return place(position, host->file_number, host->header.node_size, true, ERR_LOCK_NODE);
}

int16_t lck_index_lock_shared(int32_t position, FileControl* entry) {
  FileControl* host = eng_host(entry);
  return place(position, host->file_number, host->header.node_size, true, ERR_LOCK_NODE, true);
}

int16_t lck_index_unlock(int32_t position, FileControl* entry) {
  FileControl* host = eng_host(entry);
  return remove(position, host->file_number, host->header.node_size, ERR_UNLOCK_NODE);
}
