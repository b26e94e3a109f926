// The record operations: key building, reads through two indexes, add,
// rewrite, delete, the read check and the undo of half-done changes.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "isam_admin.h"
#include "isam_fixture.h"

namespace {

// Records of 40 bytes: flag (2), name (8), number (2, little-endian),
// city (8), the rest blank. Index 1: the city, duplicates allowed, blank
// cities not indexed. Index 3: the name upper-cased and the number, unique.
constexpr int16_t DATA = 2;
constexpr int16_t BY_CITY = 1;
constexpr int16_t BY_NAME = 3;
constexpr int RECORD = 40;

const char* const SET =
    "4 2 2 2\n"
    "0 LOCKS.DAT 16 0 1 0\n"
    "2 DATA.DAT 40 400 1 2\n"
    "1 CITY.IDX 12 0 1 0 0 1 1 32 1\n"
    "12 8 0\n"
    "3 NAME.IDX 10 0 0 0 0 1 0 32 2\n"
    "2 8 2\n"
    "10 2 1\n";

struct Rec {
  uint8_t b[RECORD];
};

Rec make(const std::string& name, int number, const std::string& city = "") {
  Rec r;
  std::memset(r.b, ' ', RECORD);
  r.b[0] = r.b[1] = 0;
  std::memcpy(r.b + 2, name.data(), std::min<size_t>(8, name.size()));
  r.b[10] = uint8_t(number);
  r.b[11] = uint8_t(number >> 8);
  std::memcpy(r.b + 12, city.data(), std::min<size_t>(8, city.size()));
  return r;
}

std::string name_of(const Rec& r) {
  std::string s(reinterpret_cast<const char*>(r.b + 2), 8);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}
int number_of(const Rec& r) { return r.b[10] | (r.b[11] << 8); }

// The key of index 3 for a name and number.
std::vector<uint8_t> name_key(const std::string& name, int number) {
  std::vector<uint8_t> k(10, ' ');
  for (size_t i = 0; i < name.size() && i < 8; ++i) k[i] = uint8_t(std::toupper(name[i]));
  k[8] = uint8_t(number >> 8);
  k[9] = uint8_t(number);
  return k;
}

class RecordTest : public IsamTest {
 protected:
  void SetUp() override {
    IsamTest::SetUp();
    fresh();
  }
  // A new empty set, opened; any set open before is dropped.
  void fresh(int grow_size = 400) {
    if (eng_files) eng_abandon();
    write_data_file(path("LOCKS.DAT"), 16);
    write_data_file(path("DATA.DAT"), RECORD, grow_size);
    write_index_file(path("CITY.IDX"), {{12, 0, 1}}, 256);
    write_index_file(path("NAME.IDX"), {{10}}, 256);
    write_text(path("SET.DDL"), SET);
    ASSERT_EQ(isam_open(path("SET.DDL").c_str()), 0);
  }
  void reopen() {
    ASSERT_EQ(isam_close(), 0);
    ASSERT_EQ(isam_open(path("SET.DDL").c_str()), 0);
  }
  int32_t key_count(const char* file) { return header_at(path(file)).key_count; }
  // Names in the order of index 3, walked with first/next.
  std::vector<std::string> walk() {
    std::vector<std::string> out;
    Rec r;
    for (int16_t rc = isam_read_first(BY_NAME, r.b); rc == 0; rc = isam_read_next(BY_NAME, r.b))
      out.push_back(name_of(r) + "/" + std::to_string(number_of(r)));
    EXPECT_EQ(isam_error, ERR_NOT_FOUND);
    return out;
  }
  void add(const Rec& r) { ASSERT_EQ(isam_add_record(DATA, r.b), 0) << name_of(r); }
};

// ---- key_build --------------------------------------------------------------------

struct KeyCase {
  const char* name;
  std::vector<KeySegment> segments;
  bool duplicates;
  int16_t null_mode;
  std::vector<uint8_t> record;  // fixed part of 4 bytes, then the string part
  int32_t position;
  std::vector<uint8_t> key;  // empty: the record gets no key
};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

const KeyCase key_cases[] = {
    {"upper_then_plain", {{0, 4, 2}, {4, 2, 0}}, false, 0, bytes("smith1"), 0, bytes("SMITh1")},
    {"with_position",
     {{0, 4, 2}, {4, 2, 0}},
     true,
     0,
     bytes("smith1"),
     300,
     {'S', 'M', 'I', 'T', 'h', '1', 0, 0, 1, 0x2C}},
    {"reversed_number", {{0, 2, 1}}, false, 0, {0x02, 0x01}, 0, {0x01, 0x02}},
    {"reversed_upper", {{0, 3, 3}}, false, 0, bytes("abc"), 0, bytes("CBA")},
    {"string_part",
     {{1, 6, 4}},
     false,
     0,
     bytes(std::string("....AB\0xyz\0", 11)),
     0,
     bytes("xyz   ")},
    {"string_part_upper",
     {{1, 6, 5}},
     false,
     0,
     bytes(std::string("....AB\0xyz\0", 11)),
     0,
     bytes("XYZ   ")},
    {"string_cut_at_length",
     {{0, 2, 4}},
     false,
     0,
     bytes(std::string("....abcd\0", 9)),
     0,
     bytes("ab")},
    {"upper_leaves_high_bytes", {{0, 3, 2}}, false, 0, {0xE4, 'z', '{'}, 0, {0xE4, 'Z', '{'}},
    {"null_key", {{0, 4, 0}}, false, 1, bytes("    "), 0, {}},
    {"null_key_with_position", {{0, 4, 0}}, true, 1, bytes("    "), 77, {}},
    {"not_null_when_off", {{0, 4, 0}}, false, 0, bytes("    "), 0, bytes("    ")},
    {"no_segments", {}, false, 0, bytes("abcd"), 0, {}},
};

class KeyBuild : public ::testing::TestWithParam<KeyCase> {
 protected:
  void TearDown() override { eng_free_tables(); }
};

TEST_P(KeyBuild, Builds) {
  const KeyCase& c = GetParam();
  ASSERT_EQ(eng_init(3, 3, 2), 0);
  eng_files[2].header.record_length = 4;
  eng_files[1].header.duplicates = c.duplicates ? 1 : 0;
  FileDefinition& d = eng_defs[1];
  d = FileDefinition{};
  d.data_file = 2;
  d.null_mode = c.null_mode;
  d.null_byte = ' ';
  for (KeySegment& s : d.segments) s.position = -1;
  for (size_t i = 0; i < c.segments.size(); ++i) d.segments[i] = c.segments[i];
  uint8_t key[ENG_MAX_KEY];
  int16_t n = key_build(1, c.record.data(), key, c.position);
  EXPECT_EQ(n, int16_t(c.key.size()));
  if (n > 0) {
    EXPECT_EQ(std::vector<uint8_t>(key, key + n), c.key);
  }
}

INSTANTIATE_TEST_SUITE_P(Segments, KeyBuild, ::testing::ValuesIn(key_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- reads ------------------------------------------------------------------------

TEST_F(RecordTest, ReadsInKeyOrder) {
  // Enough records for several splits of 256-byte nodes.
  auto name_for = [](int i) {
    return std::string(1, char('a' + (i * 7) % 26)) + "name" + std::to_string(i % 10);
  };
  std::map<std::vector<uint8_t>, std::string> expected;
  for (int i = 0; i < 120; ++i) {
    std::string name = name_for(i);
    add(make(name, i, i % 3 ? "Varrow" : "Eastmere"));
    expected[name_key(name, i)] = name + "/" + std::to_string(i);
  }
  std::vector<std::string> order;
  for (auto& e : expected) order.push_back(e.second);
  EXPECT_EQ(walk(), order);
  EXPECT_EQ(key_count("NAME.IDX"), 120);
  EXPECT_EQ(key_count("CITY.IDX"), 120);

  Rec r;
  ASSERT_EQ(isam_read_last(BY_NAME, r.b), 0);
  std::vector<std::string> back;
  do back.push_back(name_of(r) + "/" + std::to_string(number_of(r)));
  while (isam_read_prev(BY_NAME, r.b) == 0);
  EXPECT_EQ(isam_error, ERR_NOT_FOUND);
  EXPECT_EQ(std::vector<std::string>(back.rbegin(), back.rend()), order);

  std::vector<uint8_t> k = name_key(name_for(21), 21);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  EXPECT_EQ(number_of(r), 21);
  EXPECT_EQ(std::memcmp(read_key, k.data(), 10), 0);
  k[9] = 22;  // absent: ge finds the next key, le the key before
  ASSERT_EQ(isam_read_ge(BY_NAME, k.data(), r.b), 0);
  EXPECT_GT(std::memcmp(read_key, k.data(), 10), 0);
  ASSERT_EQ(isam_read_le(BY_NAME, k.data(), r.b), 0);
  EXPECT_EQ(number_of(r), 21);

  // The duplicates index holds both cities in record order within each.
  int eastmere = 0;
  for (int16_t rc = isam_read_first(BY_CITY, r.b); rc == 0; rc = isam_read_next(BY_CITY, r.b))
    eastmere += std::memcmp(r.b + 12, "Eastmere", 8) == 0;
  EXPECT_EQ(eastmere, 40);
}

// The scan of a whole index reads each leaf once and locks no record; the
// leaves it holds grow stale while others change the cards ahead of it.
// Changes made between two of its steps: it still gives every card once,
// in key order, each as it is now, and none that is gone.
TEST_F(RecordTest, ScanGoesOnInKeyOrderPastChangesAhead) {
  auto name_for = [](int i) { return "n" + std::to_string(1000 + i); };
  for (int i = 0; i < 120; ++i) add(make(name_for(i), i, "Varrow"));
  Rec r, other;
  std::vector<std::string> got;
  auto note = [&] {
    got.push_back(name_of(r) + "/" + std::string(reinterpret_cast<char*>(r.b + 12), 8));
  };
  ASSERT_EQ(isam_scan_first(BY_NAME, r.b), 0);
  note();
  for (int step = 1; isam_scan_next(BY_NAME, r.b) == 0; ++step) {
    note();
    if (step != 10) continue;
    // Ahead of the scan, in the leaf it holds and in later ones:
    auto change = [&](int i, const Rec& to) {
      ASSERT_EQ(isam_read_eq(BY_NAME, name_key(name_for(i), i).data(), other.b), 0);
      std::memcpy(other.b, to.b, RECORD);
      ASSERT_EQ(isam_rewrite_record(DATA, other.b), 0);
    };
    change(12, make(name_for(12), 12, "Eastmere"));  // rewritten in place
    change(60, make(name_for(60), 60, "Eastmere"));
    change(13, make("n9999", 13, "Moved"));   // moved to the end
    change(14, make("n0000", 14, "Behind"));  // moved behind the scan
    for (int i : {15, 61}) {                  // deleted
      ASSERT_EQ(isam_read_eq(BY_NAME, name_key(name_for(i), i).data(), other.b), 0);
      ASSERT_EQ(isam_delete_record(DATA), 0);
    }
    // Enough new cards in the leaves ahead to split them.
    for (int i = 0; i < 40; ++i)
      add(make(name_for(80) + char('a' + i % 26) + char('a' + i / 26), 500 + i, "New"));
  }
  EXPECT_EQ(isam_error, ERR_NOT_FOUND);
  EXPECT_EQ(isam_scan_next(BY_NAME, r.b), ERR_NOT_FOUND);
  std::set<std::string> seen;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(seen.insert(got[i].substr(0, got[i].find('/'))).second) << got[i] << " twice";
    if (i > 0) {
      EXPECT_LT(got[i - 1], got[i]) << "out of key order";
    }
  }
  for (int i = 0; i < 120; ++i) {
    std::string name = name_for(i);
    bool gone = i == 13 || i == 14 || i == 15 || i == 61;
    EXPECT_EQ(seen.count(name), gone ? 0u : 1u) << name;
  }
  EXPECT_NE(std::find(got.begin(), got.end(), name_for(12) + "/Eastmere"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), name_for(60) + "/Eastmere"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "n9999/Moved   "), got.end());
  EXPECT_EQ(seen.count("n0000"), 0u);
}

// Next without first, or on another index, has no place to go on from.
TEST_F(RecordTest, ScanNextNeedsItsFirst) {
  add(make("able", 1));
  Rec r;
  EXPECT_EQ(isam_scan_next(BY_NAME, r.b), ERR_NO_CURRENT);
  ASSERT_EQ(isam_scan_first(BY_NAME, r.b), 0);
  EXPECT_EQ(isam_scan_next(BY_CITY, r.b), ERR_NO_CURRENT);
  EXPECT_EQ(isam_scan_next(BY_NAME, r.b), ERR_NOT_FOUND);
  EXPECT_EQ(isam_scan_first(DATA, r.b), ERR_WRONG_FILE_KIND);
}

TEST_F(RecordTest, AbsentKeyLeavesTheCurrentRecord) {
  add(make("able", 1));
  add(make("baker", 2));
  add(make("charlie", 3));
  Rec r;
  std::vector<uint8_t> k = name_key("able", 1);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  Rec other;
  std::vector<uint8_t> absent = name_key("zulu", 9);
  EXPECT_EQ(isam_read_eq(BY_NAME, absent.data(), other.b), ERR_NOT_FOUND);
  EXPECT_EQ(isam_error_file, BY_NAME);
  ASSERT_EQ(isam_read_next(BY_NAME, r.b), 0);
  EXPECT_EQ(name_of(r), "baker");
}

TEST_F(RecordTest, NullKeyIsNotIndexed) {
  add(make("nocity", 1));
  add(make("withcity", 2, "Varrow"));
  EXPECT_EQ(key_count("CITY.IDX"), 1);
  Rec r;
  ASSERT_EQ(isam_read_first(BY_CITY, r.b), 0);
  EXPECT_EQ(name_of(r), "withcity");
  std::vector<uint8_t> k = name_key("nocity", 1);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  EXPECT_EQ(isam_read_next(BY_CITY, r.b), ERR_NOT_FOUND);
  EXPECT_EQ(isam_error_file, BY_CITY);
}

TEST_F(RecordTest, ReadCheckSeesAChangedRecord) {
  add(make("able", 1));
  add(make("baker", 2));
  // Another program changed the first record's name behind the index.
  FileHeader h = header_at(path("DATA.DAT"));
  ASSERT_GT(h.logical_end, 0);
  int fd = ::open(path("DATA.DAT").c_str(), O_RDWR);
  ASSERT_EQ(::pwrite(fd, "ZZ", 2, 64 + 2), 2);  // first record at 64: its name
  ::close(fd);
  Rec r;
  std::vector<uint8_t> k = name_key("able", 1);
  EXPECT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), ERR_RECORD_CHANGED);
  EXPECT_EQ(isam_error_file, DATA);
}

