// Character output into a window: storing the cell, the one-cell screen
// update, control characters, insertion, word wrap and scrolling.
#include <algorithm>
#include <cstring>
#include <vector>

#include "screen_internal.h"

namespace {

int line_start(const WindowRecord& win) { return (win.flags & WF_MARGINS) ? win.left_margin : 0; }

// Moves the cells from linear index from to the end of the buffer on by n
// cells; those pushed past the end drop off.
void push_on(WindowRecord& win, int from, int n) {
  int total = win.buf_rows * win.buf_cols;
  if (n <= 0 || from < 0 || from >= total) return;
  if (from + n < total)
    std::memmove(&win.buffer[from + n], &win.buffer[from], (total - from - n) * sizeof(Cell));
}

bool is_control_code(int ch) {
  switch (ch) {
    case KC_BACKSPACE:
    case KC_TAB:
    case KC_LINEFEED:
    case KC_ENTER:
    case KC_UP:
    case KC_LEFT:
    case KC_RIGHT:
    case KC_DOWN:
      return true;
    default:
      return false;
  }
}

// Line feed: the next row, scrolling or wrapping to row 0 at the bottom.
int line_feed(int w, int changed) {
  WindowRecord& win = win_table[w];
  if (win.cur_row < win.buf_rows - 1) {
    win.cur_row++;
  } else if (win.flags & WF_SCROLL) {
    win_scroll_up(w);
    changed = 1;
  } else {
    win.cur_row = 0;
  }
  return changed;
}

}  // namespace

void win_scroll_up(int w) {
  WindowRecord& win = win_table[w];
  int cols = win.buf_cols;
  std::memmove(win.buffer, win.buffer + cols, (win.buf_rows - 1) * cols * sizeof(Cell));
  Cell blank = make_cell(win.fill_char, win.base_attr);
  for (int c = 0; c < cols; c++) win_cell(win, win.buf_rows - 1, c) = blank;
}

int win_advance(int w, int changed) {
  WindowRecord& win = win_table[w];
  bool margins = win.flags & WF_MARGINS;
  if ((!margins && win.cur_col < win.buf_cols - 1) || (margins && win.cur_col < win.right_margin)) {
    win.cur_col++;
    return changed;
  }
  win.cur_col = static_cast<int16_t>(line_start(win));
  return line_feed(w, changed);
}

int win_control_char(int w, int ch, int attr) {
  (void)attr;
  WindowRecord& win = win_table[w];
  int changed = 0;
  win_normalize_cursor(win);
  switch (ch) {
    case KC_ENTER:
      if (!(win.flags & WF_INSERT)) {
        win.cur_col = static_cast<int16_t>(line_start(win));
        changed = line_feed(w, changed);
        break;
      }
      {
        bool move_cells = true;
        if (win.cur_row == win.buf_rows - 1) {
          if (win.flags & WF_SCROLL) {
            win_scroll_up(w);
            win.cur_row--;
            changed = 1;
          } else {
            move_cells = false;
          }
        }
        if (move_cells)
          push_on(win, win.cur_row * win.buf_cols + win.cur_col, win.buf_cols - win.cur_col);
        int16_t saved = scr_defer_flush;
        scr_defer_flush = 1;
        win_clear_eol(w, win.base_attr);
        scr_defer_flush = saved;
        win.cur_col = static_cast<int16_t>(line_start(win));
        win.cur_row++;
        if (win.cur_row >= win.buf_rows) win.cur_row = 0;
        changed = 1;
      }
      break;
    case KC_LINEFEED:
      changed = line_feed(w, changed);
      break;
    case KC_BACKSPACE:
      win.cur_col--;
      break;
    case KC_TAB: {
      int next = 8;
      for (int16_t stop : win_tab_stops)
        if (stop > win.cur_col) {
          next = stop;
          break;
        }
      win.cur_col = static_cast<int16_t>(next);
      break;
    }
    case KC_UP:
      win.cur_row--;
      break;
    case KC_LEFT:
      win.cur_col--;
      break;
    case KC_RIGHT:
      win.cur_col++;
      break;
    case KC_DOWN:
      win.cur_row++;
      break;
  }
  win_normalize_cursor(win);
  if (win_autoscroll(w)) changed = 1;
  return changed;
}

