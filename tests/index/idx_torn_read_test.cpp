// A writer held half-way through writing a leaf (its first half on disk, the
// rest kept back by the file layer until the test lets it go) while a reader
// in another process reads the index, each way a reader can, through the
// file's mapping and through read: the reader must
// never take the half-written leaf for a node, however long the writer stays
// stopped. It may only wait for the writer, and then see the whole write.
// Also: what a node's check costs a reader, and nodes written without it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "index_fixture.h"
#include "isam.h"
#include "os.h"

namespace {

constexpr int KEY = 10;
constexpr int NODE = 256;
constexpr int STABLE = 60;
const std::string NEW_KEY = "A000000000";  // sorts before every stable key

std::string stable_key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "K%04dS", i * 5);
  return std::string(b) + std::string(KEY - 6, ' ');
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string text(const uint8_t* k) { return std::string(reinterpret_cast<const char*>(k), KEY); }

enum class ReadKind { exact, at_least, walk_up, walk_down, steps };

// The keys a reader meets reading the index one way; false on an engine
// error or a stable key found at a wrong record position.
bool read_index(ReadKind kind, std::vector<std::string>* seen) {
  uint8_t out[KEY];
  if (kind == ReadKind::exact || kind == ReadKind::at_least) {
    for (int i = 0; i < STABLE; ++i) {
      std::string k = stable_key(i);
      int32_t p = kind == ReadKind::exact ? idx_find_eq(INDEX_FILE, bytes(k))
                                          : idx_find_ge(INDEX_FILE, bytes(k), out);
      if (engine_error != 0) return false;
      if (p == 0) continue;  // missed: the caller sees it missing
      if (p != 1 + i) return false;
      seen->push_back(kind == ReadKind::exact ? k : text(out));
    }
    return true;
  }
  bool up = kind != ReadKind::walk_down;
  int32_t p = up ? idx_find_first(INDEX_FILE, out) : idx_find_last(INDEX_FILE, out);
  while (p != 0) {
    seen->push_back(text(out));
    std::string k = seen->back();
    if (kind == ReadKind::steps)
      p = idx_step_next(INDEX_FILE, out);
    else if (up)
      p = idx_find_next(INDEX_FILE, bytes(k), out);
    else
      p = idx_find_prev(INDEX_FILE, bytes(k), out);
  }
  if (!up) std::reverse(seen->begin(), seen->end());
  return engine_error == 0;
}

// Whether a reader's keys are every stable key in order and at most the new one besides.
std::string judge(const std::vector<std::string>& seen) {
  std::set<std::string> want;
  for (int i = 0; i < STABLE; ++i) want.insert(stable_key(i));
  std::set<std::string> got;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0 && !(seen[i - 1] < seen[i])) return seen[i - 1] + " then " + seen[i];
    if (seen[i] != NEW_KEY) got.insert(seen[i]);
  }
  if (got != want)
    return "saw " + std::to_string(got.size()) + " of " + std::to_string(want.size()) +
           " stable keys";
  return "";
}

void build_set(const std::string& dir, int key_type) {
  MemberShape shape;
  shape.key_length = KEY;
  shape.key_type = key_type;
  make_index_set(dir, {shape}, NODE);
  ASSERT_EQ(open_index_set(dir, 1, NODE), 0);
  for (int i = 0; i < STABLE; ++i)
    ASSERT_EQ(idx_add_key(INDEX_FILE, bytes(stable_key(i)), 1 + i, 0), 0);
  close_index_set();
}

struct TornCase {
  const char* name;
  int key_type;
  bool checks;  // the writers write the node check (else: as programs that do not know it)
  ReadKind kind;
  bool mapped;  // the reader reads through the file's mapping (else: read)
};

class TornRead : public ::testing::TestWithParam<TornCase> {};

