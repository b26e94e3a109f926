// The card screen and the panels, read cell by cell in the card window.
#include "card_test_screen.h"
#include "cardfile.h"
#include "isam.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace card_test;

// Draws the card form, its messages and its panels into a display held in memory and compares the
// cells with tables of expected text and attributes. The fixture opens the card window, sets
// colours and zeroes card_screen; a test then fills card_screen or the isam_error globals, calls
// the drawing functions and reads the cells back. Positions count from the window's inside, so the
// window has to be open before anything is drawn. The last test also looks up key names in the
// --help output, the README and the manual page.
template <std::size_t N>
void set(char (&field)[N], const char* text) {
  // Blanks first, then the text over them: "Ann" in a field of 20 becomes "Ann", 16 blanks and the
  // final zero byte. The text may have at most N - 1 characters.
  std::memset(field, ' ', N - 1);
  std::memcpy(field, text, std::strlen(text));
  field[N - 1] = '\0';
}

// The fixture leaves the globals isam_error and isam_error_file alone, so a panel test has to set
// both itself.
class CardScreenLook : public ::testing::Test {
 protected:
  void SetUp() override {
    scr_test_reset();
    vid_memory_select();
    scr_init(1);
    // Rows 3 to 18 and columns 10 to 67 include the frame; inside remain 14 rows of 56 columns
    // from row 4, column 11, which are INNER_TOP and INNER_LEFT. Moving the window means changing
    // those two as well.
    ASSERT_GT(win_open(3, 10, 18, 67, "[ ORVANE ]", 0x20CE, 0, 0, 1, ' '), 0);
    scr_set_color(3, 0x1E);
    scr_set_color(1, 0x70);
    scr_set_color(2, 0x1F);
    // card_screen is a global that outlives a test; zeroing it keeps one test's values out of the
    // next and gives EmptyValuesLeaveWhatWasThere its empty strings.
    std::memset(&card_screen, 0, sizeof card_screen);
  }
  void TearDown() override { scr_test_reset(); }
};

// The length of text is also the number of cells compared, so trailing blanks in it are expected
// on the screen too, and attr must hold for each of those cells.
struct CellRun {
  int row, col;
  const char* text;
  int attr;
};

void expect_runs(const CellRun* runs, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const CellRun& r = runs[i];
    int len = static_cast<int>(std::strlen(r.text));
    EXPECT_EQ(text_at(r.row, r.col, len), r.text) << "at " << r.row << "," << r.col;
    EXPECT_TRUE(run_has_attr(r.row, r.col, len, r.attr))
        << "attribute of \"" << r.text << "\" at " << r.row << "," << r.col;
  }
}

