// Several processes on one index file with small nodes, so splits happen all
// the time: writers add and remove keys while walkers step through the index
// by key both ways. No walker may miss a key that stayed for the whole walk,
// every acknowledged change must be there, and the tree must verify clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "index_fixture.h"

namespace {

constexpr int KEY = 10;
constexpr int NODE = 128;
constexpr int WRITERS = 3;
constexpr int WALKERS = 2;
constexpr int STABLE = 200;

std::string stable_key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "K%04dS", i * 5);
  return std::string(b) + std::string(KEY - 6, ' ');
}

std::string writer_key(int writer, int n) {
  char b[16];
  std::snprintf(b, sizeof b, "K%04dW%d%03d", n % (STABLE * 5), writer, n % 1000);
  return std::string(b).substr(0, KEY);
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Child bodies return an exit status; messages go to stderr.
int writer(const std::string& dir, int id, int ops) {
  if (open_index_set(dir, 1, NODE) != 0) return 10;
  std::mt19937 rng(unsigned(100 + id));
  std::set<std::string> live;
  for (int op = 0; op < ops; ++op) {
    if (live.empty() || rng() % 3 != 0) {
      std::string k = writer_key(id, int(rng() % 5000));
      int16_t rc = idx_add_key(INDEX_FILE, bytes(k), 1000 + id, 0);
      if (rc == 0) {
        live.insert(k);
      } else if (rc != ERR_DUPLICATE_KEY && rc != ERR_LOCK_NODE) {
        std::fprintf(stderr, "writer %d: add gave %d\n", id, rc);
        return 1;
      }
    } else {
      auto it = live.begin();
      std::advance(it, long(rng() % live.size()));
      int16_t rc = idx_delete_key(INDEX_FILE, bytes(*it), 1000 + id);
      if (rc == 0) {
        live.erase(it);
      } else if (rc != ERR_LOCK_NODE) {
        std::fprintf(stderr, "writer %d: delete gave %d\n", id, rc);
        return 1;
      }
    }
  }
  close_index_set();
  std::ofstream out(dir + "/writer" + std::to_string(id));
  for (const std::string& k : live) out << k << '\n';
  return 0;
}

// Walks by key (each step searches for the key above the last one) until the
// writers are done; every walk must be ordered and hold every stable key.
int walker(const std::string& dir, int id) {
  if (open_index_set(dir, 1, NODE) != 0) return 10;
  std::set<std::string> stable;
  for (int i = 0; i < STABLE; ++i) stable.insert(stable_key(i));
  int walks = 0;
  bool last = false;
  while (!last) {
    last = access((dir + "/done").c_str(), F_OK) == 0;
    bool forward = (walks + id) % 2 == 0;
    uint8_t out[KEY];
    std::vector<std::string> seen;
    int32_t p = forward ? idx_find_first(INDEX_FILE, out) : idx_find_last(INDEX_FILE, out);
    while (p != 0) {
      seen.emplace_back(reinterpret_cast<char*>(out), KEY);
      std::string k = seen.back();
      p = forward ? idx_find_next(INDEX_FILE, bytes(k), out)
                  : idx_find_prev(INDEX_FILE, bytes(k), out);
    }
    if (engine_error == ERR_LINKS_UNSTABLE) continue;  // given up honestly; walk again
    if (engine_error != 0) {
      std::fprintf(stderr, "walker %d: error %d\n", id, engine_error);
      return 1;
    }
    if (!forward) std::reverse(seen.begin(), seen.end());
    for (size_t i = 1; i < seen.size(); ++i) {
      if (!(seen[i - 1] < seen[i])) {
        std::fprintf(stderr, "walker %d: %s then %s\n", id, seen[i - 1].c_str(), seen[i].c_str());
        return 1;
      }
    }
    size_t found = 0;
    for (const std::string& k : seen) found += stable.count(k);
    if (found != stable.size()) {
      std::fprintf(stderr, "walker %d: walk %d saw %zu of %zu stable keys\n", id, walks, found,
                   stable.size());
      return 1;
    }
    ++walks;
  }
  close_index_set();
  return walks > 0 ? 0 : 2;
}

class Concurrency : public ::testing::TestWithParam<int> {};

TEST_P(Concurrency, WritersAndWalkersAgree) {
  TempDir tmp("orvane-index", TempPlace::memory);
  std::string dir = tmp.path;
  MemberShape shape;
  shape.key_length = KEY;
  shape.key_type = GetParam();
  make_index_set(dir, {shape}, NODE);
  ASSERT_EQ(open_index_set(dir, 1, NODE), 0);
  for (int i = 0; i < STABLE; ++i)
    ASSERT_EQ(idx_add_key(INDEX_FILE, bytes(stable_key(i)), 1 + i, 0), 0);
  close_index_set();

  std::vector<pid_t> writers, walkers;
  for (int w = 0; w < WALKERS; ++w)
    walkers.push_back(ts_start_child([&, w] { return walker(dir, w); }));
  for (int w = 0; w < WRITERS; ++w)
    writers.push_back(ts_start_child([&, w] { return writer(dir, w, 1500); }));
  for (pid_t p : writers) EXPECT_EQ(ts_wait_child(p).status, 0);
  std::ofstream(dir + "/done") << "done\n";
  for (pid_t p : walkers) EXPECT_EQ(ts_wait_child(p).status, 0);

  std::set<std::string> want;
  for (int i = 0; i < STABLE; ++i) want.insert(stable_key(i));
  for (int w = 0; w < WRITERS; ++w) {
    std::ifstream in(dir + "/writer" + std::to_string(w));
    for (std::string line; std::getline(in, line);) want.insert(line);
  }
  ASSERT_EQ(open_index_set(dir, 1, NODE), 0);
  std::set<std::string> got;
  std::string problems;
  IdxVerifyResult r = idx_verify_member(
      &eng_files[INDEX_FILE], [&](const char* t) { problems += std::string(t) + "\n"; },
      [&](const uint8_t* k, int32_t) { got.emplace(reinterpret_cast<const char*>(k), KEY); });
  EXPECT_EQ(r.problems, 0) << problems;
  EXPECT_EQ(got, want);
  EXPECT_EQ(idx_key_count(&eng_files[INDEX_FILE]), int32_t(want.size()));
  EXPECT_GE(r.levels, 3);
  close_index_set();
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, Concurrency, ::testing::Values(0, 12));

// Another program has split the interior root and written the new root node,
// but holds the old root's lock and has not yet named the new root in the
// header. This program's split of the old root's new right neighbour finds
// no level above it: it must wait for the new root and post its separator
// there, not leave the split unposted or fail.
TEST(RootSplitRace, SplitBelowAnUnnamedRootIsPostedToIt) {
  TempDir tmp("orvane-index", TempPlace::memory);
  std::string dir = tmp.path;
  MemberShape shape;
  shape.key_length = KEY;
  make_index_set(dir, {shape}, NODE);
  ASSERT_EQ(open_index_set(dir, 1, NODE), 0);
  FileControl* m = &eng_files[INDEX_FILE];
  int keys = 0;
  int32_t old_root = 0, new_root = 0;
  while (new_root == 0 && keys < 2000) {
    int32_t before = idx_root(m);
    bool interior = before != 0 && !idx_get_node(before, m)->leaf;
    ASSERT_EQ(idx_add_key(INDEX_FILE, bytes(stable_key(keys)), 1 + keys, 0), 0);
    ++keys;
    if (interior && idx_root(m) != before) {
      old_root = before;
      new_root = idx_root(m);
    }
  }
  ASSERT_NE(new_root, 0);
  // The header names the old root again, as before the new one was named.
  m->header.root_node = old_root;
  ASSERT_EQ(eng_write_headers(m), 0);
  close_index_set();

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t splitter = ts_start_child([&] {
    if (open_index_set(dir, 1, NODE) != 0) return 1;
    FileControl* own = &eng_files[INDEX_FILE];
    if (idx_lock(old_root, own) != 0) return 2;
    if (write(ready[1], "x", 1) != 1) return 3;
    usleep(300 * 1000);
    if (idx_read_headers(own) != 0) return 4;
    own->header.root_node = new_root;
    if (eng_write_headers(own) != 0) return 5;
    if (idx_unlock(old_root, own) != 0) return 6;
    close_index_set();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(open_index_set(dir, 1, NODE), 0);
  m = &eng_files[INDEX_FILE];
  // Nodes on the level of the old root, along the right links.
  auto level_nodes = [&] {
    int n = 0;
    for (int32_t p = old_root; p != 0 && n < 100; ++n) p = idx_get_node(p, m)->right_sibling;
    return n;
  };
  // Keys at the end until the old root's right neighbour splits.
  while (level_nodes() == 2 && keys < 4000) {
    ASSERT_EQ(idx_add_key(INDEX_FILE, bytes(stable_key(keys)), 1 + keys, 0), 0);
    ++keys;
  }
  EXPECT_EQ(ts_wait_child(splitter).status, 0);
  // Each of the three is a child of the new root.
  ASSERT_EQ(level_nodes(), 3);
  EXPECT_EQ(idx_get_node(new_root, m)->count, 3);
  std::string problems;
  IdxVerifyResult r = idx_verify_member(
      m, [&](const char* t) { problems += std::string(t) + "\n"; }, nullptr);
  EXPECT_EQ(r.problems, 0) << problems;
  EXPECT_EQ(r.keys, keys);
  EXPECT_EQ(idx_root(m), new_root);
  close_index_set();
}

}  // namespace
