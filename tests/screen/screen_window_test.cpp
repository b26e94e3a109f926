// Windows and the screen image: the composition invariant under random
// window operations, the window table's edge cases, titles, the view that
// follows the cursor, the effects and the adapter kinds.
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "screen_fixture.h"

namespace {

// The screen as the windows say it should be: the background, then every
// displayed window in stacking order, its view and then its frame and title.
std::vector<Cell> expected_image() {
  // Works like a painter: starts from the saved background and lets each later window overwrite
  // the earlier ones. The stacking order is counted from 1, bottom window first, so entry
  // win_stack_count is the topmost.
  std::vector<Cell> img(scr_background, scr_background + SCR_CELLS);
  auto put = [&](int r, int c, int ch, int attr) {
    img[r * SCR_COLS + c] = Cell{static_cast<uint8_t>(ch), static_cast<uint8_t>(attr)};
  };
  for (int p = 1; p <= win_stack_count; p++) {
    const WindowRecord& w = win_table[win_stack[p]];
    if (!(w.flags & WF_SHOWN)) continue;
    int b = (w.flags & WF_BORDER) ? 1 : 0;
    // The rectangle's edges are inclusive, hence the + 1, and a frame takes one cell on each side.
    // Framed 3,10 to 18,67 gives H = 18 - 3 + 1 - 2 = 14 and W = 67 - 10 + 1 - 2 = 56.
    int H = w.bottom - w.top + 1 - 2 * b, W = w.right - w.left + 1 - 2 * b;
    // The buffer may be larger than the window, so its row stride is buf_cols rather than W, and
    // view_row and view_col choose the part that is shown.
    for (int i = 0; i < H; i++)
      for (int j = 0; j < W; j++)
        img[(w.top + b + i) * SCR_COLS + w.left + b + j] =
            w.buffer[(w.view_row + i) * w.buf_cols + w.view_col + j];
    // A window without a frame has no top line to carry a title, so the title is skipped along
    // with the frame.
    if (!b) continue;
    // Bits 5 and 6 of the flags hold the index of the box style.
    const BoxStyle& s = scr_box_styles[(w.flags >> 5) & 3];
    // The horizontal and vertical runs both cover the corner cells, so the corners must be put
    // after them, and the title after everything else on the top line.
    for (int c = w.left; c <= w.right; c++) {
      put(w.top, c, s.horiz, w.border_attr);
      put(w.bottom, c, s.horiz, w.border_attr);
    }
    for (int r = w.top; r <= w.bottom; r++) {
      put(r, w.left, s.vert, w.border_attr);
      put(r, w.right, s.vert, w.border_attr);
    }
    put(w.top, w.left, s.top_left, w.border_attr);
    put(w.top, w.right, s.top_right, w.border_attr);
    put(w.bottom, w.left, s.bottom_left, w.border_attr);
    put(w.bottom, w.right, s.bottom_right, w.border_attr);
    if (w.title && *w.title) {
      // n serves only to centre the title; the loop below does the cutting, at the right corner.
      // For columns 0 to 9 and 16 letters, span is 9, n is 7 and start is 0 + 4 - 3 = 1, and the
      // loop then fills columns 1 to 8, eight letters.
      int span = w.right - w.left, len = static_cast<int>(std::strlen(w.title));
      int n = len <= span ? len : (span % 2 == 0 ? span - 1 : span - 2);
      // The lower bound protects the left corner: with span 9 and nine letters the centring gives
      // 0 + 4 - 4 = 0, which is the corner itself, so the title starts at column 1.
      int start = std::max(w.left + span / 2 - n / 2, w.left + 1);
      for (int k = 0; k < len && start + k < w.right; k++)
        put(w.top, start + k, w.title[k], w.title_attr);
    }
  }
  return img;
}

::testing::AssertionResult invariant_holds() {
  // Checks two links in turn: the windows against scr_image, then scr_image against the display.
  // The failure message therefore tells a composition error from a cell that was never sent to the
  // display.
  std::vector<Cell> want = expected_image();
  const Cell* shown = vid_memory_cells();
  for (int k = 0; k < SCR_CELLS; k++) {
    if (scr_image[k].ch != want[k].ch || scr_image[k].attr != want[k].attr)
      return ::testing::AssertionFailure()
             << "image differs at row " << k / 80 << " col " << k % 80;
    if (shown[k].ch != scr_image[k].ch || shown[k].attr != scr_image[k].attr)
      return ::testing::AssertionFailure()
             << "display differs at row " << k / 80 << " col " << k % 80;
  }
  // The table must agree with the order as well. A hidden open window may be in the order once or
  // not at all, while a displayed one must be there exactly once, or it would never be drawn.
  int open = 0;
  for (int w = 1; w <= WIN_SLOTS; w++) {
    if (!(win_table[w].flags & WF_OPEN)) continue;
    open++;
    int in_stack = 0;
    for (int p = 1; p <= win_stack_count; p++) in_stack += win_stack[p] == w;
    if (in_stack > 1)
      return ::testing::AssertionFailure() << "window " << w << " twice in the order";
    if ((win_table[w].flags & WF_SHOWN) && in_stack != 1)
      return ::testing::AssertionFailure() << "displayed window " << w << " not in the order";
  }
  if (open != win_open_count)
    return ::testing::AssertionFailure() << "open count " << win_open_count;
  return ::testing::AssertionSuccess();
}

class WindowTest : public ScreenTest {};

TEST_F(WindowTest, RandomOperationsKeepImageAndDisplayInStep) {
  // Covers no title, an empty one, one that often fits and one that often has to be cut.
  static const char* titles[] = {nullptr, "", "[ A ]", "A much longer title than fits"};
  static const int effects[] = {WF_EFFECT_NONE, WF_EFFECT_EXPLODE, WF_EFFECT_UNFOLD,
                                WF_EFFECT_ROLL};
  // The seeds are fixed, so a failure can be run again with the same build. Several picks share
  // one expression or argument list, whose evaluation order C++ leaves open, so another compiler
  // may produce a different sequence.
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    scr_test_reset();
    // The display gets its content before any window opens, so that the background copied by the
    // first open is something a wrong restore can be told from.
    paint_display();
    start();
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Returns a random open slot, or 0 when there is none; slots count from 1, so 0 can't be
    // mistaken for a window. The empty case must not reach pick, whose range would be 0 to -1.
    auto any_open = [&]() {
      std::vector<int> open;
      for (int w = 1; w <= WIN_SLOTS; w++)
        if (win_table[w].flags & WF_OPEN) open.push_back(w);
      return open.empty() ? 0 : open[pick(0, static_cast<int>(open.size()) - 1)];
    };
    for (int step = 0; step < 600; step++) {
      int op = pick(0, 9);
      int w = any_open();
      // The ranges keep every rectangle ordered and on the screen, but a framed one can still be
      // under three rows or columns. Such opens and moves are refused; their results are ignored
      // on purpose, since the invariant has to hold after a refusal too.
      int top = pick(0, 22), left = pick(0, 75);
      int bottom = pick(top, 24), right = pick(left, 79);
      // Opening is chosen three times in ten, and also whenever no window is open, so the branches
      // below always have a valid slot to work on.
      if (op <= 2 || w == 0) {
        // Three windows in four get a frame and five in six are shown; the hidden rest exercise
        // operations on windows that must leave no trace in the image.
        int flags = (pick(0, 3) ? WF_BORDER : 0) | (pick(0, 5) ? WF_SHOWN : 0) | (pick(0, 2) << 5) |
                    effects[pick(0, 3)] | WF_CURSOR;
        // The products make the buffer size 0 at least half of the time, which asks for the size
        // of the window's inside. Otherwise the buffer may be larger or smaller than the window.
        win_open(top, left, bottom, right, titles[pick(0, 3)], flags, pick(0, 1) * pick(0, 40),
                 pick(0, 1) * pick(0, 120), pick(-1, 9), pick(0, 1) ? ' ' : '.');
      } else if (op == 3) {
        win_close(w);
      } else if (op == 4) {
        win_select(w);
      } else if (op == 5) {
        win_hide(w);
      } else if (op == 6) {
        win_show(w);
      } else if (op == 7) {
        win_move(w, top, left, bottom, right);
      } else if (op == 8) {
        // The row and column can lie outside the window's buffer, so positions out of range are
        // tried along with good ones.
        win_print_at_color(w, pick(0, 40), pick(0, 120), "text, written somewhere", pick(0, 255));
      } else {
        for (int i = 0; i < 30; i++) win_putc(w, pick(32, 126), 0x1E);
      }
      // Checking after each single step, rather than at the end, names the operation that broke
      // the invariant.
      ASSERT_TRUE(invariant_holds()) << "seed " << seed << " step " << step << " op " << op;
    }
    scr_shutdown(1);  // closes every window of the stacking order
    EXPECT_EQ(win_stack_count, 0);
    // Closing everything gives back exactly the screen the first window found.
    EXPECT_EQ(std::memcmp(vid_memory_cells(), scr_background, sizeof scr_background), 0);
  }
}

