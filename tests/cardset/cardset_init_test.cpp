// The cardset tool run as a program: init (with and without demonstration
// cards), make, and their refusals; the sets it makes open with isam_open.
#include <fstream>
#include <sstream>

#include "isam_fixture.h"

namespace {

// Runs the cardset program through the shell and judges each run by its exit status, its standard
// error and the files it leaves in the fixture's folder. Sets that were made are then opened
// inside the test process with isam_open, so the engine's own tables and the headers on disk show
// what the tool wrote. The refusal cases are small edits of one valid parameter file, each run by
// the same parameterised test. Status 1 stands for a refused request and 2 for wrong arguments.
struct ToolRun {
  int status;
  std::string err;
};

class CardsetTest : public IsamTest {
 protected:
  // The arguments go into the shell command as they are, so callers put single quotes around paths
  // themselves. Standard output is thrown away; standard error passes through a file that is
  // removed after each run.
  ToolRun cardset(const std::string& args) {
    std::string err = path("cardset.err");
    int rc = std::system(
        (ts_shell_quote(CARDSET) + " " + args + " >/dev/null 2>" + ts_shell_quote(err)).c_str());
    std::string text = ts_read_file(err);
    ::unlink(err.c_str());
    // std::system gives a wait status, not an exit code. Anything but a normal exit becomes -1,
    // which no test here expects.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, text};
  }
  std::string set() const { return path("cards"); }
};

TEST_F(CardsetTest, InitMakesASetThatOpens) {
  ToolRun r = cardset("init '" + set() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(isam_open((set() + "/ORVANE.DDL").c_str()), 0);
  EXPECT_EQ(eng_files[2].header.record_length, 342);
  EXPECT_EQ(eng_files[2].header.file_type, FILE_TYPE_DATA);
  EXPECT_EQ(eng_files[0].header.file_type, FILE_TYPE_DATA);
  const FileHeader& h = eng_files[1].header;
  EXPECT_EQ(h.key_length, 10);
  EXPECT_EQ(h.key_type, 0);
  EXPECT_EQ(h.duplicates, 0);
  EXPECT_EQ(h.root_node, 0);
  // logical_end is the offset of the last byte, not a size: the make test below expects 511 with
  // nodes of 512 bytes.
  EXPECT_GE(h.logical_end, h.node_size - 1);
  // The high key lies in the node, and a node within its limit keeps one
  // uncompressed entry of room before the high key and the node's end.
  int s = 10 + 4;
  // An entry takes s = 14 bytes here. In a node of 512 bytes, for example, 35 slots fit (14 + 34 *
  // 14 + 4 + 10 = 504) and 36 would not (518). With 35 slots leaf_bytes_max may be at most 34 * 14
  // - 14 = 462.
  EXPECT_LE(14 + (h.leaf_slots - 1) * s + 4 + 10, h.node_size);
  EXPECT_LE(h.leaf_bytes_max + s, (h.leaf_slots - 1) * s);
  EXPECT_LE(h.branch_bytes_max + s, h.node_size - 14);
  const KeySegment* seg = eng_defs[1].segments;
  // Position and length of each key segment; the lengths 4 + 4 + 2 add up to the key_length of 10
  // checked above.
  EXPECT_EQ((std::vector<int>{seg[0].position, seg[0].length, seg[1].position, seg[1].length,
                              seg[2].position, seg[2].length}),
            (std::vector<int>{2, 4, 22, 4, 42, 2}));
  EXPECT_EQ(eng_defs[2].index_list[0], 1);
  EXPECT_EQ(eng_files[2].header.open_mode & OPEN_SHARED, OPEN_SHARED);
  uint8_t record[342];
  EXPECT_EQ(isam_read_first(1, record), ERR_NOT_FOUND);
  EXPECT_EQ(isam_close(), 0);
}

TEST_F(CardsetTest, DemoCardsReadInKeyOrder) {
  ToolRun r = cardset("init '" + set() + "' --demo");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(isam_open((set() + "/ORVANE.DDL").c_str()), 0);
  uint8_t card[342];
  std::vector<std::string> keys;
  for (int16_t rc = isam_read_first(1, card); rc == 0; rc = isam_read_next(1, card)) {
    // The length is given because the key may hold NUL bytes, at which a plain C string would end.
    keys.emplace_back(reinterpret_cast<char*>(read_key), 10);
    EXPECT_EQ(card[0], 0);
    EXPECT_EQ(card[62], 'D');
    EXPECT_EQ(card[21], 0);  // last_name ends in its NUL
  }
  // The loop stops at any nonzero result, so this tells the end of the index from a failed read.
  EXPECT_EQ(isam_error, ERR_NOT_FOUND);
  EXPECT_GE(keys.size(), 24u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(eng_files[1].header.key_count, int32_t(keys.size()));
  EXPECT_EQ(isam_close(), 0);
}

TEST_F(CardsetTest, InitNeverOverwrites) {
  ASSERT_EQ(cardset("init '" + set() + "' --demo").status, 0);
  std::vector<uint8_t> cards = file_bytes(set() + "/CARDS.DAT");
  ToolRun r = cardset("init '" + set() + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cardset: "), std::string::npos);
  EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
  // The whole contents are compared, since an error message alone would not prove that the old
  // cards were left as they were.
  EXPECT_EQ(file_bytes(set() + "/CARDS.DAT"), cards);

  // One file in the way: nothing of the new set is left behind.
  std::string other = path("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  write_text(other + "/CARDS.IDX", "mine");
  EXPECT_EQ(cardset("init '" + other + "'").status, 1);
  EXPECT_EQ(file_bytes(other + "/ORVANE.DDL").size(), 0u);
  EXPECT_EQ(::access((other + "/CARDS.DAT").c_str(), F_OK), -1);
  EXPECT_EQ(file_bytes(other + "/CARDS.IDX").size(), 4u);
}

// Missing parents are made as by mkdir -p; when a later step fails, the
// directories made are taken back.
TEST_F(CardsetTest, InitMakesMissingParents) {
  std::string deep = path("a/b/c/");
  ToolRun r = cardset("init '" + deep + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(isam_open((deep + "ORVANE.DDL").c_str()), 0);
  EXPECT_EQ(isam_close(), 0);

  // A name of 300 characters is over the usual limit of 255, so the parent "new" can be made
  // before the last directory fails; it must be gone afterwards.
  std::string too_long = path("new/" + std::string(300, 'x'));
  r = cardset("init '" + too_long + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot make the directory"), std::string::npos) << r.err;
  EXPECT_EQ(::access(path("new").c_str(), F_OK), -1);
}

// A valid set that the refusal cases change in one place. A.IDX has a key of 10 bytes made of
// segments of 8 and 2; B.IDX holds keys 3, 4 and 5 in one file, and key 4, which allows
// duplicates, is 12 bytes long over a segment of 8.
const char* const MEMBER_SET =
    "4 4 4 2\n"
    "0 L.DAT 16 0 1 0\n"
    "2 D.DAT 40 400 1 3\n"
    "1 A.IDX 10 0 0 0 0 1 0 32 2\n"
    "2 8 2\n"
    "10 2 1\n"
    "3 B.IDX 8 12 0 2 2048 1 0 32 1\n"
    "12 8 0\n"
    "4 12 4 1 0 32 1\n"
    "12 8 0\n"
    "5 6 1 0 0 32 1\n"
    "20 6 0\n";

TEST_F(CardsetTest, MakeTakesTheUnusedItems) {
  write_text(path("SET.DDL"), MEMBER_SET);
  ToolRun r = cardset("make '" + path("SET.DDL") + "' --node-size 512");
  ASSERT_EQ(r.status, 0) << r.err;
  FileHeader d = header_at(path("D.DAT"));
  EXPECT_EQ(d.record_length, 40);
  EXPECT_EQ(d.grow_size, 400);
  EXPECT_EQ(d.logical_end, 63);
  // The second argument picks the header within B.IDX: 0 is the file's own, 1 and 2 those of its
  // further members, which are what member_count counts.
  FileHeader b0 = header_at(path("B.IDX"), 0), b1 = header_at(path("B.IDX"), 1),
             b2 = header_at(path("B.IDX"), 2);
  EXPECT_EQ(b0.member_count, 2);
  EXPECT_EQ(b0.key_type, 12);
  EXPECT_EQ(b0.grow_size, 2048);
  EXPECT_EQ(b0.logical_end, 511);
  EXPECT_EQ((std::vector<int>{b1.member_number, b1.key_length, b1.key_type, b1.duplicates}),
            (std::vector<int>{1, 12, 4, 1}));
  EXPECT_EQ((std::vector<int>{b2.member_number, b2.key_length, b2.key_type}),
            (std::vector<int>{2, 6, 1}));
  EXPECT_EQ(b2.node_size, 512);
  ASSERT_EQ(isam_open(path("SET.DDL").c_str()), 0);
  EXPECT_EQ(isam_close(), 0);

  r = cardset("make '" + path("SET.DDL") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
}

struct Refusal {
  const char* name;
  std::string text;   // parameter file
  std::string extra;  // further arguments
  int status;
};

class MakeRefusal : public CardsetTest, public ::testing::WithParamInterface<Refusal> {};

// Neither data file may exist after a refusal, even when the fault is in an index described after
// them, as with the key type of B.IDX.
TEST_P(MakeRefusal, MakesNothing) {
  write_text(path("SET.DDL"), GetParam().text);
  ToolRun r = cardset("make '" + path("SET.DDL") + "' " + GetParam().extra);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  if (GetParam().status == 1) {
    // rfind with position 0 finds only a match at the very start, so this is a test for the
    // prefix.
    EXPECT_EQ(r.err.rfind("cardset: " + path("SET.DDL"), 0), 0u) << r.err;  // names the file
  } else {
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(::access(path("D.DAT").c_str(), F_OK), -1);
  EXPECT_EQ(::access(path("L.DAT").c_str(), F_OK), -1);
}

// Replaces the first occurrence only. If from is not in the text, replace throws
// std::out_of_range, so an edit of MEMBER_SET that breaks a case does not pass unnoticed.
std::string with(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Each text differs from a good set in one point: with A.IDX 11, for example, the segments still
// add up to 10. The two cases with status 2 keep the good text and have bad arguments instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeRefusal,
    ::testing::Values(Refusal{"node_larger_than_buffers", MEMBER_SET, "--node-size 1024", 1},
                      Refusal{"node_too_small_for_key", MEMBER_SET, "--node-size 40", 1},
                      Refusal{"key_length_mismatch", with(MEMBER_SET, "A.IDX 10", "A.IDX 11"), "",
                              1},
                      Refusal{"bad_key_type", with(MEMBER_SET, "B.IDX 8 12", "B.IDX 8 2"), "", 1},
                      Refusal{"short_record", with(MEMBER_SET, "L.DAT 16", "L.DAT 4"), "", 1},
                      Refusal{"truncated", "4 4 4 2\n0 L.DAT 16 0 1 0\n2 D.DAT 40", "", 1},
                      Refusal{"node_size_not_a_number", MEMBER_SET, "--node-size big", 2},
                      Refusal{"two_files", MEMBER_SET, "OTHER.DDL", 2}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CardsetTest, Usage) {
  EXPECT_EQ(cardset("").status, 2);
  EXPECT_EQ(cardset("frobnicate").status, 2);
  EXPECT_EQ(cardset("make").status, 2);
  EXPECT_EQ(cardset("init a b").status, 2);
  EXPECT_EQ(cardset("--help").status, 0);
  // Help is given even where the parameter file is absent, though make alone ends with 2.
  EXPECT_EQ(cardset("make --help").status, 0);
}

}  // namespace