// A non-blank was just stored at the line end: the partial word after the
// last blank of the row goes to the start of the next line.
void win_word_wrap(int w) {
  WindowRecord& win = win_table[w];
  bool margins = win.flags & WF_MARGINS;
  int C = win.buf_cols;
  // Margins set by hand outside the buffer are held to it.
  int lm = margins ? std::clamp<int>(win.left_margin, 0, C - 1) : 0;
  int rm = margins ? std::clamp<int>(win.right_margin, lm, C - 1) : C - 1;
  int R = win.cur_row;
  int i = win.cur_col;
  if (i < lm || i > rm) return;  // margins crossed by hand: no line to wrap within
  while (i > lm && win_cell(win, R, i - 1).ch != ' ') i--;
  if (i == lm) return;  // no blank: the word breaks at the line end
  int len = rm - i + 1;
  if (R == win.buf_rows - 1) {
    bool scroll = win.flags & WF_SCROLL;
    if (scroll && R > 0) {
      win_scroll_up(w);
      R--;
    } else {
      // The word goes to row 0: the last row wraps there as the cursor
      // does, and a one-row buffer scrolls its only row away. The word
      // is taken out first, as on one row it may overlap its new place.
      std::vector<Cell> word(&win_cell(win, R, i), &win_cell(win, R, i) + len);
      if (scroll)
        win_scroll_up(w);
      else
        for (int c = i; c <= rm; c++) win_cell(win, R, c).ch = ' ';
      std::copy(word.begin(), word.end(), &win_cell(win, 0, lm));
      win.cur_row = 0;
      win.cur_col = static_cast<int16_t>(lm + len - 1);
      return;
    }
  }
  if (!margins) {
    push_on(win, R * C + i - 1, C - i);
  } else {
    push_on(win, (R + 1) * C + lm, len);
    for (int k = 0; k < len; k++) win_cell(win, R + 1, lm + k) = win_cell(win, R, i + k);
  }
  for (int c = i; c <= rm; c++) win_cell(win, R, c).ch = ' ';
  win.cur_row = static_cast<int16_t>(R + 1);
  win.cur_col = static_cast<int16_t>(lm + len - 1);
}

int win_putc(int w, int ch, int attr) {
  if (!win_is_open(w)) return -1;
  WindowRecord& win = win_table[w];
  if (attr == color_current) attr = win.text_color;
  int changed = 0;
  if ((win.flags & WF_MARGINS) && win.cur_col < win.left_margin) {
    win.cur_col = win.left_margin;
    win_autoscroll(w);
  }
  if ((win.flags & WF_CONTROL) && is_control_code(ch)) {
    changed = win_control_char(w, ch, attr);
  } else {
    win_normalize_cursor(win);
    int target = win.cur_row * win.buf_cols + win.cur_col;
    if (win.flags & WF_INSERT) {
      changed = 1;
      push_on(win, target, 1);
    }
    win.buffer[target] = make_cell(ch, attr);
    if (win.flags & WF_SHOWN) {
      int b = win_border(win), W = win_inner_width(win), H = win_inner_height(win);
      int row = win.top + b + win.cur_row - win.view_row;
      int col = win.left + b + win.cur_col - win.view_col;
      if (W > 0 && H > 0 && row >= win.top + b && row < win.top + b + H && col >= win.left + b &&
          col < win.left + b + W && win_cell_visible(w, row, col)) {
        scr_image[row * SCR_COLS + col] = win.buffer[target];
        if (!scr_defer_flush) vid_write(row, col, &win.buffer[target], 1);
      }
    }
    bool at_line_end = (win.flags & WF_MARGINS) ? win.cur_col == win.right_margin
                                                : win.cur_col == win.buf_cols - 1;
    if ((win.flags & WF_WRAP) && (ch & 0xFF) != ' ' && at_line_end) {
      win_word_wrap(w);
      changed = 1;
    }
    changed = win_advance(w, changed);
  }
  if (win.flags & WF_SHOWN) {
    int moved = win_autoscroll(w);
    if (moved || changed) {
      scr_recompose();
      win_flush(w);
    }
    if ((win.flags & WF_CURSOR) && scr_cursor_follow == 1) win_sync_cursor(win_current);
  }
  return 0;
}