TEST_F(WindowTest, FirstOpenCopiesDisplayAndLastCloseRestoresIt) {
  paint_display();
  start();
  std::vector<Cell> before(vid_memory_cells(), vid_memory_cells() + SCR_CELLS);
  // The two windows overlap and are closed in the order they were opened, so the first close takes
  // away the lower window while the upper one still covers part of it.
  int a = win_open(3, 10, 18, 67, "[ A ]", WF_BORDER | WF_SHOWN, 0, 0, 1, ' ');
  int b = win_open(5, 5, 12, 30, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 2, ' ');
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(vid_memory_cell(3, 10).ch, 201);
  win_close(a);
  win_close(b);
  EXPECT_EQ(std::memcmp(vid_memory_cells(), before.data(), sizeof(Cell) * SCR_CELLS), 0);

  // With no window open the next open copies the display afresh.
  Cell x{'X', 0x4F};
  // Writes past the window layer, straight to the display. Cell 0,0 lies outside the window opened
  // next, so only the fresh copy can bring the X into scr_background.
  vid_write(0, 0, &x, 1);
  int c = win_open(10, 10, 12, 12, nullptr, WF_SHOWN, 0, 0, 1, ' ');
  EXPECT_EQ(scr_background[0].ch, 'X');
  win_close(c);
  EXPECT_EQ(vid_memory_cell(0, 0).ch, 'X');
}

