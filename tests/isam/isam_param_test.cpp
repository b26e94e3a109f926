// The parameter file: every code a malformed file produces, with the file
// number it names, and what a good file stores.
#include <sys/stat.h>

#include "isam_fixture.h"

namespace {

// A set of one data file with two index files, one of them with two members.
const char* const GOOD =
    "3 4 2 2\n"
    "0 LOCKS.DAT 16 0 1 0\n"
    "2 DATA.DAT 40 0 1 4\n"
    "1 ONE.IDX 10 0 0 0 0 1 0 32 2\n"
    "2 6 0\n"
    "10 4 0\n"
    "3 TWO.IDX 6 0 0 2 0 1 0 32 1\n"
    "2 6 0\n"
    "4 4 0 0 0 32 1\n"
    "10 4 0\n"
    "5 8 0 1 0 32 1\n"
    "20 4 0\n";

const char* const SIMPLE_HEAD = "0 LOCKS.DAT 16 0 1 0\n2 DATA.DAT 40 0 1 1\n";

// The same items with every blank turned into line breaks.
std::string broken_lines(std::string text) {
  std::string out;
  for (char c : text) out += c == ' ' ? std::string("\n\n ") : std::string(1, c);
  return out;
}

std::string replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct ParamCase {
  const char* name;
  std::string text;
  int16_t error;
  int16_t file;
};

const std::string LONG_NAME(64, 'N');

std::vector<ParamCase> param_cases() {
  std::string simple = std::string("3 1 2 2\n") + SIMPLE_HEAD;
  return {
      {"good", GOOD, 0, 0},
      {"forty_files", replace(GOOD, "3 4 2 2", "3 38 2 2"), 0, 0},
      {"line_breaks_anywhere", broken_lines(GOOD), 0, 0},
      {"sizes_short", "3 1 2", ERR_PARAM_SIZES, 0},
      {"sizes_not_number", "3 1 x 2", ERR_PARAM_SIZES, 0},
      {"forty_one_files", replace(GOOD, "3 4 2 2", "3 39 2 2"), ERR_PARAM_TOO_MANY_FILES, 0},
      {"two_buffers", replace(GOOD, "3 4 2 2", "2 4 2 2"), ERR_BAD_SIZES, 0},
      {"no_sectors", replace(GOOD, "3 4 2 2", "3 4 0 2"), ERR_BAD_SIZES, 0},
      {"data_line_short", "3 1 2 2\n0 LOCKS.DAT 16 0 1", ERR_PARAM_DATA_LINE, 0},
      {"data_name_too_long", replace(GOOD, "LOCKS.DAT", LONG_NAME), ERR_PARAM_DATA_LINE, 0},
      // What the parameter file says of a file, its header must say too.
      {"record_length_not_the_headers", replace(GOOD, "DATA.DAT 40 0 1 4", "DATA.DAT 512 0 1 4"),
       ERR_BAD_FILE_TYPE, 2},
      {"data_line_names_an_index", replace(GOOD, "2 DATA.DAT 40", "2 ONE.IDX 40"),
       ERR_BAD_FILE_TYPE, 2},
      {"index_line_names_a_data_file", replace(GOOD, "1 ONE.IDX 10", "1 DATA.DAT 10"),
       ERR_BAD_FILE_TYPE, 1},
      {"fewer_member_lines_than_members",
       replace(replace(GOOD, "DATA.DAT 40 0 1 4", "DATA.DAT 40 0 1 3"), "TWO.IDX 6 0 0 2",
               "TWO.IDX 6 0 0 1"),
       ERR_MEMBER_FILE, 3},
      {"too_many_slots", replace(GOOD, "DATA.DAT 40 0 1 4", "DATA.DAT 40 0 1 11"),
       ERR_PARAM_TOO_MANY_KEYS, 2},
      {"slots_overrun_by_members", replace(GOOD, "TWO.IDX 6 0 0 2", "TWO.IDX 6 0 0 9"),
       ERR_PARAM_TOO_MANY_KEYS, 2},
      {"number_out_of_range", replace(GOOD, "2 DATA.DAT", "9 DATA.DAT"), ERR_BAD_FILE_NUMBER, 9},
      {"number_twice", replace(GOOD, "2 DATA.DAT", "0 DATA.DAT"), ERR_NUMBER_IN_USE, 0},
      {"member_number_claimed", replace(GOOD, "3 TWO.IDX", "1 TWO.IDX"), ERR_NUMBER_IN_USE, 1},
      {"data_file_missing", replace(GOOD, "DATA.DAT", "NONE.DAT"), ERR_OPEN_FAILED, 2},
      {"index_file_missing", replace(GOOD, "ONE.IDX", "NONE.IDX"), ERR_OPEN_FAILED, 1},
      {"index_line_short", simple + "1 ONE.IDX 10 0 0 0 0 1 0 32", ERR_PARAM_KEY_LINE, 0},
      {"index_name_too_long", replace(GOOD, "ONE.IDX", LONG_NAME), ERR_PARAM_KEY_LINE, 0},
      {"four_segments", replace(GOOD, "1 0 32 2\n", "1 0 32 4\n"), ERR_PARAM_SEGMENT_COUNT, 1},
      {"segment_line_short", simple + "1 ONE.IDX 10 0 0 0 0 1 0 32 2\n2 6 0\n10 4",
       ERR_PARAM_SEGMENT_LINE, 1},
      {"segment_past_record", replace(GOOD, "10 4 0\n3", "38 4 0\n3"), ERR_PARAM_SEGMENT_LINE, 1},
      {"string_segment_over_fixed_records", replace(GOOD, "10 4 0\n3", "1 4 4\n3"),
       ERR_PARAM_SEGMENT_LINE, 1},
      {"key_length_mismatch", replace(GOOD, "ONE.IDX 10", "ONE.IDX 11"), ERR_PARAM_KEY_LENGTH, 1},
      {"unique_key_length_20_of_8_8", simple + "1 ONE.IDX 20 0 0 0 0 1 0 32 2\n2 8 0\n10 8 0\n",
       ERR_PARAM_KEY_LENGTH, 1},
      {"member_line_short", replace(GOOD, "5 8 0 1 0 32 1\n20 4 0\n", "5 8 0 1 0 32"),
       ERR_PARAM_MEMBER_LINE, 5},
      {"member_number_skips", replace(GOOD, "4 4 0 0 0 32 1", "5 4 0 0 0 32 1"),
       ERR_PARAM_MEMBER_NUMBER, 4},
      {"member_segments", replace(GOOD, "4 4 0 0 0 32 1", "4 4 0 0 0 32 5"),
       ERR_PARAM_SEGMENT_COUNT, 4},
  };
}

class ParamTest : public IsamTest, public ::testing::WithParamInterface<ParamCase> {
 protected:
  void SetUp() override {
    IsamTest::SetUp();
    write_data_file(path("LOCKS.DAT"), 16);
    write_data_file(path("DATA.DAT"), 40);
    write_index_file(path("ONE.IDX"), {{10}}, 256);
    write_index_file(path("TWO.IDX"), {{6}, {4}, {8, 0, 1}}, 256);
  }
};

TEST_P(ParamTest, OpenGivesCodeAndFile) {
  const ParamCase& c = GetParam();
  write_text(path("SET.DDL"), c.text);
  EXPECT_EQ(isam_open(path("SET.DDL").c_str()), c.error);
  EXPECT_EQ(isam_error, c.error);
  EXPECT_EQ(isam_error_file, c.file);
  if (c.error == 0) {
    EXPECT_EQ(isam_close(), 0);
  } else {
    // A failed open leaves no tables and no file open: the set opens again.
    EXPECT_EQ(eng_files, nullptr);
    write_text(path("SET.DDL"), GOOD);
    EXPECT_EQ(isam_open(path("SET.DDL").c_str()), 0);
    EXPECT_EQ(isam_close(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ParamTest, ::testing::ValuesIn(param_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The key is built into a 64-byte buffer by the segments and, when the
// index header (not the parameter file) says duplicates 1, the position:
// together they must make the header's key length, and so must the
// parameter file's key length.
TEST_F(ParamTest, SegmentsMustBuildTheHeadersKeyLength) {
  struct Case {
    const char* name;
    IndexShape header;
    const char* line;  // index line and segment lines of WIDE.IDX
    int16_t error;
  } const cases[] = {
      {"dup_key_length_20_of_8_8",
       {20, 0, 1},
       "1 WIDE.IDX 20 0 1 0 0 1 0 32 2\n2 8 0\n10 8 0\n",
       0},
      {"header_without_duplicates",
       {20, 0, 0},
       "1 WIDE.IDX 20 0 1 0 0 1 0 32 2\n2 8 0\n10 8 0\n",
       ERR_PARAM_KEY_LENGTH},
      {"header_with_duplicates_full_key",
       {40, 0, 1},
       "1 WIDE.IDX 40 0 0 0 0 1 0 32 1\n0 40 0\n",
       ERR_PARAM_KEY_LENGTH},
      {"header_key_shorter",
       {8, 0, 0},
       "1 WIDE.IDX 10 0 0 0 0 1 0 32 1\n0 10 0\n",
       ERR_PARAM_KEY_LENGTH},
      // The segments fit the header, but a caller's key is as long as the
      // parameter file says: the reads would copy the header's length of it.
      {"header_key_longer_than_the_callers",
       {20, 0, 1},
       "1 WIDE.IDX 16 0 0 0 0 1 0 32 2\n2 8 0\n10 8 0\n",
       ERR_PARAM_KEY_LENGTH},
      {"header_key_shorter_than_the_callers",
       {16, 0, 0},
       "1 WIDE.IDX 20 0 1 0 0 1 0 32 2\n2 8 0\n10 8 0\n",
       ERR_PARAM_KEY_LENGTH},
  };
  for (const Case& c : cases) {
    write_index_file(path("WIDE.IDX"), {c.header}, 256);
    write_text(path("SET.DDL"), std::string("3 1 2 2\n") + SIMPLE_HEAD + c.line);
    EXPECT_EQ(isam_open(path("SET.DDL").c_str()), c.error) << c.name;
    EXPECT_EQ(isam_error_file, c.error ? 1 : 0) << c.name;
    if (c.error == 0) {
      uint8_t record[40];
      std::memset(record, 'a', sizeof record);
      record[0] = 0;
      EXPECT_EQ(isam_add_record(2, record), 0) << c.name;
      EXPECT_EQ(isam_close(), 0) << c.name;
    }
  }
}

// Only regular files are opened: a FIFO would hang the open (or the first
// read) until some writer came, a device would be read as the set. Each case
// runs in a child with an alarm, so a hang fails instead of stopping the run.
TEST_F(ParamTest, OnlyRegularFilesAreOpened) {
  struct Case {
    const char* name;
    const char* file;  // replaced by something that is no regular file
    bool fifo;         // a FIFO, else a symbolic link to /dev/zero
    int16_t error;
    int16_t error_file;
  } const cases[] = {
      {"fifo_parameter_file", "SET.DDL", true, ERR_PARAM_OPEN, 0},
      {"parameter_file_to_dev_zero", "SET.DDL", false, ERR_PARAM_OPEN, 0},
      {"fifo_data_file", "DATA.DAT", true, ERR_OPEN_FAILED, 2},
      {"index_file_to_dev_zero", "ONE.IDX", false, ERR_OPEN_FAILED, 1},
  };
  for (const Case& c : cases) {
    write_text(path("SET.DDL"), GOOD);
    ASSERT_EQ(::unlink(path(c.file).c_str()), 0) << c.name;
    ASSERT_EQ(c.fifo ? ::mkfifo(path(c.file).c_str(), 0644)
                     : ::symlink("/dev/zero", path(c.file).c_str()),
              0)
        << c.name;
    int status = in_child([&] {
      alarm(10);
      if (isam_open(path("SET.DDL").c_str()) != c.error) return 1;
      if (isam_error_file != c.error_file) return 2;
      return eng_files == nullptr ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << c.name;
    TearDown();  // a fresh directory for the next case
    SetUp();
  }
}

TEST_F(ParamTest, MissingFileGives102) {
  EXPECT_EQ(isam_open(path("NONE.DDL").c_str()), ERR_PARAM_OPEN);
  EXPECT_EQ(isam_error_file, 0);
  EXPECT_EQ(eng_files, nullptr);
}

TEST_F(ParamTest, StoresDefinitions) {
  write_text(path("SET.DDL"), GOOD);
  ASSERT_EQ(isam_open(path("SET.DDL").c_str()), 0);
  const FileDefinition& data = eng_defs[2];
  EXPECT_EQ(data.claimed, 1);
  EXPECT_EQ(std::vector<int16_t>(data.index_list, data.index_list + 5),
            (std::vector<int16_t>{1, 3, 4, 5, -1}));
  EXPECT_EQ(eng_defs[0].index_list[0], -1);  // no index slots: empty list
  EXPECT_EQ(eng_defs[4].data_file, 2);
  EXPECT_EQ(eng_defs[4].claimed, 0);  // members are not claimed
  EXPECT_EQ(eng_defs[1].segments[1].position, 10);
  EXPECT_EQ(eng_defs[1].segments[2].position, -1);  // two segments: list ended
  EXPECT_EQ(eng_defs[1].null_byte, 32);
  EXPECT_EQ(eng_files[5].open_state, 'y');
  EXPECT_EQ(eng_files[5].header.member_number, 2);
  EXPECT_EQ(isam_close(), 0);
}

TEST_F(ParamTest, ThreeSegmentsHaveNoEndMark) {
  write_text(path("SET.DDL"), std::string("3 1 2 2\n") + SIMPLE_HEAD +
                                  "1 ONE.IDX 10 0 0 0 0 1 0 32 3\n2 4 0\n6 4 0\n10 2 0\n");
  ASSERT_EQ(isam_open(path("SET.DDL").c_str()), 0);
  EXPECT_EQ(eng_defs[1].segments[2].position, 10);
  EXPECT_EQ(eng_defs[1].segments[2].length, 2);
  EXPECT_EQ(isam_close(), 0);
}

}  // namespace
