// The extraction tool driven in-process with scripted keys on the memory
// display: the menu, the name entry, the exit codes and what the files hold.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>

#include "export_fixture.h"
#include "forms.h"
#include "peltro.h"
#include "screen.h"

namespace export_test {
namespace {

constexpr int RIGHT = KC_RIGHT;

// Keys that type an output name: the part before the dot, Right arrows to
// the extension, the extension, and Enter.
std::vector<int> name_keys(const std::string& base, const std::string& ext) {
  std::vector<int> keys(base.begin(), base.end());
  for (size_t i = base.size(); i < 8; ++i) keys.push_back(RIGHT);
  keys.insert(keys.end(), ext.begin(), ext.end());
  keys.push_back(KC_ENTER);
  return keys;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs the tool with these keys (the first one leaves the help panel) and
// these arguments.
int run_peltro(const std::vector<int>& keys, std::vector<std::string> args = {}) {
  scr_test_reset();
  vid_memory_select();
  form_main.count = 0;
  form_insert_mode = 0;
  kbd_memory_feed(keys);
  std::vector<char*> argv = {const_cast<char*>("peltro")};
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return xtr_main(static_cast<int>(argv.size() - 1), argv.data());
}

// Text and attribute the display shows at a position inside the tool
// window's border.
std::string shown(int row, int col, size_t len) {
  return vid_memory_row_text(5 + row).substr(size_t(24 + col), len);
}
int attr_at(int row, int col) { return vid_memory_cell(5 + row, 24 + col).attr; }

class PeltroTest : public CardSetTest {
 protected:
  void SetUp() override {
    CardSetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cards_ = {make_card("BAKER", "ANN", 1001), make_card("ADAMS", "ZOE", 1002),
              make_card("CLARK", "BOB", 1003)};
    in_order_ = {cards_[1], cards_[0], cards_[2]};
  }
  void TearDown() override {
    scr_test_reset();
    CardSetTest::TearDown();
  }

  std::vector<CardRecord> cards_, in_order_;
};

TEST_F(PeltroTest, EachMenuKeyExportsItsLayout) {
  add_cards(cards_);
  struct Case {
    int key;
    int layout;
  };
  const Case cases[] = {
      {KC_F3, XTR_ASCII}, {'A', XTR_ASCII},  {'a', XTR_ASCII}, {KC_F4, XTR_COMMA}, {'C', XTR_COMMA},
      {'c', XTR_COMMA},   {KC_F5, XTR_MAIL}, {'M', XTR_MAIL},  {'m', XTR_MAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Keys of no meaning first: they are ignored.
    std::vector<int> keys = {' ', 'x', KC_F6, KC_F9, c.key};
    EXPECT_EQ(XTR_EXIT_OK, run_peltro(keys + name_keys("out", "txt") + std::vector<int>{KC_F10}));
    EXPECT_EQ(expected_export(c.layout, in_order_), ts_read_file("OUT.TXT"));
  }
}

TEST_F(PeltroTest, HelpKeysShowTheHelpPanelWhichTakesAKey) {
  add_cards(cards_);
  for (int help : {int(KC_F1), int('H'), int('h')}) {
    SCOPED_TRACE(help);
    // The "a" after the help key only leaves the help panel; "m" exports.
    std::vector<int> keys = {' ', help, 'a', 'm'};
    EXPECT_EQ(XTR_EXIT_OK, run_peltro(keys + name_keys("LABELS", "") + std::vector<int>{KC_F10}));
    EXPECT_EQ(expected_export(XTR_MAIL, in_order_), ts_read_file("LABELS"));
  }
}

TEST_F(PeltroTest, NameReachesTheFileSystemWithoutItsBlankFill) {
  add_cards(cards_);
  struct Case {
    std::vector<int> name_keys;
    const char* file;
  };
  const Case cases[] = {
      {name_keys("ab", "txt"), "AB.TXT"},
      {name_keys("abcdefgh", "xyz"), "ABCDEFGH.XYZ"},
      {name_keys("noext", ""), "NOEXT"},
      {name_keys("a b", "c"), "A B.C"},
      // Esc does not cancel: the export runs with the name typed so far.
      {{'p', 'a', 'r', 't', KC_ESC}, "PART"},
      // A code page letter (é, upper-cased to É) reaches the file system as UTF-8.
      {{'c', 'a', 'f', 130, KC_ESC}, "CAF\u00c9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<int> keys = {' ', KC_F4};
    EXPECT_EQ(XTR_EXIT_OK, run_peltro(keys + c.name_keys + std::vector<int>{KC_F10}));
    EXPECT_EQ(expected_export(XTR_COMMA, in_order_), ts_read_file(c.file));
  }
}

TEST_F(PeltroTest, SecondExportWithTheSameNameReplacesTheFirst) {
  add_cards(cards_);
  std::vector<int> keys = std::vector<int>{' ', KC_F3} + name_keys("same", "") +
                          std::vector<int>{KC_F5} + name_keys("same", "") +
                          std::vector<int>{KC_F10};
  EXPECT_EQ(XTR_EXIT_OK, run_peltro(keys));
  EXPECT_EQ(expected_export(XTR_MAIL, in_order_), ts_read_file("SAME"));
}

TEST_F(PeltroTest, EmptyCardFileEndsWithOneAndCreatesNothing) {
  EXPECT_EQ(XTR_EXIT_FAILED, run_peltro(std::vector<int>{' ', KC_F3} + name_keys("empty", "txt")));
  EXPECT_FALSE(file_exists("EMPTY.TXT"));
}

TEST_F(PeltroTest, NameThatCannotBeCreatedEndsWithTwo) {
  add_cards(cards_);
  mkdir("DIR", 0777);
  const std::vector<int> cases[] = {
      name_keys("", ""),         // nothing left once the blank fill is dropped
      name_keys("nodir/x", ""),  // a directory that is not there
      name_keys("dir", ""),      // a directory
  };
  for (const std::vector<int>& name : cases) {
    EXPECT_EQ(XTR_EXIT_NO_FILE, run_peltro(std::vector<int>{' ', KC_F4} + name));
  }
  EXPECT_FALSE(file_exists("NODIR"));
}

// The 8.3 name split into the keys that type it; false when it does not fit.
bool typed_name(const std::string& name, std::vector<int>* keys) {
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot),
              ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos)
    return false;
  *keys = name_keys(base, ext);
  return true;
}

TEST_F(PeltroTest, FileOfTheSetIsNeverOverwritten) {
  add_cards(cards_);
  // Every file here belongs to the set: the parameter file, the data and
  // index files and the lock file, each by its own name and by a link.
  std::vector<std::string> set_files;
  DIR* dir = opendir(".");
  ASSERT_NE(nullptr, dir);
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') set_files.push_back(e->d_name);
  closedir(dir);
  ASSERT_GE(set_files.size(), 3u);

  std::vector<std::string> before;
  for (const std::string& f : set_files) before.push_back(ts_read_file(f));
  std::vector<std::vector<int>> names;
  for (size_t i = 0; i < set_files.size(); ++i) {
    std::vector<int> keys;
    if (typed_name(set_files[i], &keys)) names.push_back(keys);
    std::string link = "LINK" + std::to_string(i) + ".SET";
    ASSERT_EQ(0, symlink(set_files[i].c_str(), link.c_str()));
    ASSERT_TRUE(typed_name(link, &keys));
    names.push_back(keys);
  }
  for (const std::vector<int>& name : names) {
    EXPECT_EQ(XTR_EXIT_NO_FILE, run_peltro(std::vector<int>{' ', KC_F4} + name));
    for (size_t i = 0; i < set_files.size(); ++i)
      EXPECT_EQ(before[i], ts_read_file(set_files[i])) << set_files[i];
  }
  // The set still opens and holds its cards.
  EXPECT_EQ(XTR_EXIT_OK, run_peltro(std::vector<int>{' ', KC_F4} + name_keys("ok", "") +
                                    std::vector<int>{KC_F10}));
  EXPECT_EQ(expected_export(XTR_COMMA, in_order_), ts_read_file("OK"));
}

// The tool in a child process; with limit > 0 its files may not grow beyond
// limit bytes (a disk that fills up). The child's exit code, or -1 when a
// signal ended it: the tool itself must turn SIGXFSZ and SIGPIPE into failed
// writes. With it, what the tool said on standard error.
std::pair<int, std::string> run_peltro_saying(const std::vector<int>& keys, rlim_t limit) {
  std::string log = "../stderr.log";
  std::remove(log.c_str());
  ChildRun r = ts_wait_child(ts_start_child([&] {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || dup2(fd, 2) != 2) return 99;
    if (limit > 0) {
      rlimit lim{limit, limit};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    return run_peltro(keys);
  }));
  return {r.signal != 0 ? -1 : r.status, ts_read_file(log)};
}

int run_peltro_in_child(const std::vector<int>& keys, rlim_t limit) {
  return run_peltro_saying(keys, limit).first;
}

TEST_F(PeltroTest, FullDiskEndsWithTwoAndLeavesTheOldFileAsItWas) {
  std::vector<CardRecord> many;
  for (uint16_t i = 0; i < 30; ++i) many.push_back(make_card("CARD" + std::to_string(i), "X", i));
  add_cards(many);
  std::vector<int> keys =
      std::vector<int>{' ', KC_F3} + name_keys("full", "txt") + std::vector<int>{KC_F10};
  EXPECT_EQ(XTR_EXIT_NO_FILE, run_peltro_in_child(keys, 2000));
  EXPECT_FALSE(file_exists("FULL.TXT"));
  std::ofstream("FULL.TXT") << "the last export";
  EXPECT_EQ(XTR_EXIT_NO_FILE, run_peltro_in_child(keys, 2000));
  EXPECT_EQ("the last export", ts_read_file("FULL.TXT"));
  EXPECT_EQ(XTR_EXIT_OK, run_peltro_in_child(keys, 0));
  EXPECT_EQ(30 * XTR_ASCII_CARD_SIZE + 2, ts_read_file("FULL.TXT").size());
}

// Another user planted a link at the name: the export replaces the link and
// never writes into the file it pointed to.
TEST_F(PeltroTest, LinkPlantedAtTheNameIsReplacedNotFollowed) {
  add_cards(cards_);
  std::ofstream("../private") << "someone's own file";
  ASSERT_EQ(0, symlink("../private", "OUT.TXT"));
  EXPECT_EQ(XTR_EXIT_OK, run_peltro(std::vector<int>{' ', KC_F4} + name_keys("out", "txt") +
                                    std::vector<int>{KC_F10}));
  struct stat st;
  ASSERT_EQ(0, lstat("OUT.TXT", &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(expected_export(XTR_COMMA, in_order_), ts_read_file("OUT.TXT"));
  EXPECT_EQ("someone's own file", ts_read_file("../private"));
}

TEST_F(PeltroTest, EveryFailureSaysWhatHappenedAndToWhichFile) {
  std::vector<CardRecord> many;
  for (uint16_t i = 0; i < 30; ++i) many.push_back(make_card("CARD" + std::to_string(i), "X", i));
  const std::vector<int> export_out = std::vector<int>{' ', KC_F3} + name_keys("out", "txt");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<int> keys;
    rlim_t limit;
    int code;
    const char* says;
  } cases[] = {
      {"empty set", [] {}, export_out, 0, XTR_EXIT_FAILED,
       "peltro: the card file holds no card; nothing written to OUT.TXT\n"},
      {"no such folder", [&] { add_cards(many); },
       std::vector<int>{' ', KC_F3} + name_keys("nodir/x", ""), 0, XTR_EXIT_NO_FILE,
       "peltro: NODIR/X: cannot create: No such file or directory\n"},
      {"full disk", [] { std::ofstream("OUT.TXT") << "old"; }, export_out, 2000, XTR_EXIT_NO_FILE,
       "peltro: OUT.TXT: write failed: File too large\n"},
      {"file of the set", [] {}, std::vector<int>{' ', KC_F3} + name_keys("cards", "dat"), 0,
       XTR_EXIT_NO_FILE, "peltro: CARDS.DAT is a file of the card file set; not overwritten\n"},
      {"checks file of the extended records", [] {},
       std::vector<int>{' ', KC_F3} + name_keys("cardx", "sum"), 0, XTR_EXIT_NO_FILE,
       "peltro: CARDX.SUM is a file of the card file set; not overwritten\n"},
      {"no parameter file",
       [] { unlink(CARD_PARAM_FILE); },
       {' ', KC_F10},
       0,
       XTR_EXIT_FAILED,
       "peltro: this folder holds no card file set (no ORVANE.DDL); make one with: cardset init "
       ".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto [code, said] = run_peltro_saying(c.keys, c.limit);
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.says, said);
  }
  EXPECT_EQ("old", ts_read_file("OUT.TXT"));
}

TEST_F(PeltroTest, CtrlCLeavesLikeF10AndWritesNothing) {
  add_cards(cards_);
  auto [code, said] = run_peltro_saying({' ', 3, KC_F3}, 0);
  EXPECT_EQ(XTR_EXIT_OK, code);
  EXPECT_EQ("", said);
  EXPECT_EQ(0, kbd_memory_pending());
}

TEST_F(PeltroTest, PipeWhoseReaderLeavesEndsWithTwo) {
  // More than a pipe holds, so the writer meets the reader's close however
  // the two processes interleave.
  std::vector<CardRecord> many;
  for (uint16_t i = 0; i < 240; ++i) many.push_back(make_card("CARD" + std::to_string(i), "X", i));
  add_cards(many);
  ASSERT_EQ(0, mkfifo("PIPE", 0666));
  pid_t reader = fork();
  if (reader == 0) {
    int fd = open("PIPE", O_RDONLY);  // waits for the export to open it
    _exit(fd >= 0 && close(fd) == 0 ? 0 : 1);
  }
  std::vector<int> keys =
      std::vector<int>{' ', KC_F3} + name_keys("pipe", "") + std::vector<int>{KC_F10};
  EXPECT_EQ(XTR_EXIT_NO_FILE, run_peltro_in_child(keys, 0));
  // Should the export never have opened the pipe, this lets the reader go.
  int fd = open("PIPE", O_WRONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  waitpid(reader, nullptr, 0);
  struct stat st;
  ASSERT_EQ(0, lstat("PIPE", &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // not ours to remove
}

// A card that another program holds locked all along is exported as last
// written: the export neither waits nor fails.
TEST_F(PeltroTest, LockedCardIsExportedAsLastWritten) {
  add_cards(cards_);
  // Another user holds the lock of the second card in key order.
  int ready[2], done[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(done));
  pid_t pid = fork();
  if (pid == 0) {
    char key[CARD_KEY_LENGTH];
    std::memcpy(key, cards_[0].last_name, 4);
    std::memcpy(key + 4, cards_[0].first_name, 4);
    std::memcpy(key + 8, &cards_[0].card_number, 2);
    CardRecord held;
    char ok = (isam_open(CARD_PARAM_FILE) == 0 && isam_lock(ISAM_LOCK_ON_CHECKED) == 0 &&
               isam_read_eq(CARD_INDEX, key, &held) == 0)
                  ? 'y'
                  : 'n';
    (void)!write(ready[1], &ok, 1);
    (void)!read(done[0], &ok, 1);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(1, read(ready[0], &ok, 1));
  ASSERT_EQ('y', ok);

  EXPECT_EQ(XTR_EXIT_OK, run_peltro(std::vector<int>{' ', KC_F3} + name_keys("locked", "") +
                                    std::vector<int>{KC_F10}));
  EXPECT_EQ(expected_export(XTR_ASCII, in_order_), ts_read_file("LOCKED"));

  ASSERT_EQ(1, write(done[1], &ok, 1));
  waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(PeltroTest, QuitDuringTheNameEntryWritesNothing) {
  add_cards(cards_);
  // The keys run out while the name is being typed, as after SIGTERM.
  EXPECT_EQ(XTR_EXIT_OK, run_peltro({' ', KC_F3, 'q', 'u'}));
  EXPECT_FALSE(file_exists("QU"));
}

TEST_F(PeltroTest, CtrlXInTheNameEntryExportsNothing) {
  add_cards(cards_);
  EXPECT_EQ(XTR_EXIT_OK, run_peltro({' ', KC_F3, 'z', 'z', KC_CTRL_X, KC_F10}));
  EXPECT_FALSE(file_exists("ZZ"));
  // The tool goes on: the next request exports.
  EXPECT_EQ(XTR_EXIT_OK, run_peltro(std::vector<int>{' ', KC_F5, 'q', KC_CTRL_X, KC_F5} +
                                    name_keys("labels", "") + std::vector<int>{KC_F10}));
  EXPECT_FALSE(file_exists("Q"));
  EXPECT_EQ(expected_export(XTR_MAIL, in_order_), ts_read_file("LABELS"));
}

// peltro DIR reads the set in DIR and writes the file where it runs.
TEST_F(PeltroTest, FolderOnTheCommandLineReadsTheSetThere) {
  add_cards(cards_);
  ASSERT_EQ(0, chdir(".."));
  EXPECT_EQ(XTR_EXIT_OK, run_peltro(std::vector<int>{' ', KC_F4} + name_keys("out", "txt") +
                                        std::vector<int>{KC_F10},
                                    {"set"}));
  EXPECT_EQ(expected_export(XTR_COMMA, in_order_), ts_read_file("OUT.TXT"));
  EXPECT_FALSE(file_exists("set/OUT.TXT"));

  ASSERT_EQ(0, mkdir("empty", 0700));
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{"set", "more"}, "Usage: peltro [DIR]\n"},
      {{"-x"}, "Usage: peltro [DIR]\n"},
      {{"nowhere"}, "peltro: nowhere: No such file or directory\n"},
      {{"empty"},
       "peltro: empty holds no card file set (no ORVANE.DDL); make one with: cardset init empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    testing::internal::CaptureStderr();
    EXPECT_EQ(XTR_EXIT_FAILED, run_peltro({' ', KC_F10}, c.args));
    EXPECT_EQ(c.said, testing::internal::GetCapturedStderr());
  }
}

TEST_F(PeltroTest, MissingParameterFileEndsWithOne) {
  ASSERT_EQ(0, unlink(CARD_PARAM_FILE));
  EXPECT_EQ(XTR_EXIT_FAILED, run_peltro({' ', KC_F10}));
}

TEST_F(PeltroTest, PanelsAndMessageLine) {
  add_cards(cards_);
  // The first export succeeds; the second one, with a blank name, ends the
  // tool, and the screen keeps what it shows.
  std::vector<int> keys = std::vector<int>{' ', KC_F4} + name_keys("shown", "") +
                          std::vector<int>{KC_F4} + name_keys("", "");
  ASSERT_EQ(XTR_EXIT_NO_FILE, run_peltro(keys));

  // The window: rows 4 to 20, columns 23 to 53, its title on the top line.
  EXPECT_EQ(213, vid_memory_cell(4, 23).ch);  // single vertical, double horizontal
  EXPECT_EQ(190, vid_memory_cell(20, 53).ch);
  EXPECT_NE(std::string::npos, vid_memory_row_text(4).substr(23, 31).find("[ PELTRO ]"));

  // The request panel and its box.
  EXPECT_EQ("ORVANE data extraction", shown(1, 1, 22));
  EXPECT_EQ("(Depress F1 for Help)", shown(8, 4, 21));
  EXPECT_EQ(201, vid_memory_cell(5 + 10, 24).ch);
  EXPECT_EQ(0x1B, attr_at(10, 0));
  EXPECT_EQ("V1.3", shown(12, 24, 4));
  EXPECT_EQ(0x19, attr_at(12, 24));
  // The name field at rest, as the last entry left it.
  EXPECT_EQ("        .   ", shown(12, 9, 12));
  EXPECT_EQ(0x68, attr_at(12, 9));
  // The first export's message stays until the next panel.
  EXPECT_EQ("Request completed...  ", shown(14, 6, 22));
  EXPECT_EQ(0x1E, attr_at(14, 6));
}

TEST(PeltroScreen, HelpPanelWaitsForOneKey) {
  scr_test_reset();
  vid_memory_select();
  scr_init(1);
  ASSERT_EQ(1, win_open(4, 23, 20, 53, "[ PELTRO ]", 0xCE, 0, 0, 1, ' '));
  kbd_memory_feed({' '});
  xtr_help_panel();
  EXPECT_EQ(0, kbd_memory_pending());
  EXPECT_EQ("F1 = Help", shown(1, 1, 9));
  EXPECT_EQ("F6 = n/a", shown(3, 15, 8));
  EXPECT_EQ(0x19, attr_at(3, 15));
  EXPECT_EQ("F0 = Exit", shown(5, 15, 9));
  EXPECT_EQ(0x1E, attr_at(5, 15));
  EXPECT_EQ("^X = Cancel", shown(6, 1, 11));
  EXPECT_EQ(0x1E, attr_at(6, 1));
  EXPECT_EQ("VORLENTA", shown(8, 10, 8));
  EXPECT_EQ(0x1B, attr_at(8, 10));
  EXPECT_EQ("QUARROW", shown(12, 2, 7));
  EXPECT_EQ(201, vid_memory_cell(5 + 7, 24).ch);  // double box (7, 0)-(13, 28)
  EXPECT_EQ(188, vid_memory_cell(5 + 13, 24 + 28).ch);
  EXPECT_EQ(0x1E, attr_at(7, 0));
  EXPECT_EQ("Any key to continue...", shown(14, 6, 22));
  scr_test_reset();
}

// Ctrl-X in the name entry: the last name entered is back on the panel.
TEST(PeltroScreen, CtrlXPutsTheLastNameBack) {
  scr_test_reset();
  vid_memory_select();
  scr_init(1);
  ASSERT_EQ(1, win_open(4, 23, 20, 53, "[ PELTRO ]", 0xCE, 0, 0, 1, ' '));
  std::memcpy(xtr_file_name, "FIRST   .TXT", XTR_NAME_SIZE);
  kbd_memory_feed({'z', 'z', KC_CTRL_X});
  EXPECT_EQ(KC_CTRL_X, xtr_enter_name());
  EXPECT_STREQ("FIRST   .TXT", xtr_file_name);
  EXPECT_EQ("FIRST   .TXT", shown(12, 9, 12));
  EXPECT_EQ(0x68, attr_at(12, 9));
  scr_test_reset();
}

TEST(PeltroOptions, HelpAndVersionStartNothing) {
  char name[] = "peltro", help[] = "--help", version[] = "--version";
  for (char* option : {help, version}) {
    char* argv[] = {name, option, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(XTR_EXIT_OK, xtr_main(2, argv));
    std::string out = testing::internal::GetCapturedStdout();
    // The version is the one the request panel shows.
    if (option == help)
      EXPECT_NE(std::string::npos, out.find("Usage: peltro"));
    else
      EXPECT_EQ("peltro 1.3\n", out);
  }
}

}  // namespace
}  // namespace export_test
