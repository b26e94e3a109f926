// orvane end to end in a real terminal: tmux on a private socket runs the
// program on a set made by `cardset init`; keys go in with send-keys and the
// screen comes back with capture-pane.
#include "card_set_fixture.h"
#include "test_tmux.h"
#include "isam.h"
#include "isam_admin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace card_test;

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

// tmux, the program and a set made with an option of cardset init; what is
// missing, or "" when everything is there.
std::string prepare(CardSetDir& sets, const std::string& options, std::string* orvane,
                    std::string* set) {
  if (!TmuxServer::installed()) return "tmux is not installed";
  *orvane = build_dir() + "/orvane";
  if (access(orvane->c_str(), X_OK) != 0) return "orvane is not built";
  *set = sets.make(options);
  if (set->empty()) return "cardset is not built";
  return "";
}

// The shell command that runs the program in the set, its output redirected
// as redirect says, and leaves its exit code in the file rc.
std::string run_in_set(const std::string& set, const std::string& orvane, const std::string& rc,
                       const std::string& redirect = "") {
  return "cd " + ts_shell_quote(set) + " && " + ts_shell_quote(orvane) + redirect + "; echo $? > " +
         ts_shell_quote(rc);
}

// The exit code the program left in rc, once it is there.
std::string exit_code(const std::string& rc) {
  std::string code;
  EXPECT_TRUE(ts_wait_until("the exit code in " + rc, [&] {
    code.clear();
    std::ifstream(rc) >> code;
    return !code.empty();
  }));
  return code;
}

