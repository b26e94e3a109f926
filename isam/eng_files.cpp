// Opening and closing the single files of the set, with the header checks
// made at open, and the file-number check of every use.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "engine.h"
#include "os.h"

// Only a lack of descriptors is helped by closing another file; a refused
// sharing mode, say, is not, and closing a file of our own would not help.
static bool out_of_handles(int fd) { return fd == -EMFILE || fd == -ENFILE; }

// A program that changes the set needs locks that every other program of it
// meets. On a network file system whose locks stay on each machine (or each
// mount), two machines would both be granted every lock: such a file is not
// opened for changes. The words go to ISAM_CAUSE_LOCKS_LOCAL.
static bool locks_reach_everyone(int fd) {
  if (eng_read_only) return true;
  OsLockVerdict v = os_fd_lock_reach(fd, eng_dir_fd);
  if (v.reach != OS_LOCKS_STAY_LOCAL) return true;
  OsMount mount;
  if (!os_mount_of(fd, &mount)) mount.type = "an unknown file system";
  std::snprintf(eng_locks_words, sizeof eng_locks_words,
                "the set lies on %s, whose locks do not reach other machines: %s. Changes are "
                "refused, reading works. Share the set on GlusterFS, CephFS, NFS with locks or "
                "SMB with byte-range locks; or, where one mount alone uses it, name %s in the "
                "set's %s",
                mount.type.c_str(), v.why, mount.type.c_str(), OS_LOCKS_FILE);
  return false;
}

int eng_dos_open(FileControl* entry, int16_t mode) {
  bool counts = !(mode & OPEN_PERMANENT);
  // Room for one more handle if any can go; the open tells whether it succeeds.
  if (counts && eng_open_count >= ENG_HANDLE_BUDGET) (void)eng_close_lru();
  auto open = eng_read_only ? os_file_ops->open_read : os_file_ops->open;
  int fd = open(eng_dir_fd, entry->name, mode & OPEN_SHARED);
  if (out_of_handles(fd) && eng_close_lru() == 1)
    fd = open(eng_dir_fd, entry->name, mode & OPEN_SHARED);
  if (fd < 0) {
    eng_open_cause = fd == OS_HELD_FOR_REPAIR ? ISAM_CAUSE_REBUILDING : eng_cause_of(fd);
    return -1;
  }
  if (!locks_reach_everyone(fd)) {
    (void)os_file_ops->close(fd);
    eng_open_cause = ISAM_CAUSE_LOCKS_LOCAL;
    return -1;
  }
  entry->counted = counts;
  if (counts) ++eng_open_count;
  return fd;
}

int eng_dos_create(FileControl* entry) {
  int16_t mode = entry->mode;
  bool counts = !(mode & OPEN_PERMANENT);
  // Room for one more handle if any can go; the create tells whether it succeeds.
  if (counts && eng_open_count >= ENG_HANDLE_BUDGET) (void)eng_close_lru();
  int fd = os_file_ops->create(eng_dir_fd, entry->name, mode & OPEN_SHARED);
  if (out_of_handles(fd) && eng_close_lru() == 1)
    fd = os_file_ops->create(eng_dir_fd, entry->name, mode & OPEN_SHARED);
  if (fd < 0) return -1;
  entry->counted = counts;
  if (counts) ++eng_open_count;
  return fd;
}

int eng_dos_close(FileControl* entry) {
  if (entry->counted) --eng_open_count;
  entry->counted = false;
  eng_drop_mapping(entry);
  int rc = os_file_ops->close(entry->handle);
  entry->handle = -1;
  return rc;
}

int16_t isam_list_files(IsamFile* out, int16_t max) {
  int16_t count = 0;
  for (int16_t n = 0; eng_files && n < eng_file_count; ++n) {
    const FileControl& e = eng_files[n];
    if (e.open_state == OPEN_STATE_CLOSED || e.header.member_number != 0) continue;
    if (out && count < max) out[count] = IsamFile{n, e.name, e.device, e.inode};
    ++count;
  }
  return count;
}

// The identity of the file behind a new descriptor, for isam_list_files.
static void note_identity(FileControl* entry) {
  struct stat st;
  bool known = entry->handle >= 0 && ::fstat(entry->handle, &st) == 0;
  entry->device = known ? uint64_t(st.st_dev) : 0;
  entry->inode = known ? uint64_t(st.st_ino) : 0;
}

// Linux records a file's new length at once, and closing the descriptor would
// drop its locks: after growth there is nothing to do.
int16_t eng_reopen(FileControl*) { return 0; }