// A record that fails the read check does not reach the caller's buffer,
// which holds the current record that the next read starts from.
TEST_F(RecordTest, RefusedReadLeavesTheBufferAndThePlace) {
  for (const char* name : {"able", "baker", "charlie", "dog"}) add(make(name, 1));
  Rec r;
  std::vector<uint8_t> k = name_key("able", 1);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  // Another program renamed "baker" to "zz..." behind the index.
  int32_t baker = 64 + RECORD;
  int fd = ::open(path("DATA.DAT").c_str(), O_RDWR);
  ASSERT_EQ(::pwrite(fd, "zz", 2, baker + 2), 2);
  ::close(fd);
  Rec before = r;
  EXPECT_EQ(isam_read_next(BY_NAME, r.b), ERR_RECORD_CHANGED);
  EXPECT_EQ(std::memcmp(r.b, before.b, RECORD), 0);
  EXPECT_EQ(isam_read_next(BY_NAME, r.b), ERR_RECORD_CHANGED);  // "baker" again, not past "zz"
  ASSERT_EQ(isam_read_prev(BY_NAME, r.b), ERR_NOT_FOUND);
  EXPECT_EQ(name_of(r), "able");
}

// ---- changes --------------------------------------------------------------------

TEST_F(RecordTest, RewriteChangesOnlyTheKeysThatDiffer) {
  add(make("able", 1, "Varrow"));
  add(make("baker", 2, "Varrow"));
  Rec r;
  std::vector<uint8_t> k = name_key("able", 1);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  std::vector<uint8_t> city = file_bytes(path("CITY.IDX"));
  std::vector<uint8_t> name = file_bytes(path("NAME.IDX"));
  Rec same = r;
  same.b[30] = 'x';  // outside every key
  ASSERT_EQ(isam_rewrite_record(DATA, same.b), 0);
  EXPECT_EQ(file_bytes(path("CITY.IDX")), city);
  EXPECT_EQ(file_bytes(path("NAME.IDX")), name);

  // A new key moves the record to a new slot: the city index, whose key
  // carries the slot, follows it.
  Rec renamed = make("zeta", 1, "Varrow");
  ASSERT_EQ(isam_rewrite_record(DATA, renamed.b), 0);
  EXPECT_EQ(walk(), (std::vector<std::string>{"baker/2", "zeta/1"}));
  EXPECT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), ERR_NOT_FOUND);
  std::vector<std::string> by_city;
  for (int16_t rc = isam_read_first(BY_CITY, r.b); rc == 0; rc = isam_read_next(BY_CITY, r.b))
    by_city.push_back(name_of(r));
  EXPECT_EQ(by_city, (std::vector<std::string>{"baker", "zeta"}));
  EXPECT_EQ(key_count("CITY.IDX"), 2);
}