// The help panel orvane opens with, left by a key, and the card screen shown.
bool past_the_help_panel(TmuxServer& tmux, const std::string& w) {
  return tmux.wait_shows(w, "Any Key to Continue") && tmux.keys(w, {"x"}) &&
         tmux.wait_shows(w, "Code/Zip");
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

  TmuxServer tmux;
  const std::string rc1 = set + "/../rc1", rc2 = set + "/../rc2";
  ASSERT_TRUE(tmux.start("cards", 80, 25, run_in_set(set, orvane, rc1), {"set -g status off"}));
  const std::string one = "cards:0";

  ASSERT_TRUE(past_the_help_panel(tmux, one));

  ASSERT_TRUE(tmux.keys(one, {"a"}));
  ASSERT_TRUE(tmux.type(one, "ann"));
  ASSERT_TRUE(tmux.keys(one, {"Enter"}));
  ASSERT_TRUE(tmux.type(one, "lee"));
  ASSERT_TRUE(tmux.keys(one, {"Enter"}));
  ASSERT_TRUE(tmux.type(one, "acme"));
  ASSERT_TRUE(tmux.keys(one, {"Escape"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Successful Addition"));
  ASSERT_TRUE(tmux.keys(one, {"F6"}));
  ASSERT_TRUE(tmux.type(one, "bob"));
  ASSERT_TRUE(tmux.keys(one, {"Enter"}));
  ASSERT_TRUE(tmux.type(one, "moss"));
  ASSERT_TRUE(tmux.keys(one, {"Escape"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Moss"));
  ASSERT_TRUE(tmux.wait_shows(one, "Successful Addition"));

  // A second user on the same set finds both cards.
  ASSERT_TRUE(tmux.command({"new-window", "-t", "cards:1", run_in_set(set, orvane, rc2)}));
  const std::string two = "cards:1";
  ASSERT_TRUE(past_the_help_panel(tmux, two));
  ASSERT_TRUE(tmux.keys(two, {"s"}));
  ASSERT_TRUE(tmux.keys(two, {"Escape"}));
  ASSERT_TRUE(tmux.wait_shows(two, "Ann"));
  ASSERT_TRUE(tmux.keys(two, {"Space"}));
  ASSERT_TRUE(tmux.wait_shows(two, "Moss"));
  ASSERT_TRUE(tmux.keys(two, {"F10"}));

  // The first user: search, step, update, delete.
  ASSERT_TRUE(tmux.command({"select-window", "-t", one}));
  ASSERT_TRUE(tmux.keys(one, {"s"}));
  ASSERT_TRUE(tmux.type(one, "ann"));
  ASSERT_TRUE(tmux.keys(one, {"Enter"}));
  ASSERT_TRUE(tmux.type(one, "lee"));
  ASSERT_TRUE(tmux.keys(one, {"Enter"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Acme"));
  std::vector<std::string> rows = tmux.rows(one);
  Inside in = find_inside(rows);
  ASSERT_GE(in.row, 0);
  EXPECT_EQ(at(rows, in, 1, 9, 4), "Ann ");
  EXPECT_EQ(at(rows, in, 1, 36, 4), "Lee ");
  EXPECT_EQ(at(rows, in, 3, 9, 5), "Acme ");

  ASSERT_TRUE(tmux.keys(one, {"Space"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Moss"));
  rows = tmux.rows(one);
  EXPECT_EQ(at(rows, in, 1, 9, 4), "Bob ");

  ASSERT_TRUE(tmux.keys(one, {"u"}));
  ASSERT_TRUE(tmux.type(one, "quarry"));
  ASSERT_TRUE(tmux.keys(one, {"Escape"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Successful Update"));
  rows = tmux.rows(one);
  EXPECT_EQ(at(rows, in, 3, 9, 6), "Quarry");
  EXPECT_EQ(at(rows, in, 13, 32, 23), "Successful Update...   ");

  ASSERT_TRUE(tmux.keys(one, {"d"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Confirm with delete key"));
  ASSERT_TRUE(tmux.keys(one, {"d"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Successful Deletion"));
  rows = tmux.rows(one);
  EXPECT_EQ(at(rows, in, 1, 9, 3), "   ");
  EXPECT_EQ(at(rows, in, 13, 32, 23), "Successful Deletion... ");

  ASSERT_TRUE(tmux.keys(one, {"F10"}));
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
  TmuxServer tmux;
  const std::string rc = set + "/../rc";
  ASSERT_TRUE(tmux.start("list", 80, 25, run_in_set(set, orvane, rc), {"set -g status off"}));
  const std::string w = "list:0";
  ASSERT_TRUE(past_the_help_panel(tmux, w));
  Inside in = find_inside(tmux.rows(w));
  ASSERT_GE(in.row, 0);

  // The list from the first card, with its counter.
  ASSERT_TRUE(tmux.keys(w, {"l"}));
  ASSERT_TRUE(tmux.wait_shows(w, "1 of 36"));
  std::vector<std::string> rows = tmux.rows(w);
  int heading = row_with(rows, "E-mail");
  ASSERT_GE(heading, 0);
  EXPECT_NE(rows[heading].find("Company"), std::string::npos);
  EXPECT_NE(rows[heading + 1].find("Ashcombe"), std::string::npos);
  EXPECT_NE(rows[heading + 1].find("Greta"), std::string::npos);

  ASSERT_TRUE(tmux.keys(w, {"Down"}));
  ASSERT_TRUE(tmux.wait_shows(w, "2 of 36"));
  ASSERT_TRUE(tmux.type(w, "ke"));  // jump to the first Kettlewell
  ASSERT_TRUE(tmux.wait_shows(w, "16 of 36"));
  rows = tmux.rows(w);
  EXPECT_NE(rows[heading + 1].find("Kettlewell"), std::string::npos);
  ASSERT_TRUE(tmux.keys(w, {"Enter"}));
  ASSERT_TRUE(tmux.wait_shows(w, "Code/Zip"));
  rows = tmux.rows(w);
  EXPECT_EQ(at(rows, in, 1, 36, 10), "Kettlewell");
  EXPECT_EQ(at(rows, in, 1, 9, 4), "Hugo");

  // Find a text in any field, whatever its case: the company of the next
  // card that holds it; n goes on to the one after.
  ASSERT_TRUE(tmux.keys(w, {"f"}));
  ASSERT_TRUE(tmux.wait_shows(w, "[ Find ]"));
  ASSERT_TRUE(tmux.type(w, "HARBOUR"));
  ASSERT_TRUE(tmux.keys(w, {"Enter"}));
  ASSERT_TRUE(tmux.wait_shows(w, "Larkspur"));
  rows = tmux.rows(w);
  EXPECT_EQ(at(rows, in, 1, 9, 3), "Ada");
  EXPECT_EQ(at(rows, in, 3, 9, 15), "Harbourlight Co");
  ASSERT_TRUE(tmux.keys(w, {"n"}));
  ASSERT_TRUE(tmux.wait_shows(w, "Bram"));
  ASSERT_TRUE(tmux.keys(w, {"/"}));
  ASSERT_TRUE(tmux.wait_shows(w, "[ Find ]"));
  ASSERT_TRUE(tmux.keys(w, {"Escape"}));  // Esc finds nothing: the card stays
  ASSERT_TRUE(tmux.wait_shows(w, "Bram"));
  rows = tmux.rows(w);
  EXPECT_EQ(at(rows, in, 1, 36, 8), "Larkspur");

  ASSERT_TRUE(tmux.keys(w, {"F10"}));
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
  TmuxServer tmux;
  const std::string rc = set + "/../rc", err = set + "/../err";
  ASSERT_TRUE(tmux.start("held", 80, 25, run_in_set(set, orvane, rc, " 2>" + ts_shell_quote(err)),
                         {"set -g status off"}));
  const std::string w = "held:0";
  ASSERT_TRUE(tmux.wait_shows(w, "W A R N I N G"));
  std::vector<std::string> rows = tmux.rows(w);
  int codes = row_with(rows, "Error Code 1 :");
  ASSERT_GE(codes, 0);
  EXPECT_NE(rows[codes].find(": 12"), std::string::npos) << rows[codes];
  ASSERT_TRUE(tmux.keys(w, {"x"}));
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
  TmuxServer tmux;
  const std::string rc1 = set + "/../rc1", rc2 = set + "/../rc2";
  ASSERT_TRUE(tmux.start("edit", 80, 25, run_in_set(set, orvane, rc1), {"set -g status off"}));
  const std::string one = "edit:0";
  ASSERT_TRUE(past_the_help_panel(tmux, one));
  Inside in = find_inside(tmux.rows(one));
  ASSERT_GE(in.row, 0);

  // An add left with Ctrl-X stores nothing.
  ASSERT_TRUE(tmux.keys(one, {"a"}));
  ASSERT_TRUE(tmux.type(one, "ann"));
  ASSERT_TRUE(tmux.keys(one, {"Enter"}));
  ASSERT_TRUE(tmux.type(one, "lee"));
  ASSERT_TRUE(tmux.keys(one, {"C-x"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Cancelled"));
  std::vector<std::string> rows = tmux.rows(one);
  EXPECT_EQ(at(rows, in, 1, 9, 3), "   ");

  ASSERT_TRUE(tmux.keys(one, {"a"}));
  ASSERT_TRUE(tmux.type(one, "ann"));
  ASSERT_TRUE(tmux.keys(one, {"Enter"}));
  ASSERT_TRUE(tmux.type(one, "lee"));
  ASSERT_TRUE(tmux.keys(one, {"Enter"}));
  ASSERT_TRUE(tmux.type(one, "acme"));
  ASSERT_TRUE(tmux.keys(one, {"Escape"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Successful Addition"));

  // F4: new names; the card keeps the rest.
  ASSERT_TRUE(tmux.keys(one, {"F4"}));
  ASSERT_TRUE(tmux.type(one, "Anne"));
  ASSERT_TRUE(tmux.keys(one, {"Enter"}));
  ASSERT_TRUE(tmux.type(one, "Leigh"));
  ASSERT_TRUE(tmux.keys(one, {"Enter"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Successful Rename"));
  rows = tmux.rows(one);
  EXPECT_EQ(at(rows, in, 1, 9, 4), "Anne");
  EXPECT_EQ(at(rows, in, 1, 36, 5), "Leigh");
  EXPECT_EQ(at(rows, in, 3, 9, 4), "Acme");

  // Ctrl-X in the update form: the card as it was.
  ASSERT_TRUE(tmux.keys(one, {"u"}));
  ASSERT_TRUE(tmux.type(one, "Junk"));
  ASSERT_TRUE(tmux.keys(one, {"C-x"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Cancelled"));
  EXPECT_EQ(at(tmux.rows(one), in, 3, 9, 4), "Acme");

  // A second copy shows the same card.
  ASSERT_TRUE(tmux.command({"new-window", "-t", "edit:1", run_in_set(set, orvane, rc2)}));
  const std::string two = "edit:1";
  ASSERT_TRUE(past_the_help_panel(tmux, two));
  ASSERT_TRUE(tmux.keys(two, {"s"}));
  ASSERT_TRUE(tmux.keys(two, {"Escape"}));
  ASSERT_TRUE(tmux.wait_shows(two, "Leigh"));

  // The first copy changes the street; the second, which read the card
  // before, changes the company and is refused, then offered both.
  ASSERT_TRUE(tmux.command({"select-window", "-t", one}));
  ASSERT_TRUE(tmux.keys(one, {"u"}));
  ASSERT_TRUE(tmux.keys(one, {"Enter"}));
  ASSERT_TRUE(tmux.type(one, "1 Elm"));
  ASSERT_TRUE(tmux.keys(one, {"Escape"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Successful Update"));
  ASSERT_TRUE(tmux.command({"select-window", "-t", two}));
  ASSERT_TRUE(tmux.keys(two, {"u"}));
  ASSERT_TRUE(tmux.type(two, "Zinc"));
  ASSERT_TRUE(tmux.keys(two, {"Escape"}));
  ASSERT_TRUE(tmux.wait_shows(two, "E R R O R"));
  ASSERT_TRUE(tmux.wait_shows(two, "160"));
  ASSERT_TRUE(tmux.keys(two, {"x"}));
  ASSERT_TRUE(tmux.wait_shows(two, "Changed by another user"));
  rows = tmux.rows(two);
  Inside in2 = find_inside(rows);
  ASSERT_GE(in2.row, 0);
  EXPECT_EQ(at(rows, in2, 3, 9, 4), "Zinc");
  EXPECT_EQ(at(rows, in2, 4, 9, 5), "1 Elm");
  ASSERT_TRUE(tmux.keys(two, {"Escape"}));
  ASSERT_TRUE(tmux.wait_shows(two, "Successful Update"));

  // Both changes are stored.
  ASSERT_TRUE(tmux.command({"select-window", "-t", one}));
  ASSERT_TRUE(tmux.keys(one, {"s"}));
  ASSERT_TRUE(tmux.keys(one, {"Escape"}));
  ASSERT_TRUE(tmux.wait_shows(one, "Zinc"));
  EXPECT_EQ(at(tmux.rows(one), in, 4, 9, 5), "1 Elm");

  ASSERT_TRUE(tmux.keys(two, {"F10"}));
  ASSERT_TRUE(tmux.keys(one, {"F10"}));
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
  TmuxServer tmux;
  const std::string rc = set + "/../rc";
  ASSERT_TRUE(tmux.start("wide", 120, 40, run_in_set(set, orvane, rc), {"set -g status off"}));
  const std::string w = "wide:0";
  ASSERT_TRUE(past_the_help_panel(tmux, w));
  ASSERT_TRUE(tmux.keys(w, {"l"}));
  ASSERT_TRUE(tmux.wait_shows(w, "1 of 36"));
  std::vector<std::string> rows = tmux.rows(w);
  EXPECT_NE(rows[0].find("[ Cards ]"), std::string::npos);
  EXPECT_EQ(row_with(rows, "E-mail"), 1);
  EXPECT_EQ(row_with(rows, "Ashcombe"), 2);
  EXPECT_EQ(row_with(rows, "1 of 36"), 38);
  int last = row_with(rows, "Vellacott");
  EXPECT_GT(last, 30);  // the last cards in key order, on the same page

  ASSERT_TRUE(tmux.command({"resize-window", "-t", w, "-x", "80", "-y", "25"}));
  ASSERT_TRUE(tmux.wait_shows(w, "Enter = Show"));
  ASSERT_TRUE(ts_wait_until("the list back in its window", [&] {
    std::vector<std::string> now = tmux.rows(w);
    return !now.empty() && row_with(now, "Vellacott") < 0;
  }));
  rows = tmux.rows(w);
  EXPECT_EQ(row_with(rows, "Vellacott"), -1);
  EXPECT_EQ(row_with(rows, "[ Cards ]"), 2);  // the window at its place on the screen
  EXPECT_GE(row_with(rows, "1 of 36"), 0);
  ASSERT_TRUE(tmux.keys(w, {"Escape"}));
  ASSERT_TRUE(tmux.wait_shows(w, "Code/Zip"));
  ASSERT_TRUE(tmux.keys(w, {"F10"}));
  EXPECT_EQ(exit_code(rc), "0");
}

}  // namespace
