// The screen image and background copy: window views, frames and titles
// composed in stacking order, the view that follows the cursor, and the
// window and hardware cursors.
#include <cstring>

#include "screen_internal.h"

// Builds the screen as a picture in memory and copies finished parts of it to the display. Window
// views and frames are laid into scr_image from the bottom of win_stack to the top, so a later
// window covers an earlier one. Composing never clears old cells: taking a window away means
// restoring its rectangle from scr_background, recomposing the others and then flushing. Stack
// positions count from 1, and the topmost window sits at win_stack_count.
Cell scr_image[SCR_CELLS];
Cell scr_background[SCR_CELLS];
int16_t scr_effect_delay = 2000;
// While non-zero, the flush functions and win_sync_cursor leave the display alone although
// scr_image keeps changing, so a flush must follow once it is 0 again.
int16_t scr_defer_flush = 0;
int16_t scr_cursor_row = 0;
int16_t scr_cursor_col = 0;

void scr_save_screen() {
  for (int r = 0; r < SCR_ROWS; r++) vid_read(r, 0, &scr_image[r * SCR_COLS], SCR_COLS);
  std::memcpy(scr_background, scr_image, sizeof scr_image);
}

void win_buffer_clear(int w, int attr) {
  WindowRecord& win = win_table[w];
  if (!win.buffer) return;
  Cell c = make_cell(win.fill_char, attr == -1 ? win.base_attr : attr);
  for (int i = 0; i < win.buf_rows * win.buf_cols; i++) win.buffer[i] = c;
}

int win_blit(int w) {
  WindowRecord& win = win_table[w];
  int b = win_border(win), W = win_inner_width(win), H = win_inner_height(win);
  if (W < 0 || H < 0) return -1;
  // Keeps the view inside the buffer: with 80 buffer columns and 20 visible, a view_col of 70
  // becomes 60. The checks against zero come last so that they win.
  if (win.view_col + W > win.buf_cols) win.view_col = static_cast<int16_t>(win.buf_cols - W);
  if (win.view_row + H > win.buf_rows) win.view_row = static_cast<int16_t>(win.buf_rows - H);
  if (win.view_col < 0) win.view_col = 0;
  if (win.view_row < 0) win.view_row = 0;
  if (!win.buffer) return 0;
  for (int i = 0; i < H; i++)
    std::memcpy(&scr_image[(win.top + b + i) * SCR_COLS + win.left + b],
                &win_cell(win, win.view_row + i, win.view_col), W * sizeof(Cell));
  return 0;
}

void win_draw_frame(int w, int style) {
  WindowRecord& win = win_table[w];
  // Style -1 takes the style from bits 5 and 6 of the flags; their fourth value, 3, falls back to
  // BOX_DOUBLE.
  if (style == -1) style = (win.flags / 32) & 3;
  if (style < 0 || style > 2) style = BOX_DOUBLE;  // only three styles exist
  const BoxStyle& bs = scr_box_styles[style];
  auto put = [](int row, int col, int ch, int attr) {
    if (row >= 0 && row < SCR_ROWS && col >= 0 && col < SCR_COLS)
      scr_image[row * SCR_COLS + col] = make_cell(ch, attr);
  };
  int t = win.top, l = win.left, b = win.bottom, r = win.right, a = win.border_attr;
  put(t, l, bs.top_left, a);
  put(t, r, bs.top_right, a);
  put(b, l, bs.bottom_left, a);
  put(b, r, bs.bottom_right, a);
  for (int c = l + 1; c < r; c++) {
    put(t, c, bs.horiz, a);
    put(b, c, bs.horiz, a);
  }
  for (int row = t + 1; row < b; row++) {
    put(row, l, bs.vert, a);
    put(row, r, bs.vert, a);
  }
  if (!win.title || !win.title[0]) return;
  // Centres the title on the top edge between the corners. With l = 10 and r = 30, a title of 5
  // starts at 10 + 10 - 2 = 18; one of 30 counts as 19, starts at 11 and is cut before column 30.
  int span = r - l;
  int len = static_cast<int>(std::strlen(win.title));
  int n = len;
  if (len > span) n = (span % 2 == 0) ? span - 1 : span - 2;
  int start = l + span / 2 - n / 2;
  // A title exactly as long as span would start on the corner itself, so it moves one column
  // right.
  if (start == l) start = l + 1;
  for (int k = 0; k < len && start + k < r; k++)
    put(t, start + k, static_cast<unsigned char>(win.title[k]), win.title_attr);
}

