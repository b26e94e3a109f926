// The window table: opening, closing, selecting, hiding, showing and moving
// windows, and the current colour kinds.
#include <cstdlib>
#include <cstring>
#include <new>

#include "screen_internal.h"

// Keeps the window records and the order in which windows lie on each other, and carries a window
// from opening to closing. win_open checks its arguments, win_create fills a slot and win_activate
// puts the window on the screen. WF_OPEN marks a slot as taken and WF_SHOWN a window as visible; a
// window hidden after being shown keeps its place in win_stack. Most steps change the record or
// the stack first and then have the screen image composed again, so their order matters.
WindowRecord win_table[WIN_SLOTS + 1];
int16_t win_current = 0;
int16_t win_open_count = 0;
int16_t win_stack[WIN_SLOTS + 1];
int16_t win_stack_count = 0;

namespace {

// b is 1 with a frame and 0 without, and at least one inner cell must remain: with a frame, top 5
// needs bottom 7 or more, as 5 + 2 > 6 fails the test.
bool rect_invalid(int top, int left, int bottom, int right, int b) {
  return top + 2 * b > bottom || left + 2 * b > right || right > SCR_COLS - 1 ||
         bottom > SCR_ROWS - 1 || top < 0 || left < 0;
}

int first_free_slot() {
  for (int w = 1; w <= WIN_SLOTS; w++)
    if (!(win_table[w].flags & WF_OPEN)) return w;
  return -1;
}

}  // namespace

void win_init_screen() {
  WindowRecord& s = win_table[0];
  // Freed before the record is cleared, which would lose the pointer; this lets the function run
  // more than once.
  delete[] s.buffer;
  s = WindowRecord{};
  s.top = 0;
  s.left = 0;
  s.bottom = SCR_ROWS - 1;
  s.right = SCR_COLS - 1;
  s.fill_char = ' ';
  s.base_attr = scr_clear_attr;
  s.text_color = scr_color_text;
  s.active_color = scr_color_active;
  s.field_color = scr_color_field;
  s.buf_rows = SCR_ROWS;
  s.buf_cols = SCR_COLS;
  s.right_margin = SCR_COLS - 1;
  s.buffer = new (std::nothrow) Cell[SCR_CELLS]();  // goes on without it
}

// Fills slot w and allocates its buffer; 0, or -1 with the slot left free.
int win_create(int w, int top, int left, int bottom, int right, const char* title, int flags,
               int rows, int cols, int scheme, int fill) {
  // The record is built aside and copied into the table at the end, so a failure leaves the slot
  // untouched.
  WindowRecord rec{};
  // A caller's WF_OPEN is dropped; win_activate sets it once the buffer exists.
  rec.flags = static_cast<int16_t>(flags & ~WF_OPEN);
  rec.top = static_cast<int16_t>(top);
  rec.left = static_cast<int16_t>(left);
  rec.bottom = static_cast<int16_t>(bottom);
  rec.right = static_cast<int16_t>(right);
  rec.fill_char = static_cast<int16_t>(fill);
  const ColorScheme& cs = scr_color_schemes[scheme];
  rec.border_attr = cs.border;
  rec.base_attr = cs.base;
  rec.text_color = cs.text;
  rec.active_color = cs.active;
  rec.field_color = cs.field;
  rec.title_attr = cs.title;
  rec.title = title;
  int h = win_inner_height(rec), wd = win_inner_width(rec);
  // The buffer is never smaller than the inner area: with 8 inner rows, rows 0 gives 8 and rows 30
  // gives 30, of which the window shows 8 at a time.
  long buf_rows = rows > h ? rows : h;
  long buf_cols = cols > wd ? cols : wd;
  // The buffer's byte size has to fit in 16 bits.
  if (buf_rows * buf_cols * 2 > 65535) return -1;
  // At most 32,767 cells pass the check above, so each dimension fits in 16 bits.
  rec.buf_rows = static_cast<int16_t>(buf_rows);
  rec.buf_cols = static_cast<int16_t>(buf_cols);
  rec.left_margin = 0;
  rec.right_margin = static_cast<int16_t>(buf_cols - 1);
  rec.buffer = new (std::nothrow) Cell[buf_rows * buf_cols]();
  if (!rec.buffer) return -1;
  win_table[w] = rec;
  return 0;
}

