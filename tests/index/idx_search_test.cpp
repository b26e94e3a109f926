// Searches and stepping on small trees written node by node by the test,
// including a split whose separator has not reached the parent yet and
// leaves emptied by deletions.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "index_fixture.h"

namespace {

constexpr int NODE = 128;

// Plain nodes of a 4-byte unique key (type 0): entry = pointer, key.
struct HandNode {
  bool leaf;
  std::vector<std::pair<uint32_t, int32_t>> entries;  // key value, pointer
  uint32_t high;                                      // leaves
  int right;                                          // node numbers, -1 none
  int left;
};

std::vector<uint8_t> key4(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

class HandTree : public IndexSetTest {
 protected:
  static int32_t at(int n) { return n < 0 ? 0 : NODE + n * NODE; }

  // Writes node number i straight to the file, as another program would.
  void write_node(int i, const HandNode& n) {
    FileControl* host = member();
    std::vector<uint8_t> image(NODE, 0);
    NodeHeader h{at(n.right),
                 n.leaf ? at(n.left) : 0,
                 int16_t(n.entries.size()),
                 uint16_t(8 * n.entries.size()),
                 uint8_t(n.leaf),
                 0};
    idx_header_encode(h, image.data());
    uint8_t* area = image.data() + NODE_HEADER_SIZE;
    for (size_t e = 0; e < n.entries.size(); ++e) {
      int32_t pointer = n.leaf ? n.entries[e].second : at(n.entries[e].second);
      eng_put_i32(area + 8 * e, pointer);
      auto k = key4(n.entries[e].first);
      std::copy(k.begin(), k.end(), area + 8 * e + 4);
    }
    if (n.leaf) {
      auto k = key4(n.high);
      std::copy(k.begin(), k.end(), area + idx_high_key_offset(host));
    }
    ASSERT_EQ(eng_block_io(1, host, at(i), image.data(), NODE), 0);
  }

  // Writes the nodes after the header, node 0 first; `root` is a node number.
  // The set is opened by the first call.
  void write_tree(const std::vector<HandNode>& nodes, int root, int32_t keys) {
    if (!opened) {
      MemberShape shape;
      shape.key_length = 4;
      open_set({shape}, NODE);
    }
    FileControl* host = member();
    for (size_t i = 0; i < nodes.size(); ++i) write_node(int(i), nodes[i]);
    ASSERT_EQ(eng_read_headers(host), 0);
    host->header.root_node = at(root);
    host->header.key_count = keys;
    host->header.logical_end = at(int(nodes.size())) - 1;
    host->header.physical_end = host->header.logical_end;
    ASSERT_EQ(eng_write_headers(host), 0);
  }
};

constexpr uint32_t TOP = 0xFFFFFFFF;

// Node 0 the root; leaves 1..6 left to right. Leaf 3 split off leaf 2 and
// its separator is not in the root yet; leaves 1 and 5 are empty.
const std::vector<HandNode> kTree = {
    {false, {{5, 1}, {20, 2}, {40, 3}, {45, 5}, {TOP, 6}}, 0, -1, -1},
    {true, {}, 5, 2, -1},
    {true, {{10, 100}, {15, 150}}, 20, 3, 1},
    {true, {{25, 250}, {30, 300}}, 30, 4, 2},
    {true, {{35, 350}, {40, 400}}, 40, 5, 3},
    {true, {}, 45, 6, 4},
    {true, {{50, 500}, {60, 600}}, TOP, -1, 5},
};

TEST_F(HandTree, ReadsFindTheirEntry) {
  write_tree(kTree, 0, 8);
  enum Op { EQ, GE, NEXT, PREV, LE };
  struct Case {
    Op op;
    uint32_t key;
    int32_t position;
    uint32_t key_out;  // expected output key when found
  } cases[] = {
      {EQ, 30, 300, 0},    {EQ, 35, 350, 0},  // through the right link of a split
      {EQ, 33, 0, 0},      {EQ, 9, 0, 0},       {GE, 17, 250, 25},
      {GE, 41, 500, 50},  // past an emptied leaf
      {GE, 61, 0, 0},      {GE, 1, 100, 10},    {NEXT, 40, 500, 50},
      {NEXT, 15, 250, 25}, {NEXT, 16, 250, 25}, {NEXT, 60, 0, 0},
      {PREV, 50, 400, 40}, {PREV, 10, 0, 0},    {PREV, 3, 0, 0},
      {PREV, 99, 600, 60}, {PREV, 35, 300, 30}, {LE, 30, 300, 30},
      {LE, 33, 300, 30},   {LE, 49, 400, 40},   {LE, 9, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op << " key " << c.key);
    auto k = key4(c.key);
    std::vector<uint8_t> out(4, 0xAA);
    int32_t got = 0;
    switch (c.op) {
      case EQ:
        got = idx_find_eq(INDEX_FILE, k.data());
        break;
      case GE:
        got = idx_find_ge(INDEX_FILE, k.data(), out.data());
        break;
      case NEXT:
        got = idx_find_next(INDEX_FILE, k.data(), out.data());
        break;
      case PREV:
        got = idx_find_prev(INDEX_FILE, k.data(), out.data());
        break;
      case LE:
        got = idx_find_le(INDEX_FILE, k.data(), out.data());
        break;
    }
    EXPECT_EQ(got, c.position);
    EXPECT_EQ(engine_error, 0);
    if (c.op == EQ) continue;
    if (c.position != 0) {
      EXPECT_EQ(out, key4(c.key_out));
    } else {
      EXPECT_EQ(out[0], 0);
    }
  }
}

TEST_F(HandTree, ExactSearchEndsInTheLeafWhoseBoundCoversTheKey) {
  write_tree(kTree, 0, 8);
  auto k = key4(17);  // above leaf 2's entries, below its high key
  EXPECT_EQ(idx_find_eq(INDEX_FILE, k.data()), 0);
  EXPECT_EQ(member()->current_node, at(2));
  EXPECT_EQ(member()->current_slot, 3);
  uint8_t out[4];
  EXPECT_EQ(idx_step_next(INDEX_FILE, out), 250);
}

TEST_F(HandTree, WalksSkipEmptiedLeaves) {
  write_tree(kTree, 0, 8);
  const std::vector<int32_t> all = {100, 150, 250, 300, 350, 400, 500, 600};
  uint8_t out[4];
  std::vector<int32_t> forward, backward;
  for (int32_t p = idx_find_first(INDEX_FILE, out); p; p = idx_step_next(INDEX_FILE, out))
    forward.push_back(p);
  for (int32_t p = idx_find_last(INDEX_FILE, out); p; p = idx_step_prev(INDEX_FILE, out))
    backward.insert(backward.begin(), p);
  EXPECT_EQ(forward, all);
  EXPECT_EQ(backward, all);
  EXPECT_EQ(engine_error, 0);
}

TEST_F(HandTree, AllEmptyLeavesReadAsAnEmptyIndex) {
  write_tree({{false, {{5, 1}, {TOP, 2}}, 0, -1, -1}, {true, {}, 5, 2, -1}, {true, {}, TOP, -1, 1}},
             0, 0);
  uint8_t out[4] = {1, 1, 1, 1};
  EXPECT_EQ(idx_find_first(INDEX_FILE, out), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(idx_find_last(INDEX_FILE, out), 0);
  EXPECT_EQ(idx_find_ge(INDEX_FILE, key4(1).data(), out), 0);
  EXPECT_EQ(member()->current_node, 0);
}

TEST_F(HandTree, BackwardStepGivesUpOnALinkThatNeverPointsBack) {
  // Leaf 2 names leaf 1 on its left, but leaf 1's right link skips it.
  write_tree({{false, {{20, 1}, {TOP, 2}}, 0, -1, -1},
              {true, {{10, 100}}, 20, -1, -1},
              {true, {{30, 300}}, TOP, -1, 1}},
             0, 2);
  uint8_t out[4];
  EXPECT_EQ(idx_find_eq(INDEX_FILE, key4(30).data()), 300);
  out[0] = 7;
  EXPECT_EQ(idx_step_prev(INDEX_FILE, out), 0);
  EXPECT_EQ(engine_error, ERR_LINKS_UNSTABLE);
  EXPECT_EQ(out[0], 7);
}

// A step from the current position after another program changed its leaf
// between two reads: the key still on its slot, pushed along by an insertion,
// moved right by a split, or removed.
TEST_F(HandTree, StepFromTheCurrentKeyAfterItsLeafChanged) {
  const std::vector<HandNode> tree = {
      {false, {{20, 1}, {TOP, 2}}, 0, -1, -1},
      {true, {{10, 100}, {15, 150}, {18, 180}}, 20, 2, -1},
      {true, {{25, 250}, {30, 300}}, TOP, -1, 1},
      {true, {}, TOP, -1, -1},  // room for a split
  };
  using Change = std::vector<std::pair<int, HandNode>>;
  const Change split = {{1, {true, {{10, 100}}, 12, 3, -1}},
                        {3, {true, {{15, 150}, {18, 180}}, 20, 2, 1}},
                        {2, {true, {{25, 250}, {30, 300}}, TOP, -1, 3}}};
  const Change inserted = {{1, {true, {{10, 100}, {12, 120}, {15, 150}, {18, 180}}, 20, 2, -1}}};
  const Change removed = {{1, {true, {{10, 100}, {18, 180}}, 20, 2, -1}}};
  struct Case {
    const char* what;
    Change change;
    bool next;
    uint32_t key;
    int32_t position;
  } cases[] = {
      {"unchanged", {}, true, 15, 180},      {"unchanged", {}, true, 18, 250},
      {"unchanged", {}, false, 15, 100},     {"unchanged", {}, false, 10, 0},
      {"split", split, true, 15, 180},       {"split", split, true, 18, 250},
      {"split", split, false, 18, 150},      {"split", split, false, 15, 100},
      {"inserted", inserted, true, 15, 180}, {"inserted", inserted, false, 15, 120},
      {"removed", removed, true, 15, 180},   {"removed", removed, false, 15, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << (c.next ? " next " : " prev ") << c.key);
    write_tree(tree, 0, 5);
    auto k = key4(c.key);
    ASSERT_EQ(idx_find_eq(INDEX_FILE, k.data()), int32_t(c.key * 10));
    for (const auto& [i, node] : c.change) write_node(i, node);
    std::vector<uint8_t> out(4, 0xAA);
    int32_t got = c.next ? idx_find_next(INDEX_FILE, k.data(), out.data())
                         : idx_find_prev(INDEX_FILE, k.data(), out.data());
    EXPECT_EQ(got, c.position);
    EXPECT_EQ(engine_error, 0);
    if (c.position != 0) {
      EXPECT_EQ(out, key4(uint32_t(c.position / 10)));
    } else {
      EXPECT_EQ(out[0], 0);
    }
  }
}

// Readers start from the root they saw last. Another program has since
// grown the tree, so that root is a left half now (or there was none); or
// this program made a root whose header write failed, which its header image
// names but the file does not.
TEST_F(HandTree, ReadsAfterTheRootChanged) {
  struct Case {
    const char* what;
    std::vector<HandNode> before, after;
    int root_before, root_after;
    int root_in_memory = -2;  // -2: as before
  } cases[] = {
      {"leaf root split",
       {{true, {{10, 100}, {20, 200}, {30, 300}}, TOP, -1, -1}},
       {{true, {{10, 100}}, 15, 1, -1},
        {true, {{20, 200}, {30, 300}}, TOP, -1, 0},
        {false, {{15, 0}, {TOP, 1}}, 0, -1, -1}},
       0,
       2},
      {"interior root split",
       {{false, {{15, 1}, {TOP, 2}}, 0, -1, -1},
        {true, {{10, 100}}, 15, 2, -1},
        {true, {{20, 200}, {30, 300}}, TOP, -1, 1}},
       {{false, {{15, 1}}, 0, 3, -1},
        {true, {{10, 100}}, 15, 2, -1},
        {true, {{20, 200}, {30, 300}}, TOP, -1, 1},
        {false, {{TOP, 2}}, 0, -1, -1},
        {false, {{15, 0}, {TOP, 3}}, 0, -1, -1}},
       0,
       4},
      {"empty when opened", {}, {{true, {{10, 100}, {20, 200}, {30, 300}}, TOP, -1, -1}}, -1, 0},
      {"root this program failed to name",
       {{true, {{10, 100}, {20, 200}, {30, 300}}, TOP, -1, -1}},
       {{true, {{10, 100}, {20, 200}, {30, 300}}, TOP, -1, -1}, {true, {}, TOP, -1, -1}},
       0,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_tree(c.before, c.root_before, int32_t(c.before.empty() ? 0 : 3));
    uint8_t out[4];
    (void)idx_find_first(INDEX_FILE, out);  // the root as it was, seen
    for (size_t i = 0; i < c.after.size(); ++i) write_node(int(i), c.after[i]);
    // The other program's header write, which this one has not read.
    FileControl* host = member();
    FileHeader seen = host->header;
    host->header.root_node = at(c.root_after);
    host->header.logical_end = at(int(c.after.size())) - 1;
    ASSERT_EQ(eng_write_headers(host), 0);
    host->header = seen;
    if (c.root_in_memory != -2) host->header.root_node = at(c.root_in_memory);

    EXPECT_EQ(idx_find_eq(INDEX_FILE, key4(30).data()), 300);
    EXPECT_EQ(host->header.root_node, at(c.root_after));
    EXPECT_EQ(idx_find_eq(INDEX_FILE, key4(10).data()), 100);
    EXPECT_EQ(idx_find_ge(INDEX_FILE, key4(16).data(), out), 200);
    EXPECT_EQ(idx_find_first(INDEX_FILE, out), 100);
    EXPECT_EQ(idx_find_last(INDEX_FILE, out), 300);
    EXPECT_EQ(idx_find_next(INDEX_FILE, key4(20).data(), out), 300);
    EXPECT_EQ(engine_error, 0);
  }
}

// A key type the comparison does not know (numeric with leading-byte
// compression) is damage in the header: refused with 36, nothing written.
TEST_F(IndexSetTest, UnknownKeyTypeIsRefused) {
  MemberShape shape;
  shape.key_type = KEY_NUMERIC | KEY_LEADING;
  open_set({shape}, 256);
  uint8_t a[8] = {'A'};
  EXPECT_EQ(idx_add_key(INDEX_FILE, a, 1, 0), ERR_READ);
  EXPECT_EQ(idx_root(member()), 0);
  EXPECT_EQ(idx_key_count(member()), 0);
}

}  // namespace
