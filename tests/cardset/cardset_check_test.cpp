// `cardset check` and `cardset dump` on a card file set filled through the
// record operations: clean after many random adds, rewrites and deletes
// checked against a std::map; each kind of damage reported, never fatal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "index.h"
#include "index_fixture.h"

namespace {

// Drives the cardset tool as a child process and judges it by exit status and by pieces of its
// text. The fixture makes a new set with `init` for each test; fill() then loads it and keeps a
// map of the cards it must hold. Damage is made in two ways: with_set() opens the engine, so one
// index or record operation can be done without its counterpart, and patch() writes raw bytes into
// a file. What the tool prints is then compared with the map or with the damage just made.
constexpr int16_t CARD_INDEX = 1;
constexpr int16_t CARD_DATA = 2;
constexpr int RECORD = 342;

// ORVANE_BUILD_DIR must be set: getenv otherwise returns null, from which no std::string can be
// built.
std::string cardset() { return std::string(std::getenv("ORVANE_BUILD_DIR")) + "/cardset"; }

struct ToolRun {
  int status;
  std::string out;
};

// `cardset ARGS` through sh, its standard output and error together.
ToolRun run_tool(const std::string& args) {
  // Only the tool's path is quoted here. The arguments reach the shell as they stand, so callers
  // put their own quotes around paths.
  ChildRun r = ts_run_program({"/bin/sh", "-c", ts_shell_quote(cardset()) + " " + args});
  // A tool killed by a signal gives -1, which matches none of the statuses 0, 1 and 2 the tests
  // expect, so a crash fails them.
  return {r.signal != 0 ? -1 : r.status, r.output};
}

// The card key: bytes 2-5, 22-25 and 42-43 of the record.
std::string card_key(const std::vector<uint8_t>& r) {
  // The parts join to 4 + 4 + 2 = 10 bytes. std::string compares them as unsigned bytes, so the
  // map's order is the order the index is expected to give.
  std::string k;
  k.append(reinterpret_cast<const char*>(&r[2]), 4);
  k.append(reinterpret_cast<const char*>(&r[22]), 4);
  k.append(reinterpret_cast<const char*>(&r[42]), 2);
  return k;
}

// The ten key bytes take only the letters A to D, so a key with any other letter cannot clash with
// a filled card. Bytes 100-109 lie outside the key and help tell cards of equal key apart.
std::vector<uint8_t> random_card(std::mt19937& rng) {
  std::vector<uint8_t> r(RECORD, ' ');
  for (int i : {2, 3, 4, 5, 22, 23, 24, 25, 42, 43}) r[size_t(i)] = uint8_t('A' + rng() % 4);
  for (int i = 100; i < 110; ++i) r[size_t(i)] = uint8_t('a' + rng() % 26);
  return r;
}

class CardsetCheck : public ::testing::Test {
 protected:
  // Must stay declared before dir, whose initializer reads tmp.path.
  TempDir tmp{"orvane-check", TempPlace::memory};
  std::string dir = tmp.path + "/set";
  std::string param() const { return dir + "/ORVANE.DDL"; }

  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    ToolRun init = run_tool("init '" + dir + "'");
    ASSERT_EQ(init.status, 0) << init.out;
  }

