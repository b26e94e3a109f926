// The wide view: a grid of cells of the terminal's own size that the display
// shows in place of the 80 x 25 screen while it is open.
#include "display.h"
#include "screen_internal.h"

namespace {

// Cells outside the grid, and writes while no view is open, are dropped here, so the drawing
// functions below do no clipping of their own.
void put(int row, int col, int ch, int attr) {
  Display& d = display();
  if (!d.view_open || row < 0 || row >= d.view_rows || col < 0 || col >= d.view_cols) return;
  // Cells lie row by row: with 120 columns, row 2, column 5 is index 245.
  d.view[static_cast<size_t>(row * d.view_cols + col)] = make_cell(ch, attr);
}

}  // namespace

// Capped to the limits scr_view_open checks, so a large terminal's size is not refused there.
void scr_view_size(int* rows, int* cols) {
  display().size(rows, cols);
  if (*rows > SCR_VIEW_MAX_ROWS) *rows = SCR_VIEW_MAX_ROWS;
  if (*cols > SCR_VIEW_MAX_COLS) *cols = SCR_VIEW_MAX_COLS;
}

// A refused size returns -1 and leaves any open view untouched; opening over an open view replaces
// its cells with blanks.
int scr_view_open(int rows, int cols, int attr) {
  if (rows < 1 || cols < 1 || rows > SCR_VIEW_MAX_ROWS || cols > SCR_VIEW_MAX_COLS) return -1;
  Display& d = display();
  d.view.assign(static_cast<size_t>(rows * cols), make_cell(' ', attr));
  d.view_rows = rows;
  d.view_cols = cols;
  d.view_open = true;
  // Called last, when cells, size and flag already agree.
  d.view_shown_or_hidden();
  return 0;
}

void scr_view_close() {
  Display& d = display();
  if (!d.view_open) return;
  d.view_open = false;
  d.view.clear();
  d.view_rows = d.view_cols = 0;
  d.view_shown_or_hidden();
}

int scr_view_is_open() { return display().view_open ? 1 : 0; }

// Text never wraps: from column -2 the first two characters are lost and the third lands in column
// 0.
void scr_view_print(int row, int col, const char* text, int attr) {
  for (int i = 0; text[i] != '\0'; ++i)
    put(row, col + i, static_cast<unsigned char>(text[i]), attr);
}

// Both corners are inclusive; reversed bounds fill nothing.
void scr_view_fill(int top, int left, int bottom, int right, int attr) {
  for (int r = top; r <= bottom; ++r)
    for (int c = left; c <= right; ++c) put(r, c, ' ', attr);
}

void scr_view_box(int top, int left, int bottom, int right, int style, int attr) {
  if (style < 0 || style > 2) style = BOX_DOUBLE;
  const BoxStyle& bs = scr_box_styles[style];
  // The edges leave out the corners, which are put last.
  for (int c = left + 1; c < right; ++c) {
    put(top, c, bs.horiz, attr);
    put(bottom, c, bs.horiz, attr);
  }
  for (int r = top + 1; r < bottom; ++r) {
    put(r, left, bs.vert, attr);
    put(r, right, bs.vert, attr);
  }
  put(top, left, bs.top_left, attr);
  put(top, right, bs.top_right, attr);
  put(bottom, left, bs.bottom_left, attr);
  put(bottom, right, bs.bottom_right, attr);
}