TEST_F(CardScreenLook, LabelsAndValuesSitAtTheirPlaces) {
  card_clear();
  set(card_screen.first_name, "Ann");
  set(card_screen.last_name, "Lee");
  set(card_screen.company, "Acme Rope");
  set(card_screen.number_1, "(555)-123-4567");
  set(card_screen.number_2, "(   )-   -    ");
  set(card_screen.street_1, "1 Main St");
  set(card_screen.street_2, "Unit 4");
  set(card_screen.street_3, "Back door");
  set(card_screen.list_1, "XMAS");
  set(card_screen.list_2, "GOLF");
  set(card_screen.city, "Tamsley");
  set(card_screen.province, "QX");
  set(card_screen.postal_code, "Q1Q1Q1");
  set(card_screen.notes_1, "likes tea");
  set(card_screen.notes_2, "calls on Fridays");
  std::memcpy(card_screen.date_stamp, "03/07/87", 9);
  std::memcpy(card_screen.time_stamp, "09:05:03", 9);
  // The form goes first because values overlap its labels: "List1" is followed by blanks up to
  // column 38 while its value begins at column 36, so drawing the form last would wipe out the
  // start of "XMAS".
  card_draw_form();
  card_show_fields();

  static const CellRun runs[] = {
      {1, 1, "First", 0x1E},
      {1, 30, "Last", 0x1E},
      {3, 1, "Company", 0x1E},
      {3, 30, "Num 1", 0x1E},
      {4, 1, "Street", 0x1E},
      {4, 30, "Num 2", 0x1E},
      {5, 30, "List1 ", 0x1E},
      {6, 30, "List2 ", 0x1E},
      {7, 1, "City", 0x1E},
      {7, 30, "Date", 0x1E},
      {8, 1, "Prov/ST", 0x1E},
      {8, 13, "Code/Zip", 0x1E},
      {8, 30, "Time", 0x1E},
      {9, 1, "Notes", 0x1E},
      {10, 6, "1.", 0x1E},
      {11, 6, "2.", 0x1E},
      {1, 9, "Ann                ", 0x1F},
      {1, 36, "Lee                ", 0x1F},
      {3, 9, "Acme Rope", 0x1F},
      {3, 36, "(555)-123-4567", 0x1F},
      {4, 9, "1 Main St", 0x1F},
      {4, 36, "(   )-   -    ", 0x1F},
      {5, 9, "Unit 4", 0x1F},
      {5, 36, "XMAS    ", 0x1F},  // over the label's blanks
      {6, 9, "Back door", 0x1F},
      {6, 36, "GOLF    ", 0x1F},
      {7, 9, "Tamsley", 0x1F},
      {7, 36, "03/07/87", 0x1F},
      {8, 9, "QX", 0x1F},
      {8, 22, "Q1Q1Q1", 0x1F},
      {8, 36, "09:05:03", 0x1F},
      {10, 9, "likes tea", 0x1F},
      {11, 9, "calls on Fridays", 0x1F},
      {13, 32, "                       ", 0x1E},
  };
  expect_runs(runs, sizeof runs / sizeof runs[0]);
  // The notes box: single lines from (9, 1) to (12, 54), "Notes" over its corner.
  EXPECT_EQ(char_at(9, 54), 191);
  EXPECT_EQ(char_at(12, 1), 192);
  EXPECT_EQ(char_at(12, 54), 217);
  EXPECT_EQ(char_at(9, 6), 196);
  EXPECT_EQ(attr_at(12, 20), 0x1E);
  // A field of width w takes w - 1 columns: nothing past the first name's 19.
  EXPECT_EQ(char_at(1, 28), ' ');
  // Seven positions of the postal code's picture, six characters shown.
  EXPECT_EQ(text_at(8, 28, 1), " ");
}

TEST_F(CardScreenLook, EmptyValuesLeaveWhatWasThere) {
  card_draw_form();
  // Printed after the form, where the first name would go, so that blanks written for the empty
  // value would show up as missing letters.
  scr_print_at(1, 9, "leftover", 0x1E);
  card_show_fields();  // card_screen all zero bytes: every value is empty
  EXPECT_EQ(text_at(1, 9, 8), "leftover");
  EXPECT_EQ(text_at(5, 30, 9), "List1    ");
}

TEST_F(CardScreenLook, MessagesCoverEachOtherExactly) {
  card_draw_form();
  const char* texts[] = {CARD_MSG_ADDED,   CARD_MSG_DELETED,   CARD_MSG_UPDATED,
                         CARD_MSG_CONFIRM, CARD_MSG_NOT_FOUND, CARD_MSG_CLEAR};
  for (const char* t : texts) {
    // The length must hold before the cells are compared: a shorter text would leave the tail of
    // the message under it, a longer one would run past column 54.
    ASSERT_EQ(std::strlen(t), 23u);
    card_show_message(CARD_MSG_CONFIRM);
    card_show_message(t);
    EXPECT_EQ(text_at(13, 32, 23), t);
    EXPECT_TRUE(run_has_attr(13, 32, 23, 0x1E));
  }
}