TEST_P(TornRead, ReaderWaitsForAHalfWrittenLeaf) {
  const TornCase& c = GetParam();
  TempDir tmp("orvane-index", TempPlace::memory);
  std::string dir = tmp.path;
  idx_write_checks = c.checks;
  build_set(dir, c.key_type);

  // The new key goes first into the leftmost leaf, shifting every entry in
  // it: its half-written image has the new header over old entries.
  ASSERT_EQ(open_index_set(dir, 1, NODE), 0);
  uint8_t out[KEY];
  ASSERT_NE(idx_find_first(INDEX_FILE, out), 0);
  int32_t leaf = eng_files[INDEX_FILE].current_node;
  NodeBuffer* b = idx_get_node(leaf, &eng_files[INDEX_FILE]);
  ASSERT_TRUE(b && b->leaf);
  ASSERT_LE(b->used + 2 + 4 + KEY, b->byte_limit) << "the insertion must not split the leaf";
  close_index_set();

  int paused[2], resume[2], told[2];
  ASSERT_EQ(pipe(paused), 0);
  ASSERT_EQ(pipe(resume), 0);
  ASSERT_EQ(pipe(told), 0);
  pid_t writer = ts_start_child([&] {
    close(paused[0]);
    close(resume[1]);
    close(told[0]);
    close(told[1]);
    if (open_index_set(dir, 1, NODE) != 0) return 10;
    os_fault_install();
    os_fault_pause_write(leaf, NODE, paused[1], resume[0]);
    int16_t rc = idx_add_key(INDEX_FILE, bytes(NEW_KEY), 9999, 0);
    os_fault_remove();
    close_index_set();
    return rc == 0 ? 0 : 1;
  });
  close(paused[1]);
  close(resume[0]);
  char m = 0;
  ASSERT_EQ(read(paused[0], &m, 1), 1) << "the writer never reached the leaf";

  // The writer now holds the leaf's lock with half of the leaf written.
  pid_t reader = ts_start_child([&] {
    close(told[0]);
    close(resume[1]);
    os_fault_install();
    os_fault_allow_map(c.mapped);
    if (open_index_set(dir, 1, NODE) != 0) return 10;
    os_fault_notify_refused_lock(told[1]);
    std::vector<std::string> seen;
    bool ok = read_index(c.kind, &seen);
    std::string verdict = ok ? judge(seen) : "error " + std::to_string(engine_error);
    if (verdict.empty() && (eng_host(&eng_files[INDEX_FILE])->mapping.base != nullptr) != c.mapped)
      verdict = c.mapped ? "read without the mapping" : "read through a mapping";
    if (!verdict.empty()) std::fprintf(stderr, "reader: %s\n", verdict.c_str());
    char d = 'D';
    if (write(told[1], &d, 1) != 1) return 11;
    os_fault_remove();
    close_index_set();
    return verdict.empty() ? 0 : 1;
  });
  close(told[1]);
  // The reader's first word: 'L' it waits for a lock, 'D' it is done.
  ASSERT_EQ(read(told[0], &m, 1), 1);
  EXPECT_EQ(m, 'L') << "the reader finished while the leaf was half written";
  ASSERT_EQ(write(resume[1], "r", 1), 1);
  EXPECT_EQ(ts_wait_child(writer).status, 0);
  EXPECT_EQ(ts_wait_child(reader).status, 0);
  close(paused[0]);
  close(resume[1]);
  close(told[0]);

  ASSERT_EQ(open_index_set(dir, 1, NODE), 0);
  std::string problems;
  IdxVerifyResult r = idx_verify_member(
      &eng_files[INDEX_FILE], [&](const char* t) { problems += std::string(t) + "\n"; }, nullptr);
  EXPECT_EQ(r.problems, 0) << problems;
  EXPECT_EQ(r.keys, STABLE + 1);
  close_index_set();
  idx_write_checks = true;
}

