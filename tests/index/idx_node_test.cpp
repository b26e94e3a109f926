// Node layout and buffers: expansion of compressed entries, the pool's choice
// of buffer and its stamp wrap, and the owner check on reading.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "index_fixture.h"
#include "os.h"

namespace {

struct StoredEntry {
  int lead;
  int trail;
  std::string bytes;   // stored key bytes
  int32_t pointer;     // kinds 1 and 3
  std::string suffix;  // kinds 0 and 3: 4 bytes
};

struct ExpandCase {
  const char* name;
  uint8_t kind;
  int compression;
  int key_length;
  std::vector<StoredEntry> entries;
  std::vector<std::string> keys;  // expected expansions, suffix included
};

// Lays the entries out in an image as the node format stores them.
std::vector<uint8_t> lay_out(const ExpandCase& c) {
  std::vector<uint8_t> area;
  for (const StoredEntry& e : c.entries) {
    if (c.kind != ENTRY_KEY_ONLY)
      for (int i = 0; i < 4; ++i) area.push_back(uint8_t(uint32_t(e.pointer) >> (8 * i)));
    if (c.compression & KEY_LEADING) area.push_back(uint8_t(e.lead));
    if (c.compression & KEY_TRAILING) area.push_back(uint8_t(e.trail));
    area.insert(area.end(), e.bytes.begin(), e.bytes.end());
    area.insert(area.end(), e.suffix.begin(), e.suffix.end());
  }
  return area;
}

TEST(IndexEntries, CompressedEntriesExpand) {
  const std::string p1("\x00\x00\x01\x02", 4), p2("\x00\x00\x00\x03", 4);
  const ExpandCase cases[] = {
      {"lead 5 trail 3 of a 20-byte part stores 12 bytes",
       ENTRY_POINTER_KEY,
       12,
       20,
       {{0, 0, "ABCDEFGHIJKLMNOPQRST", 7, ""}, {5, 3, "vwxyz1234567", 8, ""}},
       {"ABCDEFGHIJKLMNOPQRST", "ABCDEvwxyz1234567   "}},
      {"the suffix of a duplicates key is never compressed",
       ENTRY_KEY_ONLY,
       12,
       24,
       {{0, 2, "SMITH JOHN        ", 0, p1}, {6, 8, "JOHNNY", 0, p2}},
       {"SMITH JOHN          " + p1, "SMITH JOHNNY        " + p2}},
      {"leading bytes only",
       ENTRY_POINTER_DUP_KEY,
       4,
       8,
       {{0, 0, "ABCD", 1, p1}, {3, 0, "X", 2, p2}, {1, 0, "ZZZ", 3, p1}},
       {"ABCD" + p1, "ABCX" + p2, "AZZZ" + p1}},
      {"trailing blanks only, the whole part blank",
       ENTRY_POINTER_KEY,
       8,
       6,
       {{0, 6, "", 1, ""}, {0, 1, "AB CD", 2, ""}},
       {"      ", "AB CD "}},
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image(NODE_HEADER_SIZE + 512, 0);
    std::vector<uint8_t> area = lay_out(c);
    std::memcpy(image.data() + NODE_HEADER_SIZE, area.data(), area.size());
    NodeBuffer b{};
    b.image = image.data();
    b.entries = image.data() + NODE_HEADER_SIZE;
    b.entry_kind = c.kind;
    b.compression = int16_t(c.compression);
    b.key_length = int16_t(c.key_length);
    b.count = int16_t(c.entries.size());
    b.used = uint16_t(area.size());
    // Forwards through the cursor, then each one again from the start.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < c.keys.size(); ++i) {
        int16_t n = int16_t(pass == 0 ? i + 1 : c.keys.size() - i);
        const uint8_t* key = idx_entry_key(&b, n);
        const std::string& want = c.keys[size_t(n - 1)];
        std::string got(reinterpret_cast<const char*>(key), want.size());
        EXPECT_EQ(got, want) << "entry " << n;
        if (c.kind != ENTRY_KEY_ONLY) {
          EXPECT_EQ(idx_entry_child(&b, n), c.entries[size_t(n - 1)].pointer);
        }
      }
    }
  }
}

class NodePool : public IndexSetTest {};

