// Many random adds, deletes and reads through the idx_ operations, checked
// against a std::map, for each key type with and without duplicates and for an
// index file of two members; the tree is verified along the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index_fixture.h"

namespace {

// The order the index promises, written out independently of the engine.
struct KeyOrder {
  // The map carries these settings in its comparator. A default-built KeyOrder has both at zero,
  // so Model must hand its own to the map's constructor.
  int key_type;
  int duplicates;
  bool operator()(const Key& a, const Key& b) const { return compare(a, b) < 0; }
  int compare(const Key& a, const Key& b) const {
    return reference_compare(a, b, key_type, duplicates != 0);
  }
};

// The name becomes the last part of the generated test's name, so it has to be unique among the
// values and hold only letters, digits and underscores.
struct Config {
  const char* name;
  int key_type;
  int duplicates;
};

// One member under test with its model.
struct Model {
  int16_t file;
  // Full length of the stored key. With duplicates allowed, the last 4 bytes are the position, so
  // 12 leaves 8 bytes of text.
  int key_length;
  Config config;
  std::map<Key, int32_t, KeyOrder> keys;  // full key (suffix included) -> position
  Model(int16_t f, int length, Config c)
      : file(f), key_length(length), config(c), keys(KeyOrder{c.key_type, c.duplicates}) {}
};

// Drives random operations on members and compares every result.
struct Driver {
  // The fixed seed gives each Driver the same sequence of operations, so a failing step can be
  // repeated.
  std::mt19937 rng{12345};

  int app_length(const Model& m) const { return m.key_length - (m.config.duplicates ? 4 : 0); }

  // Keys with shared prefixes and trailing blanks, so compression has work.
  Key random_key(const Model& m) {
    // Blanks fill the suffix too; with duplicates the caller must still write a position there
    // with put_position.
    Key k(size_t(m.key_length), ' ');
    int app = app_length(m);
    if ((m.config.key_type & ~16) == 1) {
      // Gives bytes 0, 60, 120 or 180; the last has its high bit set, so signed and unsigned
      // comparison would order it differently.
      for (int i = 0; i < app; ++i) k[size_t(i)] = uint8_t(rng() % 4 * 60);
    } else {
      static const char alphabet[] = "AABBab Z";
      int len = 1 + int(rng() % unsigned(app));
      for (int i = 0; i < len; ++i) k[size_t(i)] = uint8_t(alphabet[rng() % 8]);
    }
    return k;
  }
  static void put_position(Key& k, int32_t p) {
    size_t n = k.size();
    // Most significant byte first: position 258 is stored as 0, 0, 1, 2.
    for (int i = 0; i < 4; ++i) k[n - 4 + size_t(i)] = uint8_t(uint32_t(p) >> (24 - 8 * i));
  }
  // Starts at 1 because the find operations answer 0 when there is no key.
  int32_t random_position() { return int32_t(1 + rng() % 100000); }

  // With duplicates the position is part of the key, so the same text at another position is a new
  // entry. Without them an equal key is refused whatever its position, and the model keeps the
  // first one.
  void add(Model& m) {
    Key k = random_key(m);
    int32_t p = random_position();
    if (m.config.duplicates) put_position(k, p);
    bool present = m.keys.count(k) > 0;
    int16_t rc = idx_add_key(m.file, k.data(), p, 0);
    if (present) {
      ASSERT_EQ(rc, ERR_DUPLICATE_KEY);
    } else {
      ASSERT_EQ(rc, 0);
      m.keys.emplace(k, p);
    }
  }

  void remove(Model& m) {
    Key k;
    int32_t p;
    if (!m.keys.empty() && rng() % 4 != 0) {
      auto it = m.keys.begin();
      std::advance(it, long(rng() % m.keys.size()));
      k = it->first;
      p = it->second;
      // Without duplicates this must be refused as belonging to another record, and the entry
      // stays.
      if (rng() % 5 == 0) p += 1;  // wrong position
    } else {
      k = random_key(m);
      p = random_position();
      if (m.config.duplicates) put_position(k, p);
    }
    auto it = m.keys.find(k);
    int16_t rc = idx_delete_key(m.file, k.data(), p);
    int16_t want = 0;
    // The position argument decides, not the suffix already in the key. If k ends in 7 and p is 8,
    // the entry sought is the same text with 8: it is deleted if present, otherwise the key is not
    // found.
    if (m.config.duplicates) {
      Key full = k;
      put_position(full, p);
      it = m.keys.find(full);
      want = it == m.keys.end() ? ERR_KEY_NOT_FOUND : 0;
    } else if (it == m.keys.end()) {
      want = ERR_KEY_NOT_FOUND;
    } else if (it->second != p) {
      want = ERR_KEY_OTHER_RECORD;
    }
    ASSERT_EQ(rc, want);
    // Here the iterator stands at the entry for p, which after a changed position may differ from
    // the one picked above.
    if (want == 0) m.keys.erase(it);
  }

  // The map's end stands for no such key: the position must then be 0 and the first byte of the
  // buffer cleared.
  void expect_result(const Model& m, int32_t got, const Key& out,
                     std::map<Key, int32_t, KeyOrder>::const_iterator want, const char* op) {
    if (want == m.keys.end()) {
      EXPECT_EQ(got, 0) << op;
      EXPECT_EQ(out[0], 0) << op;
      return;
    }
    EXPECT_EQ(got, want->second) << op;
    EXPECT_EQ(out, want->first) << op;
  }

