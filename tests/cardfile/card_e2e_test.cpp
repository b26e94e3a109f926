// orvane end to end in a real terminal: tmux on a private socket runs the
// program on a set made by `cardset init`; keys go in with send-keys and the
// screen comes back with capture-pane.
#include "card_set_fixture.h"
#include "tmux_session.h"
#include "isam.h"
#include "isam_admin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace card_test;
using tmux_session::Tmux;

// The card window's inside in a captured screen: the row below the title
// line and the column after the left frame.
struct Inside {
  int row = -1, col = -1;
};

Inside find_inside(const std::vector<std::string>& rows) {
  Inside in;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::size_t c = rows[r].find("First");
    if (c != std::string::npos && rows[r].find("Last") != std::string::npos) {
      in.row = static_cast<int>(r) - 1;  // "First" sits on inner row 1, column 1
      in.col = static_cast<int>(c) - 1;
      return in;
    }
  }
  return in;
}

std::string at(const std::vector<std::string>& rows, Inside in, int row, int col, int len) {
  std::size_t r = static_cast<std::size_t>(in.row + row);
  if (in.row < 0 || r >= rows.size()) return "";
  const std::string& line = rows[r];
  std::size_t c = static_cast<std::size_t>(in.col + col);
  return c < line.size() ? line.substr(c, len) : "";
}

bool have_tmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// tmux, the program and a set made with cardset init's options; what is
// missing, or "" when everything is there.
std::string prepare(CardSetDir& sets, const std::string& options, std::string* orvane,
                    std::string* set) {
  if (!have_tmux()) return "tmux is not installed";
  *orvane = build_dir() + "/orvane";
  if (access(orvane->c_str(), X_OK) != 0) return "orvane is not built";
  *set = sets.make(options);
  if (set->empty()) return "cardset is not built";
  return "";
}

// A tmux command (how) that runs the program in the set and leaves its exit
// code in the file rc.
std::string start_command(const std::string& how, const std::string& set, const std::string& orvane,
                          const std::string& rc) {
  return how + " -c " + set + " \"" + orvane + "; echo \\$? > " + rc + "\"";
}

// The exit code the program left in rc, waited for up to ten seconds.
std::string exit_code(const std::string& rc) {
  std::string code;
  for (int i = 0; i < 400 && code.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(rc) >> code;
  }
  return code;
}

// The row of a captured screen that holds text, or -1.
int row_with(const std::vector<std::string>& rows, const std::string& text) {
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (rows[r].find(text) != std::string::npos) return static_cast<int>(r);
  return -1;
}

TEST(CardEndToEnd, TwoUsersOnOneSet) {
  CardSetDir sets;
  std::string orvane, set;
  std::string missing = prepare(sets, "", &orvane, &set);
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }

  Tmux tmux;
  const std::string rc1 = set + "/../rc1", rc2 = set + "/../rc2";
  auto start = [&](const std::string& how, const std::string& rc) {
    return start_command(how, set, orvane, rc);
  };
  tmux.cmd(start("new-session -d -s cards -x 80 -y 25", rc1));
  tmux.cmd("set -g status off");
  const std::string one = "cards:0";

  ASSERT_TRUE(tmux.wait_for(one, "Any Key to Continue"));
  tmux.keys(one, "x");
  ASSERT_TRUE(tmux.wait_for(one, "Code/Zip"));

  tmux.keys(one, "a");
  tmux.type(one, "ann");
  tmux.keys(one, "Enter");
  tmux.type(one, "lee");
  tmux.keys(one, "Enter");
  tmux.type(one, "acme");
  tmux.keys(one, "Escape");
  ASSERT_TRUE(tmux.wait_for(one, "Successful Addition"));
  tmux.keys(one, "F6");
  tmux.type(one, "bob");
  tmux.keys(one, "Enter");
  tmux.type(one, "moss");
  tmux.keys(one, "Escape");
  ASSERT_TRUE(tmux.wait_for(one, "Moss"));
  ASSERT_TRUE(tmux.wait_for(one, "Successful Addition"));

  // A second user on the same set finds both cards.
  tmux.cmd(start("new-window -t cards:1", rc2));
  const std::string two = "cards:1";
  ASSERT_TRUE(tmux.wait_for(two, "Any Key to Continue"));
  tmux.keys(two, "x");
  ASSERT_TRUE(tmux.wait_for(two, "Code/Zip"));
  tmux.keys(two, "s");
  tmux.keys(two, "Escape");
  ASSERT_TRUE(tmux.wait_for(two, "Ann"));
  tmux.keys(two, "Space");
  ASSERT_TRUE(tmux.wait_for(two, "Moss"));
  tmux.keys(two, "F10");

  // The first user: search, step, update, delete.
  tmux.cmd("select-window -t " + one);
  tmux.keys(one, "s");
  tmux.type(one, "ann");
  tmux.keys(one, "Enter");
  tmux.type(one, "lee");
  tmux.keys(one, "Enter");
  ASSERT_TRUE(tmux.wait_for(one, "Acme"));
  std::vector<std::string> rows = tmux.screen(one);
  Inside in = find_inside(rows);
  ASSERT_GE(in.row, 0);
  EXPECT_EQ(at(rows, in, 1, 9, 4), "Ann ");
  EXPECT_EQ(at(rows, in, 1, 36, 4), "Lee ");
  EXPECT_EQ(at(rows, in, 3, 9, 5), "Acme ");

  tmux.keys(one, "Space");
  ASSERT_TRUE(tmux.wait_for(one, "Moss"));
  rows = tmux.screen(one);
  EXPECT_EQ(at(rows, in, 1, 9, 4), "Bob ");

  tmux.keys(one, "u");
  tmux.type(one, "quarry");
  tmux.keys(one, "Escape");
  ASSERT_TRUE(tmux.wait_for(one, "Successful Update"));
  rows = tmux.screen(one);
  EXPECT_EQ(at(rows, in, 3, 9, 6), "Quarry");
  EXPECT_EQ(at(rows, in, 13, 32, 23), "Successful Update...   ");

  tmux.keys(one, "d");
  ASSERT_TRUE(tmux.wait_for(one, "Confirm with delete key"));
  tmux.keys(one, "d");
  ASSERT_TRUE(tmux.wait_for(one, "Successful Deletion"));
  rows = tmux.screen(one);
  EXPECT_EQ(at(rows, in, 1, 9, 3), "   ");
  EXPECT_EQ(at(rows, in, 13, 32, 23), "Successful Deletion... ");

  tmux.keys(one, "F10");
  std::string code1 = exit_code(rc1), code2 = exit_code(rc2);
  EXPECT_EQ(code1, "0");
  EXPECT_EQ(code2, "0");
}