void win_activate(int w) {
  WindowRecord& win = win_table[w];
  win.flags |= WF_OPEN;
  // The new buffer holds zero bytes, so it is cleared before the window is drawn from it.
  win_buffer_clear(w, -1);
  win_current = static_cast<int16_t>(w);
  if (win.flags & WF_SHOWN) {
    if (win.flags & WF_BORDER) win_draw_frame(w, -1);
    win_blit(w);
    win_stack_count++;
    win_stack_raise(w);
    win_open_effect(w);
    win_sync_cursor(w);
  }
  win_open_count++;
}

int win_open(int top, int left, int bottom, int right, const char* title, int flags, int rows,
             int cols, int scheme, int fill) {
  // Done while no window is open, so that the saved background holds no window.
  if (win_open_count == 0) scr_save_screen();
  if (rect_invalid(top, left, bottom, right, (flags & WF_BORDER) ? 1 : 0)) return -1;
  if (scheme < -1 || scheme > 9) return -1;
  int w = first_free_slot();
  if (w < 0) return -1;
  // Slot 10 takes scheme 0 and slot 23 scheme 3.
  if (scheme == -1) scheme = w % 10;
  if (win_create(w, top, left, bottom, right, title, flags, rows, cols, scheme, fill) != 0)
    return -1;
  win_activate(w);
  return w;
}

int win_open_auto(int top, int left, int bottom, int right, const char* title, int flags, int rows,
                  int cols) {
  // win_open searches again and finds this same slot. With no slot free, the -1 passes as a valid
  // scheme and win_open itself returns the failure.
  int slot = first_free_slot();
  return win_open(top, left, bottom, right, title, flags, rows, cols, slot < 0 ? -1 : slot % 10,
                  ' ');
}

int win_close(int w) {
  if (!win_is_open(w)) return -1;
  WindowRecord& win = win_table[w];
  // WF_SHOWN stays set to pick the branch below; win_is_shown tests WF_OPEN too, so the closed
  // slot does not count as shown.
  win.flags &= ~WF_OPEN;
  if (win.flags & WF_SHOWN) {
    win_restore_under(w);
    if (win_stack_count > 1) {
      scr_recompose_except(w);
      win_stack_remove(w);
      win_close_effect(w);
      win_stack_count--;
      // The count has already dropped, so it indexes the topmost window that is left.
      if (w == win_current)
        win_select(win_stack[win_stack_count]);
      else
        win_sync_cursor(win_current);
    } else {
      win_stack_remove(w);
      win_close_effect(w);
      win_stack_count--;
    }
  } else if (win_stack_contains(w)) {
    // A hidden window still holds its stack place if it was shown before; one never shown has none
    // to give up.
    win_stack_remove(w);
    win_stack_count--;
  }
  win_open_count--;
  delete[] win.buffer;
  // win_table_reset deletes the buffer of every slot, so a stale pointer would be freed twice.
  win.buffer = nullptr;
  return 0;
}

int win_select(int w) {
  if (!win_is_open(w)) return -1;
  int previous = win_current;
  WindowRecord& win = win_table[w];
  // A visible window that is not current is lifted: the others are composed without it, then it is
  // drawn over them. Otherwise only the current number and the stack order change.
  if ((win.flags & WF_SHOWN) && w != win_current) {
    win_restore_under(w);
    scr_recompose_except(w);
    if (win.flags & WF_BORDER) win_draw_frame(w, -1);
    win_blit(w);
    win_stack_raise(w);
    win_flush(w);
    win_current = static_cast<int16_t>(w);
    win_sync_cursor(w);
  } else {
    win_current = static_cast<int16_t>(w);
    if (win_stack_contains(w)) win_stack_raise(w);
  }
  scr_cursor_row = win.cur_row;
  scr_cursor_col = win.cur_col;
  return previous;
}