std::vector<TornCase> torn_cases() {
  std::vector<TornCase> cases;
  const struct {
    const char* name;
    ReadKind kind;
  } kinds[] = {{"exact", ReadKind::exact},
               {"at_least", ReadKind::at_least},
               {"walk_up", ReadKind::walk_up},
               {"walk_down", ReadKind::walk_down},
               {"steps", ReadKind::steps}};
  for (int key_type : {0, 12})
    for (bool checks : {true, false})
      for (const auto& k : kinds)
        for (bool mapped : {true, false})
          cases.push_back({k.name, key_type, checks, k.kind, mapped});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryRead, TornRead, ::testing::ValuesIn(torn_cases()),
                         [](const ::testing::TestParamInfo<TornCase>& p) {
                           const TornCase& c = p.param;
                           return std::string(c.name) + "_type" + std::to_string(c.key_type) +
                                  (c.checks ? "_checked" : "_unchecked") +
                                  (c.mapped ? "_mapped" : "_read");
                         });

// Counts the node reads and shared locks of the table below it.
struct CountedOps {
  static inline int node_reads = 0;
  static inline int locks = 0;
  static long read(int fd, int64_t position, void* buffer, size_t length) {
    if (length == NODE) ++node_reads;
    return os_posix_ops.read(fd, position, buffer, length);
  }
  static int lock_shared(int fd, int64_t position, int64_t length) {
    ++locks;
    return os_posix_ops.lock_shared(fd, position, length);
  }
};

class NodeCheck : public IndexSetTest {};

