// The `peltro` executable end to end in a real terminal under tmux: an export
// in each layout, compared byte for byte, and the terminal given back as it was.
#include "export_fixture.h"
#include "test_tmux.h"

namespace export_test {
namespace {

// tmux key names that type an output name and end the entry with Enter.
std::vector<std::string> name_keys(const std::string& base, const std::string& ext) {
  std::vector<std::string> keys;
  for (char c : base) keys.push_back(std::string(1, c));
  for (size_t i = base.size(); i < 8; ++i) keys.push_back("Right");
  for (char c : ext) keys.push_back(std::string(1, c));
  keys.push_back("Enter");
  return keys;
}

class PeltroTmuxTest : public CardSetTest {
 protected:
  // Starts peltro in the set's directory, between two readings of the
  // terminal settings, and waits for the request panel.
  void start_peltro() {
    if (!TmuxServer::installed()) GTEST_SKIP() << "tmux is not installed";
    std::string peltro = build_dir() + "/peltro";
    if (access(peltro.c_str(), X_OK) != 0) GTEST_SKIP() << "peltro is not built";
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_TRUE(tmux_.start("e2e", 80, 24,
                            "cd " + ts_shell_quote(cwd) + " && stty -g > before; " +
                                ts_shell_quote(peltro) + " 2> err; echo $? > rc; stty -g > after"));
    ASSERT_TRUE(tmux_.wait_shows("e2e", "Any key to continue"));
    ASSERT_TRUE(keys({"Space"}));
    ASSERT_TRUE(tmux_.wait_shows("e2e", "(Depress F1 for Help)"));
  }

  ::testing::AssertionResult keys(const std::vector<std::string>& names) {
    return tmux_.keys("e2e", names);
  }

  // Waits for the end of peltro; its exit status, as the shell printed it.
  // The shell makes the file before stty writes in it: its line tells the end.
  std::string exit_status() {
    EXPECT_TRUE(ts_wait_until("the end of peltro", [&] { return !ts_read_file("after").empty(); }));
    return ts_read_file("rc");
  }

  TmuxServer tmux_;
};

TEST_F(PeltroTmuxTest, ExportsEachLayoutAndRestoresTheTerminal) {
  std::vector<CardRecord> cards = {
      make_card("MILLER", "ROSA", 1001),
      make_card("MILLS", "ROBERT", 1002),
      make_card("ABBOT", "KIM", 1003),
      make_card("MILLER", "ROSALIND", 2),
  };
  std::memcpy(cards[2].company, "Commas, and \"quotes\"", 19);
  add_cards(cards);
  // Key order: ABBO KIM , then MILL ROBE before MILL ROSA, and the two
  // MILL ROSA by card number, low byte first (2 = 02 00 before 1001 = E9 03).
  std::vector<CardRecord> in_order = {cards[2], cards[1], cards[3], cards[0]};

  start_peltro();
  if (IsSkipped() || HasFatalFailure()) return;

  struct Case {
    const char* key;
    int layout;
    const char* base;
    const char* ext;
    const char* file;
  };
  const Case cases[] = {
      {"F3", XTR_ASCII, "ascii", "txt", "ASCII.TXT"},
      {"c", XTR_COMMA, "comma", "csv", "COMMA.CSV"},
      {"M", XTR_MAIL, "labels", "", "LABELS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> typed = name_keys(c.base, c.ext);
    typed.insert(typed.begin(), c.key);
    ASSERT_TRUE(keys(typed));
    std::string expected = expected_export(c.layout, in_order);
    EXPECT_TRUE(ts_wait_until(
        std::string("the whole of ") + c.file + " and \"Request completed...\"",
        [&] {
          return ts_read_file(c.file) == expected && tmux_.shows("e2e", "Request completed...");
        },
        [&] { return "the screen:\n" + tmux_.screen("e2e"); }));
  }

  ASSERT_TRUE(keys({"F10"}));
  EXPECT_EQ("0\n", exit_status());
  EXPECT_EQ(ts_read_file("before"), ts_read_file("after"));
}

TEST_F(PeltroTmuxTest, EndingAtOnceGivesTheTerminalBackToo) {
  add_cards({make_card("ONE", "CARD", 1)});
  start_peltro();
  if (IsSkipped() || HasFatalFailure()) return;
  // A blank name: no file can be made of it.
  std::vector<std::string> typed = name_keys("", "");
  typed.insert(typed.begin(), "F4");
  ASSERT_TRUE(keys(typed));
  EXPECT_EQ("2\n", exit_status());
  EXPECT_EQ(ts_read_file("before"), ts_read_file("after"));
  EXPECT_EQ("peltro: the output file name is blank; nothing written\n", ts_read_file("err"));
}

// Ctrl-C, which raw mode delivers as a key, leaves as F10 does.
TEST_F(PeltroTmuxTest, CtrlCLeavesAndRestoresTheTerminal) {
  add_cards({make_card("ONE", "CARD", 1)});
  start_peltro();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(keys({"C-c"}));
  EXPECT_EQ("0\n", exit_status());
  EXPECT_EQ(ts_read_file("before"), ts_read_file("after"));
}

}  // namespace
}  // namespace export_test