TEST_F(CardScreenLook, ErrorPanelShowsBothCodes) {
  isam_error = ERR_RECORD_CHANGED;  // three digits fill columns 22 to 24
  isam_error_file = 2;
  card_draw_error_panel();
  static const CellRun runs[] = {
      {1, 23, "E R R O R", 0x1C},
      {3, 5, "An error condition has occured while performing", 0x1E},
      {4, 5, "your request.", 0x1E},
      {6, 5, "Please re-try your request again.  If the problem", 0x1E},
      {7, 5, "continues, contact your network administrator.", 0x1E},
      {10, 7, "Error Code 1 :", 0x1E},
      {10, 22, "160", 0x1C},
      {10, 31, "Error Code 2 :", 0x1E},
      {10, 46, "2", 0x1C},
      {12, 47, "V1.2", 0x19},
  };
  expect_runs(runs, sizeof runs / sizeof runs[0]);
  EXPECT_EQ(char_at(9, 5), 201);  // double-line box in 0x1C
  EXPECT_EQ(char_at(11, 50), 188);
  EXPECT_EQ(attr_at(9, 5), 0x1C);
  EXPECT_EQ(text_at(10, 25, 1), " ");
}

TEST_F(CardScreenLook, WarningPanelText) {
  isam_error = ERR_PARAM_OPEN;
  // Zero is expected as a printed "0" at column 46, not as an empty place.
  isam_error_file = 0;
  card_draw_warning_panel();
  static const CellRun runs[] = {
      {1, 21, "W A R N I N G", 0x1C},
      {3, 5, "An error condition has occured which requires", 0x1E},
      {4, 5, "the network administrators aid.", 0x1E},
      {6, 5, "Please record the error codes and contact your", 0x1E},
      {7, 5, "network administrator.", 0x1E},
      {10, 22, "102", 0x1C},
      {10, 46, "0", 0x1C},
  };
  expect_runs(runs, sizeof runs / sizeof runs[0]);
}

TEST_F(CardScreenLook, HelpPanelLegendAndCredits) {
  // The panel takes a key before it returns, so the key is queued first. The cells are read after
  // the return, which means the panel has to leave its text on the screen.
  kbd_memory_feed({'x'});
  card_help_panel();
  static const CellRun runs[] = {
      {1, 2, "F1 = Help", 0x1E},
      {1, 15, "F2 = Move", 0x1E},
      {3, 2, "F3 = More", 0x1E},
      {3, 15, "F4 = Rename", 0x1E},
      {5, 2, "F5 = List", 0x1E},
      {5, 15, "F6 = Add", 0x1E},
      {7, 2, "F7 = Search", 0x1E},
      {7, 15, "F8 = Delete", 0x1E},
      {9, 2, "F9 = Update", 0x1E},
      {9, 15, "F0 = Exit", 0x1E},
      {11, 5, "Space = Next Record", 0x1E},
      // the browsing keys between them
      {2, 2, "Up/PgUp = Prev Record", 0x1E},
      {4, 2, "Home = First", 0x1E},
      {4, 15, "End = Last", 0x1E},
      {6, 2, "L = List", 0x1E},
      {6, 15, "F,/ = Find", 0x1E},
      {8, 2, "n = Find Next", 0x1E},
      {8, 15, "^X = Cancel", 0x1E},
      {10, 2, "Dn/PgDn = Next Record", 0x1E},
      {1, 30, "Another", 0x1E},
      {1, 38, "VORLENTA", 0x1B},
      {1, 47, "program.", 0x1E},
      {7, 30, "QUARROW", 0x1B},
      {11, 50, "V1.2", 0x19},
      {13, 30, " Any Key to Continue... ", 0x1E},
  };
  expect_runs(runs, sizeof runs / sizeof runs[0]);
  EXPECT_EQ(char_at(0, 0), 218);
  EXPECT_EQ(char_at(12, 27), 217);
  EXPECT_EQ(char_at(0, 28), 218);
  EXPECT_EQ(char_at(12, 55), 217);
  EXPECT_EQ(kbd_memory_pending(), 0);  // the panel waited for its key
}

