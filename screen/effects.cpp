// Opening and closing effects, outlines straight on the display, and the
// effect delay.
#include <algorithm>

#include "display.h"
#include "screen_internal.h"

namespace {

void write_image_cells(int row, int col, int count) {
  if (row < 0 || row >= SCR_ROWS) return;
  if (col < 0) {
    count += col;
    col = 0;
  }
  if (col + count > SCR_COLS) count = SCR_COLS - col;
  if (count > 0) vid_write(row, col, &scr_image[row * SCR_COLS + col], count);
}

// Ring k of the rectangle: its outline and the column inside each side.
void show_ring(int t, int l, int b, int r, int k) {
  scr_restore_outline(t + k, l + 2 * k, b - k, r - 2 * k);
  scr_restore_outline(t + k, l + 2 * k + 1, b - k, l + 2 * k + 1);
  scr_restore_outline(t + k, r - 2 * k - 1, b - k, r - 2 * k - 1);
}

void explode(const WindowRecord& win) {
  int t = win.top, l = win.left, b = win.bottom, r = win.right;
  if (b <= t || r <= l) {
    scr_restore_outline(t, l, b, r);
    return;
  }
  int n = std::min((r - l + 1) / 2, b - t + 1) / 2;
  int d = scr_effect_delay - 200 * n;
  if (n < 2) n = std::min(r - l + 1, b - t + 1);
  for (int k = n; k >= 1; k--) {
    show_ring(t, l, b, r, k);
    scr_delay(d);
  }
  show_ring(t, l, b, r, 0);
}

void implode(const WindowRecord& win) {
  int t = win.top, l = win.left, b = win.bottom, r = win.right;
  if (b <= t || r <= l) {
    scr_restore_outline(t, l, b, r);
    return;
  }
  int n = std::min((r - l + 1) / 2, b - t + 1) / 2;
  int d = scr_effect_delay - 200 * n;
  show_ring(t, l, b, r, 0);
  for (int k = 1; k <= n; k++) {
    scr_delay(d);
    show_ring(t, l, b, r, k);
  }
}

void unfold(int w, bool opening) {
  const WindowRecord& win = win_table[w];
  int t = win.top, l = win.left, b = win.bottom, r = win.right;
  int n = std::min((r - l + 1) / 2, b - t + 1);
  int d = scr_effect_delay - 200 * n;
  for (int k = 1; k <= n - 1; k++) {
    if (opening)
      scr_draw_outline(t, l, t + k, l + 2 * k, win.border_attr);
    else
      scr_draw_outline(t, l, b - k, r - 2 * k, win.border_attr);
    scr_delay(d);
  }
  if (opening)
    win_flush(w);
  else
    win_flush_reverse(w);
}

void roll(const WindowRecord& win, bool opening) {
  int t = win.top, l = win.left, b = win.bottom, r = win.right;
  int wr = r - l + 1, hr = b - t + 1;
  int d = scr_effect_delay / 2 - wr * hr;
  for (int i = 0; i < hr; i++) {
    if (opening) {
      if (i > 0) scr_bios_scroll_down(t, l, t + i, r, 1, scr_clear_attr);
      Cell row[SCR_COLS];
      std::copy_n(&scr_image[(b - i) * SCR_COLS + l], wr, row);
      vid_write(t, l, row, wr);
    } else {
      if (i < hr - 1) scr_bios_scroll_up(t, l, b - i, r, 1, scr_clear_attr);
      write_image_cells(b - i, l, wr);
    }
    scr_delay(d);
  }
}

}  // namespace

void win_open_effect(int w) {
  const WindowRecord& win = win_table[w];
  switch (win.flags & WF_EFFECT) {
    case WF_EFFECT_EXPLODE:
      explode(win);
      break;
    case WF_EFFECT_UNFOLD:
      unfold(w, true);
      break;
    case WF_EFFECT_ROLL:
      roll(win, true);
      break;
    default:
      win_flush(w);
      break;
  }
}

void win_close_effect(int w) {
  const WindowRecord& win = win_table[w];
  switch (win.flags & WF_EFFECT) {
    case WF_EFFECT_EXPLODE:
      implode(win);
      break;
    case WF_EFFECT_UNFOLD:
      unfold(w, false);
      break;
    case WF_EFFECT_ROLL:
      roll(win, false);
      break;
    default:
      win_flush_reverse(w);
      break;
  }
}

int scr_restore_outline(int top, int left, int bottom, int right) {
  if (top < 0 || bottom < top || left < 0 || right < left) return -1;
  write_image_cells(top, left, right - left + 1);
  if (bottom != top) write_image_cells(bottom, left, right - left + 1);
  for (int row = top + 1; row < bottom; row++) {
    write_image_cells(row, left, 1);
    if (right != left) write_image_cells(row, right, 1);
  }
  return 0;
}

void scr_draw_outline(int top, int left, int bottom, int right, int attr) {
  const BoxStyle& bs = scr_box_styles[BOX_SINGLE];
  auto put = [attr](int row, int col, int ch) {
    if (row < 0 || row >= SCR_ROWS || col < 0 || col >= SCR_COLS) return;
    Cell c = make_cell(ch, attr);
    vid_write(row, col, &c, 1);
  };
  Cell line[SCR_COLS];
  auto hline = [&](int row) {
    if (row < 0 || row >= SCR_ROWS) return;
    int l = std::max(left + 1, 0), r = std::min(right - 1, SCR_COLS - 1);
    if (l > r) return;
    for (int c = l; c <= r; c++) line[c - l] = make_cell(bs.horiz, attr);
    vid_write(row, l, line, r - l + 1);
  };
  put(top, left, bs.top_left);
  hline(top);
  put(top, right, bs.top_right);
  for (int row = top + 1; row < bottom; row++) {
    put(row, left, bs.vert);
    put(row, right, bs.vert);
  }
  put(bottom, left, bs.bottom_left);
  hline(bottom);
  put(bottom, right, bs.bottom_right);
}

// Counts become time in the back end, after it has drawn what changed.
void scr_delay(int n) {
  if (n < 2) return;
  display().present();
  display().pause_units(n);
}