// Forgets the nodes the buffers hold of a host's file and its members.
static void forget_nodes(FileControl* host) {
  int16_t first = host->file_number, last = int16_t(first + host->header.member_count);
  for (int16_t b = 0; b < eng_node_count; ++b) {
    NodeBuffer* buf = &eng_node_buffers[b];
    if (buf->file_number < first || buf->file_number > last) continue;
    buf->file_number = -1;
    buf->position = -1;
  }
}

int16_t eng_reopen_failed(FileControl* entry) {
  FileControl* host = eng_host(entry);
  if (!host->sync_failed || host->open_state != OPEN_STATE_OPEN) return 0;
  // The new descriptor first: while the server is still away the old one
  // stays, refusing as before with its cause.
  FileControl fresh = *host;
  fresh.counted = false;
  int fd = eng_dos_open(&fresh, host->mode);
  if (fd < 0 && eng_open_cause == EACCES) {
    // A file opened exclusively refuses even a second open of this program.
    (void)eng_dos_close(host);
    fd = eng_dos_open(host, host->mode);
    if (fd < 0) {
      host->use_stamp = 0;
      for (int16_t k = 0; k <= host->header.member_count; ++k)
        host[k].open_state = OPEN_STATE_VIRTUAL;
      host->sync_failed = false;  // the next use opens it, or says why not
      return eng_set_error_cause(ERR_WRITE, eng_open_cause);
    }
  } else if (fd < 0) {
    return eng_set_error_cause(ERR_WRITE, eng_open_cause);
  } else {
    (void)eng_dos_close(host);  // the failure was reported; the close's adds nothing
    host->counted = fresh.counted;
  }
  // What the buffers hold may be what the failed sync lost.
  forget_nodes(host);
  host->handle = fd;
  host->sync_failed = false;
  note_identity(host);
  return 0;
}

FileControl* eng_check_file(int16_t file) {
  if (file < 0 || file >= eng_file_count) {
    eng_set_error(ERR_BAD_FILE_NUMBER);
    return nullptr;
  }
  FileControl* entry = &eng_files[file];
  switch (entry->open_state) {
    case OPEN_STATE_OPEN:
      entry->use_stamp = eng_lru_touch(entry);
      return entry;
    case OPEN_STATE_CLOSED:
      eng_set_error(ERR_NOT_OPEN);
      return nullptr;
    case OPEN_STATE_VIRTUAL: {
      FileControl* host = eng_host(entry);
      host->use_stamp = 0;
      int fd = eng_dos_open(host, host->mode);
      if (fd < 0) {
        eng_set_error_cause(ERR_REOPEN, eng_open_cause);
        return nullptr;
      }
      host->handle = fd;
      host->sync_failed = false;  // a new descriptor: nothing of it was lost
      note_identity(host);
      host->use_stamp = eng_lru_touch(entry);
      for (int16_t k = 0; k <= host->header.member_count; ++k) host[k].open_state = OPEN_STATE_OPEN;
      return entry;
    }
    default:
      eng_fatal(FATAL_BAD_OPEN_STATE);
  }
}

// The header checks of an open, in their fixed order; 0 when the file is fit.
static int16_t check_header(const FileHeader& h, int16_t file) {
  if (h.file_type < 0 || h.file_type > 2) return ERR_BAD_FILE_TYPE;
  if (uint16_t(node_sectors * 128) < h.node_size) return ERR_NODE_TOO_BIG;
  if (h.version != eng_file_version) return ERR_BAD_VERSION;
  if (h.key_length > ENG_MAX_KEY || h.key_length < 0) return ERR_KEY_TOO_LONG;
  if (h.status == STATUS_MARKED_C) return ERR_FILE_MARKED_C;
  // The first block is the host's own; only an index has members after it
  // (in a data file the first record follows the header).
  if (h.member_count > ENG_MAX_MEMBERS || h.member_number != 0 ||
      (h.file_type != FILE_TYPE_INDEX && h.member_count != 0))
    return ERR_MEMBER_FILE;
  if (h.status != 0) return ERR_FILE_MARKED;
  if (h.key_type == 2 || h.key_type == 3) return ERR_BAD_KEY_TYPE;
  // Members take the numbers after the host; they must fit the table.
  if (h.member_count < 0 || file + h.member_count >= eng_file_count) return ERR_BAD_FILE_NUMBER;
  return 0;
}