// The help panel, --help, the README's table and the manual name every key
// alike, each in its own words.
TEST_F(CardScreenLook, EveryKeyIsInThePanelHelpReadmeAndManual) {
  struct KeyWords {
    const char* panel;
    const char* help;
    const char* readme;
    const char* manual;
  };
  // The bars around the README cells and the line feed after a manual entry such as ".B n" keep a
  // short key name from matching the beginning of a longer one. Home and End share one README row.
  const KeyWords keys[] = {
      {"F1 = Help", "F1 help", "| F1, H |", ".BR F1 \", \" H"},
      {"F2 = Move", "F2 move", "| F2 |", ".B F2\n"},
      {"F4 = Rename", "F4 rename", "| F4 |", ".B F4\n"},
      {"F5 = List", "F5 list", "| L, F5 |", ".BR L \", \" F5"},
      {"F6 = Add", "F6 add", "| F6, A |", ".BR F6 \", \" A"},
      {"F7 = Search", "F7 search", "| F7, S |", ".BR F7 \", \" S"},
      {"F8 = Delete", "F8 delete", "| F8, D |", ".BR F8 \", \" D"},
      {"F9 = Update", "F9 update", "| F9, U |", ".BR F9 \", \" U"},
      {"F0 = Exit", "F10 exit", "| F10, Ctrl-C |", ".BR F10 \", \" Ctrl\\-C"},
      {"^X = Cancel", "Ctrl-X cancels", "| Ctrl-X |", ".B Ctrl\\-X"},
      {"Space = Next Record", "Space or Down next", "| Space, Down, PgDn |",
       ".BR Space \", \" Down \", \" PgDn"},
      {"Up/PgUp = Prev Record", "Up previous", "| Up, PgUp |", ".BR Up \", \" PgUp"},
      {"Home = First", "Home first", "| Home, End |", ".B Home\n"},
      {"End = Last", "End last", "| Home, End |", ".B End\n"},
      {"F,/ = Find", "F or / find", "| F, / |", ".BR F \", \" /"},
      {"n = Find Next", "n find again", "| n |", ".B n\n"},
  };
  kbd_memory_feed({'x'});
  card_help_panel();
  std::string panel;
  // The line feed between rows prevents a match made of one row's end and the next row's
  // beginning.
  for (int row = 0; row < 14; ++row) panel += text_at(row, 0, 56) + "\n";

  char prog[] = "orvane", option[] = "--help";
  char* argv[] = {prog, option, nullptr};
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(card_main(2, argv), 0);
  std::string help = ::testing::internal::GetCapturedStdout();
  // A phrase wrapped in the help text is still found, as its line end becomes the one blank
  // expected; an indented continuation line would not match.
  for (char& c : help)
    if (c == '\n') c = ' ';

  const char* src = std::getenv("ORVANE_SOURCE_DIR");
  std::string root = src ? src : ".";
  std::string readme = ts_read_file(root + "/README.md");
  // Only the part between these headings is searched, so a key listed elsewhere in the README does
  // not count. The headings must come in this order, as to - from is the section's length.
  std::size_t from = readme.find("### `orvane`"), to = readme.find("### `peltro`");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  readme = readme.substr(from, to - from);
  std::string manual = ts_read_file(root + "/doc/orvane.1");
  from = manual.find(".SH KEYS");
  ASSERT_NE(from, std::string::npos);
  // Searching from one past the heading finds the next section instead of this one. If KEYS is the
  // last section, find() gives npos and substr() takes everything to the end.
  manual = manual.substr(from, manual.find(".SH", from + 1) - from);

  for (const KeyWords& k : keys) {
    EXPECT_NE(panel.find(k.panel), std::string::npos) << k.panel;
    EXPECT_NE(help.find(k.help), std::string::npos) << k.help;
    EXPECT_NE(readme.find(k.readme), std::string::npos) << k.readme;
    EXPECT_NE(manual.find(k.manual), std::string::npos) << k.manual;
  }
}

}  // namespace
