// What the index does when its file fails it: a node or header damaged on
// disk (never a crash or an endless walk: an error code, or the engine's
// numbered fatal stop), and writes that fail halfway through a change (the
// change is whole or taken back, and nothing waits to be written at close).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "index_fixture.h"
#include "os.h"

namespace {

constexpr int NODE = 128;
constexpr int KEY = 8;

std::vector<uint8_t> key_of(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%04d", i);
  return text_key(text, KEY);
}

// Runs f in a child process and returns what it printed, with how it ended
// unless it ended normally: a fatal stop prints its own message.
std::string in_child(const std::function<void()>& f) {
  ChildRun r = ts_run_in_child([&] {
    f();
    return 0;
  });
  std::string text = r.output;
  if (r.signal != 0)
    text += " signal " + std::to_string(r.signal);
  else if (r.status != 0 && r.status != 3)
    text += " exit " + std::to_string(r.status);
  return text;
}

class IndexFailure : public IndexSetTest {
 public:
  // A two-level tree of `keys` keys with compressed entries.
  void fill(int keys, int key_type = KEY_LEADING | KEY_TRAILING) {
    open_set({MemberShape{KEY, key_type}}, NODE, 4);
    for (int i = 1; i <= keys; ++i)
      ASSERT_EQ(idx_add_key(INDEX_FILE, key_of(i).data(), 100 * i, 0), 0);
  }
  void poke(int32_t at, const void* bytes, size_t n) {
    int fd = ::open((dir + "/TEST.IDX").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, n, at), long(n));
    ::close(fd);
  }
  void poke16(int32_t at, uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    poke(at, b, 2);
  }
  void poke32(int32_t at, int32_t v) {
    uint8_t b[4];
    eng_put_i32(b, v);
    poke(at, b, 4);
  }
  FileControl* index() { return member(); }
  int32_t root() { return idx_root(member()); }
  int32_t first_leaf() { return idx_entry_child(idx_get_node(root(), member()), 1); }
};

// Every kind of read and change on the damaged index, in a child; prints the
// first error met ("error N"), or "no error".
void use_index(int keys) {
  int16_t first = 0;
  auto seen = [&] {
    if (first == 0) first = engine_error;
  };
  uint8_t out[IDX_MAX_KEY];
  // Each call counts only for the error it leaves; positions are not looked at.
  for (int i = 1; i <= keys; ++i) {
    (void)idx_find_eq(INDEX_FILE, key_of(i).data());
    seen();
  }
  // In key order as the record reads go: each from the key before.
  int steps = 0;
  for (int32_t r = idx_find_first(INDEX_FILE, out); r != 0 && steps < 4 * keys; ++steps) {
    std::vector<uint8_t> at(out, out + KEY);
    r = idx_find_next(INDEX_FILE, at.data(), out);
  }
  seen();
  if (steps >= 4 * keys) std::printf("endless walk forwards ");
  steps = 0;
  for (int32_t r = idx_find_last(INDEX_FILE, out); r != 0 && steps < 4 * keys; ++steps) {
    std::vector<uint8_t> at(out, out + KEY);
    r = idx_find_prev(INDEX_FILE, at.data(), out);
  }
  seen();
  if (steps >= 4 * keys) std::printf("endless walk backwards ");
  (void)idx_find_ge(INDEX_FILE, key_of(keys + 5).data(), out);
  seen();
  (void)idx_add_key(INDEX_FILE, key_of(keys + 1).data(), 7, 0);
  seen();
  (void)idx_delete_key(INDEX_FILE, key_of(2).data(), 200);
  seen();
  std::printf("error %d", int(first));
}