void win_restore_under(int w) {
  WindowRecord& win = win_table[w];
  for (int row = win.top; row <= win.bottom; row++) {
    if (row < 0 || row >= SCR_ROWS) continue;
    for (int col = win.left; col <= win.right; col++) {
      if (col < 0 || col >= SCR_COLS) continue;
      scr_image[row * SCR_COLS + col] = scr_background[row * SCR_COLS + col];
    }
  }
}

// Leaving w out composes the picture as if that window were gone; -1 matches no window and so
// includes all shown ones.
void scr_recompose_except(int w) {
  for (int p = 1; p <= win_stack_count; p++) {
    int s = win_stack[p];
    if (s == w || !(win_table[s].flags & WF_SHOWN)) continue;
    win_blit(s);
    if (win_table[s].flags & WF_BORDER) win_draw_frame(s, -1);
  }
}

void scr_recompose() { scr_recompose_except(-1); }

namespace {
// Clips to the screen, since a window may hang over its edges: left -3 and right 90 write columns
// 0 to 79.
void flush_row(const WindowRecord& win, int row) {
  if (row < 0 || row >= SCR_ROWS) return;
  int l = win.left < 0 ? 0 : win.left;
  int r = win.right > SCR_COLS - 1 ? SCR_COLS - 1 : win.right;
  if (l <= r) vid_write(row, l, &scr_image[row * SCR_COLS + l], r - l + 1);
}
}  // namespace

void win_flush(int w) {
  if (scr_defer_flush) return;
  const WindowRecord& win = win_table[w];
  for (int row = win.top; row <= win.bottom; row++) flush_row(win, row);
}

void win_flush_reverse(int w) {
  if (scr_defer_flush) return;
  const WindowRecord& win = win_table[w];
  for (int row = win.bottom; row >= win.top; row--) flush_row(win, row);
}

// Only shown windows higher in the stack can hide the cell. A window that is not stacked has none
// above it, so the answer is 1.
int win_cell_visible(int w, int row, int col) {
  int p = 1;
  while (p <= win_stack_count && win_stack[p] != w) p++;
  for (int q = p + 1; q <= win_stack_count; q++) {
    const WindowRecord& above = win_table[win_stack[q]];
    if ((above.flags & WF_SHOWN) && above.top <= row && row <= above.bottom && above.left <= col &&
        col <= above.right)
      return 0;
  }
  return 1;
}

int win_autoscroll(int w) {
  WindowRecord& win = win_table[w];
  int W = win_inner_width(win), H = win_inner_height(win);
  int step = W >= 8 ? 8 : 1;
  int old_row = win.view_row, old_col = win.view_col;
  // Moves sideways in steps of 8 so that typing doesn't scroll at each character. With 20 of 80
  // columns visible from 0, a cursor at column 20 moves the view to 20 + 8 - 20 = 8; near the
  // right end the view stops at the last full width.
  if (win.cur_col >= win.view_col + W) {
    if (win.cur_col < win.buf_cols - step) {
      int v = win.cur_col + step - W;
      win.view_col = static_cast<int16_t>(v > 0 ? v : 0);
    } else {
      win.view_col = static_cast<int16_t>(win.buf_cols - W);
    }
  }
  if (win.cur_col < win.view_col)
    win.view_col = static_cast<int16_t>(win.cur_col < step ? 0 : win.cur_col - step);
  // Rows scroll only as far as needed: with 10 visible rows from 0, cursor row 10 gives view_row
  // 1.
  if (win.cur_row >= win.view_row + H) win.view_row = static_cast<int16_t>(win.cur_row - H + 1);
  if (win.cur_row < win.view_row) win.view_row = win.cur_row;
  return (win.view_row != old_row || win.view_col != old_col) ? 1 : 0;
}

