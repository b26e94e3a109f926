// Random adds, rewrites, deletes and reads through the record operations on a
// data file with two indexes (host and member of one index file), checked
// against a model, for each key type of the host index with and without
// duplicates; `cardset check` is clean afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "index.h"
#include "index_fixture.h"

namespace {

// Runs a random sequence of adds, rewrites and deletes on one data file and its two indexes, and
// applies each successful change to an in-memory map as well. The map predicts what every call
// must return and, sorted by a reference comparison, the order in which both indexes must yield
// the records. Before a rewrite or delete the record is read through the member index, because
// those calls take no position and act on the current record. The set is closed before the
// external check program runs on its directory.
constexpr int16_t HOST = 1, MEMBER = 2, DATA = 3;
constexpr int RECORD = 64;
constexpr int KEY1 = 8;  // record bytes 0-7 form the host's key
constexpr int KEY2 = 6;  // record bytes 8-13 the member's (type 12, duplicates)

using Record = std::vector<uint8_t>;
// With duplicates the record's position follows the key, most significant byte first, so 300
// becomes 0, 0, 1, 44. Equal keys thus stay distinct, and comparing these bytes in order compares
// the positions as numbers.
Key index_key(const Record& r, int offset, int length, bool dups, int32_t position) {
  Key k(r.begin() + offset, r.begin() + offset + length);
  if (dups)
    for (int i = 0; i < 4; ++i) k.push_back(uint8_t(uint32_t(position) >> (24 - 8 * i)));
  return k;
}

struct Config {
  const char* name;
  int key_type;
  int duplicates;
};

class IsamDifferential : public ::testing::TestWithParam<Config> {
 protected:
  TempDir tmp{"orvane-isamdiff", TempPlace::memory};
  std::string dir = tmp.path, cardset;
  // The fixed seed gives each parameter the same random numbers on every run, so a failure can be
  // repeated.
  std::mt19937 rng{2024};
  std::map<int32_t, Record> live;  // position -> record

  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    cardset = std::string(std::getenv("ORVANE_BUILD_DIR")) + "/cardset";
    const Config c = GetParam();
    std::ofstream ddl(dir + "/ORVANE.DDL");
    // Key lengths include the four position bytes: the host has 8, or 12 with duplicates, and the
    // member 10. The segments "0 8" and "8 6" must agree with KEY1 and KEY2.
    ddl << "6 2 4 2\n0 LOCKS.DAT 16 0 1 0\n3 DATA.DAT 64 4096 1 2\n"
        << "1 DATA.IDX " << KEY1 + 4 * c.duplicates << ' ' << c.key_type << ' ' << c.duplicates
        << " 1 4096 1 0 32 1\n0 8 0\n"
        << "2 " << KEY2 + 4 << " 12 1 0 32 1\n8 6 0\n";
    ddl.close();
    // A 256-byte node cannot hold more than 21 keys of 12 bytes, so a few hundred records already
    // need many nodes.
    ASSERT_EQ(std::system((ts_shell_quote(cardset) + " make " +
                           ts_shell_quote(dir + "/ORVANE.DDL") + " --node-size 256")
                              .c_str()),
              0);
    ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  }
  void TearDown() override { isam_close(); }

  Record random_record() {
    Record r(RECORD, '.');
    const Config c = GetParam();
    int len = 1 + int(rng() % KEY1);
    for (int i = 0; i < KEY1; ++i) {
      // Number keys use only the bytes 0, 100 and 200; 200 has its top bit set, so signed and
      // unsigned comparison would order it differently.
      if ((c.key_type & ~16) == 1) {
        r[size_t(i)] = uint8_t(rng() % 3 * 100);
      } else {
        // Mixed case, blanks inside the text and blank padding after len give the folding and
        // blank-related key types keys that differ in bytes.
        r[size_t(i)] = i < len ? uint8_t("AAbBc "[rng() % 6]) : ' ';
      }
    }
    for (int i = 0; i < KEY2; ++i) r[size_t(KEY1 + i)] = uint8_t("XXY "[rng() % 4]);
    // These bytes belong to no key and tell records with equal keys apart when walks are compared.
    for (int i = 20; i < 30; ++i) r[size_t(i)] = uint8_t('a' + rng() % 26);
    return r;
  }

  // Equality is decided by the key type's comparison, not by raw bytes. A rewrite passes its own
  // position as except, so keeping its key is no clash; an add passes 0, which is no record's
  // position.
  bool host_clash(const Record& r, int32_t except) const {
    const Config c = GetParam();
    if (c.duplicates) return false;
    Key k = index_key(r, 0, KEY1, false, 0);
    for (const auto& [p, other] : live)
      if (p != except &&
          reference_compare(index_key(other, 0, KEY1, false, 0), k, c.key_type, false) == 0)
        return true;
    return false;
  }

