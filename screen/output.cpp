// Start-up and shut-down of the library, and text output, clearing, filling
// and boxes at the current-window and window level.
#include <cstring>

#include "display.h"
#include "screen_internal.h"

int16_t scr_cursor_follow = 1;
const int16_t win_tab_stops[19] = {8,  16, 24,  32,  40,  48,  56,  64,  72, 80,
                                   88, 96, 104, 112, 120, 128, 136, 144, 152};

namespace {
int current_text_color() {
  return win_open_count > 0 ? win_table[win_current].text_color : scr_color_text;
}
}  // namespace

void scr_init(int save_screen) {
  win_init_screen();
  switch (scr_detect_adapter()) {
    case 1:
      vid_io_mode = VIO_RETRACE;
      vid_segment = 0xB800;
      vid_status_port = 0x3DA;
      break;
    case 0:
      vid_io_mode = VIO_BLOCK;
      vid_segment = 0xB000;
      vid_status_port = 0x3BA;
      scr_use_mono_colors();
      break;
    case -1:
      vid_io_mode = VIO_BLOCK;
      scr_use_mono_colors();
      break;
    default:
      vid_io_mode = VIO_BLOCK;
      break;
  }
  if (save_screen)
    scr_save_screen();
  else
    scr_clear();
}

void scr_shutdown(int close_windows) {
  if (close_windows == 1) {
    int16_t order[WIN_SLOTS + 1];
    int count = win_stack_count;
    std::memcpy(order, win_stack, sizeof order);
    for (int p = count; p >= 1; p--) win_close(order[p]);
  }
  scr_show_cursor(1);
  scr_bios_goto(23, 0);
  display().present();
  display().finish();
}

void scr_restore_terminal() { display_finish_if_started(); }

void scr_goto(int row, int col) {
  scr_cursor_row = static_cast<int16_t>(row);
  scr_cursor_col = static_cast<int16_t>(col);
  if (win_open_count > 0) {
    WindowRecord& win = win_table[win_current];
    win.cur_row = static_cast<int16_t>(row);
    win.cur_col = static_cast<int16_t>(col);
    win_sync_cursor(win_current);
  } else {
    scr_bios_goto(row, col);
  }
}

void scr_cursor_step() {
  scr_cursor_col++;
  if (scr_cursor_col > SCR_COLS - 1) {
    scr_cursor_col = 0;
    scr_cursor_row++;
    if (scr_cursor_row > SCR_ROWS - 1) scr_cursor_row = 0;
  }
}

void scr_putc(int ch, int attr) {
  if (win_open_count > 0) {
    win_putc(win_current, ch & 0xFF, attr);
    scr_cursor_row = win_table[win_current].cur_row;
    scr_cursor_col = win_table[win_current].cur_col;
    return;
  }
  if (attr == color_current) attr = scr_color_text;
  Cell c = make_cell(ch, attr);
  // A bare-screen cursor set out of range wraps into the screen first.
  if (scr_cursor_row < 0 || scr_cursor_row >= SCR_ROWS || scr_cursor_col < 0 ||
      scr_cursor_col >= SCR_COLS) {
    int k = ((scr_cursor_row * SCR_COLS + scr_cursor_col) % SCR_CELLS + SCR_CELLS) % SCR_CELLS;
    scr_cursor_row = static_cast<int16_t>(k / SCR_COLS);
    scr_cursor_col = static_cast<int16_t>(k % SCR_COLS);
  }
  vid_write(scr_cursor_row, scr_cursor_col, &c, 1);
  scr_cursor_step();
  scr_goto(scr_cursor_row, scr_cursor_col);
}

void scr_puts(const char* text, int attr) {
  if (!text) return;
  if (win_open_count > 0) {
    scr_cursor_follow = 0;
    for (const char* p = text; *p; p++) win_putc(win_current, static_cast<unsigned char>(*p), attr);
    scr_cursor_follow = 1;
    scr_goto(win_table[win_current].cur_row, win_table[win_current].cur_col);
  } else {
    for (const char* p = text; *p; p++) scr_putc(static_cast<unsigned char>(*p), attr);
  }
}

void scr_print_at(int row, int col, const char* text, int attr) {
  if (attr == color_current) attr = current_text_color();
  scr_goto(row, col);
  scr_puts(text, attr);
}

void scr_print(int row, int col, const char* text) {
  scr_print_at(row, col, text, current_text_color());
}

void scr_clear() {
  if (win_open_count > 0)
    win_clear(win_current, -1);
  else
    scr_clear_color(scr_clear_attr);
}