TEST_F(RecordTest, DeleteLeavesTheCurrentPositionForNextButNotForChanges) {
  for (int i = 0; i < 5; ++i) add(make(std::string(1, char('a' + i)) + "rec", i, "Varrow"));
  Rec r;
  std::vector<uint8_t> k = name_key("crec", 2);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  ASSERT_EQ(isam_delete_record(DATA), 0);
  EXPECT_EQ(key_count("NAME.IDX"), 4);
  EXPECT_EQ(key_count("CITY.IDX"), 4);
  int32_t freed = header_at(path("DATA.DAT")).free_head;
  EXPECT_NE(freed, 0);

  // The deleted record is not changed again: its slot is on the free chain.
  Rec changed = make("crec", 2, "Eastmere");
  EXPECT_EQ(isam_rewrite_record(DATA, changed.b), ERR_RECORD_CHANGED);
  EXPECT_EQ(isam_delete_record(DATA), ERR_RECORD_CHANGED);
  EXPECT_EQ(isam_error_file, DATA);
  EXPECT_EQ(header_at(path("DATA.DAT")).free_head, freed);

  ASSERT_EQ(isam_read_next(BY_NAME, r.b), 0);  // next continues from the deleted key
  EXPECT_EQ(name_of(r), "drec");
  add(make("new", 9));
  EXPECT_EQ(eng_defs[DATA].cur_position, freed);  // the chain was intact
  EXPECT_EQ(walk(), (std::vector<std::string>{"arec/0", "brec/1", "drec/3", "erec/4", "new/9"}));
}

