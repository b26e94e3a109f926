// Administration: the live records of a data file sorted out against the
// indexes they are in now, for `cardset rebuild`: the ones the new indexes
// take, and the ones only a recovery file keeps.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "index.h"
#include "isam_admin.h"

namespace {

// Problems of a verified index that leave its leaf entries usable: the
// leaves are all visited in key order even when links, bounds or the key
// count are as an interrupted change leaves them. Any other problem means
// nodes that cannot be read or decoded, whose entries the walk misses.
bool entries_usable(const std::string& problem) {
  for (const char* benign : {"key count", "left link", "not above", "above its parent",
                             "above the high key", "bound above", "rightmost node's bound"})
    if (problem.find(benign) != std::string::npos) return true;
  return false;
}

// The keys of one index as they are now, each with the record it leads to.
struct OldIndex {
  int16_t index;
  bool usable = true;
  std::map<std::string, int32_t> leads_to;
};

OldIndex read_old_index(int16_t x) {
  OldIndex old;
  old.index = x;
  FileControl* member = &eng_files[x];
  size_t length = size_t(std::clamp<int>(member->header.key_length, 0, ENG_MAX_KEY));
  // The totals are not wanted: what matters comes through the two callbacks.
  (void)idx_verify_member(
      member, [&](const char* text) { old.usable = old.usable && entries_usable(text); },
      [&](const uint8_t* key, int32_t position) {
        old.leads_to.emplace(std::string(reinterpret_cast<const char*>(key), length), position);
      });
  return old;
}

}  // namespace

int16_t adm_sort_slots(int16_t d, AdmSlots* out) {
  out->data_file = d;
  FileControl* data = &eng_files[d];
  if (eng_read_headers(data) != 0) return engine_error;
  int32_t length = data->header.record_length;
  if (length < DAT_LINK_SIZE) return ERR_BAD_FILE_TYPE;

  std::vector<OldIndex> indexes;
  for (int i = 0; i < ENG_MAX_INDEXES && eng_defs[d].index_list[i] >= 0; ++i)
    indexes.push_back(read_old_index(eng_defs[d].index_list[i]));

  // Each live record with the key it builds in each index ("" for none),
  // and whether that index leads to it by that key.
  struct Live {
    int32_t position;
    std::vector<std::string> keys;
    std::vector<bool> reached;
  };
  std::vector<Live> all;
  std::vector<long> keyed(indexes.size()), reached(indexes.size());
  std::vector<uint8_t> record(size_t(length) + 1);
  int32_t first = length > ENG_HEADER_SIZE ? length : ENG_HEADER_SIZE;
  for (int32_t p = first; p <= INT32_MAX - length && p - 1 + length <= data->header.logical_end;
       p += length) {
    if (dat_read_record(d, p, record.data()) != 0) {
      // A slot that an interrupted allocation left beyond the file's end
      // counts as free.
      struct stat st;
      if (engine_error != ERR_READ || fstat(data->handle, &st) != 0 || p + length <= st.st_size)
        return engine_error;
      record[DAT_MARK_OFFSET] = DELETED_MARK;
    }
    if (record[DAT_MARK_OFFSET] == DELETED_MARK) {
      out->free_slots.push_back(p);
      continue;
    }
    if (dat_record_torn(d, p, record.data())) {
      out->recover.push_back(p);
      out->notes.push_back("record " + std::to_string(p) +
                           " is torn (part its old version, part its new one)");
      continue;
    }
    Live r{p, {}, {}};
    for (size_t i = 0; i < indexes.size(); ++i) {
      uint8_t key[ENG_MAX_KEY];
      int16_t k = key_build(indexes[i].index, record.data(), key, p);
      r.keys.emplace_back(reinterpret_cast<const char*>(key), size_t(k));
      auto at = indexes[i].leads_to.find(r.keys.back());
      r.reached.push_back(k != 0 && at != indexes[i].leads_to.end() && at->second == p);
      keyed[i] += k != 0;
      reached[i] += r.reached.back();
    }
    all.push_back(std::move(r));
  }
  // An index that leads to none of the records with a key in it has been
  // lost (its root, say), not left behind by a few interrupted changes.
  for (size_t i = 0; i < indexes.size(); ++i)
    if (keyed[i] > 0 && reached[i] == 0) indexes[i].usable = false;

  std::vector<std::pair<int32_t, std::vector<std::string>>> live;
  for (Live& r : all) {
    bool has_key = false, found = false;
    for (size_t i = 0; i < indexes.size(); ++i) {
      if (r.keys[i].empty()) continue;
      has_key = true;
      found = found || r.reached[i] || !indexes[i].usable;
    }
    if (has_key && !found) {
      out->recover.push_back(r.position);
      out->notes.push_back("record " + std::to_string(r.position) +
                           " is found by none of its keys");
      continue;
    }
    live.push_back({r.position, std::move(r.keys)});
  }

  // Collisions in unique indexes; a record that loses in one index is in
  // none of the later ones.
  std::set<int32_t> lost;
  for (size_t i = 0; i < indexes.size(); ++i) {
    const OldIndex& x = indexes[i];
    if (eng_files[x.index].header.duplicates == 1) continue;
    std::map<std::string, std::vector<int32_t>> by_key;
    for (const auto& [p, keys] : live)
      if (!keys[i].empty() && !lost.count(p)) by_key[keys[i]].push_back(p);
    for (const auto& [key, holders] : by_key) {
      if (holders.size() < 2) continue;
      auto at = x.leads_to.find(key);
      int32_t winner = holders.front();
      if (at != x.leads_to.end() &&
          std::find(holders.begin(), holders.end(), at->second) != holders.end())
        winner = at->second;
      for (int32_t p : holders) {
        if (p == winner) continue;
        lost.insert(p);
        out->notes.push_back("record " + std::to_string(p) + " has the key " +
                             adm_hex(key.data(), key.size()) + " of record " +
                             std::to_string(winner) + " in index " + std::to_string(x.index));
      }
    }
  }
  for (const auto& [p, keys] : live) (lost.count(p) ? out->recover : out->keep).push_back(p);
  std::sort(out->recover.begin(), out->recover.end());
  return 0;
}