  // Random adds, rewrites and deletes through the record operations, with
  // the cards expected by key; the set is closed afterwards.
  void fill(int steps, std::map<std::string, std::vector<uint8_t>>* cards) {
    ASSERT_EQ(isam_open(param().c_str()), 0);
    // The fixed seed repeats the same steps on each run, so a failure can be reproduced.
    std::mt19937 rng(99);
    std::vector<uint8_t> current(RECORD), changed(RECORD);
    for (int i = 0; i < steps; ++i) {
      // 0 and 1 add, 2 rewrites, 3 deletes, so the set grows by about one card in four steps: some
      // 750 after 3000. An empty map forces an add, as the other operations need a card to pick
      // and `rng() % 0` is undefined.
      unsigned op = cards->empty() ? 0 : rng() % 4;
      if (op <= 1) {
        std::vector<uint8_t> r = random_card(rng);
        int16_t rc = isam_add_record(CARD_DATA, r.data());
        if (cards->count(card_key(r))) {
          // The map keeps the earlier card, so a later read of this key would show if the refused
          // add had replaced it.
          ASSERT_EQ(rc, ERR_DUPLICATE_KEY);
        } else {
          ASSERT_EQ(rc, 0);
          (*cards)[card_key(r)] = r;
        }
        continue;
      }
      auto it = cards->begin();
      std::advance(it, long(rng() % cards->size()));
      std::string k = it->first;
      // Rewrite and delete are given no key or position; they act on the record this read has made
      // current.
      ASSERT_EQ(isam_read_eq(CARD_INDEX, k.data(), current.data()), 0);
      ASSERT_EQ(current, it->second);
      if (op == 2) {
        changed = random_card(rng);
        int16_t rc = isam_rewrite_record(CARD_DATA, changed.data());
        // A rewrite that keeps its own key is no clash; only a key held by another card must be
        // refused.
        bool clash = card_key(changed) != k && cards->count(card_key(changed));
        if (clash) {
          ASSERT_EQ(rc, ERR_DUPLICATE_KEY);
        } else {
          ASSERT_EQ(rc, 0);
          // Erase before storing: if the key is unchanged, the other order would remove the card
          // just stored.
          cards->erase(k);
          (*cards)[card_key(changed)] = changed;
        }
      } else {
        ASSERT_EQ(isam_delete_record(CARD_DATA), 0);
        cards->erase(k);
      }
    }
    // Every card in key order, both ways.
    std::vector<uint8_t> r(RECORD);
    std::vector<std::string> forward, backward;
    // Any nonzero result ends the walk, so one that fails half-way leaves a short list and the
    // comparison below catches it.
    for (int16_t rc = isam_read_first(CARD_INDEX, r.data()); rc == 0;
         rc = isam_read_next(CARD_INDEX, r.data()))
      forward.push_back(card_key(r));
    // Each key goes in at the front, which turns the descending walk into ascending order for the
    // same comparison.
    for (int16_t rc = isam_read_last(CARD_INDEX, r.data()); rc == 0;
         rc = isam_read_prev(CARD_INDEX, r.data()))
      backward.insert(backward.begin(), card_key(r));
    std::vector<std::string> want;
    for (const auto& [key, card] : *cards) want.push_back(key);
    EXPECT_EQ(forward, want);
    EXPECT_EQ(backward, want);
    ASSERT_EQ(isam_close(), 0);
  }

  // Changes the set through the engine while it is open.
  void with_set(const std::function<void()>& change) {
    ASSERT_EQ(isam_open(param().c_str()), 0);
    // A failed ASSERT inside the callback returns from the callback only, so the set is still
    // closed below.
    change();
    ASSERT_EQ(isam_close(), 0);
  }

  // Goes round the engine, so no index entry, count or chain is adjusted to the new bytes. The
  // offset counts from the start of the file.
  void patch(const std::string& file, long offset, const std::vector<uint8_t>& bytes) {
    int fd = ::open((dir + "/" + file).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), long(bytes.size()));
    ::close(fd);
  }
  int32_t header_field(const std::string& file, long offset) {
    int fd = ::open((dir + "/" + file).c_str(), O_RDONLY);
    uint8_t b[4] = {};
    // EXPECT, because ASSERT cannot be used in a function that returns a value; the zeroed buffer
    // keeps the result defined after a failed read.
    EXPECT_EQ(pread(fd, b, 4, offset), 4);
    ::close(fd);
    return eng_get_i32(b);
  }
};