int16_t eng_open_file(int16_t file, const char* name, int16_t mode) {
  engine_error = 0;
  if (file < 0 || file >= eng_file_count) return eng_set_error(ERR_BAD_FILE_NUMBER);
  FileControl* entry = &eng_files[file];
  if (entry->open_state != OPEN_STATE_CLOSED) return eng_set_error(ERR_NUMBER_IN_USE);

  std::strncpy(entry->name, name, ENG_NAME_SIZE - 1);
  entry->name[ENG_NAME_SIZE - 1] = '\0';
  entry->use_stamp = 0;
  entry->written = false;
  entry->sync_failed = false;
  entry->handle = eng_dos_open(entry, mode);
  if (entry->handle < 0) return eng_set_error_cause(ERR_OPEN_FAILED, eng_open_cause);
  note_identity(entry);

  auto fail = [&](int16_t code) {
    (void)eng_dos_close(entry);  // the open's failure is the one reported
    std::memset(&entry->header, 0, sizeof entry->header);
    return eng_set_error(code);
  };
  // The first block is checked before anything is read into the entries
  // after this one: they may belong to files that are open already.
  FileHeader first;
  uint8_t raw[ENG_HEADER_SIZE];
  int16_t rc = eng_block_io(ENG_IO_READ, entry, 0, raw, ENG_HEADER_SIZE);
  if (rc) return fail(rc);
  eng_header_decode(raw, &first);
  rc = check_header(first, file);
  if (rc) return fail(rc);

  int16_t members = first.member_count;
  for (int16_t k = 1; k <= members; ++k)
    if (entry[k].open_state != OPEN_STATE_CLOSED) return fail(ERR_NUMBER_IN_USE);
  FileHeader member_headers[ENG_MAX_MEMBERS + 1];
  for (int16_t k = 1; k <= members; ++k)
    if ((rc = eng_read_header_block(entry, k, &member_headers[k]))) return fail(rc);
  entry->header = first;
  for (int16_t k = 1; k <= members; ++k) entry[k].header = member_headers[k];

  if (entry->header.file_type == FILE_TYPE_PREFIXED) mode |= OPEN_PREFIXED;
  // A set opened for reading leaves its files as they are.
  if (mode != entry->header.open_mode && !eng_read_only) {
    // Only the mode field is written. The rest of the header may be changing
    // under another user's header lock right now, and writing back the image
    // read a moment ago would undo that change.
    entry->header.open_mode = mode;
    uint8_t mode_field[2];
    eng_put_u16(mode_field, uint16_t(mode));
    rc = eng_block_io(ENG_IO_WRITE, entry, 8, mode_field, 2);
    if (rc) return fail(rc);
  }
  entry->file_number = file;
  entry->mode = mode;
  entry->use_stamp = eng_lru_touch(entry);
  for (int16_t k = 0; k <= members; ++k) {
    FileControl* e = &entry[k];
    e->file_number = int16_t(file + k);
    e->open_state = OPEN_STATE_OPEN;
    e->mode = mode;
    e->hold_count = 0;
    e->current_node = 0;
    e->current_slot = 0;
    if (k > 0) {
      e->handle = -1;
      e->use_stamp = 0;
    }
  }
  return 0;
}

int16_t eng_close_file(int16_t file, int16_t /*mode*/) {
  engine_error = 0;
  if (file < 0 || file >= eng_file_count) return eng_set_error(ERR_BAD_FILE_NUMBER);
  FileControl* entry = &eng_files[file];
  if (entry->open_state == OPEN_STATE_CLOSED) return eng_set_error(ERR_NOT_OPEN);
  if (entry->header.member_number > 0) return eng_set_error(ERR_MEMBER_FILE);
  int16_t members = entry->header.member_count;
  if (entry->open_state == OPEN_STATE_VIRTUAL) {
    for (int16_t k = 0; k <= members; ++k) entry[k].open_state = OPEN_STATE_CLOSED;
    return 0;
  }
  if (entry->header.file_type != FILE_TYPE_DATA) {
    for (int16_t b = 0; b < eng_node_count; ++b) {
      NodeBuffer* buf = &eng_node_buffers[b];
      if (buf->file_number < file || buf->file_number > file + members) continue;
      if (buf->state == NODE_STATE_CHANGED) {
        if (entry->header.status == 0) eng_fatal(FATAL_UNWRITTEN_NODE_AT_CLOSE);
        int16_t rc = idx_flush_node(buf);
        if (rc) return rc;
      }
      buf->file_number = -1;
      buf->position = -1;
    }
  }
  for (int16_t k = 0; k <= members; ++k) entry[k].open_state = OPEN_STATE_CLOSED;
  if (entry->header.status != 0) {
    entry->header.status = 0;
    int16_t rc = eng_write_headers(entry);
    if (rc) return rc;
  }
  // Whatever was written and not yet flushed reaches the disk before the
  // descriptor goes, so a failure can still be reported.
  int16_t result = 0;
  if (entry->written) {
    entry->written = false;
    if (int rc = os_file_ops->sync(entry->handle); rc != 0)
      result = eng_set_error_cause(ERR_WRITE, eng_cause_of(rc));
  }
  if (int rc = eng_dos_close(entry); rc < 0)
    return eng_set_error_cause(ERR_CLOSE_FAILED, eng_cause_of(rc));
  return result;
}