TEST_F(IndexFailure, DamagedNodesGiveAnError) {
  constexpr int KEYS = 60;
  struct Case {
    const char* name;
    std::function<void(IndexFailure*)> damage;
    const char* outcome;  // "error" for any error code
  };
  const Case cases[] = {
      {"headers written over with text",
       [](IndexFailure* t) {
         std::string text(64, 'x');
         t->poke(0, text.data(), text.size());
       },
       "error"},
      {"node size in the header above the buffers'", [](IndexFailure* t) { t->poke16(2, 8192); },
       "error 36"},
      {"leaf count beyond its entries",
       [](IndexFailure* t) { t->poke16(t->first_leaf() + NODE_COUNT_OFFSET, 30000); }, "error 36"},
      {"leaf used bytes beyond the node",
       [](IndexFailure* t) { t->poke16(t->first_leaf() + NODE_USED_OFFSET, 0xFFFF); }, "error 36"},
      // Eight whole entries, each consistent, running over the high key.
      {"leaf entries over its high key",
       [](IndexFailure* t) {
         std::vector<uint8_t> leaf(NODE_HEADER_SIZE + 8 * 14, 0);
         leaf[NODE_COUNT_OFFSET] = 8;
         leaf[NODE_USED_OFFSET] = 8 * 14;
         leaf[NODE_LEAF_OFFSET] = 1;
         for (int i = 0; i < 8; ++i) {
           std::vector<uint8_t> k = key_of(i + 1);
           std::copy(k.begin(), k.end(), leaf.begin() + NODE_HEADER_SIZE + 14 * i + 6);
         }
         t->poke(t->first_leaf(), leaf.data(), leaf.size());
       },
       "error 36"},
      {"lead count beyond the key",
       [](IndexFailure* t) {
         uint8_t lead = 200;
         t->poke(t->first_leaf() + NODE_HEADER_SIZE + IDX_POINTER_SIZE, &lead, 1);
       },
       "error 36"},
      {"interior node without entries",
       [](IndexFailure* t) {
         int32_t r = t->root();
         t->poke16(r + NODE_COUNT_OFFSET, 0);
         t->poke16(r + NODE_USED_OFFSET, 0);
       },
       "error 36"},
      {"child beyond the end of the file",
       [](IndexFailure* t) { t->poke32(t->root() + NODE_HEADER_SIZE, 1 << 20); }, "error 36"},
      {"negative child", [](IndexFailure* t) { t->poke32(t->root() + NODE_HEADER_SIZE, -4096); },
       "error 35"},
      {"child 0", [](IndexFailure* t) { t->poke32(t->root() + NODE_HEADER_SIZE, 0); }, "error 36"},
      {"leaf linked to itself",
       [](IndexFailure* t) {
         int32_t leaf = t->first_leaf();
         t->poke32(leaf + NODE_RIGHT_OFFSET, leaf);
       },
       "error 36"},
      {"leaves linked in a ring",
       [](IndexFailure* t) {
         int32_t leaf = t->first_leaf();
         NodeBuffer* b = idx_get_node(leaf, t->index());
         int32_t second = b->right_sibling;
         t->poke32(second + NODE_RIGHT_OFFSET, leaf);
         t->poke32(leaf + NODE_LEFT_OFFSET, second);
       },
       "error 36"},
  };
  fill(KEYS);
  std::string base = dir + "/base.idx";
  ASSERT_EQ(std::system(("cp '" + dir + "/TEST.IDX' '" + base + "'").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("cp '" + base + "' '" + dir + "/TEST.IDX'").c_str()), 0);
    // The damage is done while the file is open, as another program would.
    c.damage(this);
    std::string said = in_child([] { use_index(KEYS); });
    if (std::string(c.outcome) == "error")
      EXPECT_TRUE(said.rfind("error ", 0) == 0 && said != "error 0") << said;
    else
      EXPECT_NE(said.find(c.outcome), std::string::npos) << said;
    EXPECT_EQ(said.find("endless"), std::string::npos) << said;
  }
}

// Every key of the index walked from the last with idx_step_prev, or -1
// when a step fails.
int keys_backwards() {
  uint8_t out[IDX_MAX_KEY];
  int n = 0;
  for (int32_t r = idx_find_last(INDEX_FILE, out); r != 0; r = idx_step_prev(INDEX_FILE, out)) ++n;
  return engine_error == 0 ? n : -1;
}