TEST_F(WindowTest, FailingOpenStillTakesTheCopy) {
  start();
  Cell x{'Q', 0x07};
  vid_write(24, 79, &x, 1);
  // A framed window of two rows is refused, yet the Q in the last cell shows that the background
  // was copied before the refusal.
  EXPECT_EQ(win_open(5, 5, 6, 30, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 1, ' '), -1);
  EXPECT_EQ(scr_background[SCR_CELLS - 1].ch, 'Q');
}

TEST_F(WindowTest, OpenRefusals) {
  start();
  // The buffer limit follows from two bytes a cell: 100 x 327 x 2 = 65 400 is accepted and 100 x
  // 328 x 2 = 65 600 is not. The 30000 x 30000 case needs 1 800 000 000 bytes, which a 16-bit size
  // would wrap to 53 760 and so let through.
  struct Case {
    int top, left, bottom, right, flags, rows, cols, scheme;
    bool ok;
  } cases[] = {
      {3, 10, 4, 20, WF_BORDER, 0, 0, 1, false},  // framed, two rows
      {3, 10, 5, 12, WF_BORDER, 0, 0, 1, true},   // framed, three by three
      {3, 10, 3, 10, 0, 0, 0, 1, true},           // one cell without a frame
      {0, 0, 24, 80, 0, 0, 0, 1, false},          // past the right edge
      {0, 0, 25, 79, 0, 0, 0, 1, false},          // past the bottom
      {-1, 0, 5, 5, 0, 0, 0, 1, false},
      {0, 0, 5, 5, 0, 0, 0, 10, false},  // no such scheme
      {0, 0, 5, 5, 0, 0, 0, -2, false},
      {0, 0, 5, 5, 0, 100, 327, 1, true},   // 65 400 bytes
      {0, 0, 5, 5, 0, 100, 328, 1, false},  // 65 600 bytes
      {0, 0, 5, 5, 0, 30000, 30000, 1, false},
  };
  for (const Case& c : cases) {
    int w = win_open(c.top, c.left, c.bottom, c.right, nullptr, c.flags | WF_SHOWN, c.rows, c.cols,
                     c.scheme, ' ');
    // A slot number above 0 means success. Both counts must be back at 0 after each case, so a
    // refused open may not leave a half-made window behind.
    EXPECT_EQ(w > 0, c.ok) << c.top << "," << c.left << "-" << c.bottom << "," << c.right
                           << " rows " << c.rows << " cols " << c.cols << " scheme " << c.scheme;
    if (w > 0) win_close(w);
    EXPECT_EQ(win_open_count, 0);
    EXPECT_EQ(win_stack_count, 0);
  }
}

