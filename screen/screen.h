// The screen and window library: cells and colours, windows composed onto an
// 80 x 25 screen image, text output, keys with the interactive window move,
// time and date stamps, and the terminal error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------- cells

// One screen cell: a code page 437 character and its attribute byte.
struct Cell {
  uint8_t ch;
  uint8_t attr;
};
static_assert(sizeof(Cell) == 2, "a cell is a character byte and an attribute byte");

constexpr int SCR_ROWS = 25;
constexpr int SCR_COLS = 80;
constexpr int SCR_CELLS = SCR_ROWS * SCR_COLS;

// Attribute byte: background * 16 + foreground (+ 8 bright), + 128 blink.
constexpr int color_black = 0;
constexpr int color_blue = 1;
constexpr int color_green = 2;
constexpr int color_cyan = 3;
constexpr int color_red = 4;
constexpr int color_magenta = 5;
constexpr int color_brown = 6;
constexpr int color_white = 7;
constexpr int color_bright = 8;
constexpr int color_blink = 128;
constexpr int color_bg = 16;
constexpr int color_current = -1;  // "use the current colour" in attribute arguments

// The colour kinds of scr_set_color.
constexpr int COLOR_KIND_ACTIVE = 1;  // the field being edited
constexpr int COLOR_KIND_FIELD = 2;   // fields at rest
constexpr int COLOR_KIND_TEXT = 3;    // plain text

// Six attributes of a window, in this order.
struct ColorScheme {
  uint8_t border, base, text, field, active, title;
};

// Eleven code page 437 box characters, in this order.
struct BoxStyle {
  uint8_t vert, horiz, top_left, top_right, bottom_left, bottom_right, left_tee, right_tee,
      bottom_tee, top_tee, cross;
};

constexpr int BOX_DOUBLE = 0;
constexpr int BOX_SINGLE = 1;
constexpr int BOX_SINGLE_DOUBLE = 2;  // single vertical, double horizontal

extern ColorScheme scr_color_schemes[10];       // copied into each window by win_open
extern const ColorScheme scr_mono_schemes[10];  // replaces them on monochrome displays
extern const BoxStyle scr_box_styles[3];

// Colour kinds while no window is open, and the bare screen's clear attribute.
extern int16_t scr_color_active;  // 0x70
extern int16_t scr_color_field;   // 0x07
extern int16_t scr_color_text;    // 0x07
extern int16_t scr_clear_attr;    // 0x07

// ---------------------------------------------------------------- video state

constexpr int VIO_BLOCK = 1;    // one block copy per run of cells
constexpr int VIO_RETRACE = 2;  // one cell per display retrace

extern uint16_t vid_segment;      // 0xB800 colour text, 0xB000 monochrome
extern uint16_t vid_status_port;  // 0x3DA colour, 0x3BA monochrome
extern int16_t vid_io_mode;       // VIO_BLOCK or VIO_RETRACE; anything else is a terminal error

// Copy count cells between the display and cells, starting at (row, col).
void vid_read(int row, int col, Cell* cells, int count);
void vid_write(int row, int col, const Cell* cells, int count);

// The cursor and scroll services of the display.
void scr_bios_goto(int row, int col);
void scr_bios_scroll_up(int top, int left, int bottom, int right, int lines, int attr);
void scr_bios_scroll_down(int top, int left, int bottom, int right, int lines, int attr);

// 1 colour, 0 monochrome, -1 / -2 adapter with its own BIOS (monochrome / colour).
int scr_detect_adapter();
void scr_use_mono_colors();

// ---------------------------------------------------------------- windows

constexpr int WF_OPEN = 0x0001;
constexpr int WF_BORDER = 0x0002;
constexpr int WF_SHOWN = 0x0004;
constexpr int WF_CURSOR = 0x0008;
constexpr int WF_SCROLL = 0x0010;
constexpr int WF_STYLE = 0x0060;  // (flags / 32) & 3 is the box style
constexpr int WF_CONTROL = 0x0080;
constexpr int WF_INSERT = 0x0100;
constexpr int WF_WRAP = 0x0200;
constexpr int WF_MARGINS = 0x0800;
constexpr int WF_FIXED = 0x1000;
constexpr int WF_EFFECT = 0x6000;