TEST_F(RecordTest, OtherUserDeletedTheCurrentRecord) {
  add(make("able", 1));
  add(make("baker", 2));
  Rec r;
  std::vector<uint8_t> k = name_key("able", 1);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  int status = in_child([&] {
    eng_abandon();
    if (isam_open(path("SET.DDL").c_str()) != 0) return 1;
    Rec mine;
    if (isam_read_eq(BY_NAME, k.data(), mine.b) != 0) return 2;
    if (isam_delete_record(DATA) != 0) return 3;
    return isam_close() == 0 ? 0 : 4;
  });
  ASSERT_EQ(status, 0);
  Rec changed = make("able", 1, "Varrow");
  EXPECT_EQ(isam_rewrite_record(DATA, changed.b), ERR_RECORD_CHANGED);
  EXPECT_EQ(walk(), (std::vector<std::string>{"baker/2"}));
}

// Another user deletes the record this program shows and adds a new one,
// which takes the freed slot. Changing "the current record" then must not
// touch the newcomer: refused with 160, every file as it was.
struct ReuseCase {
  const char* name;
  bool remove;   // delete instead of rewrite
  Rec newcomer;  // what the other user adds into the slot
};

void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class SlotReuse : public RecordTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(SlotReuse, ChangeOfTheOldRecordIsRefused) {
  const ReuseCase& c = GetParam();
  add(make("able", 1, "Varrow"));
  add(make("baker", 2, "Varrow"));
  Rec shown;
  std::vector<uint8_t> k = name_key("able", 1);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), shown.b), 0);
  int32_t slot = eng_defs[DATA].cur_position;
  int status = in_child([&] {
    eng_abandon();
    if (isam_open(path("SET.DDL").c_str()) != 0) return 1;
    Rec mine;
    if (isam_read_eq(BY_NAME, k.data(), mine.b) != 0) return 2;
    if (isam_delete_record(DATA) != 0) return 3;
    if (isam_add_record(DATA, c.newcomer.b) != 0) return 4;
    if (eng_defs[DATA].cur_position != slot) return 5;
    return isam_close() == 0 ? 0 : 6;
  });
  ASSERT_EQ(status, 0);
  const char* files[] = {"DATA.DAT", "NAME.IDX", "CITY.IDX"};
  std::vector<std::vector<uint8_t>> before;
  for (const char* f : files) before.push_back(file_bytes(path(f)));

  isam_lock(ISAM_LOCK_ON_CHECKED);
  Rec changed = shown;
  changed.b[30] = 'x';  // outside every key
  int16_t rc = c.remove ? isam_delete_record(DATA) : isam_rewrite_record(DATA, changed.b);
  EXPECT_EQ(rc, ERR_RECORD_CHANGED);
  EXPECT_EQ(isam_error_file, DATA);
  isam_lock(ISAM_LOCK_OFF);
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(file_bytes(path(files[i])), before[i]) << files[i];

  Rec back;
  std::vector<uint8_t> nk = name_key(name_of(c.newcomer), number_of(c.newcomer));
  ASSERT_EQ(isam_read_eq(BY_NAME, nk.data(), back.b), 0);
  EXPECT_EQ(std::memcmp(back.b, c.newcomer.b, RECORD), 0);
  EXPECT_EQ(eng_defs[DATA].cur_position, slot);
}