// The list of cards and find anywhere on the demonstration cards, keys as
// the terminal sends them.
TEST(CardEndToEnd, ListAndFind) {
  CardSetDir sets;
  std::string orvane, set;
  std::string missing = prepare(sets, "--demo", &orvane, &set);
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }
  Tmux tmux;
  const std::string rc = set + "/../rc";
  tmux.cmd(start_command("new-session -d -s list -x 80 -y 25", set, orvane, rc));
  tmux.cmd("set -g status off");
  const std::string w = "list:0";
  ASSERT_TRUE(tmux.wait_for(w, "Any Key to Continue"));
  tmux.keys(w, "x");
  ASSERT_TRUE(tmux.wait_for(w, "Code/Zip"));
  Inside in = find_inside(tmux.screen(w));
  ASSERT_GE(in.row, 0);

  // The list from the first card, with its counter.
  tmux.keys(w, "l");
  ASSERT_TRUE(tmux.wait_for(w, "1 of 36"));
  std::vector<std::string> rows = tmux.screen(w);
  int heading = row_with(rows, "E-mail");
  ASSERT_GE(heading, 0);
  EXPECT_NE(rows[heading].find("Company"), std::string::npos);
  EXPECT_NE(rows[heading + 1].find("Ashcombe"), std::string::npos);
  EXPECT_NE(rows[heading + 1].find("Greta"), std::string::npos);

  tmux.keys(w, "Down");
  ASSERT_TRUE(tmux.wait_for(w, "2 of 36"));
  tmux.type(w, "ke");  // jump to the first Kettlewell
  ASSERT_TRUE(tmux.wait_for(w, "16 of 36"));
  rows = tmux.screen(w);
  EXPECT_NE(rows[heading + 1].find("Kettlewell"), std::string::npos);
  tmux.keys(w, "Enter");
  ASSERT_TRUE(tmux.wait_for(w, "Code/Zip"));
  rows = tmux.screen(w);
  EXPECT_EQ(at(rows, in, 1, 36, 10), "Kettlewell");
  EXPECT_EQ(at(rows, in, 1, 9, 4), "Hugo");

  // Find a text in any field, whatever its case: the company of the next
  // card that holds it; n goes on to the one after.
  tmux.keys(w, "f");
  ASSERT_TRUE(tmux.wait_for(w, "[ Find ]"));
  tmux.type(w, "HARBOUR");
  tmux.keys(w, "Enter");
  ASSERT_TRUE(tmux.wait_for(w, "Larkspur"));
  rows = tmux.screen(w);
  EXPECT_EQ(at(rows, in, 1, 9, 3), "Ada");
  EXPECT_EQ(at(rows, in, 3, 9, 15), "Harbourlight Co");
  tmux.keys(w, "n");
  ASSERT_TRUE(tmux.wait_for(w, "Bram"));
  tmux.keys(w, "/");
  ASSERT_TRUE(tmux.wait_for(w, "[ Find ]"));
  tmux.keys(w, "Escape");  // Esc finds nothing: the card stays
  ASSERT_TRUE(tmux.wait_for(w, "Bram"));
  rows = tmux.screen(w);
  EXPECT_EQ(at(rows, in, 1, 36, 8), "Larkspur");

  tmux.keys(w, "F10");
  std::string code = exit_code(rc);
  EXPECT_EQ(code, "0");
}