void scr_clear_color(int attr) {
  if (win_open_count > 0) {
    win_clear(win_current, attr);
  } else {
    scr_bios_scroll_up(0, 0, SCR_ROWS - 1, SCR_COLS - 1, 0, attr);
    scr_goto(0, 0);
  }
}

void scr_fill(int top, int left, int bottom, int right, int attr) {
  if (win_open_count > 0)
    win_fill(win_current, top, left, bottom, right, attr);
  else
    scr_bios_scroll_up(top, left, bottom, right, 0, attr);
}

int scr_box(int top, int left, int bottom, int right, int style, int attr) {
  if (style < 0 || style > 2) style = BOX_DOUBLE;
  const BoxStyle& bs = scr_box_styles[style];
  scr_cursor_follow = 0;
  if (attr == color_current) attr = current_text_color();
  scr_goto(top, left);
  if (top == bottom) {
    for (int c = left; c <= right; c++) scr_putc(bs.horiz, attr);
  } else if (left == right) {
    for (int row = top; row <= bottom; row++) {
      scr_goto(row, left);
      scr_putc(bs.vert, attr);
    }
  } else {
    scr_putc(bs.top_left, attr);
    for (int c = left + 1; c < right; c++) scr_putc(bs.horiz, attr);
    scr_putc(bs.top_right, attr);
    for (int row = top + 1; row < bottom; row++) {
      scr_goto(row, left);
      scr_putc(bs.vert, attr);
      scr_goto(row, right);
      scr_putc(bs.vert, attr);
    }
    scr_goto(bottom, left);
    scr_putc(bs.bottom_left, attr);
    for (int c = left + 1; c < right; c++) scr_putc(bs.horiz, attr);
    scr_putc(bs.bottom_right, attr);
  }
  scr_cursor_follow = 1;
  scr_goto(scr_cursor_row, scr_cursor_col);
  return 0;
}

void scr_blank_text(char* buf, int len) {
  if (!buf || len < 1) return;
  std::memset(buf, ' ', len - 1);
  buf[len - 1] = '\0';
}

void win_puts(int w, const char* text, int attr) {
  if (!text) return;
  scr_cursor_follow = 0;
  for (const char* p = text; *p; p++) win_putc(w, static_cast<unsigned char>(*p), attr);
  scr_cursor_follow = 1;
  win_sync_cursor(win_current);
}

void win_print_at_color(int w, int row, int col, const char* text, int attr) {
  if (!win_is_open(w)) return;
  win_table[w].cur_row = static_cast<int16_t>(row);
  win_table[w].cur_col = static_cast<int16_t>(col);
  win_sync_cursor(w);
  win_puts(w, text, attr);
  win_sync_cursor(win_current);
}

void win_print_at(int w, int row, int col, const char* text) {
  if (!win_is_open(w)) return;
  win_print_at_color(w, row, col, text, win_table[w].text_color);
}

int win_goto(int w, int row, int col) {
  if (!win_is_open(w)) return -1;
  win_table[w].cur_row = static_cast<int16_t>(row);
  win_table[w].cur_col = static_cast<int16_t>(col);
  win_sync_cursor(win_current);
  return 0;
}

namespace {
void redraw_if_shown(int w) {
  if (!win_is_shown(w)) return;
  scr_recompose();
  win_flush(w);
  win_sync_cursor(win_current);
}
}  // namespace

void win_clear(int w, int attr) {
  if (!win_is_open(w)) return;
  WindowRecord& win = win_table[w];
  win_buffer_clear(w, attr);
  win.cur_row = win.cur_col = 0;
  win.view_row = win.view_col = 0;
  redraw_if_shown(w);
}

void win_fill(int w, int top, int left, int bottom, int right, int attr) {
  if (!win_is_open(w)) return;
  WindowRecord& win = win_table[w];
  if (top < 0) top = 0;
  if (left < 0) left = 0;
  if (bottom > win.buf_rows - 1) bottom = win.buf_rows - 1;
  if (right > win.buf_cols - 1) right = win.buf_cols - 1;
  if (attr == -1) attr = win.base_attr;
  Cell c = make_cell(win.fill_char, attr);
  for (int r = top; r <= bottom; r++)
    for (int col = left; col <= right; col++) win_cell(win, r, col) = c;
  redraw_if_shown(w);
}

void win_clear_eol(int w, int attr) {
  if (!win_is_open(w)) return;
  WindowRecord& win = win_table[w];
  if (attr < 0) attr = win.base_attr;
  win_normalize_cursor(win);
  Cell c = make_cell(win.fill_char, attr);
  for (int col = win.cur_col; col < win.buf_cols; col++) win_cell(win, win.cur_row, col) = c;
  redraw_if_shown(w);
}