const ReuseCase reuse_cases[] = {
    {"rewrite_other_key", false, make("carol", 3, "Eastmere")},
    {"delete_other_key", true, make("carol", 3, "Eastmere")},
    // Only the city index tells the newcomer from the record shown.
    {"rewrite_same_name", false, make("able", 1, "Eastmere")},
    {"delete_same_name", true, make("able", 1, "Eastmere")},
    // The city key (city and slot) is the newcomer's too: a delete would take
    // it out before the name index refused, and count on the undo.
    {"delete_same_city", true, make("carol", 3, "Varrow")},
};
INSTANTIATE_TEST_SUITE_P(Changes, SlotReuse, ::testing::ValuesIn(reuse_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// The read buffer changed in place in a key field: the engine's own copy of
// the record as read still names the old key, which goes out.
TEST_F(RecordTest, RewriteOfTheReadBufferWithAnotherKeyMovesTheKey) {
  add(make("able", 1, "Varrow"));
  Rec r;
  std::vector<uint8_t> k = name_key("able", 1);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  std::memcpy(r.b + 2, "zeta", 4);
  EXPECT_EQ(isam_rewrite_record(DATA, r.b), 0);
  EXPECT_EQ(walk(), (std::vector<std::string>{"zeta/1"}));
  EXPECT_EQ(key_count("NAME.IDX"), 1);
}

TEST_F(RecordTest, AddOnAnIndexNumberGives48) {
  Rec r = make("able", 1);
  EXPECT_EQ(isam_add_record(BY_NAME, r.b), ERR_WRONG_FILE_KIND);
  EXPECT_EQ(isam_error_file, BY_NAME);
}

// The name index refuses a duplicate after the city index took its key: the
// city key goes again, then the record's slot.
TEST_F(RecordTest, FailedAddIsUndone) {
  add(make("able", 1, "Varrow"));
  Rec twin = make("ABLE", 1, "Eastmere");
  EXPECT_EQ(isam_add_record(DATA, twin.b), ERR_DUPLICATE_KEY);
  EXPECT_EQ(isam_error_file, BY_NAME);
  EXPECT_EQ(key_count("CITY.IDX"), 1);
  FileHeader h = header_at(path("DATA.DAT"));
  EXPECT_NE(h.free_head, 0);
  Rec r;
  ASSERT_EQ(isam_read_first(BY_CITY, r.b), 0);
  EXPECT_EQ(std::memcmp(r.b + 12, "Varrow", 6), 0);
  EXPECT_EQ(isam_read_next(BY_CITY, r.b), ERR_NOT_FOUND);
  add(make("baker", 2));
  EXPECT_EQ(eng_defs[DATA].cur_position, h.free_head);
}

// Power loss after a change whose n-th sync failed, losing the writes of
// one file that were not synced, for each file in turn: a key must never lead
// to a record that is not there (a slot beyond the end, a freed slot, a
// record that does not carry it). The record reaches the disk before the keys
// that lead to it; removed keys reach it before the record is freed or
// written over.
TEST_F(RecordTest, NoKeyLeadsNowhereAfterPowerLoss) {
  struct Case {
    const char* name;
    int16_t (*change)();
  } const cases[] = {
      {"add",
       [] {
         static Rec r = make("baker", 2, "Eastmere");
         return isam_add_record(DATA, r.b);
       }},
      {"failed_add",
       [] {  // refused by the name index: its undo
         static Rec r = make("ABLE", 1, "Eastmere");
         return isam_add_record(DATA, r.b);
       }},
      {"rewrite",
       [] {
         static Rec r = make("zulu", 9, "Eastmere");
         return isam_rewrite_record(DATA, r.b);
       }},
      {"delete", [] { return isam_delete_record(DATA); }},
  };
  for (const Case& c : cases) {
    for (const char* lost : {"DATA.DAT", "CITY.IDX", "NAME.IDX"}) {
      bool reached = true;
      for (int nth = 1; reached; ++nth) {
        fresh();
        Rec able = make("able", 1, "Varrow");
        add(able);
        os_fault_install();
        os_fault_fail_sync(nth, EIO, true);
        c.change();
        reached = os_fault_syncs() >= nth;
        struct stat st;
        ASSERT_EQ(::stat(path(lost).c_str(), &st), 0);
        uint64_t id = (uint64_t(st.st_dev) << 40) ^ uint64_t(st.st_ino);
        std::vector<OsPendingWrite> pending = os_fault_pending();
        std::vector<bool> drop;
        for (const OsPendingWrite& w : pending) drop.push_back(w.file_id == id);
        os_fault_crash(drop);
        eng_abandon();
        os_fault_remove();
        ASSERT_EQ(isam_open(path("SET.DDL").c_str()), 0);
        for (int16_t x : {BY_NAME, BY_CITY}) {
          Rec r;
          int16_t rc = isam_read_first(x, r.b);
          while (rc == 0) rc = isam_read_next(x, r.b);
          EXPECT_EQ(rc, ERR_NOT_FOUND)
              << c.name << ", sync " << nth << " failed, " << lost << " lost, walking index " << x;
        }
        ASSERT_LT(nth, 50);
      }
    }
  }
}

TEST_F(RecordTest, FullLockTableGivesTheNewPositionBack) {
  isam_lock(ISAM_LOCK_ON);
  for (int i = 0; i < LCK_TABLE_SIZE; ++i) ASSERT_EQ(lck_take_record(1000 + 40 * i, DATA), 0);
  Rec r = make("able", 1);
  EXPECT_EQ(isam_add_record(DATA, r.b), ERR_LOCK_TABLE_FULL);
  FileHeader h = header_at(path("DATA.DAT"));
  EXPECT_EQ(h.free_head, 64);
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(64, DATA), RECORD));
  EXPECT_EQ(key_count("NAME.IDX"), 0);
}

TEST_F(RecordTest, NewRecordLockLastsOnlyWhileLockingIsOn) {
  isam_lock(ISAM_LOCK_OFF);
  add(make("able", 1));
  int32_t off = eng_defs[DATA].cur_position;
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(off, DATA), RECORD));
  isam_lock(ISAM_LOCK_SUSPEND);
  add(make("baker", 2));
  EXPECT_TRUE(
      region_free(path("LOCKS.DAT"), lck_position(eng_defs[DATA].cur_position, DATA), RECORD));
  isam_lock(ISAM_LOCK_ON);
  add(make("charlie", 3));
  int32_t on = eng_defs[DATA].cur_position;
  EXPECT_FALSE(region_free(path("LOCKS.DAT"), lck_position(on, DATA), RECORD));
  EXPECT_EQ(isam_lock(ISAM_LOCK_ON_CHECKED), ERR_LOCKS_HELD);
  isam_lock(ISAM_LOCK_OFF);
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(on, DATA), RECORD));
}