  void read(Model& m) {
    Key probe = random_key(m);
    if (m.config.duplicates) put_position(probe, random_position());
    // The filler is neither zero nor a byte random_key makes, so a buffer left unwritten shows up.
    Key out(size_t(m.key_length), 0xAA);
    const auto& keys = m.keys;
    auto end = keys.end();
    switch (rng() % 5) {
      case 0: {
        // A random probe seldom hits a stored key, so about half the time the lowest one is used.
        if (!keys.empty() && rng() % 2) probe = keys.begin()->first;
        auto it = keys.find(probe);
        EXPECT_EQ(idx_find_eq(m.file, probe.data()), it == end ? 0 : it->second) << "eq";
        break;
      }
      case 1:
        expect_result(m, idx_find_ge(m.file, probe.data(), out.data()), out,
                      keys.lower_bound(probe), "ge");
        break;
      case 2:
        expect_result(m, idx_find_next(m.file, probe.data(), out.data()), out,
                      keys.upper_bound(probe), "next");
        break;
      case 3: {
        // The key before the first one not below the probe is the highest one strictly below it.
        // If that bound is the beginning, nothing lies below, which also covers an empty map.
        auto it = keys.lower_bound(probe);
        expect_result(m, idx_find_prev(m.file, probe.data(), out.data()), out,
                      it == keys.begin() ? end : std::prev(it), "prev");
        break;
      }
      default: {
        auto it = keys.upper_bound(probe);
        it = it == keys.begin() ? end : std::prev(it);
        int32_t got = idx_find_le(m.file, probe.data(), out.data());
        if (it != end && keys.key_comp().compare(it->first, probe) == 0) {
          // An equal key is answered with the caller's own key.
          EXPECT_EQ(got, it->second) << "le";
          EXPECT_EQ(out, probe) << "le";
        } else {
          expect_result(m, got, out, it, "le");
        }
        break;
      }
    }
    // A result of 0 can also mean failure; only the error code tells that from no key.
    ASSERT_EQ(engine_error, 0);
  }

  void expect_whole(Model& m) {
    Key out(size_t(m.key_length));
    std::vector<std::pair<Key, int32_t>> forward, backward;
    for (int32_t p = idx_find_first(m.file, out.data()); p != 0;
         p = idx_step_next(m.file, out.data()))
      forward.emplace_back(out, p);
    for (int32_t p = idx_find_last(m.file, out.data()); p != 0;
         p = idx_step_prev(m.file, out.data()))
      backward.emplace_back(out, p);
    // The lists are compared byte for byte, not by KeyOrder, so the stored spelling of each key
    // must survive as well.
    std::vector<std::pair<Key, int32_t>> want(m.keys.begin(), m.keys.end());
    EXPECT_EQ(forward, want);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, want);
    EXPECT_EQ(idx_key_count(&eng_files[m.file]), int32_t(m.keys.size()));
    std::string problems;
    IdxVerifyResult r = idx_verify_member(
        &eng_files[m.file], [&](const char* t) { problems += std::string(t) + "\n"; }, nullptr);
    EXPECT_EQ(r.problems, 0) << problems;
  }

  void run(std::vector<Model>& models, int steps) {
    for (int step = 1; step <= steps; ++step) {
      Model& m = models[rng() % models.size()];
      // Half the steps add, a quarter remove and a quarter read, which lets the tree grow.
      unsigned op = rng() % 8;
      if (op < 4) {
        add(m);
      } else if (op < 6) {
        remove(m);
      } else {
        read(m);
      }
      // A failed ASSERT leaves only the helper it stands in, so the loop has to stop itself before
      // the model and index drift apart.
      if (::testing::Test::HasFatalFailure()) return;
      if (step % 1000 == 0)
        for (Model& each : models) expect_whole(each);
    }
    for (Model& each : models) expect_whole(each);
  }
};

class Differential : public IndexSetTest, public ::testing::WithParamInterface<Config> {};

TEST_P(Differential, MatchesMap) {
  Config c = GetParam();
  MemberShape shape;
  shape.key_length = 12;
  shape.key_type = c.key_type;
  shape.duplicates = c.duplicates;
  open_set({shape}, 128);
  // Length and config must match the shape above, since the model sizes its buffers and orders its
  // keys by them.
  std::vector<Model> models{Model(INDEX_FILE, 12, c)};
  Driver().run(models, 4000);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, Differential,
                         ::testing::Values(Config{"plain", 0, 0}, Config{"plain_dups", 0, 1},
                                           Config{"number", 1, 0}, Config{"number_dups", 1, 1},
                                           Config{"leading", 4, 0}, Config{"leading_dups", 4, 1},
                                           Config{"trailing", 8, 0}, Config{"trailing_dups", 8, 1},
                                           Config{"both", 12, 0}, Config{"both_dups", 12, 1},
                                           Config{"folded", 16, 0}, Config{"folded_dups", 16, 1}),
                         [](const ::testing::TestParamInfo<Config>& i) {
                           return std::string(i.param.name);
                         });

// Steps fall on either member at random, and both are compared whole, so a change that leaked into
// the other member would show.
TEST_F(IndexSetTest, TwoMembersOfOneFileStayApart) {
  MemberShape a, b;
  a.key_length = 12;
  a.key_type = 12;
  b.key_length = 16;
  b.key_type = 0;
  b.duplicates = 1;
  open_set({a, b}, 256);
  std::vector<Model> models{Model(INDEX_FILE, 12, Config{"a", 12, 0}),
                            Model(INDEX_FILE + 1, 16, Config{"b", 0, 1})};
  Driver().run(models, 4000);
}

}  // namespace