TEST_F(WindowTest, FullTableRefusesAndChangesNothing) {
  start();
  // The windows stay open, so the slots are handed out in rising order. Taking the row modulo 20
  // keeps the rectangles on the screen however many slots there are.
  for (int i = 1; i <= WIN_SLOTS; i++)
    ASSERT_EQ(win_open(i % 20, 0, i % 20, 5, nullptr, WF_SHOWN, 0, 0, -1, ' '), i);
  std::vector<Cell> image(scr_image, scr_image + SCR_CELLS);
  EXPECT_EQ(win_open(0, 0, 5, 5, nullptr, WF_SHOWN, 0, 0, 1, ' '), -1);
  EXPECT_EQ(win_open_auto(0, 0, 5, 5, nullptr, WF_SHOWN, 0, 0), -1);
  EXPECT_EQ(win_open_count, WIN_SLOTS);
  EXPECT_EQ(win_current, WIN_SLOTS);
  EXPECT_EQ(std::memcmp(scr_image, image.data(), sizeof scr_image), 0);
  // A freed slot is the next one taken.
  win_close(17);
  // Slot 17 is the only free one at this point, so the result doesn't depend on the direction of
  // the search.
  EXPECT_EQ(win_open(0, 0, 5, 5, nullptr, WF_SHOWN, 0, 0, 1, ' '), 17);
}

TEST_F(WindowTest, SchemeMinusOneFollowsTheSlot) {
  start();
  // Eleven windows are enough to wrap round: slot 10 takes scheme 0 and slot 11 takes scheme 1
  // again.
  for (int i = 1; i <= 11; i++) {
    int w = win_open(0, 0, 2, 2, nullptr, 0, 0, 0, -1, ' ');
    ASSERT_EQ(w, i);
    EXPECT_EQ(win_table[w].base_attr, scr_color_schemes[i % 10].base) << i;
    EXPECT_EQ(win_table[w].title_attr, scr_color_schemes[i % 10].title) << i;
  }
}

TEST_F(WindowTest, BufferSizes) {
  start();
  int w = win_open(3, 10, 18, 67, "[ T ]", WF_BORDER | WF_SHOWN, 0, 0, 1, ' ');
  EXPECT_EQ(win_table[w].buf_rows, 14);
  EXPECT_EQ(win_table[w].buf_cols, 56);
  EXPECT_EQ(win_table[w].right_margin, 55);
  win_close(w);
  w = win_open(3, 10, 18, 67, "[ T ]", WF_BORDER | WF_SHOWN, 30, 0, 1, ' ');
  EXPECT_EQ(win_table[w].buf_rows, 30);
  EXPECT_EQ(win_table[w].buf_cols, 56);
  // Row 13 is the last of the 14 visible rows, so the view must stay at 0 although the buffer has
  // 30. The text lands on screen row 3 + 1 + 13 = 17, column 10 + 1 = 11, just above the frame's
  // bottom line.
  win_print_at_color(w, 13, 0, "last shown", 0x1E);
  EXPECT_EQ(win_table[w].view_row, 0);
  EXPECT_EQ(image_text(17, 11, 10), "last shown");
  EXPECT_EQ(image_text(18, 11, 3), std::string(3, static_cast<char>(205)));
}

