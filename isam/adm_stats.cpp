// Administration: counts of a set's files for `cardset stats`, the walk of a
// free chain, and the verification of one index for `cardset dump`.
#include <vector>

#include "engine.h"
#include "index.h"
#include "isam_admin.h"

// Gathers figures on data files and indexes and runs the verifier over one index. The data count
// scans the slots first, because the number marked deleted sets the limit for its walk of the free
// chain. That walk returns 0 at the chain's end, 1 at a link that can't be read or isn't marked
// deleted, and 2 at the limit, leaving the positions found so far in the vector.
int adm_walk_free_chain(int16_t d, size_t limit, std::vector<int32_t>* chain) {
  FileControl* e = &eng_files[d];
  for (int32_t p = e->header.free_head; p != 0;) {
    if (chain->size() >= limit) return 2;
    uint8_t link[DAT_LINK_SIZE];
    if (dat_check_position(e, p) != 0 ||
        eng_block_io(ENG_IO_READ, e, p, link, DAT_LINK_SIZE) != 0 ||
        link[DAT_MARK_OFFSET] != DELETED_MARK)
      return 1;
    chain->push_back(p);
    p = eng_get_i32(link + DAT_NEXT_OFFSET);
  }
  return 0;
}

int16_t adm_data_counts(int16_t d, AdmDataCounts* out) {
  FileControl* e = &eng_files[d];
  *out = AdmDataCounts{};
  if (eng_read_headers(e) != 0) return engine_error;
  int32_t length = e->header.record_length;
  out->record_length = length;
  if (length >= DAT_LINK_SIZE) {
    std::vector<uint8_t> record(static_cast<size_t>(length));
    int32_t first = length > ENG_HEADER_SIZE ? length : ENG_HEADER_SIZE;
    // The logical end is the offset of the last byte: with records of 100 bytes, a slot at 300
    // counts only if the end is at least 399. The first test keeps the sum from overflowing.
    for (int32_t p = first; p <= INT32_MAX - length && p - 1 + length <= e->header.logical_end;
         p += length) {
      if (dat_read_record(d, p, record.data()) != 0) return engine_error;
      ++(record[DAT_MARK_OFFSET] == DELETED_MARK ? out->marked : out->live);
    }
    // The free chain, never walked further than there are slots.
    std::vector<int32_t> chain;
    // Only its length counts here, whether it ends or breaks off.
    (void)adm_walk_free_chain(d, size_t(out->marked) + 1, &chain);
    // With 3 slots marked the limit is 4, so a chain that loops stops at 4 instead of running on.
    out->chained = long(chain.size());
  }
  return 0;
}

int16_t adm_index_head(int16_t x, AdmIndexHead* out) {
  FileControl* member = &eng_files[x];
  if (eng_read_headers(eng_host(member)) != 0) return engine_error;
  *out =
      AdmIndexHead{member->header.key_count, member->header.key_length, member->header.root_node};
  return 0;
}

int16_t adm_index_fill(int16_t x, AdmIndexFill* out) {
  FileControl* member = &eng_files[x];
  FileControl* host = eng_host(member);
  *out = AdmIndexFill{};
  int32_t level_start = member->header.root_node;
  // Members share the host's file, so its length bounds the nodes on a level and ends a loop of
  // sibling links. A node size of zero divides by 1.
  long node_limit =
      long(host->header.logical_end / (host->header.node_size ? host->header.node_size : 1)) + 1;
  while (level_start != 0 && out->depth < IDX_PATH_SIZE + 1) {
    ++out->depth;
    int32_t next_level = 0;
    long level_nodes = 0;
    for (int32_t p = level_start; p != 0 && level_nodes <= node_limit; ++level_nodes) {
      NodeBuffer* b = idx_get_node(p, member);
      if (!b) return engine_error;
      out->used += b->used;
      out->room += idx_entry_room(b);
      // The first child of a level's leftmost node starts the level below; at a leaf this stays 0,
      // which ends the descent.
      if (level_nodes == 0 && !b->leaf && b->count > 0) next_level = idx_entry_child(b, 1);
      p = b->right_sibling;
    }
    out->nodes += level_nodes;
    level_start = next_level;
  }
  return 0;
}

int adm_verify_index(int16_t index, const AdmProblem& problem, const AdmVisit& visit) {
  FileControl* member = index < eng_file_count ? eng_check_file(index) : nullptr;
  // -1 means no check was made, as distinct from a count of problems.
  if (!member || eng_host(member)->header.file_type != FILE_TYPE_INDEX) return -1;
  int length = member->header.key_length;
  IdxVisit each;
  if (visit) each = [&](const uint8_t* key, int32_t position) { visit(key, length, position); };
  IdxVerifyResult r = idx_verify_member(member, problem, each);
  return r.problems;
}