// Started while a rebuild holds the set alone: the warning panel keeps its
// texts and codes, and the program says why when it ends.
TEST(CardEndToEnd, AStartDuringARebuildSaysARebuildIsRunning) {
  CardSetDir sets;
  std::string orvane, set;
  std::string missing = prepare(sets, "", &orvane, &set);
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }
  ASSERT_EQ(isam_open((set + "/ORVANE.DDL").c_str()), 0);
  ASSERT_TRUE(adm_take_set_alone());
  Tmux tmux;
  const std::string rc = set + "/../rc", err = set + "/../err";
  tmux.cmd(start_command("new-session -d -s held -x 80 -y 25", set, orvane + " 2>" + err, rc));
  tmux.cmd("set -g status off");
  const std::string w = "held:0";
  ASSERT_TRUE(tmux.wait_for(w, "W A R N I N G"));
  std::vector<std::string> rows = tmux.screen(w);
  int codes = row_with(rows, "Error Code 1 :");
  ASSERT_GE(codes, 0);
  EXPECT_NE(rows[codes].find(": 12"), std::string::npos) << rows[codes];
  tmux.keys(w, "x");
  EXPECT_EQ(exit_code(rc), "1");
  std::string said;
  std::getline(std::ifstream(err), said);
  EXPECT_EQ(said,
            "orvane: a rebuild of the set is running; start again once it has ended (a file of "
            "the set cannot be opened: isam error 12, file 0)");
  EXPECT_EQ(isam_close(), 0);
}

// Two copies of the program in one terminal each: Ctrl-X out of a form,
// F4 renaming a card, and an update that meets the other copy's change,
// keys as the terminal sends them.
TEST(CardEndToEnd, CancelRenameAndTheConflictBetweenTwoCopies) {
  CardSetDir sets;
  std::string orvane, set;
  std::string missing = prepare(sets, "", &orvane, &set);
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }
  Tmux tmux;
  const std::string rc1 = set + "/../rc1", rc2 = set + "/../rc2";
  tmux.cmd(start_command("new-session -d -s edit -x 80 -y 25", set, orvane, rc1));
  tmux.cmd("set -g status off");
  const std::string one = "edit:0";
  ASSERT_TRUE(tmux.wait_for(one, "Any Key to Continue"));
  tmux.keys(one, "x");
  ASSERT_TRUE(tmux.wait_for(one, "Code/Zip"));
  Inside in = find_inside(tmux.screen(one));
  ASSERT_GE(in.row, 0);

  // An add left with Ctrl-X stores nothing.
  tmux.keys(one, "a");
  tmux.type(one, "ann");
  tmux.keys(one, "Enter");
  tmux.type(one, "lee");
  tmux.keys(one, "C-x");
  ASSERT_TRUE(tmux.wait_for(one, "Cancelled"));
  std::vector<std::string> rows = tmux.screen(one);
  EXPECT_EQ(at(rows, in, 1, 9, 3), "   ");

  tmux.keys(one, "a");
  tmux.type(one, "ann");
  tmux.keys(one, "Enter");
  tmux.type(one, "lee");
  tmux.keys(one, "Enter");
  tmux.type(one, "acme");
  tmux.keys(one, "Escape");
  ASSERT_TRUE(tmux.wait_for(one, "Successful Addition"));

  // F4: new names; the card keeps the rest.
  tmux.keys(one, "F4");
  tmux.type(one, "Anne");
  tmux.keys(one, "Enter");
  tmux.type(one, "Leigh");
  tmux.keys(one, "Enter");
  ASSERT_TRUE(tmux.wait_for(one, "Successful Rename"));
  rows = tmux.screen(one);
  EXPECT_EQ(at(rows, in, 1, 9, 4), "Anne");
  EXPECT_EQ(at(rows, in, 1, 36, 5), "Leigh");
  EXPECT_EQ(at(rows, in, 3, 9, 4), "Acme");

  // Ctrl-X in the update form: the card as it was.
  tmux.keys(one, "u");
  tmux.type(one, "Junk");
  tmux.keys(one, "C-x");
  ASSERT_TRUE(tmux.wait_for(one, "Cancelled"));
  EXPECT_EQ(at(tmux.screen(one), in, 3, 9, 4), "Acme");

  // A second copy shows the same card.
  tmux.cmd(start_command("new-window -t edit:1", set, orvane, rc2));
  const std::string two = "edit:1";
  ASSERT_TRUE(tmux.wait_for(two, "Any Key to Continue"));
  tmux.keys(two, "x");
  ASSERT_TRUE(tmux.wait_for(two, "Code/Zip"));
  tmux.keys(two, "s");
  tmux.keys(two, "Escape");
  ASSERT_TRUE(tmux.wait_for(two, "Leigh"));

  // The first copy changes the street; the second, which read the card
  // before, changes the company and is refused, then offered both.
  tmux.cmd("select-window -t " + one);
  tmux.keys(one, "u");
  tmux.keys(one, "Enter");
  tmux.type(one, "1 Elm");
  tmux.keys(one, "Escape");
  ASSERT_TRUE(tmux.wait_for(one, "Successful Update"));
  tmux.cmd("select-window -t " + two);
  tmux.keys(two, "u");
  tmux.type(two, "Zinc");
  tmux.keys(two, "Escape");
  ASSERT_TRUE(tmux.wait_for(two, "E R R O R"));
  ASSERT_TRUE(tmux.wait_for(two, "160"));
  tmux.keys(two, "x");
  ASSERT_TRUE(tmux.wait_for(two, "Changed by another user"));
  rows = tmux.screen(two);
  Inside in2 = find_inside(rows);
  ASSERT_GE(in2.row, 0);
  EXPECT_EQ(at(rows, in2, 3, 9, 4), "Zinc");
  EXPECT_EQ(at(rows, in2, 4, 9, 5), "1 Elm");
  tmux.keys(two, "Escape");
  ASSERT_TRUE(tmux.wait_for(two, "Successful Update"));

  // Both changes are stored.
  tmux.cmd("select-window -t " + one);
  tmux.keys(one, "s");
  tmux.keys(one, "Escape");
  ASSERT_TRUE(tmux.wait_for(one, "Zinc"));
  EXPECT_EQ(at(tmux.screen(one), in, 4, 9, 5), "1 Elm");

  tmux.keys(two, "F10");
  tmux.keys(one, "F10");
  std::string code1 = exit_code(rc1), code2 = exit_code(rc2);
  EXPECT_EQ(code1, "0");
  EXPECT_EQ(code2, "0");
}