constexpr int WF_STYLE_DOUBLE = 0x0000;
constexpr int WF_STYLE_SINGLE = 0x0020;
constexpr int WF_STYLE_SINGLE_DOUBLE = 0x0040;

constexpr int WF_EFFECT_NONE = 0x0000;
constexpr int WF_EFFECT_EXPLODE = 0x2000;  // explode / implode
constexpr int WF_EFFECT_UNFOLD = 0x4000;   // unfold / fold
constexpr int WF_EFFECT_ROLL = 0x6000;     // roll down / roll up

struct WindowRecord {
  int16_t flags;
  int16_t top, left, bottom, right;  // outer rectangle, frame included
  int16_t fill_char;
  int16_t border_attr;
  int16_t base_attr;
  int16_t text_color;    // colour kind 3
  int16_t active_color;  // colour kind 1
  int16_t field_color;   // colour kind 2
  int16_t title_attr;
  const char* title;  // the caller's; must outlive the window
  int16_t buf_cols, buf_rows;
  int16_t cur_col, cur_row;
  int16_t view_row, view_col;
  Cell* buffer;  // buf_rows * buf_cols cells, row by row
  int16_t left_margin, right_margin;
};

constexpr int WIN_SLOTS = 50;

extern WindowRecord win_table[WIN_SLOTS + 1];  // slot 0: the whole screen
extern int16_t win_current;
extern int16_t win_open_count;
extern int16_t win_stack[WIN_SLOTS + 1];  // positions 1..win_stack_count, bottom first
extern int16_t win_stack_count;

// Returns the slot number 1-50, or -1 (bad rectangle, no free slot, scheme
// outside -1..9, buffer over 65 535 bytes, no memory). rows/cols 0: inner size.
int win_open(int top, int left, int bottom, int right, const char* title, int flags, int rows,
             int cols, int scheme, int fill);
int win_open_auto(int top, int left, int bottom, int right, const char* title, int flags, int rows,
                  int cols);
int win_close(int w);   // 0, or -1 if not open
int win_select(int w);  // the previously current window, or -1 if not open
int win_hide(int w);    // 0, or -1 if not open
int win_show(int w);    // 0, or -1 if not open
int win_move(int w, int top, int left, int bottom, int right);  // 0; -1 not shown; -2 bad rectangle
int scr_set_color(int kind, int attr);  // the kind's previous value, or -1 for a bad kind

// ---------------------------------------------------------------- screen image

extern Cell scr_image[SCR_CELLS];       // what the screen should show
extern Cell scr_background[SCR_CELLS];  // the screen before the first window opened
extern int16_t scr_effect_delay;        // 2000
extern int16_t scr_defer_flush;         // non-zero: leave the display alone
extern int16_t scr_cursor_row, scr_cursor_col;

void scr_save_screen();
void win_buffer_clear(int w, int attr);
int win_blit(int w);
void win_draw_frame(int w, int style);
void win_restore_under(int w);
void scr_recompose();
void scr_recompose_except(int w);
void win_flush(int w);
void win_flush_reverse(int w);
int win_cell_visible(int w, int row, int col);
int win_autoscroll(int w);
void win_stack_raise(int w);
void win_stack_remove(int w);
int win_stack_contains(int w);
void win_open_effect(int w);
void win_close_effect(int w);
int scr_restore_outline(int top, int left, int bottom, int right);
void scr_draw_outline(int top, int left, int bottom, int right, int attr);
void scr_delay(int n);
void win_sync_cursor(int w);
void scr_show_cursor(int on);
void scr_hide_cursor();

// Code page 437 characters as the terminal shows them in Unicode, and back:
// the code of a Unicode character from 0x80 up, or -1 when the page lacks it.
char32_t scr_char_unicode(int code);
int scr_char_from_unicode(char32_t u);
// The UTF-8 bytes of the character the code page shows for code (printable
// ASCII as itself; all lie below U+10000): writes one to three bytes to out
// and returns how many.
constexpr int SCR_UTF8_MAX = 3;
int scr_char_utf8(int code, char out[SCR_UTF8_MAX]);
// The upper-case form of a code page character where the page holds one
// (a -> A, é -> É, ñ -> Ñ); any other character is returned as it is (è, ß).
int scr_char_upper(int code);
// A character folded for comparing text without regard to case and accents:
// upper case without the accent (é, É, è -> "E"; ß -> "SS"; æ -> "Æ"). Writes
// one or two characters to out and returns how many.
constexpr int SCR_FOLD_MAX = 2;
int scr_char_fold(int code, char out[SCR_FOLD_MAX]);