TEST_F(WindowTest, HideAndShowKeepDepth) {
  start();
  int low = win_open(2, 2, 10, 30, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 1, '1');
  int high = win_open(5, 5, 15, 40, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 2, '2');
  win_hide(low);
  // Cell 3,3 belongs to the lower window alone, and 6,6 to both, so the two show whether a window
  // is drawn and which one is on top.
  EXPECT_EQ(vid_memory_cell(3, 3).ch, ' ');
  // A hidden window keeps its place in the order; that is how showing it again can put it back
  // underneath instead of in front.
  EXPECT_EQ(win_stack[1], low);
  win_show(low);
  EXPECT_EQ(win_stack[1], low);
  EXPECT_EQ(win_stack[2], high);
  EXPECT_EQ(vid_memory_cell(3, 3).ch, '1');
  EXPECT_EQ(vid_memory_cell(6, 6).ch, '2');  // still covered by the upper one
  EXPECT_TRUE(invariant_holds());
}

TEST_F(WindowTest, SelectAndCloseChooseTheCurrentWindow) {
  start();
  int a = win_open(2, 2, 10, 30, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 1, 'a');
  int b = win_open(5, 5, 15, 40, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 2, 'b');
  int c = win_open(20, 0, 22, 10, nullptr, WF_SHOWN, 0, 0, 3, 'c');
  EXPECT_EQ(win_current, c);

  long writes = vid_memory_write_calls();
  EXPECT_EQ(win_select(c), c);  // already current: nothing redrawn
  EXPECT_EQ(vid_memory_write_calls(), writes);

  // The result is the window that was current before, not the one selected. The order is now b, c,
  // a, which decides what the closes below leave as current.
  EXPECT_EQ(win_select(a), c);  // the lower one comes to the front
  EXPECT_EQ(vid_memory_cell(6, 6).ch, 'a');
  EXPECT_EQ(win_stack[win_stack_count], a);

  win_close(b);  // not current: a stays current
  EXPECT_EQ(win_current, a);
  win_close(a);  // current: the top of the order becomes current
  EXPECT_EQ(win_current, c);
  EXPECT_EQ(win_select(99), -1);
  // The slot has just been closed, so it counts as no window: closing, hiding and showing it are
  // each refused with -1.
  EXPECT_EQ(win_close(a), -1);
  EXPECT_EQ(win_hide(a), -1);
  EXPECT_EQ(win_show(a), -1);
  EXPECT_TRUE(invariant_holds());
}

TEST_F(WindowTest, WritingIntoACoveredWindowTouchesOnlyVisibleCells) {
  start(0);  // block mode: one back-end call per cell written
  int low = win_open(2, 2, 10, 30, nullptr, WF_SHOWN, 0, 0, 1, ' ');
  int high = win_open(2, 10, 10, 30, nullptr, WF_SHOWN, 0, 0, 2, ' ');
  (void)high;
  // Read after both opens, so that drawing the windows isn't counted.
  long writes = vid_memory_write_calls();
  win_print_at_color(low, 0, 0, "0123456789ABCDEF", 0x07);
  EXPECT_EQ(display_text(2, 2, 8), "01234567");
  EXPECT_EQ(display_text(2, 10, 8), "        ");
  // The 16 characters would take columns 2 to 17, but the upper window starts at column 10,
  // leaving columns 2 to 9: eight cells, eight calls.
  EXPECT_EQ(vid_memory_write_calls() - writes, 8);
  EXPECT_EQ(win_cell_visible(low, 2, 9), 1);
  EXPECT_EQ(win_cell_visible(low, 2, 10), 0);
  EXPECT_TRUE(invariant_holds());
}

TEST_F(WindowTest, MoveShrinksToTheBuffer) {
  start();
  int w = win_open(3, 10, 8, 30, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 1, ' ');  // 4 x 19 inner
  // Asks for more than the 4 x 19 buffer can fill. The top left corner is kept and the far edges
  // are pulled in: bottom 0 + 4 + 2 - 1 = 5 and right 0 + 19 + 2 - 1 = 20. The move still reports
  // success.
  EXPECT_EQ(win_move(w, 0, 0, 20, 70), 0);
  EXPECT_EQ(win_table[w].top, 0);
  EXPECT_EQ(win_table[w].left, 0);
  EXPECT_EQ(win_table[w].bottom, 5);
  EXPECT_EQ(win_table[w].right, 20);
  // Two rows leave no inside within a frame, which gives -2; a hidden window gives -1 even for a
  // rectangle that would fit.
  EXPECT_EQ(win_move(w, 0, 0, 1, 20), -2);
  win_hide(w);
  EXPECT_EQ(win_move(w, 0, 0, 5, 20), -1);
  EXPECT_TRUE(invariant_holds());
}