// Closes the gap that w leaves and puts it on top. If w isn't stacked, nothing shifts and the top
// entry is overwritten, so win_stack_count must already include the slot for a new window.
void win_stack_raise(int w) {
  int p = 1;
  while (p <= win_stack_count && win_stack[p] != w) p++;
  for (int q = p; q < win_stack_count; q++) win_stack[q] = win_stack[q + 1];
  if (win_stack_count >= 1 && win_stack_count <= WIN_SLOTS)
    win_stack[win_stack_count] = static_cast<int16_t>(w);
}

// Leaves win_stack_count unchanged; the last slot keeps its old value until the caller lowers the
// count.
void win_stack_remove(int w) {
  int p = 1;
  while (p <= win_stack_count && win_stack[p] != w) p++;
  if (p > win_stack_count) return;
  for (int q = p; q < win_stack_count; q++) win_stack[q] = win_stack[q + 1];
}

int win_stack_contains(int w) {
  for (int p = 1; p <= win_stack_count; p++)
    if (win_stack[p] == w) return 1;
  return 0;
}

// Wraps a cursor outside the buffer back into it: past the right edge onto
// the next row, before the left edge onto the previous one.
void win_normalize_cursor(WindowRecord& win) {
  if (win.buf_cols <= 0 || win.buf_rows <= 0) return;
  // Columns go first because their wrap can push the row out of range. Past the last cell the
  // cursor returns to the top row; column -1 of row 0 ends at the last cell of the buffer.
  if (win.cur_col >= win.buf_cols) {
    win.cur_col = static_cast<int16_t>(win.cur_col % win.buf_cols);
    win.cur_row++;
  }
  if (win.cur_row >= win.buf_rows) win.cur_row = static_cast<int16_t>(win.cur_row % win.buf_rows);
  while (win.cur_col < 0) {
    win.cur_col = static_cast<int16_t>(win.cur_col + win.buf_cols);
    win.cur_row--;
  }
  while (win.cur_row < 0) win.cur_row = static_cast<int16_t>(win.cur_row + win.buf_rows);
}

void win_sync_cursor(int w) {
  WindowRecord& win = win_table[w];
  win_normalize_cursor(win);
  if (scr_defer_flush) return;
  // A moved view changes the picture under overlapping windows too, so the whole stack is composed
  // again; flushing only the rectangle of w is then enough.
  if (win_is_shown(w) && win_autoscroll(w)) {
    scr_recompose();
    win_flush(w);
  }
  // The hardware cursor belongs to win_current, which need not be w. Without WF_CURSOR it is
  // parked outside the screen, which hides it.
  const WindowRecord& c = win_table[win_current];
  if (c.flags & WF_CURSOR) {
    int bc = win_border(c);
    scr_bios_goto(c.top + bc + c.cur_row - c.view_row, c.left + bc + c.cur_col - c.view_col);
  } else {
    scr_bios_goto(SCR_ROWS, SCR_COLS + 1);
  }
}

void scr_show_cursor(int on) {
  if (on <= 0)
    scr_bios_goto(SCR_ROWS, SCR_COLS + 1);
  else if (win_open_count > 0)
    win_sync_cursor(win_current);
  else
    scr_bios_goto(scr_cursor_row, scr_cursor_col);
}

void scr_hide_cursor() { scr_show_cursor(0); }

void compose_reset_state() {
  for (Cell& c : scr_image) c = Cell{' ', 0x07};
  for (Cell& c : scr_background) c = Cell{' ', 0x07};
  scr_effect_delay = 2000;
  scr_defer_flush = 0;
  scr_cursor_row = 0;
  scr_cursor_col = 0;
  scr_cursor_follow = 1;
}
