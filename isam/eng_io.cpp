// Block transfer through the file layer, the header blocks, unit prefixes and
// the flush that puts every completed change on disk.
#include <cstring>

#include "engine.h"
#include "os.h"

void eng_drop_mapping(FileControl* host) {
  idx_cache_forget(host);
  if (host->mapping.base && os_file_ops->unmap) os_file_ops->unmap(&host->mapping);
  host->mapping = OsMapping{};
  host->map_refused = false;
}

// A read from the host's mapping; false when the table in force offers none,
// the file lies where none is made, or the block does not lie wholly inside
// the file's length: read then makes the read (and reports a short one).
static bool mapped_read(FileControl* host, int32_t position, void* buffer, uint16_t length) {
  if (!os_file_ops->map || host->map_refused) return false;
  OsMapping& m = host->mapping;
  int64_t end = int64_t(position) + length;
  if (!m.base || m.fd != host->handle || end > m.size) {
    // Other users grow the file under its header lock; its length is looked
    // up again only when a read reaches past the length last seen.
    if (os_file_ops->map(host->handle, &m) != 0) {
      host->map_refused = true;
      return false;
    }
    if (!m.base || end > m.size) return false;
  }
  std::memcpy(buffer, m.base + position, length);
  return true;
}

int16_t eng_check_writable(FileControl* entry) {
  if (eng_read_only) return eng_set_error(ERR_READ_ONLY);
  FileControl* host = eng_host(entry);
  return host->sync_failed ? eng_set_error_cause(ERR_WRITE, host->sync_cause) : 0;
}

int16_t eng_block_io(int16_t direction, FileControl* entry, int32_t position, void* buffer,
                     uint16_t length) {
  FileControl* host = eng_host(entry);
  if (position < 0) return eng_set_error(ERR_SEEK);
  if (length == 0) length = entry->header.record_length;
  if (direction == ENG_IO_READ) {
    if (eng_bulk_reading && eng_bulk_read(host, position, buffer, length)) return 0;
    if (mapped_read(host, position, buffer, length)) return 0;
    long n = os_file_ops->read(host->handle, position, buffer, length);
    if (n != long(length)) return eng_set_error_cause(ERR_READ, eng_cause_of(n));
    return 0;
  }
  // After a failed sync the kernel may have dropped written pages: nothing
  // more is written to the file until it has been closed and opened again.
  if (host->sync_failed) return eng_set_error_cause(ERR_WRITE, host->sync_cause);
  if (eng_read_only) return eng_set_error(ERR_READ_ONLY);
  host->written = true;
  eng_bulk_wrote(host);
  long n = os_file_ops->write(host->handle, position, buffer, length);
  if (n != long(length)) return eng_set_error_cause(ERR_WRITE, eng_cause_of(n));
  return 0;
}

int16_t eng_read_header_block(FileControl* host, int16_t k, FileHeader* out) {
  uint8_t raw[ENG_HEADER_SIZE];
  int16_t rc = eng_block_io(ENG_IO_READ, host, int32_t(ENG_HEADER_SIZE) * k, raw, ENG_HEADER_SIZE);
  if (rc) return rc;
  eng_header_decode(raw, out);
  // Every entry finds its host through member_number: a block that names
  // another number would send header writes and file lookups elsewhere.
  if (out->member_number != k) return eng_set_error(ERR_MEMBER_FILE);
  return 0;
}

// The fields that fix a file's layout: the engine never changes them while
// the file is open, so a block that says otherwise means the file was
// written over. Those the parameter file also gives (checked against it at
// open) are refused with the code of that check: ERR_BAD_FILE_TYPE for the
// file type and the record length, ERR_PARAM_KEY_LENGTH for the key; the
// others with ERR_READ.
static int16_t layout_change(const FileHeader& fresh, const FileHeader& held) {
  if (fresh.file_type != held.file_type || fresh.record_length != held.record_length)
    return ERR_BAD_FILE_TYPE;
  if (fresh.key_length != held.key_length || fresh.duplicates != held.duplicates)
    return ERR_PARAM_KEY_LENGTH;
  bool same = fresh.version == held.version && fresh.node_size == held.node_size &&
              fresh.key_type == held.key_type && fresh.leaf_bytes_max == held.leaf_bytes_max &&
              fresh.branch_bytes_max == held.branch_bytes_max &&
              fresh.leaf_slots == held.leaf_slots && fresh.branch_slots == held.branch_slots;
  return same ? 0 : ERR_READ;
}

int16_t eng_read_headers(FileControl* entry) {
  // Everything is read and checked before any entry changes, so a file that
  // was written over leaves the headers in memory as they were.
  FileHeader fresh[ENG_MAX_MEMBERS + 1];
  int16_t rc = eng_read_header_block(entry, 0, &fresh[0]);
  if (rc) return rc;
  // The entries after an index host are its members, as many as it had when
  // it was opened; a data file has none (its records follow the header).
  int16_t members = entry->header.member_count;
  bool index = fresh[0].file_type == FILE_TYPE_INDEX;
  if (fresh[0].member_count != (index ? members : 0) || members < 0 || members > ENG_MAX_MEMBERS ||
      entry - eng_files + members >= eng_file_count)
    return eng_set_error(fresh[0].file_type != entry->header.file_type ? ERR_BAD_FILE_TYPE
                                                                       : ERR_MEMBER_FILE);
  for (int16_t k = 1; k <= members; ++k)
    if ((rc = eng_read_header_block(entry, k, &fresh[k]))) return rc;
  for (int16_t k = 0; k <= members; ++k)
    if ((rc = layout_change(fresh[k], entry[k].header))) return eng_set_error(rc);
  for (int16_t k = 0; k <= members; ++k) entry[k].header = fresh[k];
  return 0;
}

int16_t eng_write_headers(FileControl* entry) {
  FileControl* host = eng_host(entry);
  uint8_t raw[ENG_HEADER_SIZE];
  int16_t members = host->header.member_count;
  for (int16_t k = 0; k <= members; ++k) {
    eng_header_encode(host[k].header, raw);
    int16_t rc =
        eng_block_io(ENG_IO_WRITE, host, int32_t(ENG_HEADER_SIZE) * k, raw, ENG_HEADER_SIZE);
    if (rc) return rc;
  }
  return 0;
}

int16_t eng_write_prefix(FileControl* entry, int32_t position, const uint8_t* prefix) {
  if (position == 0) return eng_set_error(ERR_PREFIX_NULL_POSITION);
  uint8_t copy[PREFIX_SIZE];
  for (int i = 0; i < PREFIX_SIZE; ++i) copy[i] = prefix[i];
  return eng_block_io(ENG_IO_WRITE, entry, position - PREFIX_SIZE, copy, PREFIX_SIZE);
}

// fsync of every file written since the last flush. A failure is reported
// once and never retried: the file refuses changes until it is reopened.
int16_t eng_flush() {
  eng_bulk_flush();
  int16_t result = 0;
  for (int16_t n = 0; n < eng_file_count; ++n) {
    FileControl* e = &eng_files[n];
    if (!e->written || e->header.member_number > 0 || e->handle < 0) continue;
    e->written = false;
    if (int rc = eng_commit_sync(e); rc != 0) {
      e->sync_failed = true;
      e->sync_cause = eng_cause_of(rc);
      if (result == 0) {
        result = eng_set_error_cause(ERR_WRITE, e->sync_cause);
        eng_flush_failed_file = n;
      }
    }
  }
  eng_bulk_sync();
  return result;
}
