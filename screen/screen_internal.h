// Internal steps of the screen library shared between its source files.
#pragma once

#include "screen.h"

// Window table steps.
void win_init_screen();
int win_create(int w, int top, int left, int bottom, int right, const char* title, int flags,
               int rows, int cols, int scheme, int fill);
void win_activate(int w);

// Character output steps.
void scr_cursor_step();
int win_advance(int w, int changed);
int win_control_char(int w, int ch, int attr);
void win_word_wrap(int w);
void win_scroll_up(int w);
void win_normalize_cursor(WindowRecord& win);

// Move state of the interactive move.
extern int16_t kbd_moving;

// Quit request: set from the signal handlers or the back end, read by kbd_getkey.
void kbd_note_quit();

// Start values of each file's state, for scr_test_reset.
void video_reset_state();
void win_table_reset();
void kbd_reset_state();
void compose_reset_state();

inline bool win_is_open(int w) {
  return w >= 1 && w <= WIN_SLOTS && (win_table[w].flags & WF_OPEN);
}
inline bool win_is_shown(int w) { return win_is_open(w) && (win_table[w].flags & WF_SHOWN); }
inline int win_border(const WindowRecord& win) { return (win.flags & WF_BORDER) ? 1 : 0; }
inline int win_inner_height(const WindowRecord& win) {
  return win.bottom - win.top + 1 - 2 * win_border(win);
}
inline int win_inner_width(const WindowRecord& win) {
  return win.right - win.left + 1 - 2 * win_border(win);
}
inline Cell& win_cell(WindowRecord& win, int row, int col) {
  return win.buffer[row * win.buf_cols + col];
}
inline Cell make_cell(int ch, int attr) {
  return Cell{static_cast<uint8_t>(ch), static_cast<uint8_t>(attr)};
}