TEST_F(WindowTest, SetColor) {
  start();
  // With no window open the call changes the global colour; once one is open it changes the
  // current window's and leaves the global alone. Either way it returns the colour it replaced.
  EXPECT_EQ(scr_set_color(COLOR_KIND_TEXT, 0x1F), 0x07);
  EXPECT_EQ(scr_color_text, 0x1F);
  EXPECT_EQ(scr_set_color(0, 0x1F), -1);
  EXPECT_EQ(scr_set_color(4, 0x1F), -1);
  int w = win_open(3, 10, 18, 67, nullptr, WF_BORDER | WF_SHOWN, 0, 0, 1, ' ');
  EXPECT_EQ(win_table[w].text_color, 0x1E);  // from the scheme, not the global
  EXPECT_EQ(scr_set_color(COLOR_KIND_ACTIVE, 0x4F), 0x70);
  EXPECT_EQ(scr_set_color(COLOR_KIND_FIELD, 0x2F), 0x1F);
  EXPECT_EQ(win_table[w].active_color, 0x4F);
  EXPECT_EQ(win_table[w].field_color, 0x2F);
  EXPECT_EQ(scr_color_active, 0x70);
}

TEST_F(WindowTest, TitlePlacement) {
  start();
  // A null on_line means that the whole title fits. For columns 10 to 67 and 11 characters, the
  // start is 10 + 28 - 5 = 33.
  struct Case {
    int left, right;
    const char* title;
    int start;            // first title column
    const char* on_line;  // what the top line shows from start on, to the corner
  } cases[] = {
      {10, 67, "[ ORVANE ]!", 33, nullptr},  // span 57, 11 characters
      {23, 53, "[ PELTRO ]", 33, nullptr},
      {0, 9, "ABCDEFGHIJKLMNOP", 1, "ABCDEFGH"},    // even span: cut before the corner
      {0, 10, "ABCDEFGHIJKLMNOP", 1, "ABCDEFGHI"},  // odd span
      {0, 9, "ABCDEFGHI", 1, "ABCDEFGH"},           // len = span
      {0, 2, "XYZ", 1, "X"},
      {0, 9, "AB", 3, "AB"},
  };
  for (const Case& c : cases) {
    int w = win_open(0, c.left, 3, c.right, c.title, WF_BORDER | WF_SHOWN, 0, 0, 1, ' ');
    ASSERT_GT(w, 0);
    std::string line = image_text(0, c.left, c.right - c.left + 1);
    std::string want = c.on_line ? c.on_line : c.title;
    EXPECT_EQ(line.substr(c.start - c.left, want.size()), want) << c.title;
    // The window's top line is screen row 0, so the column alone is the index into scr_image.
    EXPECT_EQ(scr_image[c.start].attr, win_table[w].title_attr) << c.title;
    EXPECT_EQ(static_cast<uint8_t>(line.front()), 201) << c.title;
    EXPECT_EQ(static_cast<uint8_t>(line.back()), 187) << c.title;
    // Where the title doesn't begin right after the corner, the cell before it must still be the
    // frame's line.
    if (c.start > c.left + 1) {
      EXPECT_EQ(static_cast<uint8_t>(line[c.start - c.left - 1]), 205) << c.title;
    }
    win_close(w);
  }
}

