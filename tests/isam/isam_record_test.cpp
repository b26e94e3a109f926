// The record operations: key building, reads through two indexes, add,
// rewrite, delete, the read check and the undo of half-done changes.
#include <map>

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
    write_data_file(path("LOCKS.DAT"), 16);
    write_data_file(path("DATA.DAT"), RECORD, 400);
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
    {"with_position", {{0, 4, 2}, {4, 2, 0}}, true, 0, bytes("smith1"), 300,
     {'S', 'M', 'I', 'T', 'h', '1', 0, 0, 1, 0x2C}},
    {"reversed_number", {{0, 2, 1}}, false, 0, {0x02, 0x01}, 0, {0x01, 0x02}},
    {"reversed_upper", {{0, 3, 3}}, false, 0, bytes("abc"), 0, bytes("CBA")},
    {"string_part", {{1, 6, 4}}, false, 0, bytes(std::string("....AB\0xyz\0", 11)), 0,
     bytes("xyz   ")},
    {"string_part_upper", {{1, 6, 5}}, false, 0, bytes(std::string("....AB\0xyz\0", 11)), 0,
     bytes("XYZ   ")},
    {"string_cut_at_length", {{0, 2, 4}}, false, 0, bytes(std::string("....abcd\0", 9)), 0,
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
                         [](const auto& info) { return std::string(info.param.name); });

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

  Rec renamed = make("zeta", 1, "Varrow");
  ASSERT_EQ(isam_rewrite_record(DATA, renamed.b), 0);
  EXPECT_EQ(file_bytes(path("CITY.IDX")), city);
  EXPECT_EQ(walk(), (std::vector<std::string>{"baker/2", "zeta/1"}));
  EXPECT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), ERR_NOT_FOUND);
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

// The undo takes the keys out before it gives the slot back, so no key ever
// leads to a free record, not even for a moment.
TEST_F(RecordTest, UndoRemovesKeysBeforeReleasing) {
  add(make("able", 1, "Varrow"));
  os_fault_install();
  os_fault_fail_sync(1, EIO, true);  // keeps every write of the add on record
  Rec twin = make("ABLE", 1, "Eastmere");
  ASSERT_EQ(isam_add_record(DATA, twin.b), ERR_DUPLICATE_KEY);
  std::vector<OsPendingWrite> writes = os_fault_pending();
  int32_t p = header_at(path("DATA.DAT")).free_head;
  ASSERT_NE(p, 0);
  int release = -1, last_node = -1;
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].length == 5 && writes[i].position == p) release = int(i);
    if (writes[i].length == 256) last_node = int(i);
  }
  ASSERT_GE(release, 0);
  ASSERT_GE(last_node, 0);
  EXPECT_LT(last_node, release);
}

TEST_F(RecordTest, FullLockTableGivesTheNewPositionBack) {
  isam_lock(1);
  for (int i = 0; i < LCK_TABLE_SIZE; ++i) ASSERT_EQ(lck_take_record(1000 + 40 * i, DATA), 0);
  Rec r = make("able", 1);
  EXPECT_EQ(isam_add_record(DATA, r.b), ERR_LOCK_TABLE_FULL);
  FileHeader h = header_at(path("DATA.DAT"));
  EXPECT_EQ(h.free_head, 64);
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(64, DATA), RECORD));
  EXPECT_EQ(key_count("NAME.IDX"), 0);
}

TEST_F(RecordTest, NewRecordLockLastsOnlyWhileLockingIsOn) {
  isam_lock(0);
  add(make("able", 1));
  int32_t off = eng_defs[DATA].cur_position;
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(off, DATA), RECORD));
  isam_lock(3);
  add(make("baker", 2));
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(eng_defs[DATA].cur_position, DATA), RECORD));
  isam_lock(1);
  add(make("charlie", 3));
  int32_t on = eng_defs[DATA].cur_position;
  EXPECT_FALSE(region_free(path("LOCKS.DAT"), lck_position(on, DATA), RECORD));
  EXPECT_EQ(isam_lock(2), ERR_LOCKS_HELD);
  isam_lock(0);
  EXPECT_TRUE(region_free(path("LOCKS.DAT"), lck_position(on, DATA), RECORD));
}

TEST_F(RecordTest, ReadLocksAreRefusedToAnotherUser) {
  add(make("able", 1));
  isam_lock(1);
  Rec r;
  std::vector<uint8_t> k = name_key("able", 1);
  ASSERT_EQ(isam_read_eq(BY_NAME, k.data(), r.b), 0);
  int status = in_child([&] {
    eng_abandon();
    isam_lock(0);
    if (isam_open(path("SET.DDL").c_str()) != 0) return 1;
    isam_lock(2);
    Rec mine;
    int16_t rc = isam_read_eq(BY_NAME, k.data(), mine.b);
    if (rc != ERR_LOCK_DATA || isam_error_file != DATA) return 2;
    isam_lock(0);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// ---- the disk flush -------------------------------------------------------------

TEST_F(RecordTest, FailedSyncRefusesChangesUntilReopened) {
  add(make("able", 1));
  os_fault_install();
  os_fault_fail_sync(1, EIO, false);
  Rec r = make("baker", 2);
  EXPECT_EQ(isam_add_record(DATA, r.b), ERR_WRITE);
  int writes = os_fault_writes();
  Rec c = make("charlie", 3);
  EXPECT_EQ(isam_add_record(DATA, c.b), ERR_WRITE);
  EXPECT_EQ(os_fault_writes(), writes);  // refused before anything was written
  std::vector<uint8_t> k = name_key("able", 1);
  Rec back;
  EXPECT_EQ(isam_read_eq(BY_NAME, k.data(), back.b), 0);  // reading goes on
  EXPECT_EQ(isam_delete_record(DATA), ERR_WRITE);
  reopen();
  EXPECT_EQ(isam_add_record(DATA, c.b), 0);
  EXPECT_EQ(os_fault_syncs() > 1, true);
}

}  // namespace