// A node written with its check is taken on one read without a lock; one
// written by a program that writes no check, or whose bytes after the entries
// another program wrote over, is read again under a shared lock, and read right.
TEST_F(NodeCheck, OneReadForCheckedNodesALockedReadForOthers) {
  constexpr int KEYS = 400;
  struct Case {
    const char* name;
    bool checks;    // the writer writes the check
    bool scramble;  // then the 4 bytes after every node's entries are written over
  } cases[] = {{"checked", true, false},
               {"unchecked", false, false},
               {"checked, then written over", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (opened) close_index_set();
    opened = false;
    open_set({MemberShape{KEY, 12}}, NODE);
    // Enough keys for splits of leaves and interior nodes and two new roots,
    // and removals; every third key is taken out again.
    idx_write_checks = c.checks;
    for (int i = 0; i < KEYS; ++i)
      ASSERT_EQ(idx_add_key(INDEX_FILE, bytes(stable_key(i)), 1 + i, 0), 0);
    for (int i = 0; i < KEYS; i += 3)
      ASSERT_EQ(idx_delete_key(INDEX_FILE, bytes(stable_key(i)), 1 + i), 0);
    idx_write_checks = true;
    FileControl* m = member();
    if (c.scramble) {
      for (int32_t p = NODE; p + NODE - 1 <= m->header.logical_end; p += NODE) {
        uint8_t image[NODE];
        ASSERT_EQ(eng_block_io(0, m, p, image, NODE), 0);
        int at = NODE_HEADER_SIZE + eng_get_u16(image + NODE_USED_OFFSET);
        for (int i = 0; i < IDX_CHECK_SIZE && at + i < NODE; ++i) image[at + i] ^= 0x5A;
        ASSERT_EQ(eng_block_io(1, m, p, image, NODE), 0);
      }
    }
    int levels = 1;
    for (NodeBuffer* b = idx_get_node(idx_root(m), m); b && !b->leaf; ++levels)
      b = idx_get_node(idx_entry_child(b, 1), m);
    ASSERT_EQ(levels, 3);

    OsFileOps counted = os_posix_ops;
    counted.read = CountedOps::read;
    counted.lock_shared = CountedOps::lock_shared;
    counted.map = nullptr;  // every node read reaches read
    os_file_ops = &counted;
    for (int i = 0; i < KEYS; ++i) {
      CountedOps::node_reads = CountedOps::locks = 0;
      uint32_t rejected = idx_torn_reads;
      EXPECT_EQ(idx_find_eq(INDEX_FILE, bytes(stable_key(i))), i % 3 == 0 ? 0 : 1 + i);
      bool lone = c.checks && !c.scramble;
      EXPECT_EQ(CountedOps::node_reads, lone ? levels : 2 * levels) << i;
      EXPECT_EQ(CountedOps::locks, lone ? 0 : levels) << i;
      EXPECT_EQ(int(idx_torn_reads - rejected), lone ? 0 : levels) << i;
    }
    os_file_ops = &os_posix_ops;
  }
}

// A card set whose index a program without the check wrote gets the check on
// every node from `cardset rebuild`, which makes the index through the same
// node writes: reading every card afterwards takes no lock.
TEST(NodeCheckRebuild, RebuiltIndexCarriesTheCheck) {
  constexpr int16_t CARD_INDEX = 1, CARD_DATA = 2;
  constexpr int CARDS = 600, RECORD = 342;
  TempDir tmp("orvane-rebuild", TempPlace::memory);
  std::string base = tmp.path;
  ASSERT_FALSE(base.empty());
  std::string dir = base + "/set", param = dir + "/ORVANE.DDL";
  std::string cardset = std::string(std::getenv("ORVANE_BUILD_DIR")) + "/cardset";
  ASSERT_EQ(std::system(
                (ts_shell_quote(cardset) + " init " + ts_shell_quote(dir) + " >/dev/null").c_str()),
            0);

  ASSERT_EQ(isam_open(param.c_str()), 0);
  idx_write_checks = false;
  for (int i = 0; i < CARDS; ++i) {
    std::vector<uint8_t> card(RECORD, ' ');
    // The key's bytes (2-5, 22-25, 42-43) spell the card's number.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", i);
    std::memcpy(&card[2], digits, 4);
    std::memcpy(&card[22], "CARD", 4);
    ASSERT_EQ(isam_add_record(CARD_DATA, card.data()), 0) << i;
  }
  idx_write_checks = true;
  ASSERT_EQ(isam_close(), 0);

  // Cards read in key order, and the node reads not taken on their first read.
  auto read_all = [&](int* cards, uint32_t* rejected) {
    ASSERT_EQ(isam_open(param.c_str()), 0);
    uint32_t before = idx_torn_reads;
    std::vector<uint8_t> r(RECORD);
    *cards = 0;
    for (int16_t rc = isam_read_first(CARD_INDEX, r.data()); rc == 0;
         rc = isam_read_next(CARD_INDEX, r.data()))
      ++*cards;
    *rejected = idx_torn_reads - before;
    ASSERT_EQ(isam_close(), 0);
  };
  int cards = 0;
  uint32_t rejected = 0;
  read_all(&cards, &rejected);
  EXPECT_EQ(cards, CARDS);
  EXPECT_GT(rejected, 0u);
  ASSERT_EQ(
      std::system(
          (ts_shell_quote(cardset) + " rebuild " + ts_shell_quote(dir) + " >/dev/null").c_str()),
      0);
  read_all(&cards, &rejected);
  EXPECT_EQ(cards, CARDS);
  EXPECT_EQ(rejected, 0u);
}

// The CRC-32C one bit at a time, as its definition gives it.
uint32_t crc32c_by_bits(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
  }
  return ~c;
}

TEST(Crc32c, AgreesWithTheDefinitionAtEveryLengthAndSplit) {
  const std::string nine = "123456789";
  EXPECT_EQ(idx_crc32c(bytes(nine), nine.size()), 0xE3069283u);
  EXPECT_EQ(idx_crc32c(bytes(nine), 0), 0u);
  std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(idx_crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
  // Lengths around every step of the fast loops, at odd alignments, whole
  // and split in two as a node's check splits its image.
  std::vector<uint8_t> data(4200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + (i >> 7) + 11);
  for (size_t length : {1, 7, 8, 9, 383, 384, 385, 767, 768, 1000, 2048, 4096}) {
    for (size_t start : {0, 3}) {
      const uint8_t* p = data.data() + start;
      uint32_t whole = crc32c_by_bits(p, length);
      EXPECT_EQ(idx_crc32c(p, length), whole) << length << " from " << start;
      for (size_t cut : {size_t(1), length / 2, length - 1})
        EXPECT_EQ(idx_crc32c(p + cut, length - cut, idx_crc32c(p, cut)), whole)
            << length << " cut at " << cut;
    }
  }
}

}  // namespace