TEST_F(WindowTest, AutoscrollJumps) {
  start();
  // In the wide cases the cursor comes to rest 8 columns from the edge it crossed: 56 - 48 = 8.
  // The result is held within the buffer: 95 - 48 = 47 becomes 100 - 56 = 44, and 5 - 8 becomes 0.
  // Rows move only as far as needed: 7 - 4 = 3.
  struct Case {
    int cols, buf_cols, cur_col, view_col, rows, buf_rows, cur_row, view_row;
    int want_view_col, want_view_row;
  } cases[] = {
      {56, 100, 56, 0, 5, 5, 0, 0, 8, 0},    // one past the right edge: cursor at view column 48
      {56, 100, 95, 0, 5, 5, 0, 0, 44, 0},   // near the end: the last 56 columns
      {56, 100, 20, 40, 5, 5, 0, 0, 12, 0},  // left of the view: cursor at view column 8
      {56, 100, 5, 40, 5, 5, 0, 0, 0, 0},    // near the start: column 0
      {5, 20, 5, 0, 5, 5, 0, 0, 1, 0},       // narrow view: one column at a time
      {5, 20, 3, 4, 5, 5, 0, 0, 2, 0},
      {56, 100, 10, 0, 5, 30, 7, 0, 0, 3},  // below: just enough
      {56, 100, 10, 0, 5, 30, 2, 6, 0, 2},  // above
      {56, 100, 10, 0, 5, 30, 4, 0, 0, 0},  // inside: no move
  };
  for (const Case& c : cases) {
    // Without a frame the view is exactly rows x cols, so the numbers in the table need no
    // correction.
    int w = win_open(0, 0, c.rows - 1, c.cols - 1, nullptr, 0, c.buf_rows, c.buf_cols, 1, ' ');
    WindowRecord& win = win_table[w];
    // The cursor and view are set directly in the record, since writing text to get there could
    // already move the view.
    win.cur_col = static_cast<int16_t>(c.cur_col);
    win.view_col = static_cast<int16_t>(c.view_col);
    win.cur_row = static_cast<int16_t>(c.cur_row);
    win.view_row = static_cast<int16_t>(c.view_row);
    // The return value tells whether the view moved, so it must be 0 for the cursor that is
    // already inside.
    bool moves = c.want_view_col != c.view_col || c.want_view_row != c.view_row;
    EXPECT_EQ(win_autoscroll(w), moves ? 1 : 0) << c.cur_col;
    EXPECT_EQ(win.view_col, c.want_view_col) << c.cur_col;
    EXPECT_EQ(win.view_row, c.want_view_row) << c.cur_row;
    win_close(w);
  }
}

// Each effect brings the whole rectangle to the display when opening, and the
// saved background back when closing.
TEST_F(WindowTest, EffectsEndOnTheRightScreen) {
  paint_display();
  start();
  std::vector<Cell> before(vid_memory_cells(), vid_memory_cells() + SCR_CELLS);
  struct Case {
    int effect, top, left, bottom, right;
    long open_delays;
  } cases[] = {
      {WF_EFFECT_NONE, 3, 10, 18, 67, 0},
      {WF_EFFECT_EXPLODE, 3, 10, 18, 67, 8},  // n = 8, delay count 400
      {WF_EFFECT_EXPLODE, 5, 5, 7, 7, 3},     // 3 x 3: n is 0, then 3
      {WF_EFFECT_EXPLODE, 5, 5, 5, 40, 0},    // one row: the outline at once
      {WF_EFFECT_UNFOLD, 3, 10, 18, 67, 0},   // 16 steps: the count falls below 2
      {WF_EFFECT_UNFOLD, 3, 10, 8, 20, 4},    // n = 5: four outlines
      {WF_EFFECT_ROLL, 3, 10, 18, 67, 16},
      {WF_EFFECT_ROLL, 0, 0, 24, 79, 0},  // 2000 cells: no delay
  };
  for (const Case& c : cases) {
    long delays = vid_memory_delays();
    // The one-row case can't carry a frame, as a framed window needs at least three rows.
    int frame = c.bottom - c.top >= 2 ? WF_BORDER : 0;
    int w = win_open(c.top, c.left, c.bottom, c.right, "[ E ]", frame | WF_SHOWN | c.effect, 0, 0,
                     3, '#');
    ASSERT_GT(w, 0);
    EXPECT_EQ(vid_memory_delays() - delays, c.open_delays) << c.effect << " " << c.right;
    EXPECT_TRUE(display_matches_image()) << c.effect << " " << c.right;
    // Looks at the end of the bottom row, which an effect that stops too early would miss. With a
    // frame it is the line cell beside the corner; without one, the column moves one to the right,
    // to the last cell of the fill.
    EXPECT_EQ(vid_memory_cell(c.bottom, c.right - 1 + !frame).ch, frame ? 205 : '#');
    win_close(w);
    EXPECT_EQ(std::memcmp(vid_memory_cells(), before.data(), sizeof(Cell) * SCR_CELLS), 0)
        << c.effect << " " << c.right;
  }
}