TEST_F(CardsetCheck, CleanAfterRandomChangesAndDumpListsTheKeys) {
  std::map<std::string, std::vector<uint8_t>> cards;
  fill(3000, &cards);
  ToolRun check = run_tool("check '" + dir + "'");
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find(std::to_string(cards.size()) + " live records"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("clean"), std::string::npos) << check.out;

  ToolRun dump = run_tool("dump '" + dir + "' 1");
  ASSERT_EQ(dump.status, 0) << dump.out;
  std::string want;
  for (const auto& [key, card] : cards) {
    // Two digits and the terminating null: 'A' gives "41", so a ten-byte key prints as 20 digits.
    char hex[3];
    for (unsigned char c : key) {
      std::snprintf(hex, sizeof hex, "%02X", c);
      want += hex;
    }
    want += "\t";
    want += "*\n";
  }
  // Keys in order; positions are whatever the allocation gave.
  std::string got;
  // Each line is key, tab, position. The position is swapped for `*` to match the wanted text and
  // is itself only required to be above zero.
  for (size_t at = 0; at < dump.out.size();) {
    size_t tab = dump.out.find('\t', at), end = dump.out.find('\n', at);
    ASSERT_NE(tab, std::string::npos);
    got += dump.out.substr(at, tab - at) + "\t*\n";
    EXPECT_GT(std::atol(dump.out.c_str() + tab + 1), 0);
    at = end + 1;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(run_tool("dump '" + dir + "' 2").status, 1);  // a data file
}

// Checks beside a real import, which is half-way through an add again and
// again: none reports a problem, and damage made meanwhile is reported by
// every check after it, and nothing else.
TEST_F(CardsetCheck, BesideAnImportOnlyRealDamageIsReported) {
  std::map<std::string, std::vector<uint8_t>> cards;
  fill(300, &cards);
  // Imports of new cards one after the other until told to stop.
  const std::string stop = tmp.path + "/stop";
  pid_t importer = ts_start_child([&] {
    for (int k = 0; access(stop.c_str(), F_OK) != 0; ++k) {
      std::string csv = "first_name,last_name,email\n";
      for (int i = 0; i < 100; ++i)
        csv += "Imp" + std::to_string(k) + "x" + std::to_string(i) + ",Side" +
               std::to_string(i % 9) + ",i" + std::to_string(k) + "-" + std::to_string(i) +
               "@x.example\n";
      std::string file = tmp.path + "/in" + std::to_string(k) + ".csv";
      if (!ts_write_file(file, csv)) return 1;
      ChildRun r = ts_run_program({cardset(), "import", dir, file});
      if (r.status != 0) return 2;
    }
    return 0;
  });
  ASSERT_GT(importer, 0);
  // `expected` packs two pieces into one literal with a null between them: "is missing" is 10
  // long, so the second starts at offset 11. A caller with nothing to look for must still pass
  // "\0", since a plain "" would send the second pointer past its end.
  auto checks = [&](int count, int problems, const char* expected) {
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE("check " + std::to_string(i + 1));
      ToolRun check = run_tool("check '" + dir + "'");
      EXPECT_EQ(check.status, problems ? 1 : 0) << check.out;
      std::string summary = problems == 0   ? "clean"
                            : problems == 1 ? "1 problem\n"
                                            : std::to_string(problems) + " problems\n";
      EXPECT_NE(check.out.find(summary), std::string::npos) << check.out;
      for (const char* piece : {expected, expected + std::strlen(expected) + 1})
        EXPECT_NE(check.out.find(piece), std::string::npos) << check.out;
    }
  };
  checks(40, 0, "\0");

  // A key taken out, and a record's first name changed behind the engine's back.
  auto it = cards.begin();
  // The declarators are evaluated left to right, so `lost` is the first key and `changed` the
  // second: two different cards, hence two separate problems.
  const std::string lost = it->first, changed = (++it)->first;
  int32_t changed_at = 0;
  with_set([&] {
    std::vector<uint8_t> r(RECORD);
    ASSERT_EQ(isam_read_eq(CARD_INDEX, lost.data(), r.data()), 0);
    // Takes away the index entry alone and leaves the record live. The read above set the
    // cur_position that must go with the key.
    ASSERT_EQ(idx_delete_key(CARD_INDEX, reinterpret_cast<const uint8_t*>(lost.data()),
                             eng_defs[CARD_DATA].cur_position),
              0);
    ASSERT_EQ(isam_read_eq(CARD_INDEX, changed.data(), r.data()), 0);
    changed_at = eng_defs[CARD_DATA].cur_position;
  });
  // Bytes 22 and 23 belong to the key. Filled keys hold only A to D, so the record now gives a key
  // other than the one its index entry holds.
  patch("CARDS.DAT", changed_at + 22, {'Z', 'z'});
  checks(10, 2, "is missing\0the record gives");

  ASSERT_TRUE(ts_write_file(stop, ""));
  EXPECT_EQ(ts_wait_child(importer).status, 0);
}