// At 120 x 40 the list shows every demonstration card at once; the
// terminal made 80 x 25 again, it is back in its window.
TEST(CardEndToEnd, ListFillsALargerTerminal) {
  CardSetDir sets;
  std::string orvane, set;
  std::string missing = prepare(sets, "--demo", &orvane, &set);
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }
  Tmux tmux;
  const std::string rc = set + "/../rc";
  tmux.cmd(start_command("new-session -d -s wide -x 120 -y 40", set, orvane, rc));
  tmux.cmd("set -g status off");
  const std::string w = "wide:0";
  ASSERT_TRUE(tmux.wait_for(w, "Any Key to Continue"));
  tmux.keys(w, "x");
  ASSERT_TRUE(tmux.wait_for(w, "Code/Zip"));
  tmux.keys(w, "l");
  ASSERT_TRUE(tmux.wait_for(w, "1 of 36"));
  std::vector<std::string> rows = tmux.screen(w);
  EXPECT_NE(rows[0].find("[ Cards ]"), std::string::npos);
  EXPECT_EQ(row_with(rows, "E-mail"), 1);
  EXPECT_EQ(row_with(rows, "Ashcombe"), 2);
  EXPECT_EQ(row_with(rows, "1 of 36"), 38);
  int last = row_with(rows, "Vellacott");
  EXPECT_GT(last, 30);  // the last cards in key order, on the same page

  tmux.cmd("resize-window -t " + w + " -x 80 -y 25");
  ASSERT_TRUE(tmux.wait_for(w, "Enter = Show"));
  for (int i = 0; i < 400 && row_with(tmux.screen(w), "Vellacott") >= 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  rows = tmux.screen(w);
  EXPECT_EQ(row_with(rows, "Vellacott"), -1);
  EXPECT_EQ(row_with(rows, "[ Cards ]"), 2);  // the window at its place on the screen
  EXPECT_GE(row_with(rows, "1 of 36"), 0);
  tmux.keys(w, "Escape");
  ASSERT_TRUE(tmux.wait_for(w, "Code/Zip"));
  tmux.keys(w, "F10");
  EXPECT_EQ(exit_code(rc), "0");
}

}  // namespace