  // The records of one index in its order, as the model has them.
  std::vector<Record> expected(int16_t index) const {
    const Config c = GetParam();
    std::vector<std::pair<Key, int32_t>> keys;
    for (const auto& [p, r] : live) {
      keys.emplace_back(index == HOST ? index_key(r, 0, KEY1, c.duplicates, p)
                                      : index_key(r, KEY1, KEY2, true, p),
                        p);
    }
    int type = index == HOST ? c.key_type : 12;
    bool dups = index == HOST ? c.duplicates : true;
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      return reference_compare(a.first, b.first, type, dups) < 0;
    });
    std::vector<Record> out;
    for (const auto& kp : keys) out.push_back(live.at(kp.second));
    return out;
  }

  void expect_walks() {
    for (int16_t index : {HOST, MEMBER}) {
      SCOPED_TRACE(index);
      std::vector<Record> want = expected(index), forward, backward;
      Record a(RECORD), b(RECORD);
      // The loop stops at any nonzero result, so the error is checked afterwards to tell the end
      // of the index from a failure.
      for (int16_t rc = isam_read_first(index, a.data()); rc == 0;
           rc = isam_read_next(index, a.data()))
        forward.push_back(a);
      EXPECT_EQ(isam_error, ERR_NOT_FOUND);
      for (int16_t rc = isam_read_last(index, b.data()); rc == 0;
           rc = isam_read_prev(index, b.data()))
        backward.insert(backward.begin(), b);
      EXPECT_EQ(forward, want);
      EXPECT_EQ(backward, want);
      EXPECT_EQ(idx_key_count(&eng_files[index]), int32_t(live.size()));
    }
  }
};

TEST_P(IsamDifferential, MatchesModel) {
  Record current(RECORD), changed(RECORD);
  for (int step = 0; step < 1000; ++step) {
    // Half the steps add, a third rewrite and a sixth delete, so the set tends to grow; an empty
    // set forces an add.
    unsigned op = live.empty() ? 0 : unsigned(rng() % 6);
    if (op <= 2) {
      Record r = random_record();
      bool clash = host_clash(r, 0);
      int16_t rc = isam_add_record(DATA, r.data());
      ASSERT_EQ(rc, clash ? ERR_DUPLICATE_KEY : 0);
      if (!clash) live[eng_defs[DATA].cur_position] = r;
      continue;
    }
    auto it = live.begin();
    std::advance(it, long(rng() % live.size()));
    int32_t p = it->first;
    // Reach the record through the member, at or above its key.
    Key k = index_key(it->second, KEY1, KEY2, true, p);
    // The key ends in the position, so this finds exactly the chosen record even among duplicates,
    // and makes it current for the change below.
    ASSERT_EQ(isam_read_ge(MEMBER, k.data(), current.data()), 0);
    ASSERT_EQ(eng_defs[DATA].cur_position, p);
    ASSERT_EQ(current, it->second);
    if (op <= 4) {
      changed = random_record();
      bool clash = host_clash(changed, p);
      ASSERT_EQ(isam_rewrite_record(DATA, changed.data()), clash ? ERR_DUPLICATE_KEY : 0);
      // A record whose keys change moves to a new slot.
      if (!clash) {
        // Erasing comes first: if the position did not change, the opposite order would remove the
        // new entry.
        live.erase(it);
        live[eng_defs[DATA].cur_position] = changed;
      }
    } else {
      ASSERT_EQ(isam_delete_record(DATA), 0);
      live.erase(it);
    }
    if (step % 500 == 499) expect_walks();
  }
  // Adds leave the step early and skip the periodic walk, so the final state is walked here.
  expect_walks();
  ASSERT_EQ(isam_close(), 0);
  ChildRun check = ts_run_program({cardset, "check", dir});
  EXPECT_EQ(check.status, 0) << check.output;
  // TearDown closes the set, so it is opened again after the check.
  ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, IsamDifferential,
                         ::testing::Values(Config{"plain", 0, 0}, Config{"plain_dups", 0, 1},
                                           Config{"number", 1, 0}, Config{"number_dups", 1, 1},
                                           Config{"leading", 4, 0}, Config{"leading_dups", 4, 1},
                                           Config{"trailing", 8, 0}, Config{"trailing_dups", 8, 1},
                                           Config{"both", 12, 0}, Config{"both_dups", 12, 1},
                                           Config{"folded", 16, 0}, Config{"folded_dups", 16, 1}),
                         [](const ::testing::TestParamInfo<Config>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