// ---------------------------------------------------------------- output

extern int16_t scr_cursor_follow;  // 1: each character written places the cursor
extern const int16_t win_tab_stops[19];

void scr_init(int save_screen);
void scr_shutdown(int close_windows);

void scr_goto(int row, int col);
void scr_putc(int ch, int attr);
void scr_puts(const char* text, int attr);
void scr_print_at(int row, int col, const char* text, int attr);
void scr_print(int row, int col, const char* text);
void scr_clear();
void scr_clear_color(int attr);
void scr_fill(int top, int left, int bottom, int right, int attr);
int scr_box(int top, int left, int bottom, int right, int style, int attr);
void scr_blank_text(char* buf, int len);  // len - 1 blanks and a NUL

int win_putc(int w, int ch, int attr);  // 0, or -1 if not open
void win_puts(int w, const char* text, int attr);
void win_print_at_color(int w, int row, int col, const char* text, int attr);
void win_print_at(int w, int row, int col, const char* text);
int win_goto(int w, int row, int col);  // 0, or -1 if not open
void win_clear(int w, int attr);
void win_fill(int w, int top, int left, int bottom, int right, int attr);
void win_clear_eol(int w, int attr);

// Ends the terminal session now and restores the terminal (idempotent; does
// nothing when no display was started). For a caller that prints a last
// message to stdout and leaves; exit does it anyway. Afterwards nothing more
// reaches the terminal and key waits answer as after SIGTERM.
void scr_restore_terminal();

// ---------------------------------------------------------------- keys

// Key codes: ordinary keys 0-255, extended keys 256 + scan code. A typed
// character of the code page from 128 up is an ordinary key of its code.
enum KeyCode : int {
  KC_CTRL_C = 3,  // from the keyboard it ends every key wait, as SIGTERM does
  KC_BACKSPACE = 8,
  KC_CTRL_X = 24,  // cancels a form (the form entry's own)
  KC_TAB = 9,
  KC_LINEFEED = 10,
  KC_ENTER = 13,
  KC_ESC = 27,
  KC_SHIFT_TAB = 256 + 15,
  KC_F1 = 315,
  KC_F2 = 316,
  KC_F3 = 317,
  KC_F4 = 318,
  KC_F5 = 319,
  KC_F6 = 320,
  KC_F7 = 321,
  KC_F8 = 322,
  KC_F9 = 323,
  KC_F10 = 324,
  KC_HOME = 327,
  KC_UP = 328,
  KC_PGUP = 329,
  KC_LEFT = 331,
  KC_RIGHT = 333,
  KC_END = 335,
  KC_DOWN = 336,
  KC_PGDN = 337,
  KC_INS = 338,
  KC_DEL = 339,
  KC_F11 = 256 + 133,
  KC_F12 = 256 + 134,
  // A typed character the code page lacks (or a broken UTF-8 sequence): no
  // PC key has scan code 255, so no command takes it and editors refuse it.
  KC_UNMAPPED_CHAR = 256 + 255,
  // The terminal changed its size while the wide view was open.
  KC_RESIZE = 256 + 254,
};

constexpr int KBD_QUEUE_SIZE = 99;
extern int16_t kbd_queue[KBD_QUEUE_SIZE];
extern int16_t kbd_queue_count;
extern int16_t kbd_move_key;    // 316 (F2)
extern int16_t kbd_escape_key;  // 27

int kbd_getkey();
int kbd_push_key(int code);  // 0, or -1 when 99 codes are queued
int kbd_read_raw();          // the byte read; kbd_last_extended() tells whether it was extended
int kbd_last_extended();
int kbd_key_ready();
// The character the last KC_UNMAPPED_CHAR from kbd_getkey stands for: a
// letter the code page lacks, for an editor that keeps text beyond it; 0 for
// a broken sequence.
char32_t kbd_unmapped_char();
void scr_beep();

