// A small file set for index tests: file 0 (a data file that carries the
// locks) and one index file with a host and optional members, made on disk by
// the test and opened through the engine core.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine.h"
#include "index.h"
#include "test_support.h"

using Key = std::vector<uint8_t>;

// The order an index promises for its key type, written out independently of
// the engine: type 1 compares from the last byte, bit 16 folds a-z onto A-Z
// (not the record position that duplicates append).
inline int reference_compare(const Key& a, const Key& b, int key_type, bool dups) {
  size_t n = a.size();
  if ((key_type & ~16) == 1) {
    for (size_t k = n; k-- > 0;)
      if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
    return 0;
  }
  size_t folded = (key_type & 16) ? (dups ? n - 4 : n) : 0;
  for (size_t k = 0; k < n; ++k) {
    int x = a[k], y = b[k];
    if (k < folded) {
      x = (x >= 'a' && x <= 'z') ? x - 32 : x;
      y = (y >= 'a' && y <= 'z') ? y - 32 : y;
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

struct MemberShape {
  int key_length = 8;
  int key_type = 0;
  int duplicates = 0;
  // Capacity fields; 0 takes the engine's choice for the node size.
  int leaf_bytes_max = 0;
  int branch_bytes_max = 0;
  int leaf_slots = 0;
  int branch_slots = 0;
};

constexpr int16_t LOCK_FILE = 0;
constexpr int16_t INDEX_FILE = 1;

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(ts_write_file(path, std::string(bytes.begin(), bytes.end()))) << path;
}

inline FileHeader member_header(const MemberShape& m, int node_size, int member_number,
                                int member_count) {
  FileHeader h{};
  h.version = ENG_FILE_VERSION;
  h.node_size = uint16_t(node_size);
  h.grow_size = uint16_t(node_size);
  h.file_type = FILE_TYPE_INDEX;
  h.key_type = uint8_t(m.key_type);
  h.duplicates = uint8_t(m.duplicates);
  h.key_length = int16_t(m.key_length);
  h.member_count = int16_t(member_number == 0 ? member_count : 0);
  h.member_number = int16_t(member_number);
  // The first node lies beyond the headers and the header lock's region.
  h.logical_end = std::max(ENG_HEADER_SIZE * (member_count + 1), node_size) - 1;
  h.physical_end = h.logical_end;
  EXPECT_EQ(idx_choose_capacity(&h), 0);
  if (m.leaf_bytes_max) h.leaf_bytes_max = uint16_t(m.leaf_bytes_max);
  if (m.branch_bytes_max) h.branch_bytes_max = uint16_t(m.branch_bytes_max);
  if (m.leaf_slots) h.leaf_slots = uint16_t(m.leaf_slots);
  if (m.branch_slots) h.branch_slots = uint16_t(m.branch_slots);
  return h;
}

// Creates the two files in dir: LOCKS.DAT and TEST.IDX with one member per shape.
inline void make_index_set(const std::string& dir, const std::vector<MemberShape>& members,
                           int node_size) {
  FileHeader d{};
  d.version = ENG_FILE_VERSION;
  d.record_length = 16;
  d.grow_size = 16;
  d.file_type = FILE_TYPE_DATA;
  d.logical_end = ENG_HEADER_SIZE - 1;
  d.physical_end = d.logical_end;
  std::vector<uint8_t> data(ENG_HEADER_SIZE);
  eng_header_encode(d, data.data());
  write_file(dir + "/LOCKS.DAT", data);

  int count = int(members.size()) - 1;
  std::vector<uint8_t> index(size_t(ENG_HEADER_SIZE) * members.size());
  for (size_t k = 0; k < members.size(); ++k) {
    FileHeader h = member_header(members[k], node_size, int(k), count);
    eng_header_encode(h, index.data() + ENG_HEADER_SIZE * k);
  }
  write_file(dir + "/TEST.IDX", index);
}

// Opens the set made by make_index_set: file 0 the locks, files 1.. the index.
inline int16_t open_index_set(const std::string& dir, int members, int node_size, int buffers = 3) {
  int16_t sectors = int16_t((node_size + 127) / 128);
  if (int16_t rc = eng_init(int16_t(buffers), int16_t(1 + members), sectors); rc != 0) return rc;
  if (int16_t rc = eng_open_file(LOCK_FILE, (dir + "/LOCKS.DAT").c_str(), OPEN_SHARED); rc != 0)
    return rc;
  return eng_open_file(INDEX_FILE, (dir + "/TEST.IDX").c_str(), OPEN_SHARED);
}

inline void close_index_set() {
  // Cleanup: whatever a test left, the tables go.
  (void)eng_close_file(INDEX_FILE, OPEN_SHARED);
  (void)eng_close_file(LOCK_FILE, OPEN_SHARED);
  eng_free_tables();
}

// A fixture holding one open set; tests call open_set() with their shapes.
class IndexSetTest : public ::testing::Test {
 protected:
  // A fresh directory in memory where it can be: see TempPlace.
  TempDir tmp{"orvane-index", TempPlace::memory};
  std::string dir = tmp.path;
  int node_size = 256;
  int member_count = 0;
  bool opened = false;

  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  void TearDown() override {
    if (opened) close_index_set();
  }
  void open_set(const std::vector<MemberShape>& members, int size, int buffers = 3) {
    node_size = size;
    member_count = int(members.size());
    make_index_set(dir, members, size);
    ASSERT_EQ(open_index_set(dir, member_count, size, buffers), 0);
    opened = true;
  }
  void reopen(int buffers = 3) {
    close_index_set();
    ASSERT_EQ(open_index_set(dir, member_count, node_size, buffers), 0);
  }
  FileControl* member(int k = 0) { return &eng_files[INDEX_FILE + k]; }
};

// A key of the member's length from text, blank-padded.
inline std::vector<uint8_t> text_key(const char* text, int length) {
  std::vector<uint8_t> k(size_t(length), ' ');
  std::memcpy(k.data(), text, std::min(std::strlen(text), size_t(length)));
  return k;
}
