// Administration: the steps of `cardset rebuild` that change the set. The set
// is taken alone, new index files get the old ones' headers and the keys of
// the records kept, and the free chains are linked again.
#include <algorithm>
#include <vector>

#include "engine.h"
#include "index.h"
#include "isam_admin.h"
#include "os.h"

bool adm_take_set_alone() {
  for (int16_t n = 0; n < eng_file_count; ++n) {
    FileControl* e = &eng_files[n];
    if (e->header.member_number != 0 || e->open_state != OPEN_STATE_OPEN || e->handle < 0) continue;
    (void)eng_dos_close(e);  // the descriptor goes whatever close says
    // The mode is the one this engine opened the file with: the header's is
    // whoever wrote it last.
    int fd = eng_dos_open(e, int16_t(e->mode & ~OPEN_SHARED));
    if (fd < 0) {
      // Back as it was, so that closing the set still works.
      e->handle = eng_dos_open(e, e->mode);
      return false;
    }
    e->handle = fd;
    // Openers refused meanwhile are told that the set is being rebuilt.
    (void)os_file_ops->lock(fd, OS_REPAIR_BYTE, 1);
  }
  return true;
}

int16_t adm_begin_empty_index(int16_t n, int fd, int* old_fd) {
  FileControl* host = &eng_files[n];
  int members = host->header.member_count;
  int32_t end = ENG_HEADER_SIZE * (members + 1) - 1;
  if (host->header.node_size - 1 > end) end = host->header.node_size - 1;
  for (int k = 0; k <= members; ++k) {
    FileHeader& h = host[k].header;
    h.key_count = 0;
    h.root_node = 0;
    h.free_head = 0;
    if (k == 0) h.logical_end = h.physical_end = end;
    uint8_t raw[ENG_HEADER_SIZE];
    eng_header_encode(h, raw);
    if (os_file_ops->write(fd, ENG_HEADER_SIZE * k, raw, sizeof raw) != long(sizeof raw)) {
      os_file_ops->close(fd);
      return ERR_WRITE;
    }
  }
  *old_fd = host->handle;
  host->handle = fd;
  host->written = true;
  return 0;
}

void adm_abandon_empty_index(int16_t n, int old_fd) {
  FileControl* host = &eng_files[n];
  os_file_ops->close(host->handle);
  host->handle = old_fd;
  // Best effort: a failed read leaves the headers in memory as they were.
  (void)eng_read_headers(host);
}

void adm_forget_nodes() {
  idx_cache_clear();
  for (int i = 0; i < eng_node_count; ++i) {
    eng_node_buffers[i].position = -1;
    eng_node_buffers[i].file_number = -1;
    eng_node_buffers[i].state = NODE_STATE_WRITTEN;
  }
}

int16_t adm_index_records(int16_t d, const std::vector<int32_t>& keep, long* keys, long* collisions,
                          const AdmCollision& collision) {
  std::vector<uint8_t> record(size_t(eng_files[d].header.record_length) + 1);
  for (int32_t p : keep) {
    if (dat_read_record(d, p, record.data()) != 0) return engine_error;
    const FileDefinition& def = eng_defs[d];
    for (int i = 0; i < ENG_MAX_INDEXES && def.index_list[i] >= 0; ++i) {
      int16_t x = def.index_list[i];
      uint8_t key[ENG_MAX_KEY];
      int16_t k = key_build(x, record.data(), key, p);
      if (k == 0) continue;
      int16_t rc = idx_add_key(x, key, p, IDX_SPLIT_EVEN);
      if (rc == ERR_DUPLICATE_KEY) {
        int32_t other = idx_find_eq(x, key);
        if (collision) collision(x, other, p, key, k);
        ++*collisions;
        continue;
      }
      if (rc != 0) return rc;
      ++*keys;
    }
  }
  return 0;
}

namespace {

// The free chain as it stands: true when it holds exactly the marked slots
// and each once, without a cycle.
bool chain_is_sound(int16_t d, const std::vector<int32_t>& free_slots) {
  std::vector<int32_t> chain;
  if (adm_walk_free_chain(d, free_slots.size(), &chain) != 0) return false;
  std::sort(chain.begin(), chain.end());
  return chain == free_slots;
}

}  // namespace

// The links are written from the highest slot down, each pointing upwards, so
// a crash part way leaves chains that end (never a cycle) until the header,
// written last, takes the new one.
int16_t adm_relink_free(int16_t d, const std::vector<int32_t>& free_slots) {
  FileControl* data = &eng_files[d];
  if (chain_is_sound(d, free_slots)) return 0;
  int32_t next = 0;
  for (size_t i = free_slots.size(); i-- > 0;) {
    uint8_t link[DAT_LINK_SIZE] = {};
    link[DAT_MARK_OFFSET] = DELETED_MARK;
    eng_put_i32(link + DAT_NEXT_OFFSET, next);
    if (eng_block_io(ENG_IO_WRITE, data, free_slots[i], link, DAT_LINK_SIZE) != 0)
      return engine_error;
    next = free_slots[i];
  }
  if (int16_t rc = eng_flush(); rc != 0) return rc;
  data->header.free_head = next;
  if (eng_write_headers(data) != 0) return engine_error;
  return eng_flush();
}