// SIGHUP or SIGTERM arrived, Ctrl-C was typed (or the memory keyboard ran out
// of keys). From then on kbd_getkey returns Esc at once on every call, so
// forms and panels end; the programs check this after each key and leave the
// normal way, storing nothing of a form the quit ended.
int kbd_quit_requested();

int win_move_interactive(int w);  // 0; -1 not shown; -2 WF_FIXED
int win_drag(int* top, int* left, int* bottom, int* right, int min_top, int min_left,
             int max_bottom, int max_right, int attr, int border, int rows, int cols,
             int end_key);  // 0, or -3 if the help line cannot be opened

// ---------------------------------------------------------------- wide view

// A terminal larger than the 80 x 25 screen can show, in the screen's place,
// a view of its own size that a program fills with text for more than the
// screen holds. Windows, output and the screen image go on beneath it as
// ever; closing the view shows the screen again. While it is open F2 moves
// no window but reaches the program, and a change of the terminal's size
// arrives as the key KC_RESIZE. Positions are row and column from 0 at the
// view's top left.
constexpr int SCR_VIEW_MAX_ROWS = 200;
constexpr int SCR_VIEW_MAX_COLS = 400;

// The terminal's size in cells, at most the view's largest (the memory
// display: 25 x 80 unless vid_memory_set_size said otherwise).
void scr_view_size(int* rows, int* cols);
// Opens (or resizes) the view, blank in attr; 0, or -1 for a size outside
// 1 x 1 to SCR_VIEW_MAX_ROWS x SCR_VIEW_MAX_COLS.
int scr_view_open(int rows, int cols, int attr);
void scr_view_close();
int scr_view_is_open();
// Text, blanks and a box in the view; whatever falls outside it is left out.
void scr_view_print(int row, int col, const char* text, int attr);
void scr_view_fill(int top, int left, int bottom, int right, int attr);
void scr_view_box(int top, int left, int bottom, int right, int style, int attr);

// ---------------------------------------------------------------- stamps and errors

void fmt_time_stamp(char* buf);  // "HH:MM:SS.hh", 12 bytes
int fmt_date_stamp(char* buf);   // "MM/DD/YY", 9 bytes; returns the century
// The formatting alone, for given clock values.
void fmt_format_time(char* buf, int hours, int minutes, int seconds, int hundredths);
int fmt_format_date(char* buf, int year, int month, int day);

// Restores the terminal, prints "\nTERMINAL ERROR: <message>\n" and exits with 1.
[[noreturn]] void terminal_error(const char* message);

// ---------------------------------------------------------------- memory display (tests)

// Select the in-memory display and keyboard; call before scr_init (or any
// other screen call). The display starts as blanks in 0x07.
void vid_memory_select();
// Play an adapter: kind 1 colour, 0 monochrome, -1 / -2 own-BIOS adapter with
// information bit 0 clear / set. Or set the equipment bits (0x30 mask) and the
// information byte directly.
void vid_memory_set_adapter(int kind);
void vid_memory_set_equipment(int equipment, int info_byte);
const Cell* vid_memory_cells();  // the 25 x 80 cells the display shows
Cell vid_memory_cell(int row, int col);
std::string vid_memory_row_text(int row);    // the 80 characters of one row
void vid_memory_cursor(int* row, int* col);  // hardware cursor; row 25 col 81 = hidden
long vid_memory_write_calls();               // back-end write calls so far
long vid_memory_delays();                    // effect delays so far (count >= 2)
long vid_memory_beeps();
// The terminal size the memory display reports, and the cells of the wide
// view while it is open.
void vid_memory_set_size(int rows, int cols);
std::string vid_memory_view_row_text(int row);  // the view's characters of one row
Cell vid_memory_view_cell(int row, int col);
// Keys the memory keyboard delivers, in order. When they run out, the
// keyboard behaves as after SIGTERM (kbd_quit_requested, Esc).
void kbd_memory_feed(const std::vector<int>& codes);
// A typed character, as the terminal delivers it: its code page key, or
// KC_UNMAPPED_CHAR with the character where the page lacks it.
void kbd_memory_feed_char(char32_t u);
int kbd_memory_pending();  // fed keys not yet read

// Free every window and put all library state back to its start values,
// the memory display and keyboard included (between tests).
void scr_test_reset();