TEST_F(WindowTest, AdapterKinds) {
  struct Case {
    int kind;
    int mode;
    unsigned segment, port;
    bool mono;
  } cases[] = {
      {1, 2, 0xB800, 0x3DA, false},
      {0, 1, 0xB000, 0x3BA, true},
      {-1, 1, 0xB800, 0x3DA, true},
      {-2, 1, 0xB800, 0x3DA, false},
  };
  for (const Case& c : cases) {
    // Each kind needs a fresh start, because the mode, segment, port and schemes are set up for
    // the adapter.
    scr_test_reset();
    start(c.kind);
    EXPECT_EQ(scr_detect_adapter(), c.kind);
    EXPECT_EQ(vid_io_mode, c.mode) << c.kind;
    EXPECT_EQ(vid_segment, c.segment) << c.kind;
    EXPECT_EQ(vid_status_port, c.port) << c.kind;
    // Two schemes are needed to see the monochrome rule: both must give the same colours there,
    // but different ones on a colour adapter. Kind -1 shows that this doesn't hang on the segment,
    // being monochrome at 0xB800.
    for (int scheme : {1, 6}) {
      int w = win_open(0, 0, 4, 4, nullptr, WF_BORDER | WF_SHOWN, 0, 0, scheme, ' ');
      const WindowRecord& win = win_table[w];
      ColorScheme want = c.mono ? ColorScheme{0x0F, 0x07, 0x07, 0x01, 0x70, 0x0F}
                                : (scheme == 1 ? ColorScheme{0x70, 0x1E, 0x1E, 0x1F, 0x70, 0x70}
                                               : ColorScheme{0x74, 0x0F, 0x0F, 0x04, 0x71, 0x4F});
      EXPECT_EQ(win.border_attr, want.border) << c.kind;
      EXPECT_EQ(win.base_attr, want.base) << c.kind;
      EXPECT_EQ(win.text_color, want.text) << c.kind;
      EXPECT_EQ(win.field_color, want.field) << c.kind;
      EXPECT_EQ(win.active_color, want.active) << c.kind;
      EXPECT_EQ(win.title_attr, want.title) << c.kind;
      win_close(w);
    }
  }
}

TEST_F(WindowTest, VideoModes) {
  start(1);  // retrace mode: one back-end call per cell
  Cell run[10];
  for (Cell& c : run) c = Cell{'r', 0x07};
  long writes = vid_memory_write_calls();
  // Five cells fill columns 75 to 79 of row 4 and the other five go on at row 5, column 0, because
  // the display is one continuous run of cells.
  vid_write(4, 75, run, 10);  // runs on into the next row
  EXPECT_EQ(vid_memory_write_calls() - writes, 10);
  EXPECT_EQ(display_text(5, 0, 5), "rrrrr");
  vid_io_mode = VIO_BLOCK;
  writes = vid_memory_write_calls();
  // The same ten cells now take a single call, which is the difference between the two modes.
  vid_write(6, 0, run, 10);
  EXPECT_EQ(vid_memory_write_calls() - writes, 1);
  Cell back[10];
  vid_read(6, 0, back, 10);
  EXPECT_EQ(back[9].ch, 'r');
}

TEST_F(WindowTest, InvalidVideoModeIsATerminalError) {
  start();
  // 3 is outside the modes that the video routines accept, so the next read or write has to end
  // the program.
  vid_io_mode = 3;
  Cell c{'x', 7};
  // The message goes to standard output; the death test watches stderr.
  EXPECT_EXIT((dup2(2, 1), vid_write(0, 0, &c, 1)), ::testing::ExitedWithCode(1),
              "\nTERMINAL ERROR: Invalid Video I/O Mode \\(VC_VIO\\)\n");
  // Reading checks the mode on its own, so it gets its own death test. The statement runs in a
  // child process, so neither the redirected output nor the exit reaches the test program itself.
  EXPECT_EXIT((dup2(2, 1), vid_read(0, 0, &c, 1)), ::testing::ExitedWithCode(1),
              "TERMINAL ERROR: Invalid Video I/O Mode");
}

}  // namespace
