// Damaged files: what isam_open, the record operations and check say about a
// card set with one kind of damage each.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "engine.h"
#include "isam.h"
#include "set_fixture.h"

namespace {

void put_u16(std::string* b, size_t at, uint16_t v) {
  (*b)[at] = char(v & 0xFF);
  (*b)[at + 1] = char(v >> 8);
}
void put_i32(std::string* b, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + size_t(i)] = char((uint32_t(v) >> (8 * i)) & 0xFF);
}
int32_t get_i32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[at + size_t(i)])) << (8 * i);
  return int32_t(v);
}

// The base set: ten cards, then the ones at slots 2 and 5 deleted, so the
// free chain is slot 5 -> slot 2.
constexpr int32_t SLOT = 342;
int32_t slot(int i) { return SLOT + SLOT * i; }

void make_damage_base(const std::string& dir) {
  make_card_set(dir, 128);
  ASSERT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), 0);
  for (int i = 0; i < 10; ++i) {
    CardRecord c = test_card(0, uint16_t(i + 1), i);
    ASSERT_EQ(isam_add_record(CARD_DATA_FILE, &c), 0);
  }
  for (int i : {2, 5}) {
    CardRecord probe = test_card(0, uint16_t(i + 1), 0), c;
    ASSERT_EQ(isam_read_eq(CARD_INDEX, card_key_of(probe).data(), &c), 0);
    ASSERT_EQ(isam_delete_record(CARD_DATA_FILE), 0);
  }
  ASSERT_EQ(isam_close(), 0);
}

// Reads every card, then adds three: the result of the first call that
// fails, as "read N" or "add N", or "fine".
std::string use_set(const std::string& dir) {
  if (isam_open((dir + "/ORVANE.DDL").c_str()) != 0) return "open " + std::to_string(isam_error);
  CardRecord c;
  int rc = isam_read_first(CARD_INDEX, &c);
  while (rc == 0) rc = isam_read_next(CARD_INDEX, &c);
  std::string result = "fine";
  if (rc != ERR_NOT_FOUND) result = "read " + std::to_string(rc);
  for (int i = 0; i < 3 && result == "fine"; ++i) {
    static CardRecord added[3];
    added[i] = test_card(1, uint16_t(i + 1), i);
    if (int a = isam_add_record(CARD_DATA_FILE, &added[i]); a != 0)
      result = "add " + std::to_string(a);
  }
  isam_close();
  return result;
}

struct Damage {
  const char* name;
  const char* file;
  std::function<void(std::string*)> change;
  int open_code;           // isam_open's result
  int open_file;           // and isam_error_file
  const char* use;         // what use_set says
  int check_status;        // 0 clean, 1 problems, 2 cannot open
  const char* check_says;  // in one of its problem lines
};

TEST(DamagedFiles, OpenOperationsAndCheckSayWhatIsWrong) {
  const Damage table[] = {
      {"wrong version", "CARDS.IDX", [](std::string* b) { put_u16(b, 0, 96); }, ERR_BAD_VERSION, 1,
       "open 43", 2, ""},
      {"status set", "CARDS.DAT", [](std::string* b) { (*b)[16] = 1; }, ERR_FILE_MARKED, 2,
       "open 14", 2, ""},
      {"status 'c'", "CARDS.DAT", [](std::string* b) { (*b)[16] = 'c'; }, ERR_FILE_MARKED_C, 2,
       "open 15", 2, ""},
      {"file type", "CARDS.IDX", [](std::string* b) { put_u16(b, 10, 7); }, ERR_BAD_FILE_TYPE, 1,
       "open 13", 2, ""},
      // The parameter file gives the record length: a header that says
      // otherwise would make reads overrun the caller's 342-byte card.
      {"record length", "CARDS.DAT", [](std::string* b) { put_u16(b, 4, 512); }, ERR_BAD_FILE_TYPE,
       2, "open 13", 2, ""},
      {"data file typed as an index", "CARDS.DAT", [](std::string* b) { put_u16(b, 10, 1); },
       ERR_BAD_FILE_TYPE, 2, "open 13", 2, ""},
      {"key count at the top of its range", "CARDS.IDX",
       [](std::string* b) { put_i32(b, 20, 0x7fffffff); }, 0, 0, "add 36", 1,
       "key count 2147483647"},
      {"logical end at the top of its range", "CARDS.DAT",
       [](std::string* b) { put_i32(b, 28, 0x7fffffff), put_i32(b, 32, 0x7fffffff); }, 0, 0,
       "add 39", 1, "logical end 2147483647"},
      {"node owner", "CARDS.IDX",
       [](std::string* b) { (*b)[size_t(get_i32(*b, 40)) + 13] = 5; },  // the root's owner
       0, 0, "read 36", 1, "node 384: owner 5, not this member"},
      {"cycle in the free chain", "CARDS.DAT",
       [](std::string* b) {
         put_i32(b, size_t(slot(2)) + 1, slot(5));
       },  // slot 2 -> slot 5 -> slot 2
       0, 0, "add 31", 1, "free chain runs in a cycle"},
      {"free chain into a live card", "CARDS.DAT",
       [](std::string* b) { put_i32(b, size_t(slot(2)) + 1, slot(7)); }, 0, 0, "add 31", 1,
       "free chain holds live record"},
      {"truncated data file", "CARDS.DAT", [](std::string* b) { b->resize(size_t(slot(9)) + 100); },
       0, 0, "read 36", 1, "record 3420 cannot be read"},
      {"truncated index file", "CARDS.IDX", [](std::string* b) { b->resize(200); }, 0, 0, "read 36",
       1, "node 384: cannot be read (error 36)"},
  };
  TempDir tmp;
  std::string base = tmp.path + "/base";
  make_damage_base(base);
  for (const Damage& d : table) {
    SCOPED_TRACE(d.name);
    std::string dir = tmp.path + "/" + std::to_string(&d - table);
    copy_set(base, dir);
    std::string bytes = ts_read_file(dir + "/" + d.file);
    d.change(&bytes);
    ts_write_file(dir + "/" + d.file, bytes);

    EXPECT_EQ(isam_open((dir + "/ORVANE.DDL").c_str()), d.open_code);
    if (d.open_code == 0)
      isam_close();
    else
      EXPECT_EQ(isam_error_file, d.open_file);

    CheckResult c = check_set(dir);
    EXPECT_EQ(c.status, d.check_status) << c.output;
    EXPECT_NE(c.output.find(d.check_says), std::string::npos) << c.output;

    // The tools that only read refuse what the open refuses and never
    // stop on a signal or the engine's fatal stop.
    for (const char* command : {"export", "stats"}) {
      ChildRun r = command == std::string("export")
                       ? run_cardset({command, dir, "--layout", "comma"})
                       : run_cardset({command, dir});
      EXPECT_TRUE(r.status == 0 || r.status == 1)
          << command << " " << r.status << ": " << r.output.substr(0, 400);
      if (d.open_code != 0) {
        EXPECT_EQ(r.status, 1) << command << ": " << r.output.substr(0, 400);
      }
    }

    std::string use = in_child([&] { return use_set(dir); });
    EXPECT_EQ(use, d.use);
  }
}

}  // namespace
