// Insertion and removal: split modes, the root split, compression of the entry
// after an inserted or removed one, result codes, emptied leaves, and the
// guards for deep trees, high keys and case-folded duplicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index_fixture.h"

namespace {

// Checks key insertion and removal in an index against what the tree should then look like. The
// tests make a small index on disk with a leaf limit or node size chosen so that splits come at
// known points, change it through the add and delete calls, then read nodes, search results and
// counters. The tests that reshape a tree end with the index verifier, which looks for damage the
// direct checks miss. Tests that loop over several shapes close the open set before making the
// next one in the same directory.
class IndexUpdate : public IndexSetTest {
 protected:
  // Pads to the length of member 0, so it suits another member only when both have the same key
  // length.
  std::vector<uint8_t> key(const char* text) { return text_key(text, member()->header.key_length); }
  // A 4-byte key whose byte order is its numeric order.
  static std::vector<uint8_t> number_key(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  // Looks the root up afresh on each call, because a split can put a new root at another position.
  NodeBuffer* root() { return idx_get_node(idx_root(member()), member()); }
  // Entries count from 1. The keys are copied out as whole keys of key_length bytes, so the result
  // stays usable after later index calls.
  std::vector<std::string> leaf_keys(NodeBuffer* b) {
    std::vector<std::string> out;
    for (int16_t i = 1; i <= b->count; ++i)
      out.emplace_back(reinterpret_cast<char*>(idx_entry_key(b, i)), size_t(b->key_length));
    return out;
  }
  // Gathers the verifier's messages so that a failure prints what is wrong and not just how many
  // problems there are.
  void expect_clean() {
    std::string problems;
    IdxVerifyResult r = idx_verify_member(
        member(), [&](const char* t) { problems += std::string(t) + "\n"; }, nullptr);
    EXPECT_EQ(r.problems, 0) << problems;
  }
};

// Keys 1 to 14 go in ascending order, so the 14th insertion makes the only split and the left leaf
// must hold exactly the keys 1 to kept.
TEST_F(IndexUpdate, SplitModesKeepTheirShare) {
  struct Case {
    int16_t mode;
    int kept;  // of 14 entries
  } cases[] = {{0, 7}, {1, 12}, {2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    MemberShape shape;
    shape.key_length = 4;
    // An entry here is 4 key bytes and a 4-byte position, so the limit is 104 bytes and 14 entries
    // would need 112.
    shape.leaf_bytes_max = 13 * 8;  // 13 entries fit, the 14th splits
    if (opened) close_index_set();
    // Cleared before the next open, so that TearDown does not close a set that failed to open.
    opened = false;
    open_set({shape}, 256);
    for (uint32_t v = 1; v <= 14; ++v)
      ASSERT_EQ(idx_add_key(INDEX_FILE, number_key(v).data(), int32_t(v * 10), c.mode), 0);
    NodeBuffer* top = root();
    ASSERT_EQ(top->leaf, 0);
    ASSERT_EQ(top->count, 2);
    // The last root entry carries the highest possible key, so a key above the separator still
    // finds a child to go down to.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(idx_entry_key(top, 2)), 4),
              std::string(4, '\xFF'));
    // Child positions and separator are copied out of the root's buffer before the leaves are
    // fetched, so the later checks do not depend on what that buffer then holds.
    int32_t left = idx_entry_child(top, 1), right = idx_entry_child(top, 2);
    std::vector<uint8_t> separator(idx_entry_key(top, 1), idx_entry_key(top, 1) + 4);
    // The separator is the left leaf's last key. With keys 1 to 14 that equals the number of
    // entries kept, such as 7 for mode 0.
    EXPECT_EQ(separator, number_key(uint32_t(c.kept)));
    NodeBuffer* l = idx_get_node(left, member());
    EXPECT_EQ(l->count, c.kept);
    EXPECT_EQ(l->right_sibling, right);
    EXPECT_EQ(std::vector<uint8_t>(idx_high_key(l), idx_high_key(l) + 4), separator);
    NodeBuffer* r = idx_get_node(right, member());
    EXPECT_EQ(r->count, 14 - c.kept);
    EXPECT_EQ(r->left_sibling, left);
    EXPECT_EQ(idx_key_count(member()), 14);
    expect_clean();
  }
}

// The byte counts show the compression. With type 4 an entry is a 4-byte position, one count byte
// and the key bytes not shared with the predecessor: AAAA takes 11, ABCA shares one byte and takes
// 10, ABCD shares three and takes 8. Once ABCA is gone, ABCD shares only one byte with AAAA and
// must grow back to 10. Type 12 has two count bytes and also drops trailing blanks, so A takes 4 +
// 2 + 1 = 7.
TEST_F(IndexUpdate, CompressionOfTheFollowerFollowsInsertAndRemove) {
  struct Case {
    const char* name;
    int key_type;
    std::vector<const char*> adds;      // in this order
    std::vector<const char*> expanded;  // the leaf afterwards
    int used;
    const char* removed;  // then removed again
    int used_after;
  } cases[] = {
      {"a closer key before the follower shortens it",
       4,
       {"AAAA", "ABCD", "ABCA"},
       {"AAAA  ", "ABCA  ", "ABCD  "},
       11 + 10 + 8,
       "ABCA",
       11 + 10},
      {"shared bytes come from the predecessor, in its case",
       20,
       {"abcd", "ABCE", "abc"},
       {"abc   ", "abcd  ", "abcE  "},
       11 + 8 + 8,
       "abcd",
       11 + 8},
      {"lead limited by the predecessor's trailing blanks",
       12,
       {"AB", "ABC", "A"},
       {"A     ", "AB    ", "ABC   "},
       7 + 7 + 7,
       "AB",
       7 + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemberShape shape;
    shape.key_length = 6;
    shape.key_type = c.key_type;
    if (opened) close_index_set();
    opened = false;
    open_set({shape}, 256);
    int32_t p = 1;
    for (const char* k : c.adds) ASSERT_EQ(idx_add_key(INDEX_FILE, key(k).data(), p++, 0), 0);
    NodeBuffer* leaf = root();
    std::vector<std::string> want(c.expanded.begin(), c.expanded.end());
    EXPECT_EQ(leaf_keys(leaf), want);
    EXPECT_EQ(leaf->used, c.used);

    // Positions were given out from 1 in the order of adds, so the removed key's place in that
    // list gives its position: ABCA is third and has position 3. Deletion needs the matching
    // position.
    int32_t at = 0;
    for (size_t i = 0; i < c.adds.size(); ++i)
      if (std::string(c.adds[i]) == c.removed) at = int32_t(i + 1);
    ASSERT_EQ(idx_delete_key(INDEX_FILE, key(c.removed).data(), at), 0);
    leaf = root();
    // The removed key must be spelled in the table just as it appears in expanded, case included,
    // or the search returns end() and the erase is undefined.
    want.erase(std::find(want.begin(), want.end(),
                         std::string(c.removed) + std::string(6 - std::strlen(c.removed), ' ')));
    EXPECT_EQ(leaf_keys(leaf), want);
    EXPECT_EQ(leaf->used, c.used_after);
    expect_clean();
  }
}

TEST_F(IndexUpdate, ResultCodes) {
  MemberShape unique, dups;
  unique.key_length = 8;
  dups.key_length = 8;
  dups.duplicates = 1;
  open_set({unique, dups}, 256);
  const int16_t u = INDEX_FILE, d = INDEX_FILE + 1;
  auto k = key("SMITH");
  uint8_t out[8];

  // An empty index.
  EXPECT_EQ(idx_delete_key(u, k.data(), 5), ERR_KEY_NOT_FOUND);
  EXPECT_EQ(idx_find_eq(u, k.data()), 0);
  // A search in an empty index leaves no current node behind.
  EXPECT_EQ(member()->current_node, 0);
  for (auto read : {idx_find_first, idx_find_last, idx_step_next, idx_step_prev}) {
    out[0] = 'x';
    EXPECT_EQ(read(u, out), 0);
    EXPECT_EQ(out[0], 0);
  }

  // Position 0 is refused as a record position, since the searches return 0 for no key.
  EXPECT_EQ(idx_add_key(u, k.data(), 0, 0), ERR_KEY_NULL_POSITION);
  EXPECT_EQ(idx_add_key(u, k.data(), 5, 0), 0);
  EXPECT_EQ(idx_key_count(member()), 1);
  EXPECT_EQ(idx_add_key(u, k.data(), 6, 0), ERR_DUPLICATE_KEY);
  // In a unique index the key alone identifies the entry, so a wrong position is reported as
  // another record's key. With duplicates the position is part of the key, and the same mistake
  // below is simply not found.
  EXPECT_EQ(idx_delete_key(u, k.data(), 6), ERR_KEY_OTHER_RECORD);
  EXPECT_EQ(idx_find_eq(u, k.data()), 5);
  EXPECT_EQ(idx_key_count(member()), 1);
  EXPECT_EQ(idx_delete_unique(u, k.data()), 5);
  EXPECT_EQ(idx_find_eq(u, k.data()), 0);
  EXPECT_EQ(idx_key_count(member()), 0);

  // 258 is 00 00 01 02 high byte first and sorts after 3. Stored low byte first it would begin
  // with 02 and sort before 3, so this pair shows the byte order.
  EXPECT_EQ(idx_add_key(d, k.data(), 258, 0), 0);
  EXPECT_EQ(idx_add_key(d, k.data(), 3, 0), 0);
  EXPECT_EQ(idx_add_key(d, k.data(), 3, 0), ERR_DUPLICATE_KEY);
  EXPECT_EQ(idx_delete_key(d, k.data(), 7), ERR_KEY_NOT_FOUND);
  // Without a position the entry to delete is ambiguous, so the call returns 0 and the reason is
  // in engine_error.
  EXPECT_EQ(idx_delete_unique(d, k.data()), 0);
  EXPECT_EQ(engine_error, ERR_DUPLICATES_NEED_POSITION);
  // Equal application parts are ordered by position, high byte first.
  EXPECT_EQ(idx_find_first(d, out), 3);
  EXPECT_EQ(idx_step_next(d, out), 258);
  EXPECT_EQ(idx_key_count(member(1)), 2);
}

TEST_F(IndexUpdate, FoldedKeysWithoutATable) {
  MemberShape unique, dups;
  unique.key_length = 6;
  unique.key_type = 16;
  dups.key_length = 8;
  dups.key_type = 16;
  dups.duplicates = 1;
  open_set({unique, dups}, 256);
  fold_table = nullptr;
  EXPECT_EQ(idx_add_key(INDEX_FILE, key("smith").data(), 1, 0), 0);
  EXPECT_EQ(idx_add_key(INDEX_FILE, key("SMITH").data(), 2, 0), ERR_DUPLICATE_KEY);
  EXPECT_EQ(idx_find_eq(INDEX_FILE, key("Smith").data()), 1);
  // Positions 0x41 and 0x61 differ only by what folding would hide.
  auto k = text_key("JO", 8);
  // The position fills the last 4 of the 8 key bytes. 0x41 and 0x61 are the codes of A and a, so
  // folding those bytes too would make the second add a duplicate.
  EXPECT_EQ(idx_add_key(INDEX_FILE + 1, k.data(), 0x41, 0), 0);
  EXPECT_EQ(idx_add_key(INDEX_FILE + 1, k.data(), 0x61, 0), 0);
  EXPECT_EQ(idx_delete_key(INDEX_FILE + 1, k.data(), 0x61), 0);
  EXPECT_EQ(idx_delete_key(INDEX_FILE + 1, k.data(), 0x41), 0);
}

TEST_F(IndexUpdate, EmptiedLeavesAreSkippedAndFilledAgain) {
  MemberShape shape;
  shape.key_length = 4;
  // Four entries fit in a leaf. Removing 1 to 4 therefore empties the first leaf, 27 to 30 the
  // last, and the ten keys 10 to 19 must cover at least one whole leaf between them.
  shape.leaf_bytes_max = 4 * 8;
  open_set({shape}, 256);
  for (uint32_t v = 1; v <= 30; ++v)
    ASSERT_EQ(idx_add_key(INDEX_FILE, number_key(v).data(), int32_t(v), 0), 0);
  // Empty the first leaf, a run of middle ones and the last.
  std::set<uint32_t> gone;
  for (uint32_t v = 1; v <= 30; ++v)
    if (v <= 4 || (v >= 10 && v <= 19) || v >= 27) gone.insert(v);
  for (uint32_t v : gone)
    ASSERT_EQ(idx_delete_key(INDEX_FILE, number_key(v).data(), int32_t(v)), 0);
  std::vector<int32_t> live;
  for (uint32_t v = 1; v <= 30; ++v)
    if (!gone.count(v)) live.push_back(int32_t(v));

  uint8_t out[4];
  std::vector<int32_t> forward, backward;
  // Stepping takes no key: it goes on from where the previous call left the index, so no other
  // search may come between the steps.
  for (int32_t p = idx_find_first(INDEX_FILE, out); p; p = idx_step_next(INDEX_FILE, out))
    forward.push_back(p);
  for (int32_t p = idx_find_last(INDEX_FILE, out); p; p = idx_step_prev(INDEX_FILE, out))
    backward.insert(backward.begin(), p);
  EXPECT_EQ(forward, live);
  EXPECT_EQ(backward, live);
  // Keys 5 to 9 and 20 to 26 remain, so each search from inside or beside the gap must cross the
  // emptied leaves to reach 20 or 9.
  EXPECT_EQ(idx_find_next(INDEX_FILE, number_key(9).data(), out), 20);
  EXPECT_EQ(idx_find_prev(INDEX_FILE, number_key(20).data(), out), 9);
  EXPECT_EQ(idx_find_ge(INDEX_FILE, number_key(12).data(), out), 20);
  EXPECT_EQ(idx_find_le(INDEX_FILE, number_key(12).data(), out), 9);
  EXPECT_EQ(idx_find_prev(INDEX_FILE, number_key(5).data(), out), 0);
  EXPECT_EQ(idx_find_next(INDEX_FILE, number_key(26).data(), out), 0);
  expect_clean();

  // A leaf holding 15 and also 9 or 20 would need more than four entries, so this key goes into a
  // leaf that was wholly emptied.
  ASSERT_EQ(idx_add_key(INDEX_FILE, number_key(15).data(), 15, 0), 0);
  EXPECT_EQ(idx_find_next(INDEX_FILE, number_key(9).data(), out), 15);
  EXPECT_EQ(idx_find_prev(INDEX_FILE, number_key(15).data(), out), 9);
  expect_clean();
}

// Files whose leaf limit leaves no margin below the high key: a node split
// off with its first entry stored whole again must still not reach it.
TEST_F(IndexUpdate, EntriesNeverReachTheHighKey) {
  for (int key_type : {4, 12}) {
    for (int16_t mode : {int16_t(0), int16_t(2)}) {
      SCOPED_TRACE(::testing::Message() << "key type " << key_type << " split mode " << mode);
      MemberShape shape;
      shape.key_length = 40;
      shape.key_type = key_type;
      // Built once with the engine's own capacity just to learn leaf_slots. The limit is then one
      // slot fewer times a whole uncompressed entry, 45 bytes for type 4 and 47 for type 12.
      FileHeader h = member_header(shape, 256, 0, 0);
      shape.leaf_bytes_max = (h.leaf_slots - 1) * (40 + (key_type == 12 ? 2 : 1) + 4);
      if (opened) close_index_set();
      opened = false;
      open_set({shape}, 256);
      // The fixed seed gives the same keys on every run.
      std::mt19937 rng(7);
      std::set<std::string> added;
      for (int i = 0; i < 1500; ++i) {
        // Mostly keys that share all but their last bytes, so that entries
        // are short until a split stores one whole again.
        std::string k(40, 'Q');
        if (rng() % 4 == 0) {
          for (char& c : k) c = char('A' + rng() % 26);
        } else {
          k[38] = char('A' + rng() % 26);
          k[39] = char('A' + rng() % 26);
        }
        int16_t rc =
            idx_add_key(INDEX_FILE, reinterpret_cast<const uint8_t*>(k.data()), i + 1, mode);
        // Keys differing only in their last two letters have 676 forms, fewer than the roughly
        // 1125 drawn, so duplicates are expected.
        ASSERT_TRUE(rc == 0 || rc == ERR_DUPLICATE_KEY) << rc;
        if (rc == 0) added.insert(k);
      }
      expect_clean();
      for (const std::string& k : added)
        EXPECT_NE(idx_find_eq(INDEX_FILE, reinterpret_cast<const uint8_t*>(k.data())), 0);
    }
  }
}

TEST_F(IndexUpdate, PrefixedFileMarksEveryNode) {
  MemberShape shape;
  shape.key_length = 4;
  make_index_set(dir, {shape}, 128);
  // The same index as a prefixed file.
  FileHeader h = member_header(shape, 128, 0, 0);
  h.file_type = FILE_TYPE_PREFIXED;
  std::vector<uint8_t> header(ENG_HEADER_SIZE);
  eng_header_encode(h, header.data());
  write_file(dir + "/TEST.IDX", header);
  ASSERT_EQ(open_index_set(dir, 1, 128), 0);
  // The set was opened without open_set, so the fixture's state is set by hand; TearDown closes
  // the set only if opened is true.
  opened = true;
  member_count = 1;
  for (uint32_t v = 1; v <= 60; ++v)
    ASSERT_EQ(idx_add_key(INDEX_FILE, number_key(v).data(), int32_t(v), 0), 0);
  IdxVerifyResult r = idx_verify_member(member(), nullptr, nullptr);
  EXPECT_EQ(r.problems, 0);
  // 60 entries of 8 bytes are 480 bytes, which need at least four 128-byte leaves, and a root
  // above them.
  EXPECT_GE(r.nodes, 5);
  // Every node from the first one on is 6 bytes of prefix and the node.
  for (int32_t p = 128 + 6; p + 128 <= member()->header.logical_end + 1; p += 128 + 6) {
    uint8_t prefix[6];
    ASSERT_EQ(eng_block_io(0, member(), p - 6, prefix, 6), 0);
    EXPECT_EQ(eng_get_u16(prefix), 0xFBFB);
    EXPECT_EQ(eng_get_u16(prefix + 2), 128);
    EXPECT_EQ(eng_get_u16(prefix + 4), 128);
  }
  EXPECT_EQ(idx_find_eq(INDEX_FILE, number_key(33).data()), 33);
}

TEST_F(IndexUpdate, TreeDeeperThanThePathIsRefusedUnchanged) {
  MemberShape shape;
  shape.key_length = 64;
  open_set({shape}, 14 + 4 * 68);  // two entries a leaf, three an interior node
  int16_t rc = 0;
  uint32_t v = 0;
  int32_t count_before = 0;
  std::vector<uint8_t> k(64, 0);
  // The bound on v ends the loop with a failed assertion if no insertion is ever refused.
  while (rc == 0 && v < 200000) {
    ++v;
    auto n = number_key(v);
    std::copy(n.begin(), n.end(), k.begin());
    // Taken before every insertion, so after the loop it is the count just before the refused one.
    count_before = idx_key_count(member());
    rc = idx_add_key(INDEX_FILE, k.data(), int32_t(v), 0);
  }
  ASSERT_EQ(rc, ERR_FILE_FULL);
  EXPECT_EQ(idx_key_count(member()), count_before);
  EXPECT_EQ(idx_find_eq(INDEX_FILE, k.data()), 0);
  IdxVerifyResult r = idx_verify_member(member(), nullptr, nullptr);
  EXPECT_EQ(r.problems, 0);
  // The refusal must come only when the tree has used every level the path can hold.
  EXPECT_EQ(r.levels, IDX_PATH_SIZE);
  EXPECT_EQ(r.keys, count_before);
}

}  // namespace
