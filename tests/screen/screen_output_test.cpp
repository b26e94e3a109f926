// Text output: control characters, insertion, word wrap and scrolling in a
// window, boxes, fills, the bare screen, start-up and shut-down.
#include <cstring>
#include <string>
#include <vector>

#include "screen_fixture.h"

namespace {

// Writes text, boxes and fills through the win_ and scr_ calls and compares the window's buffer,
// its cursor, the screen image and the memory display. The scr_ calls go to the current window, or
// straight to the display when none is open, while the wide view keeps cells of its own. Many
// tests end with display_matches_image(), since a buffer can be right while its drawing is not.
// Tests that loop over cases reset the library before each one, so windows and cursor do not carry
// over.
class OutputTest : public ScreenTest {
 protected:
  // A frameless window of rows x cols at the screen's top left.
  int open_plain(int flags, int rows = 4, int cols = 10) {
    start();
    // The corners are inclusive, hence the -1. With no frame and a buffer size of 0, 0 the buffer
    // has just rows x cols cells, so buffer and screen positions agree.
    int w = win_open(0, 0, rows - 1, cols - 1, nullptr, WF_SHOWN | flags, 0, 0, 1, ' ');
    EXPECT_GT(w, 0);
    return w;
  }
  // Buffer rows are padded with blanks to full width. Only those at the end go, so leading blanks
  // still count in a comparison.
  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
};

constexpr int CTL = WF_CONTROL;

// row1 comes last and has a default, so the cases that need no text below the cursor can leave it
// out.
struct PutcCase {
  const char* name;
  int flags;
  int row, col;           // cursor before
  std::vector<int> keys;  // written with win_putc
  int want_row, want_col;
  std::vector<const char*> rows;  // the buffer afterwards, trailing blanks dropped
  const char* row1 = nullptr;     // text on row 1 before the keys
};

// Wrapping acts as soon as the last column is filled. In "wrap moves the word" the 'i' lands in
// column 9, so "cdefghi", begun at column 3, moves to row 1; 'j' follows it and the cursor ends at
// column 8. Control codes act only with WF_CONTROL: without it a CR is stored as a character, and
// KC_UP is stored as 'H'.
TEST_F(OutputTest, PutcTable) {
  const PutcCase cases[] = {
      {"AB CR C", CTL, 0, 0, {'A', 'B', 13, 'C'}, 1, 1, {"AB", "C", "", ""}},
      {"CR stored without control", 0, 0, 0, {'A', 13, 'C'}, 0, 3, {"A\rC", "", "", ""}},
      {"LF keeps the column", CTL, 0, 2, {10, 'x'}, 1, 3, {"", "  x", "", ""}},
      {"LF on the last row scrolls",
       CTL | WF_SCROLL,
       3,
       0,
       {'a', 10, 'b'},
       3,
       2,
       {"", "", "a", " b"}},
      {"LF on the last row wraps", CTL, 3, 0, {'a', 10, 'b'}, 0, 2, {" b", "", "", "a"}},
      {"BS does not erase", CTL, 0, 0, {'a', 'b', 8, 8}, 0, 0, {"ab", "", "", ""}},
      {"BS at column 0 of row 3", CTL, 3, 0, {8}, 2, 9, {"", "", "", ""}},
      {"BS at row 0 column 0", CTL, 0, 0, {8}, 3, 9, {"", "", "", ""}},
      {"tab", CTL, 0, 0, {9, 'x'}, 0, 9, {"        x", "", "", ""}},
      {"arrows",
       CTL,
       1,
       1,
       {KC_RIGHT, KC_DOWN, KC_LEFT, KC_LEFT, KC_UP, 'z'},
       1,
       1,
       {"", "z", "", ""}},
      {"arrows stored without control", 0, 0, 0, {KC_UP}, 0, 1, {"H", "", "", ""}},
      {"past the last column", 0, 0, 8, {'x', 'y', 'z'}, 1, 1, {"        xy", "z", "", ""}},
      {"off the last row wraps to row 0", 0, 3, 9, {'x', 'y'}, 0, 1, {"y", "", "", "         x"}},
      {"off the last row scrolls", WF_SCROLL, 3, 9, {'x', 'y'}, 3, 1, {"", "", "         x", "y"}},
      {"insert pushes on", WF_INSERT, 0, 0, {'a', 'b', 'c'}, 0, 3, {"abc", "", "", ""}},
      {"insert CR splits the line",
       CTL | WF_INSERT,
       0,
       0,
       {'a', 'b', 'c', KC_LEFT, KC_LEFT, 13},
       1,
       0,
       {"a", "bc", "", ""}},
      {"insert CR on the last row, no scroll",
       CTL | WF_INSERT,
       3,
       0,
       {'a', 'b', KC_LEFT, 13},
       0,
       0,
       {"", "", "", "a"}},
      {"insert CR on the last row scrolls",
       CTL | WF_INSERT | WF_SCROLL,
       3,
       0,
       {'a', 'b', KC_LEFT, 13},
       3,
       0,
       {"", "", "a", "b"}},
      {"wrap moves the word",
       WF_WRAP,
       0,
       0,
       {'a', 'b', ' ', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'},
       1,
       8,
       {"ab", "cdefghij", "", ""}},
      {"wrap without a blank breaks",
       WF_WRAP,
       0,
       0,
       {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'},
       1,
       1,
       {"abcdefghij", "k", "", ""}},
      {"wrap pushes following rows on",
       WF_WRAP,
       0,
       6,
       {'x', ' ', 'y', 'z'},
       1,
       2,
       {"      x", "yznext", "", ""},
       "next"},
      {"wrap on the last row goes to row 0",
       WF_WRAP,
       3,
       6,
       {'x', ' ', 'y', 'z'},
       0,
       2,
       {"yz", "", "", "      x"}},
      {"wrap on the last row scrolls",
       WF_WRAP | WF_SCROLL,
       3,
       6,
       {'x', ' ', 'y', 'z'},
       3,
       2,
       {"", "", "      x", "yz"}},
  };
  for (const PutcCase& c : cases) {
    scr_test_reset();
    int w = open_plain(c.flags);
    if (c.row1) win_print_at_color(w, 1, 0, c.row1, 0x07);
    // Set straight in the record, and after row1 is printed, so it does not matter where that
    // print left the cursor.
    win_table[w].cur_row = static_cast<int16_t>(c.row);
    win_table[w].cur_col = static_cast<int16_t>(c.col);
    for (int k : c.keys) ASSERT_EQ(win_putc(w, k, 0x07), 0) << c.name;
    // The expected position is the one after this call, not the raw one the last win_putc left
    // behind.
    win_sync_cursor(w);
    EXPECT_EQ(win_table[w].cur_row, c.want_row) << c.name;
    EXPECT_EQ(win_table[w].cur_col, c.want_col) << c.name;
    for (int r = 0; r < 4; r++)
      EXPECT_EQ(trimmed(buffer_text(w, r)), c.rows[r]) << c.name << " row " << r;
    EXPECT_TRUE(display_matches_image()) << c.name;
  }
}

TEST_F(OutputTest, TabStops) {
  start();
  // The buffer is 200 columns wide, more than the screen, so that stops beyond column 79 can be
  // tried. They lie 8 apart up to 152; from 152 or 190 a tab goes to column 8.
  int w = win_open(0, 0, 1, 79, nullptr, WF_SHOWN | CTL, 0, 200, 1, ' ');
  for (auto [from, to] :
       std::vector<std::pair<int, int>>{{0, 8}, {8, 16}, {7, 8}, {151, 152}, {152, 8}, {190, 8}}) {
    win_table[w].cur_row = 0;
    win_table[w].cur_col = static_cast<int16_t>(from);
    win_putc(w, 9, 0x07);
    EXPECT_EQ(win_table[w].cur_col, to) << from;
  }
}

TEST_F(OutputTest, MarginsAndWrapWithMargins) {
  int w = open_plain(WF_MARGINS | WF_WRAP, 4, 10);
  // Six columns, 2 to 7, are left for text. The cursor is put at column 0, left of the margin, and
  // the first character must still land in column 2.
  win_table[w].left_margin = 2;
  win_table[w].right_margin = 7;
  win_table[w].cur_row = 0;
  win_table[w].cur_col = 0;
  // "ab" takes columns 2 and 3 and the blank column 4. The 'e' fills column 7, so "cde" moves to
  // row 1 at the left margin, and 'f' follows in column 5.
  for (char ch : std::string("ab cdef")) win_putc(w, ch, 0x07);
  EXPECT_EQ(trimmed(buffer_text(w, 0)), "  ab");
  EXPECT_EQ(trimmed(buffer_text(w, 1)), "  cdef");
  EXPECT_EQ(win_table[w].cur_row, 1);
  EXPECT_EQ(win_table[w].cur_col, 6);
  for (char ch : std::string("gh")) win_putc(w, ch, 0x07);  // "cdefgh" fills the line: no blank
  EXPECT_EQ(trimmed(buffer_text(w, 1)), "  cdefgh");
  // The 'h' filled column 7, and with no blank to break at the line stays whole. The cursor has
  // already gone to the next row's left margin, before any further character.
  EXPECT_EQ(win_table[w].cur_row, 2);
  EXPECT_EQ(win_table[w].cur_col, 2);
}

// A one-row buffer: the word wraps onto the row it came from (without
// WF_SCROLL) or onto the fresh row that scrolls in (with it).
TEST_F(OutputTest, WrapInAOneRowBuffer) {
  for (int scroll : {0, WF_SCROLL}) {
    scr_test_reset();
    int w = open_plain(WF_WRAP | scroll, 1, 10);
    // From column 2 the text ends exactly in column 9, so the 'f' sets off the wrap. Source and
    // target are the same row, and the 'x' must be gone from it afterwards.
    win_goto(w, 0, 2);
    for (char ch : std::string("x abcdef")) win_putc(w, ch, 0x07);
    EXPECT_EQ(trimmed(buffer_text(w, 0)), "abcdef") << scroll;
    EXPECT_EQ(win_table[w].cur_col, 6) << scroll;
    EXPECT_TRUE(display_matches_image()) << scroll;
  }
}

// Margins set by hand beyond the buffer or crossed: output stays inside it,
// from every row (a left margin past the last column lifts the cursor onto
// the next row, where a line end at the right margin starts a wrap).
TEST_F(OutputTest, WrapWithMarginsOutsideTheBuffer) {
  // In turn: a left margin past the last column, 9, with the right one before it; margins crossed
  // inside the buffer; and both outside it.
  for (auto [lm, rm] : std::vector<std::pair<int, int>>{{12, 2}, {6, 3}, {-4, 30}}) {
    for (int row = 0; row < 4; row++) {
      scr_test_reset();
      int w = open_plain(WF_MARGINS | WF_WRAP, 4, 10);
      win_table[w].left_margin = static_cast<int16_t>(lm);
      win_table[w].right_margin = static_cast<int16_t>(rm);
      win_goto(w, row, 0);
      for (char ch : std::string("ab cd")) ASSERT_EQ(win_putc(w, ch, 0x07), 0);
      win_sync_cursor(w);
      EXPECT_LT(win_table[w].cur_row, 4) << lm << " " << rm << " row " << row;
      EXPECT_LT(win_table[w].cur_col, 10) << lm << " " << rm << " row " << row;
      EXPECT_TRUE(display_matches_image()) << lm << " " << rm << " row " << row;
    }
  }
}

TEST_F(OutputTest, InsertRedrawsAndPlainCharacterCostsOneCell) {
  start(0);  // block mode: one back-end call per run
  int w = win_open(0, 0, 3, 9, nullptr, WF_SHOWN, 0, 0, 1, ' ');
  // The counter runs on from the start, so each check takes the difference from a value read just
  // before the character.
  long writes = vid_memory_write_calls();
  win_putc(w, 'a', 0x07);
  EXPECT_EQ(vid_memory_write_calls() - writes, 1);
  win_close(w);
  w = win_open(0, 0, 3, 9, nullptr, WF_SHOWN | WF_INSERT, 0, 0, 1, ' ');
  // Printed before the counter is read again, so the setup is not counted. The 'a' then pushes
  // "bc" along, which is why more than its own cell must be redrawn.
  win_print_at_color(w, 0, 0, "bc", 0x07);
  win_goto(w, 0, 0);
  writes = vid_memory_write_calls();
  win_putc(w, 'a', 0x07);
  EXPECT_EQ(vid_memory_write_calls() - writes, 1 + 4);  // the cell, then the window's four rows
  EXPECT_EQ(display_text(0, 0, 3), "abc");
}

TEST_F(OutputTest, ScrollingWindowFollowsTheCursor) {
  start();
  // The frame leaves 3 rows of 18 columns to show a buffer of 10 x 40.
  int w =
      win_open(2, 2, 6, 21, nullptr, WF_BORDER | WF_SHOWN | WF_CONTROL | WF_CURSOR, 10, 40, 1, ' ');
  for (int i = 0; i < 8; i++) scr_print(i, 0, ("line " + std::to_string(i)).c_str());
  // Row 7 becomes the last visible one: 7 - 3 + 1 = 5. It is drawn on screen row 2 + 1 + (7 - 5) =
  // 5.
  EXPECT_EQ(win_table[w].view_row, 5);  // three inner rows, cursor on row 7
  EXPECT_EQ(display_text(5, 3, 6), "line 7");
  scr_goto(7, 30);
  // Sideways the view goes further than it must: 13 would just show column 30, but 20 leaves seven
  // more columns in sight to its right, up to 37.
  EXPECT_EQ(win_table[w].view_col, 30 + 8 - 18);
  int row, col;
  vid_memory_cursor(&row, &col);
  EXPECT_EQ(row, 5);
  // The first inner column is 3 and the view starts at 20, so buffer column 30 is shown at screen
  // column 13.
  EXPECT_EQ(col, 3 + 30 - 20);
  EXPECT_TRUE(display_matches_image());
}

TEST_F(OutputTest, PrintAtCurrentColourIsPrint) {
  start();
  int w = win_open(3, 10, 18, 67, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 1, ' ');
  scr_set_color(COLOR_KIND_TEXT, 0x4E);
  // color_current has to pick up the colour just set, as scr_print does without being given one.
  // Both rows are checked, index buf_cols being the first cell of row 1.
  scr_print_at(0, 0, "one", color_current);
  scr_print(1, 0, "two");
  EXPECT_EQ(win_table[w].buffer[0].attr, 0x4E);
  EXPECT_EQ(win_table[w].buffer[win_table[w].buf_cols].attr, 0x4E);
  EXPECT_EQ(display_text(4, 11, 3), "one");
}

TEST_F(OutputTest, BoxesInAWindow) {
  start();
  int w = win_open(3, 10, 18, 67, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 1, ' ');
  EXPECT_EQ(scr_box(0, 0, 12, 27, BOX_SINGLE, color_current), 0);
  const WindowRecord& win = win_table[w];
  // Reads the buffer at each call, so it also sees what is drawn after this line.
  auto at = [&](int r, int c) { return win.buffer[r * win.buf_cols + c]; };
  // Code page 437: 218, 191, 192 and 217 are the single-line corners, 179 the upright and 196 the
  // level line.
  EXPECT_EQ(at(0, 0).ch, 218);
  EXPECT_EQ(at(0, 27).ch, 191);
  EXPECT_EQ(at(12, 0).ch, 192);
  EXPECT_EQ(at(12, 27).ch, 217);
  EXPECT_EQ(at(6, 0).ch, 179);
  EXPECT_EQ(at(0, 13).ch, 196);
  // Only the outline is drawn; the cells inside keep what they had.
  EXPECT_EQ(at(6, 5).ch, ' ');
  EXPECT_EQ(at(0, 0).attr, win.text_color);
  // A box one row high becomes a plain line without corners: five cells, columns 2 to 6. The
  // cursor ends just after it, in column 7.
  scr_box(13, 2, 13, 6, BOX_DOUBLE, 0x1F);
  EXPECT_EQ(trimmed(buffer_text(w, 13)), "  " + std::string(5, static_cast<char>(205)));
  EXPECT_EQ(win.cur_row, 13);
  EXPECT_EQ(win.cur_col, 7);
}

TEST_F(OutputTest, FillsAndClears) {
  start();
  int w = win_open(0, 0, 5, 9, nullptr, WF_SHOWN, 0, 0, 1, ' ');
  win_print_at_color(w, 0, 0, "abcdefghij", 0x07);
  win_goto(w, 0, 4);
  // Clears from the cursor, column 4, to the end of the row. The cleared cells take the window's
  // base_attr and the cursor stays where it is.
  win_clear_eol(w, -5);
  EXPECT_EQ(trimmed(buffer_text(w, 0)), "abcd");
  EXPECT_EQ(win_table[w].buffer[5].attr, win_table[w].base_attr);
  EXPECT_EQ(win_table[w].cur_col, 4);
  // What remains is rows 0 to 5 and columns 8 to 9. The checks take a cell in the first row, one
  // in the last, and column 7 just outside.
  win_fill(w, -3, 8, 100, 100, 0x4F);  // clamped to the buffer
  EXPECT_EQ(win_table[w].buffer[9].attr, 0x4F);
  EXPECT_EQ(win_table[w].buffer[5 * 10 + 8].attr, 0x4F);
  EXPECT_EQ(win_table[w].buffer[7].attr, win_table[w].base_attr);
  win_fill(w, 3, 3, 2, 2, 0x4F);  // empty: nothing
  scr_clear();
  EXPECT_EQ(trimmed(buffer_text(w, 0)), "");
  EXPECT_EQ(win_table[w].buffer[9].attr, win_table[w].base_attr);
  EXPECT_TRUE(display_matches_image());
  // 33 is not an open window, so both calls refuse it with -1.
  EXPECT_EQ(win_goto(33, 0, 0), -1);
  EXPECT_EQ(win_putc(33, 'x', 7), -1);
}

TEST_F(OutputTest, BareScreen) {
  start();
  // No window is open here. Writing in the last cell brings the cursor round to 0, 0 and does not
  // scroll: the 'Z' is still in the corner.
  scr_goto(24, 79);
  scr_putc('Z', 0x4F);
  EXPECT_EQ(vid_memory_cell(24, 79).ch, 'Z');
  EXPECT_EQ(vid_memory_cell(24, 79).attr, 0x4F);
  EXPECT_EQ(scr_cursor_row, 0);
  EXPECT_EQ(scr_cursor_col, 0);
  EXPECT_EQ(scr_image[SCR_CELLS - 1].ch, ' ');  // the image is not touched
  scr_print_at(3, 78, "a\rb", 0x07);            // no control characters here
  EXPECT_EQ(display_text(3, 78, 2), "a\r");
  // Columns 78 and 79 took the 'a' and the CR, so the third character runs on to the start of row
  // 4.
  EXPECT_EQ(vid_memory_cell(4, 0).ch, 'b');
  scr_fill(10, 10, 11, 12, 0x30);
  EXPECT_EQ(vid_memory_cell(11, 12).attr, 0x30);
  // One column past the fill, to show that its right edge is inclusive and goes no further.
  EXPECT_EQ(vid_memory_cell(11, 13).attr, 0x07);
  scr_clear_color(0x17);
  EXPECT_EQ(vid_memory_cell(24, 79).attr, 0x17);
  EXPECT_EQ(vid_memory_cell(24, 79).ch, ' ');
}

TEST_F(OutputTest, InitWithoutKeepingClearsTheScreen) {
  paint_display();
  vid_memory_set_adapter(1);
  // Called directly because start() passes 1, which keeps the display. The painted pattern gives
  // the clearing something to remove.
  scr_init(0);
  EXPECT_EQ(vid_memory_row_text(7), std::string(80, ' '));
  EXPECT_EQ(vid_memory_cell(7, 7).attr, 0x07);
  int row, col;
  vid_memory_cursor(&row, &col);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(col, 0);
}

TEST_F(OutputTest, Shutdown) {
  paint_display();
  start();
  // Taken after start(), so it holds the painted display as the library found it, before any
  // window covers it.
  std::vector<Cell> before(vid_memory_cells(), vid_memory_cells() + SCR_CELLS);
  win_open(3, 10, 18, 67, "[ A ]", WF_BORDER | WF_SHOWN | WF_EFFECT_EXPLODE, 0, 0, 1, ' ');
  int hidden = win_open(5, 5, 10, 10, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 2, ' ');
  win_open(15, 0, 20, 79, nullptr, WF_BORDER | WF_SHOWN | WF_EFFECT_ROLL, 0, 0, 3, ' ');
  // Leaves a hidden window between two shown ones, so closing has to deal with both kinds.
  win_hide(hidden);

  // The windows stay open, but the cursor is already parked at the start of row 23.
  scr_shutdown(0);  // closes nothing
  EXPECT_EQ(win_open_count, 3);
  int row, col;
  vid_memory_cursor(&row, &col);
  EXPECT_EQ(row, 23);
  EXPECT_EQ(col, 0);

  scr_shutdown(1);
  EXPECT_EQ(win_open_count, 0);
  // Characters and attributes must both be back, though two of the windows were opened with
  // effects and one was hidden when it was closed.
  EXPECT_EQ(std::memcmp(vid_memory_cells(), before.data(), sizeof(Cell) * SCR_CELLS), 0);
  vid_memory_cursor(&row, &col);
  EXPECT_EQ(row, 23);
}

TEST_F(OutputTest, BlankText) {
  char buf[21];
  std::memset(buf, 'x', sizeof buf);
  // The length counts the terminating null: 20 gives 19 blanks and a null at index 19, and buf[20]
  // keeps its 'x'. A length of 1 leaves only the null.
  scr_blank_text(buf, 20);
  EXPECT_EQ(std::string(buf), std::string(19, ' '));
  EXPECT_EQ(buf[20], 'x');
  scr_blank_text(buf, 1);
  EXPECT_EQ(buf[0], '\0');
}

TEST_F(OutputTest, HardwareCursorFollowsTheCurrentWindow) {
  start();
  int a = win_open(2, 2, 10, 30, nullptr, WF_BORDER | WF_SHOWN | WF_CURSOR, 0, 0, 1, ' ');
  int row, col;
  scr_goto(1, 4);
  vid_memory_cursor(&row, &col);
  // The first inner cell is at 3, 3 on the screen, so row 1, column 4 of the window is at 4, 7.
  EXPECT_EQ(row, 4);
  EXPECT_EQ(col, 7);
  scr_putc('x', color_current);
  vid_memory_cursor(&row, &col);
  EXPECT_EQ(col, 8);
  EXPECT_EQ(win_table[a].buffer[win_table[a].buf_cols + 4].attr, win_table[a].text_color);
  int b = win_open(12, 2, 14, 30, nullptr, WF_SHOWN, 0, 0, 1, ' ');  // no WF_CURSOR: hidden
  vid_memory_cursor(&row, &col);
  // A hidden cursor is reported at row 25, column 81, outside the 25 x 80 screen.
  EXPECT_EQ(row, 25);
  EXPECT_EQ(col, 81);
  // Each window keeps its own cursor, so selecting the first one again brings back the place after
  // the 'x': column 5 in the window, 8 on the screen.
  win_select(a);
  vid_memory_cursor(&row, &col);
  EXPECT_EQ(row, 4);
  EXPECT_EQ(col, 8);
  EXPECT_EQ(scr_cursor_col, 5);
  scr_hide_cursor();
  vid_memory_cursor(&row, &col);
  EXPECT_EQ(row, 25);
  // Hiding does not lose the position: the cursor shows again on row 4.
  scr_show_cursor(1);
  vid_memory_cursor(&row, &col);
  EXPECT_EQ(row, 4);
  (void)b;
}

// The wide view: the terminal's size as the display tells it (capped), text
// and boxes clipped to the view, and the 80 x 25 cells going on beneath it.
TEST_F(OutputTest, WideViewDrawsApartFromTheScreen) {
  start();
  int rows = 0, cols = 0;
  scr_view_size(&rows, &cols);
  EXPECT_EQ(rows, SCR_ROWS);
  EXPECT_EQ(cols, SCR_COLS);
  // Far more than the limits, so the size reported next is the cap and not the terminal's own.
  vid_memory_set_size(1000, 1000);
  scr_view_size(&rows, &cols);
  EXPECT_EQ(rows, SCR_VIEW_MAX_ROWS);
  EXPECT_EQ(cols, SCR_VIEW_MAX_COLS);

  // No rows, or one column too many, is refused with -1 and leaves no view open.
  EXPECT_EQ(scr_view_open(0, 10, 0x1F), -1);
  EXPECT_EQ(scr_view_open(10, SCR_VIEW_MAX_COLS + 1, 0x1F), -1);
  EXPECT_EQ(scr_view_is_open(), 0);
  ASSERT_EQ(scr_view_open(40, 120, 0x1F), 0);
  EXPECT_EQ(scr_view_is_open(), 1);
  EXPECT_EQ(vid_memory_view_cell(39, 119).attr, 0x1F);
  scr_view_box(0, 0, 39, 119, BOX_SINGLE, 0x1B);
  EXPECT_EQ(vid_memory_view_cell(0, 0).ch, 218);
  EXPECT_EQ(vid_memory_view_cell(0, 119).ch, 191);
  EXPECT_EQ(vid_memory_view_cell(39, 0).ch, 192);
  EXPECT_EQ(vid_memory_view_cell(39, 119).ch, 217);
  EXPECT_EQ(vid_memory_view_cell(20, 119).ch, 179);
  // Five columns are left from 115 to 119, so "fgh" is cut off. It also overwrites the box's right
  // side on that row.
  scr_view_print(5, 115, "abcdefgh", 0x70);
  scr_view_print(-1, 3, "above", 0x70);
  EXPECT_EQ(vid_memory_view_row_text(5).substr(115), "abcde");
  EXPECT_EQ(vid_memory_view_cell(6, 0).ch, 179);  // nothing wraps onto the next row
  scr_view_fill(10, 10, 11, 12, 0x47);
  EXPECT_EQ(vid_memory_view_cell(11, 12).attr, 0x47);
  EXPECT_EQ(vid_memory_view_cell(11, 13).attr, 0x1F);

  // The screen beneath goes on: what a window writes reaches its cells.
  int w = win_open(3, 10, 8, 40, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 1, ' ');
  ASSERT_GT(w, 0);
  // The window's first inner cell is at 4, 11, so 1, 1 is at 5, 12 on the screen. The same
  // position in the view stays blank, because the two sets of cells are apart.
  scr_print_at(1, 1, "beneath", 0x1E);
  EXPECT_EQ(display_text(5, 12, 7), "beneath");
  EXPECT_EQ(vid_memory_view_cell(5, 12).ch, ' ');

  // Closing blanks the view's cells and leaves the 80 x 25 ones alone, so the text written
  // meanwhile is still there.
  scr_view_close();
  EXPECT_EQ(scr_view_is_open(), 0);
  EXPECT_EQ(vid_memory_view_cell(0, 0).ch, ' ');
  EXPECT_EQ(display_text(5, 12, 7), "beneath");
}

}  // namespace