TEST_F(RecordTest, ReadLocksAreRefusedToAnotherUser) {
  add(make("able", 1));
  isam_lock(ISAM_LOCK_ON);
  Rec r;
  std::vector<uint8_t> k = name_key("able", 1);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  ASSERT_EQ(isam_lock(ISAM_LOCK_HOLD), 0);
  int status = in_child([&] {
    eng_abandon();
    isam_lock(ISAM_LOCK_OFF);
    if (isam_open(path("SET.DDL").c_str()) != 0) return 1;
    isam_lock(ISAM_LOCK_ON_CHECKED);
    Rec mine;
    int16_t rc = isam_read_eq(BY_NAME, k.data(), mine.b);
    if (rc != ERR_LOCK_DATA || isam_error_file != DATA) return 2;
    isam_lock(ISAM_LOCK_OFF);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A read with locking on places no region lock while no other program holds
// one: nothing is locked after it, a change of the record places its lock
// then, and is refused when another program changed the record since the
// read. A program that only knows the region locks and holds the record keeps
// this one's read out (42), as its lock always did.
int lock_calls = 0;
int counted_lock(int fd, int64_t at, int64_t length) {
  ++lock_calls;
  return os_posix_ops.lock(fd, at, length);
}

TEST_F(RecordTest, ReadsPlaceNoLockUntilTheRecordIsChanged) {
  add(make("able", 1));
  std::vector<uint8_t> k = name_key("able", 1);
  int32_t at = eng_defs[DATA].cur_position;
  static OsFileOps ops = os_posix_ops;
  ops.lock = counted_lock;
  os_file_ops = &ops;
  lock_calls = 0;
  Rec r;
  isam_lock(ISAM_LOCK_ON_CHECKED);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  EXPECT_EQ(lock_calls, 0);
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(at, DATA), RECORD));
  EXPECT_EQ(isam_lock(ISAM_LOCK_ON_CHECKED), ERR_LOCKS_HELD);  // entered all the same
  Rec changed = make("able", 1, "Varrow");
  ASSERT_EQ(isam_rewrite_record(DATA, changed.b), 0);
  at = eng_defs[DATA].cur_position;  // the new city moved the card
  EXPECT_FALSE(region_free(path("LOCKS.DAT"), lck_position(at, DATA), RECORD));
  isam_lock(ISAM_LOCK_OFF);
  os_file_ops = &os_posix_ops;

  // Another program rewrites the record between this one's read and rewrite.
  isam_lock(ISAM_LOCK_ON_CHECKED);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  EXPECT_EQ(in_child([&] {
              eng_abandon();
              if (isam_open(path("SET.DDL").c_str()) != 0) return 1;
              isam_lock(ISAM_LOCK_ON_CHECKED);
              Rec mine;
              if (isam_read_eq(BY_NAME, k.data(), mine.b) != 0) return 2;
              Rec theirs = make("able", 1, "Theirs");
              if (isam_rewrite_record(DATA, theirs.b) != 0) return 3;
              return isam_close() == 0 ? 0 : 4;
            }),
            0);
  Rec late = make("able", 1, "Late");
  EXPECT_EQ(isam_rewrite_record(DATA, late.b), ERR_RECORD_CHANGED);
  isam_lock(ISAM_LOCK_OFF);

  // A program that places the region lock itself, and keeps it.
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  at = eng_defs[DATA].cur_position;
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t holder = ts_start_child([&] {
    eng_abandon();
    if (isam_open(path("SET.DDL").c_str()) != 0) return 1;
    if (lck_data_lock(at, &eng_files[DATA]) != 0) return 2;
    char c = 'y';
    if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1) return 3;
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  isam_lock(ISAM_LOCK_ON_CHECKED);
  EXPECT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), ERR_LOCK_DATA);
  EXPECT_EQ(isam_error_file, DATA);
  isam_lock(ISAM_LOCK_OFF);
  ASSERT_EQ(write(done[1], &c, 1), 1);
  EXPECT_EQ(ts_wait_child(holder).status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// ---- one failed write --------------------------------------------------------------

// What a user of the set sees, and what must hold between the data file and
// its indexes: the records in each index's order (bytes and position), the
// key counts, and every slot up to the logical end either reached by a key or
// marked deleted, the free chain only through marked slots.
std::string set_state(const std::string& dir) {
  std::string out;
  std::set<int32_t> reached;
  for (int16_t x : {BY_NAME, BY_CITY}) {
    Rec r;
    int n = 0;
    for (int16_t rc = isam_read_first(x, r.b); rc == 0; rc = isam_read_next(x, r.b), ++n) {
      out += std::to_string(eng_defs[DATA].cur_position) + ":" +
             std::string(reinterpret_cast<const char*>(r.b), RECORD) + "|";
      reached.insert(eng_defs[DATA].cur_position);
    }
    if (isam_error != ERR_NOT_FOUND) out += "walk ends with " + std::to_string(isam_error);
    const char* file = x == BY_NAME ? "/NAME.IDX" : "/CITY.IDX";
    if (header_at(dir + file).key_count != n) out += std::string(file) + " key count wrong;";
    out += "\n";
  }
  std::vector<uint8_t> data = file_bytes(dir + "/DATA.DAT");
  FileHeader h = header_at(dir + "/DATA.DAT");
  for (int32_t p = 64; p + RECORD - 1 <= h.logical_end; p += RECORD) {
    bool marked = size_t(p) < data.size() && data[size_t(p)] == DELETED_MARK;
    if (!marked && !reached.count(p)) out += "slot " + std::to_string(p) + " live but unreached;";
  }
  std::set<int32_t> chain;
  for (int32_t p = h.free_head; p != 0; p = eng_get_i32(&data[size_t(p) + 1])) {
    if (size_t(p) + 5 > data.size() || data[size_t(p)] != DELETED_MARK || !chain.insert(p).second) {
      out += "free chain broken at " + std::to_string(p);
      break;
    }
  }
  return out;
}

struct WriteFaultCase {
  const char* name;
  int16_t (*change)();  // on the current record "rec5"
};

const WriteFaultCase write_fault_cases[] = {
    {"add",
     [] {
       static Rec r = make("newcomer", 99, "Eastmere");
       return isam_add_record(DATA, r.b);
     }},
    {"rewrite",
     [] {
       static Rec r = make("renamed", 5, "Eastmere");
       return isam_rewrite_record(DATA, r.b);
     }},
    {"delete", [] { return isam_delete_record(DATA); }},
};

class WriteFault : public RecordTest, public ::testing::WithParamInterface<WriteFaultCase> {
 protected:
  // A set of `count` records.
  void prepare(int count, int grow_size) {
    fresh(grow_size);
    for (int i = 0; i < count; ++i)
      add(make("rec" + std::to_string(i), i, i % 2 ? "Varrow" : "Eastmere"));
  }
  // "rec5" becomes the current record (set_state reads others).
  void show() {
    std::vector<uint8_t> k = name_key("rec5", 5);
    ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), shown_.b), 0);
  }
  Rec shown_;
};

// Whichever single write of a change fails, the change either is refused and
// the set is as it was before, or (a write whose failure the engine may
// ignore) it is complete; a later add still finds the free space intact.
TEST_P(WriteFault, LeavesTheSetBeforeOrAfter) {
  const WriteFaultCase& c = GetParam();
  // The add into 27 records splits a leaf and grows the index file; without
  // growth in advance a new record's slot lies past the end of the file
  // until it is written.
  const std::pair<int, int> sets[] = {{12, 400}, {27, 400}, {12, 0}};
  for (auto [count, grow_size] : sets) {
    prepare(count, grow_size);
    std::string before = set_state(dir_);
    show();
    ASSERT_EQ(c.change(), 0);
    std::string after = set_state(dir_);
    bool failed = true;
    for (int nth = 1; failed; ++nth) {
      prepare(count, grow_size);
      show();
      os_fault_install();
      os_fault_fail_write(nth, EIO, false);
      int16_t rc = c.change();
      failed = os_fault_writes() >= nth;  // the armed write was reached
      os_fault_remove();
      std::string now = set_state(dir_);
      EXPECT_EQ(now, rc == 0 ? after : before) << count << " records, grow size " << grow_size
                                               << ", write " << nth << " failed, result " << rc;
      // With locking off no record lock outlives the call.
      EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(1, DATA), ENG_POSITION_LIMIT - 1))
          << count << " records, grow size " << grow_size << ", write " << nth;
      Rec extra = make("extra", 77);
      EXPECT_EQ(isam_add_record(DATA, extra.b), 0) << count << " records, write " << nth;
      ASSERT_LT(nth, 200);
    }
  }
}