// A change whose n-th write fails, for every n through a change that splits
// the root and one that splits a leaf under it: the change fails, and the key
// is in the tree and counted, or neither. A removal leaves its key in; an
// insertion leaves it out unless the failure came after the leaf linking it
// in was written. Both walks see every key, no buffer keeps a failed write to
// do later, and closing works.
TEST_F(IndexFailure, FailedWritesLeaveTheKeyCountedOrOut) {
  struct Case {
    const char* name;
    int keys;             // in the tree before
    int change;           // key added (> 0) or removed (< 0)
    bool can_stay;        // some failures come after the key is in
    bool packed = false;  // leaves filled to their limit: key 3 then splits the first
  };
  const Case cases[] = {
      {"add splitting the root leaf", 7, 8, true},
      {"add splitting a leaf with a right neighbour", 40, 2, true, true},
      {"add without a split", 40, 0, false},
      {"remove", 40, -20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (opened) close_index_set();
    opened = false;
    make_index_set(dir, {MemberShape{KEY, 0}}, NODE);
    ASSERT_EQ(open_index_set(dir, 1, NODE, 4), 0);
    opened = true;
    // Split mode 1 keeps 6 of 8 entries: a 7th (key 5) fills the first leaf.
    int16_t mode = c.packed ? 1 : 0;
    for (int i = 1; i <= c.keys; ++i)
      ASSERT_EQ(idx_add_key(INDEX_FILE, key_of(2 * i).data(), 100 * i, mode), 0);
    int before = c.keys;
    if (c.packed) {
      ASSERT_EQ(idx_add_key(INDEX_FILE, key_of(5).data(), 77, 0), 0);
      ++before;
    }
    std::string base = dir + "/base.idx";
    ASSERT_EQ(std::system(("cp '" + dir + "/TEST.IDX' '" + base + "'").c_str()), 0);
    // An odd key goes in between the even ones.
    int k = c.packed        ? 3
            : c.change > 0  ? 2 * c.change
            : c.change == 0 ? 2 * c.keys - 1
                            : -2 * c.change;
    bool adding = c.change >= 0;
    int32_t position = adding ? 999 : 100 * (k / 2);
    bool present_before = !adding;
    int failed = 0, stayed = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(n);
      close_index_set();
      ASSERT_EQ(std::system(("cp '" + base + "' '" + dir + "/TEST.IDX'").c_str()), 0);
      os_fault_install();
      ASSERT_EQ(open_index_set(dir, 1, NODE, 4), 0);
      int writes = os_fault_writes();
      os_fault_fail_write(n, ENOSPC, false);
      int16_t rc = adding ? idx_add_key(INDEX_FILE, key_of(k).data(), position, 0)
                          : idx_delete_key(INDEX_FILE, key_of(k).data(), position);
      bool fired = os_fault_writes() - writes >= n;
      for (int i = 0; i < eng_node_count; ++i) EXPECT_NE(eng_node_buffers[i].state, 'y') << i;
      os_fault_clear();
      if (!fired) {
        EXPECT_EQ(rc, 0);
        os_fault_remove();
        break;
      }
      EXPECT_NE(rc, 0);
      ++failed;
      bool present = idx_find_eq(INDEX_FILE, key_of(k).data()) != 0;
      if (present != present_before) {
        ++stayed;
        EXPECT_TRUE(adding);
      }
      std::string problems;
      IdxVerifyResult v = idx_verify_member(
          member(),
          [&](const char* t) {
            problems += t;
            problems += "\n";
          },
          nullptr);
      EXPECT_EQ(v.keys, before + (present != present_before ? 1 : 0)) << problems;
      EXPECT_EQ(idx_key_count(member()), v.keys);
      EXPECT_EQ(keys_backwards(), v.keys);
      // Nothing is left waiting to be written: closing must not stop.
      close_index_set();
      os_fault_remove();
      ASSERT_EQ(open_index_set(dir, 1, NODE, 4), 0);
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(stayed > 0, c.can_stay) << failed;
  }
}

}  // namespace
