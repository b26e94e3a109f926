// The interactive move and resize of a window with the arrow keys.
#include "screen_internal.h"

namespace {
const char kMoveText[] = " Use Arrows to Move Window -- Press End to Change Size -- Return to Quit";
const char kSizeText[] = " Use Arrows to Change Size -- Press End to Move Window -- Return to Quit";
}  // namespace

int win_move_interactive(int w) {
  if (!win_is_shown(w)) return -1;
  WindowRecord& win = win_table[w];
  if (win.flags & WF_FIXED) return -2;
  kbd_moving = 1;
  int top = win.top, left = win.left, bottom = win.bottom, right = win.right;
  win_drag(&top, &left, &bottom, &right, 0, 0, SCR_ROWS - 1, SCR_COLS - 1, win.border_attr,
           win_border(win), win.buf_rows, win.buf_cols, kbd_move_key);
  // There is no cancel: whichever key ended the loop, the rectangle applies.
  win_move(w, top, left, bottom, right);
  kbd_moving = 0;
  return 0;
}

int win_drag(int* top, int* left, int* bottom, int* right, int min_top, int min_left,
             int max_bottom, int max_right, int attr, int border, int rows, int cols, int end_key) {
  int help = win_open_auto(24, 0, 24, 78, nullptr, WF_SHOWN, 0, 0);
  if (help < 0) return -3;
  int b = border;
  bool size_mode = false;
  scr_draw_outline(*top, *left, *bottom, *right, attr);
  win_print_at(help, 0, 3, kMoveText);
  for (;;) {
    int key = kbd_getkey();
    if (key == KC_ENTER) break;
    int t = *top, l = *left, bo = *bottom, r = *right;
    switch (key) {
      case KC_UP:
        if (!size_mode && t > min_top) t--, bo--;
        if (size_mode && t + 2 * b < bo) bo--;
        break;
      case KC_DOWN:
        if (!size_mode && bo < max_bottom) t++, bo++;
        if (size_mode && t + 2 * b + rows - 1 > bo && bo < max_bottom) bo++;
        break;
      case KC_LEFT:
        if (!size_mode && l > min_left) l--, r--;
        if (size_mode && l + 2 * b < r) r--;
        break;
      case KC_RIGHT:
        if (!size_mode && r < max_right) l++, r++;
        if (size_mode && l + 2 * b + cols - 1 > r && r < max_right) r++;
        break;
      case KC_END:
        size_mode = !size_mode;
        win_print_at(help, 0, 3, size_mode ? kSizeText : kMoveText);
        break;
      default:
        break;
    }
    if (t != *top || l != *left || bo != *bottom || r != *right) {
      scr_restore_outline(*top, *left, *bottom, *right);
      *top = t, *left = l, *bottom = bo, *right = r;
      scr_draw_outline(*top, *left, *bottom, *right, attr);
    }
    if (key == end_key || key == kbd_escape_key) break;
  }
  scr_restore_outline(*top, *left, *bottom, *right);
  win_close(help);
  return 0;
}