// The disk fills up as a new record is written: its undo cannot write
// either, but the record's lock must still end with the call.
TEST_F(RecordTest, FullDiskDuringAddLeavesNoLock) {
  Rec r = make("baker", 2);
  add(make("able", 1));
  os_fault_install();
  os_fault_fail_sync(1, EIO, true);
  ASSERT_NE(isam_add_record(DATA, r.b), 0);
  std::vector<OsPendingWrite> writes = os_fault_pending();
  os_fault_remove();
  int record_write = 0;
  while (size_t(record_write) < writes.size() && writes[size_t(record_write)].length != RECORD)
    ++record_write;
  ASSERT_LT(size_t(record_write), writes.size());

  fresh();
  add(make("able", 1));
  os_fault_install();
  os_fault_fail_write(record_write + 1, ENOSPC, true);
  EXPECT_EQ(isam_add_record(DATA, r.b), ERR_WRITE);
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(1, DATA), ENG_POSITION_LIMIT - 1));
  os_fault_clear();
  add(make("charlie", 3));
}

// The file layer refuses the next unlock of a node lock of NAME.IDX (alone,
// or with the header lock in one call): the index change has been made by
// then, and only its unlock failed.
int16_t refuse_node_unlock_of = -1;
int refusing_unlock(int fd, int64_t at, int64_t length) {
  bool node =
      (at & (ENG_POSITION_LIMIT - 1)) != 0 ||
      (refuse_node_unlock_of >= 0 && length > eng_files[refuse_node_unlock_of].header.node_size);
  if (node && (at >> LCK_FILE_SHIFT) == refuse_node_unlock_of) {
    refuse_node_unlock_of = -1;
    return -EIO;
  }
  return os_posix_ops.unlock(fd, at, length);
}

// Either the change fails and is taken back whole, or it is complete; the
// key counts stay those of the keys in the tree.
TEST_P(WriteFault, RefusedNodeUnlockLeavesTheSetBeforeOrAfter) {
  prepare(12, 400);
  show();
  ASSERT_EQ(GetParam().change(), 0);
  std::string after = set_state(dir_);
  prepare(12, 400);
  std::string before = set_state(dir_);
  show();
  static OsFileOps ops = os_posix_ops;
  ops.unlock = refusing_unlock;
  os_file_ops = &ops;
  refuse_node_unlock_of = BY_NAME;
  int16_t rc = GetParam().change();
  EXPECT_EQ(refuse_node_unlock_of, -1);  // the refusal was reached
  os_file_ops = &os_posix_ops;
  EXPECT_EQ(set_state(dir_), rc == 0 ? after : before) << "result " << rc;
}