TEST_F(CardsetCheck, ReportsEachKindOfDamage) {
  std::map<std::string, std::vector<uint8_t>> cards;
  fill(600, &cards);
  std::string clean = dir + ".clean";
  // Copied once, while the set is closed; every case starts from this copy, so damage never adds
  // up.
  ASSERT_EQ(std::system(("cp -r '" + dir + "' '" + clean + "'").c_str()), 0);
  const std::string first_key = cards.begin()->first;

  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* expected;  // a piece of the report
    int most_lines = 0;    // problem lines at most; 0 for any number
  } cases[] = {
      {"a record without its key",
       [&] {
         with_set([&] {
           std::vector<uint8_t> r(RECORD);
           ASSERT_EQ(isam_read_eq(CARD_INDEX, first_key.data(), r.data()), 0);
           ASSERT_EQ(idx_delete_key(CARD_INDEX, reinterpret_cast<const uint8_t*>(first_key.data()),
                                    eng_defs[CARD_DATA].cur_position),
                     0);
         });
       },
       "is missing"},
      {"a key leading to no record",
       [&] {
         with_set([&] {
           // Ten Z's cannot equal a filled key, and position 7 lies before the first record slot.
           ASSERT_EQ(idx_add_key(CARD_INDEX, reinterpret_cast<const uint8_t*>("ZZZZZZZZZZ"), 7, 0),
                     0);
         });
       },
       "which is no live record"},
      {"a key count off by one",
       [&] {
         int32_t n = header_field("CARDS.IDX", 20);
         // Low byte first. Two zero high bytes are enough, as 600 steps cannot leave more than 600
         // cards.
         patch("CARDS.IDX", 20, {uint8_t(n + 1), uint8_t((n + 1) >> 8), 0, 0});
       },
       "key count"},
      {"a node of another member",
       [&] { patch("CARDS.IDX", header_field("CARDS.IDX", 40) + 13, {5}); }, "owner 5"},
      {"entry bytes beyond the node",
       [&] {
         // The field at 40 gives the node's position; F0 FF, low byte first, claims 65520 bytes of
         // entries.
         patch("CARDS.IDX", header_field("CARDS.IDX", 40) + 10, {0xF0, 0xFF});
       },
       "bytes of entries"},
      {"a free chain in a cycle",
       [&] {
         int32_t p = 0;
         with_set([&] {
           std::vector<uint8_t> r(RECORD);
           ASSERT_EQ(isam_read_first(CARD_INDEX, r.data()), 0);
           // Noted before the delete, while the record is still the current one.
           p = eng_defs[CARD_DATA].cur_position;
           ASSERT_EQ(isam_delete_record(CARD_DATA), 0);
         });
         // The deleted record links to itself.
         patch("CARDS.DAT", p + 1,
               {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), uint8_t(p >> 24)});
       },
       "cycle"},
      {"a live record on the free chain",
       [&] {
         int32_t p = 0;
         with_set([&] {
           std::vector<uint8_t> r(RECORD);
           ASSERT_EQ(isam_read_first(CARD_INDEX, r.data()), 0);
           p = eng_defs[CARD_DATA].cur_position;
         });
         // Makes the chain start at a record that was never deleted. A position of 1026 is written
         // as 02 04 00 00.
         patch("CARDS.DAT", 24, {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), uint8_t(p >> 24)});
       },
       "free chain holds live record"},
      {"a leaf byte limit past the high key",
       [&] {
         patch("CARDS.IDX", 50, {0xF0, 0x7F});
       },
       "runs past the high key"},
      {"an index cut short", [&] { ASSERT_EQ(truncate((dir + "/CARDS.IDX").c_str(), 3000), 0); },
       "cannot be read"},
      // Every comparison would stop the engine: said once, and nothing else.
      {"an unknown key type", [&] { patch("CARDS.IDX", 17, {128}); },
       "key type 128 is not one the index knows", 1},
      // A million slots past the end of the file: one line, not one each
      // (and one for the partial slot this end leaves).
      {"a logical end far past the data file",
       [&] {
         // 0x17FFFFFF is 402653183, which is 1177348 slots of 342 bytes and 167 bytes over; those
         // 167 make the partial slot.
         patch("CARDS.DAT", 28, {0xFF, 0xFF, 0xFF, 0x17});
         patch("CARDS.DAT", 32, {0xFF, 0xFF, 0xFF, 0x17});
       },
       "up to the logical end", 2},
      {"a logical end inside a record slot",
       [&] {
         int32_t end = header_field("CARDS.DAT", 28) + 1;
         patch("CARDS.DAT", 28,
               {uint8_t(end), uint8_t(end >> 8), uint8_t(end >> 16), uint8_t(end >> 24)});
       },
       "partial record slot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old folder has to go first: cp -r into an existing folder would put the copy inside it
    // and leave the earlier damage in place.
    ASSERT_EQ(std::system(("rm -rf '" + dir + "' && cp -r '" + clean + "' '" + dir + "'").c_str()),
              0);
    c.damage();
    ToolRun check = run_tool("check '" + dir + "'");
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find(c.expected), std::string::npos) << check.out;
    if (c.most_lines > 0) {
      size_t lines = size_t(std::count(check.out.begin(), check.out.end(), '\n'));
      EXPECT_LE(lines, size_t(c.most_lines) + 2) << check.out;  // the file system and the summary
    }
  }
  ASSERT_EQ(std::system(("rm -rf '" + clean + "'").c_str()), 0);
  // Status 2 sets a set that cannot be found apart from one that was checked and has problems,
  // which gives 1.
  EXPECT_EQ(run_tool("check '" + dir + "/nowhere'").status, 2);
}

}  // namespace