TEST_F(NodePool, StampWrapKeepsOrder) {
  struct Case {
    uint16_t stamps[3];
    uint16_t expected[3];  // after stamping buffer 0 at the wrap
  } cases[] = {
      {{65535, 5, 9}, {65532, 1, 5}},  // oldest becomes 1, touched one above the highest
      {{65535, 1, 9}, {0, 1, 9}},      // nothing subtracted; the touched buffer gets 0
      {{65535, 0, 7}, {65530, 0, 1}},  // a never-used buffer stays 0
  };
  open_set({MemberShape{}}, 256);
  for (const Case& c : cases) {
    for (int i = 0; i < 3; ++i) eng_node_buffers[i].lru_stamp = c.stamps[i];
    lru_clock = 65535;
    idx_touch_buffer(&eng_node_buffers[0]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(eng_node_buffers[i].lru_stamp, c.expected[i]) << i;
    EXPECT_EQ(lru_clock, c.expected[0]);
  }
}

TEST_F(NodePool, ReusesOldestBufferTiesToTheLast) {
  open_set({MemberShape{}}, 256, 4);
  uint8_t key[8] = {'K'};
  ASSERT_EQ(idx_add_key(INDEX_FILE, key, 100, 0), 0);
  uint16_t stamps[] = {7, 3, 9, 3};
  for (int i = 0; i < 4; ++i) eng_node_buffers[i].lru_stamp = stamps[i];
  NodeBuffer* b = idx_get_node(member()->header.root_node, member());
  EXPECT_EQ(b, &eng_node_buffers[3]);
  // Asking again finds the same buffer (and reads the node again).
  b->count = 99;
  EXPECT_EQ(idx_get_node(member()->header.root_node, member()), b);
  EXPECT_EQ(b->count, 1);
  // A written node no longer sits in its buffer.
  ASSERT_EQ(idx_write_node(b, b->count), 0);
  EXPECT_EQ(b->position, -1);
  EXPECT_EQ(b->file_number, -1);
}

// A pointer that leads into another member's tree is damage in the file:
// the read is refused (36) and no buffer keeps the node.
TEST_F(NodePool, NodeOfAnotherMemberIsRefused) {
  open_set({MemberShape{}, MemberShape{}}, 256);
  uint8_t key[8] = {'K'};
  ASSERT_EQ(idx_add_key(INDEX_FILE + 1, key, 100, 0), 0);
  int32_t root = member(1)->header.root_node;
  EXPECT_EQ(idx_get_node(root, member(0)), nullptr);
  EXPECT_EQ(engine_error, ERR_READ);
  for (int i = 0; i < eng_node_count; ++i) EXPECT_NE(eng_node_buffers[i].position, root);
}

// Reads of one node position through a table that damages some of them, as a
// read racing another program's write of the node would.
struct TornReads {
  static inline int32_t node = 0;
  static inline int calls = 0;
  static inline int damaged = 0;  // reads to damage, counting from the first
  static inline bool always_different = false;
  static long read(int fd, int64_t position, void* buffer, size_t length) {
    long n = os_posix_ops.read(fd, position, buffer, length);
    if (position != node || n <= 0) return n;
    int call = calls++;
    if (always_different || call < damaged) {
      auto* b = static_cast<uint8_t*>(buffer);
      // An empty node's header over the entries of a written one: acted on,
      // the key would seem absent.
      b[NODE_COUNT_OFFSET] = 0;
      b[NODE_USED_OFFSET] = uint8_t(b[NODE_USED_OFFSET] + call % 2);
    }
    return n;
  }
};

TEST_F(NodePool, TornImagesAreReadAgainWithABound) {
  open_set({MemberShape{}}, 256);
  uint8_t key[8] = {'K'};
  ASSERT_EQ(idx_add_key(INDEX_FILE, key, 100, 0), 0);
  OsFileOps torn = os_posix_ops;
  torn.read = TornReads::read;
  torn.map = nullptr;
  const OsFileOps* saved = os_file_ops;
  os_file_ops = &torn;
  TornReads::node = member()->header.root_node;
  struct Case {
    int damaged;
    bool always;
    int32_t found;
    int16_t error;
  } cases[] = {{1, false, 100, 0}, {5, false, 100, 0}, {0, true, 0, ERR_READ}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damaged);
    TornReads::calls = 0;
    TornReads::damaged = c.damaged;
    TornReads::always_different = c.always;
    uint32_t before = idx_torn_reads;
    EXPECT_EQ(idx_find_eq(INDEX_FILE, key), c.found);
    EXPECT_EQ(engine_error, c.error);
    EXPECT_GT(idx_torn_reads, before);
    EXPECT_LE(TornReads::calls, 2 * IDX_READ_TRIES);
  }
  os_file_ops = saved;
}

}  // namespace