INSTANTIATE_TEST_SUITE_P(Changes, WriteFault, ::testing::ValuesIn(write_fault_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- the disk flush -------------------------------------------------------------

// The data header lock refused from the n-th time it is asked for (0: never).
int header_asks = 0, refuse_header_from = 0;
int refusing_header_lock(int fd, int64_t at, int64_t length) {
  if (at == lck_position(0, DATA) && refuse_header_from > 0 && ++header_asks >= refuse_header_from)
    return -EAGAIN;
  return os_posix_ops.lock(fd, at, length);
}

long live_records() {
  AdmDataCounts c;
  EXPECT_EQ(adm_data_counts(DATA, &c), 0);
  return c.live;
}

// An add refused as a duplicate gives its slot back; when other programs
// hold the data header lock past every try (slow syncs on a replicated
// volume), the slot is given back at the next change, or at close.
TEST_F(RecordTest, ARefusedAddWhoseReleaseWasRefusedGivesItsSlotBackLater) {
  add(make("able", 1));
  static OsFileOps ops = os_posix_ops;
  ops.lock = refusing_header_lock;
  for (bool at_close : {false, true}) {
    SCOPED_TRACE(at_close ? "at close" : "at the next change");
    os_file_ops = &ops;
    header_asks = 0;
    refuse_header_from = 2;  // the allocation has it, the release does not
    Rec twin = make("able", 1, "elsewhere");
    EXPECT_EQ(isam_add_record(DATA, twin.b), ERR_DUPLICATE_KEY);
    refuse_header_from = 0;
    os_file_ops = &os_posix_ops;
    long before = live_records();
    if (at_close) {
      reopen();
      EXPECT_EQ(live_records(), before - 1);
    } else {
      add(make("baker", 2));
      EXPECT_EQ(live_records(), before);  // baker took the place the twin gave back
    }
  }
  EXPECT_EQ(walk(), (std::vector<std::string>{"able/1", "baker/2"}));
}

// A failed sync is reported with the file system's own error; the files
// are not written through that descriptor again: the next change opens them
// anew instead of failing like every change after it.
TEST_F(RecordTest, FailedSyncIsReportedAndTheNextChangeOpensTheFilesAgain) {
  add(make("able", 1));
  os_fault_install();
  os_fault_fail_sync(1, EIO, false);
  Rec r = make("baker", 2);
  EXPECT_EQ(isam_add_record(DATA, r.b), ERR_WRITE);
  EXPECT_EQ(isam_error_cause, EIO);
  EXPECT_STREQ(isam_cause_text(isam_error_cause), std::strerror(EIO));
  std::vector<uint8_t> k = name_key("able", 1);
  Rec back;
  EXPECT_EQ(isam_read_eq(BY_NAME, k.data(), back.b), 0);  // reading goes on
  Rec c = make("charlie", 3);
  EXPECT_EQ(isam_add_record(DATA, c.b), 0);
  std::vector<uint8_t> kc = name_key("charlie", 3);
  EXPECT_EQ(isam_read_eq(BY_NAME, kc.data(), back.b), 0);
  EXPECT_EQ(isam_delete_record(DATA), 0);

  // A disk that keeps failing fails each change with its error, never
  // without one.
  os_fault_fail_sync(1, EIO, true);
  for (int i = 0; i < 3; ++i) {
    Rec d = make("dog", uint16_t(4 + i));
    EXPECT_EQ(isam_add_record(DATA, d.b), ERR_WRITE) << i;
    EXPECT_EQ(isam_error_cause, EIO) << i;
  }
}

// ---- Batches of adds ------------------------------------------------------------

struct BatchTest : RecordTest {
  std::vector<std::pair<int, int16_t>> refused;  // place in the batch, code
  static void note(int which, int16_t code, void* context) {
    static_cast<BatchTest*>(context)->refused.push_back({which, code});
  }
  int16_t commit() {
    refused.clear();
    return isam_batch_commit(note, this);
  }
  void keep(const Rec& r) { ASSERT_EQ(isam_batch_add(r.b), 0) << name_of(r); }
};

// The records kept are found by no read until the commit, which stores them
// in both indexes; a key the set holds is refused at once, one that another
// add or an earlier record of the batch took meanwhile at the commit, alone,
// its slot given back.
TEST_F(BatchTest, CommitStoresTheRecordsAndRefusesOnlyThoseWhoseKeyWasTaken) {
  add(make("able", 1, "Varrow"));
  ASSERT_EQ(isam_batch_begin(DATA), 0);
  Rec twin = make("ABLE", 1);
  EXPECT_EQ(isam_batch_add(twin.b), ERR_DUPLICATE_KEY);
  keep(make("baker", 2, "Eastmere"));
  keep(make("carol", 3, "Varrow"));
  keep(make("BAKER", 2, "Westby"));  // the same name key as baker
  keep(make("dave", 4));
  EXPECT_EQ(isam_batch_count(), 4);
  EXPECT_EQ(walk(), (std::vector<std::string>{"able/1"}));
  add(make("dave", 4, "Northam"));  // another program takes dave's key
  long before = live_records();
  EXPECT_EQ(commit(), 0);
  EXPECT_EQ(refused,
            (std::vector<std::pair<int, int16_t>>{{2, ERR_DUPLICATE_KEY}, {3, ERR_DUPLICATE_KEY}}));
  EXPECT_EQ(isam_batch_count(), 0);
  EXPECT_EQ(live_records(), before + 2);
  EXPECT_EQ(walk(), (std::vector<std::string>{"able/1", "baker/2", "carol/3", "dave/4"}));
  EXPECT_EQ(key_count("CITY.IDX"), 4);  // Varrow, Eastmere, Varrow, Northam
  EXPECT_EQ(key_count("NAME.IDX"), 4);
  // The batch stays begun; ending it drops what was not committed.
  keep(make("erin", 5));
  isam_batch_end();
  EXPECT_EQ(isam_batch_add(twin.b), ERR_NO_CURRENT);
  reopen();
  EXPECT_EQ(live_records(), before + 2);
}

// A commit syncs each file once, however many records it stores, even when
// they grow the data file many times over (nodes large enough that no key
// splits one: a split syncs its new node before anything links to it).
TEST_F(BatchTest, OneSyncOfEachFileWhateverTheBatchSize) {
  eng_abandon();
  write_data_file(path("DATA.DAT"), RECORD, 80);  // two records a growth
  write_index_file(path("CITY.IDX"), {{12, 0, 1}}, 4096);
  write_index_file(path("NAME.IDX"), {{10}}, 4096);
  std::string set = SET;
  set.replace(0, 7, "4 2 32 2");
  write_text(path("SET.DDL"), set);
  ASSERT_EQ(isam_open(path("SET.DDL").c_str()), 0);
  add(make("first", 0, "Varrow"));  // each index has its root
  int syncs[2];
  for (int size : {1, 60}) {
    ASSERT_EQ(isam_batch_begin(DATA), 0);
    for (int i = 0; i < size; ++i)
      keep(make("s" + std::to_string(size) + "n" + std::to_string(i), i, "Varrow"));
    os_fault_install();
    EXPECT_EQ(commit(), 0);
    syncs[size == 1 ? 0 : 1] = os_fault_syncs();
    os_fault_remove();
    isam_batch_end();
  }
  EXPECT_EQ(syncs[1], syncs[0]);
  EXPECT_LE(syncs[1], 4);  // the room made, the records, the two indexes
  EXPECT_EQ(walk().size(), 62u);
}

// The n-th sync of a commit fails, and the power loss that follows loses
// what one file had not synced: the records of the commit before are all
// there, whole, and every key of the one cut off leads to its own record.
TEST_F(BatchTest, APowerLossInACommitKeepsTheEarlierOneAndNoKeyLeadsNowhere) {
  auto batch = [this](int first, int count) {
    ASSERT_EQ(isam_batch_begin(DATA), 0);
    for (int i = first; i < first + count; ++i)
      keep(make("r" + std::to_string(i), i, i % 2 ? "Varrow" : "Eastmere"));
  };
  for (const char* lost : {"DATA.DAT", "CITY.IDX", "NAME.IDX"}) {
    bool reached = true;
    for (int nth = 1; reached; ++nth) {
      SCOPED_TRACE(std::string(lost) + " lost, sync " + std::to_string(nth) + " failed");
      fresh(80);
      batch(0, 6);
      ASSERT_EQ(commit(), 0);
      batch(6, 6);
      os_fault_install();
      os_fault_fail_sync(nth, EIO, true);
      (void)commit();
      reached = os_fault_syncs() >= nth;
      struct stat st;
      ASSERT_EQ(::stat(path(lost).c_str(), &st), 0);
      uint64_t id = (uint64_t(st.st_dev) << 40) ^ uint64_t(st.st_ino);
      std::vector<bool> drop;
      for (const OsPendingWrite& w : os_fault_pending()) drop.push_back(w.file_id == id);
      os_fault_crash(drop);
      eng_abandon();
      os_fault_remove();
      ASSERT_EQ(isam_open(path("SET.DDL").c_str()), 0);
      std::vector<std::string> walked = walk();
      std::set<std::string> names(walked.begin(), walked.end());
      for (int i = 0; i < 12; ++i) {
        std::string name = "r" + std::to_string(i) + "/" + std::to_string(i);
        if (i < 6 || names.count(name)) {
          EXPECT_EQ(names.erase(name), 1u) << name;
        }
      }
      EXPECT_TRUE(names.empty()) << *names.begin();
      Rec r;
      int16_t rc = isam_read_first(BY_CITY, r.b);
      while (rc == 0) rc = isam_read_next(BY_CITY, r.b);
      EXPECT_EQ(rc, ERR_NOT_FOUND);
      ASSERT_LT(nth, 20);
    }
  }
}

}  // namespace