int win_hide(int w) {
  if (!win_is_open(w)) return -1;
  WindowRecord& win = win_table[w];
  if (!(win.flags & WF_SHOWN)) return 0;
  // The stack entry stays, which lets win_show bring the window back at its old depth.
  win.flags &= ~WF_SHOWN;
  win_restore_under(w);
  if (win_stack_count > 1) scr_recompose_except(w);
  if (w == win_current) scr_hide_cursor();
  scr_recompose();
  win_close_effect(w);
  return 0;
}

int win_show(int w) {
  if (!win_is_open(w)) return -1;
  WindowRecord& win = win_table[w];
  if (win.flags & WF_SHOWN) return 0;
  win.flags |= WF_SHOWN;
  // With a stack place kept, composing the image is enough; a first showing draws the window and
  // puts it on top.
  if (win_stack_contains(w)) {
    scr_recompose();
  } else {
    if (win.flags & WF_BORDER) win_draw_frame(w, -1);
    win_blit(w);
    win_stack_count++;
    win_stack_raise(w);
  }
  win_open_effect(w);
  win_sync_cursor(win_current);
  return 0;
}

int win_move(int w, int top, int left, int bottom, int right) {
  if (!win_is_shown(w)) return -1;
  WindowRecord& win = win_table[w];
  int b = win_border(win);
  if (rect_invalid(top, left, bottom, right, b)) return -2;
  // Hidden while the record still has the old rectangle, since that is the area to restore.
  win_hide(w);
  // The window may not outgrow its buffer: 10 buffer rows with a frame, top 2 and bottom 20 give
  // bottom 2 + 10 - 1 + 2 = 13.
  if (bottom - top + 1 - 2 * b >= win.buf_rows) bottom = top + win.buf_rows - 1 + 2 * b;
  if (right - left + 1 - 2 * b >= win.buf_cols) right = left + win.buf_cols - 1 + 2 * b;
  win.top = static_cast<int16_t>(top);
  win.left = static_cast<int16_t>(left);
  win.bottom = static_cast<int16_t>(bottom);
  win.right = static_cast<int16_t>(right);
  win.view_row = 0;
  win.view_col = 0;
  win_autoscroll(w);
  win_show(w);
  return 0;
}

int scr_set_color(int kind, int attr) {
  int16_t* target = nullptr;
  // While windows are open, only the current one's record changes and the scr_color_ defaults keep
  // their values.
  if (win_open_count > 0) {
    WindowRecord& win = win_table[win_current];
    target = kind == COLOR_KIND_ACTIVE  ? &win.active_color
             : kind == COLOR_KIND_FIELD ? &win.field_color
             : kind == COLOR_KIND_TEXT  ? &win.text_color
                                        : nullptr;
  } else {
    target = kind == COLOR_KIND_ACTIVE  ? &scr_color_active
             : kind == COLOR_KIND_FIELD ? &scr_color_field
             : kind == COLOR_KIND_TEXT  ? &scr_color_text
                                        : nullptr;
  }
  if (!target) return -1;
  int previous = *target;
  *target = static_cast<int16_t>(attr);
  return previous;
}

// Frees every window and empties the table, for scr_test_reset.
void win_table_reset() {
  // Slot 0, the whole screen, is freed here too; closed slots hold null, which delete[] accepts.
  for (WindowRecord& win : win_table) {
    delete[] win.buffer;
    win = WindowRecord{};
  }
  for (int16_t& s : win_stack) s = 0;
  win_current = 0;
  win_open_count = 0;
  win_stack_count = 0;
}
