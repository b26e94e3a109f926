// The rank of a key in its index, counted over the leaves without reading
// records: the card program's list counter.
#include <algorithm>

#include "engine.h"
#include "index.h"
#include "isam.h"

namespace {

int16_t key_rank(int16_t index, const uint8_t* key, long* before, long* total) {
  FileControl* member = eng_check_file(index);
  if (!member) return -1;
  FileControl* host = eng_host(member);
  if (eng_read_headers(host) != 0) return -1;
  *total = member->header.key_count;
  // The key itself, or the first after it when another user removed it.
  uint8_t at[IDX_MAX_KEY];
  if (idx_find_ge(index, key, at) == 0) {
    *before = *total;
    return engine_error == 0 ? 0 : -1;
  }
  int32_t target = member->current_node;
  long n = member->current_slot - 1;
  if (idx_find_first(index, at) == 0) return -1;
  // Never more leaves than the file has nodes, whatever the links say.
  long nodes = host->header.logical_end / std::max<int32_t>(host->header.node_size, 1) + 1;
  int32_t p = member->current_node;
  for (long seen = 0; p != 0 && p != target && seen <= nodes; ++seen) {
    NodeBuffer* leaf = idx_get_node(p, member);
    if (!leaf) return -1;
    n += leaf->count;
    p = leaf->right_sibling;
  }
  *before = std::min(n, *total);
  return p == target ? 0 : -1;
}

}  // namespace

int16_t isam_key_rank(int16_t index, const void* key, long* before, long* total) {
  int16_t error = isam_error, error_file = isam_error_file, saved_engine = engine_error;
  eng_bulk_refresh();
  EngBulkReads blocks;
  int16_t result = key_rank(index, static_cast<const uint8_t*>(key), before, total);
  isam_error = error;
  isam_error_file = error_file;
  engine_error = saved_engine;
  return result;
}
