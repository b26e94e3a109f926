// The terminal display: the 80 x 25 cells drawn through curses (only those
// that changed, whenever the program waits), code page 437 as Unicode or the
// nearest line or ASCII character, PC colours, and keys as PC key codes
// (typed UTF-8 as code page characters).
#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#define NCURSES_NOMACROS 1
#include <curses.h>

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "cp437.h"
#include "display.h"
#include "key_decode.h"

namespace {

volatile std::sig_atomic_t signal_quit = 0;

void on_quit_signal(int) { signal_quit = 1; }

// PC colour number -> curses colour.
constexpr short kCursesColor[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

constexpr int kNoticeRows = 24;        // an 80 x 24 terminal drops screen row 0
constexpr long kNanosPerUnit = 50000;  // one effect delay count

class TermDisplay : public Display {
 public:
  TermDisplay();
  ~TermDisplay() override { finish(); }

  int equipment() override { return colors_ ? 0x20 : 0x30; }
  int info_byte() override { return 0; }
  void present() override;
  void pause_units(int count) override;
  int key_ready() override;
  int read_key() override;
  void bell() override {
    if (!finished_) ::beep();
  }
  void finish() override;
  void size(int* rows, int* cols) override;
  void view_shown_or_hidden() override { redraw_all_ = true; }

 private:
  void draw_cell(int k);
  void put_cell(int row, int col, Cell c);
  void present_view();
  void set_pair(int attr, attr_t* a, short* pair) const;
  static int translate(int key);
  void check_size();

  bool finished_ = false;
  bool utf8_ = false;
  bool colors_ = false;
  bool colors16_ = false;  // bright foreground as its own colour
  bool pairs128_ = false;  // one pair per (foreground 0-15, background)
  bool too_small_ = false;
  bool redraw_all_ = true;
  int skip_rows_ = 0;  // screen rows left out at the top
  Cell shown_[SCR_CELLS];
  std::vector<Cell> shown_view_;  // the wide view as last drawn
  KbdDecoder decoder_;            // bytes of typed characters to key codes
};

void quit_at_exit() { display_finish_if_started(); }

TermDisplay::TermDisplay() {
  // LC_CTYPE only: the numbers that the programs format stay in the C locale.
  std::setlocale(LC_CTYPE, "");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
    terminal_error("The screen needs a terminal");

  // Ours before curses starts, so that curses does not take these signals.
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (!newterm(nullptr, stdout, stdin)) terminal_error("Unknown terminal type");
  std::atexit(quit_at_exit);
  raw();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  set_escdelay(25);
  scrollok(stdscr, FALSE);
  leaveok(stdscr, FALSE);
  if (has_colors() && start_color() == OK) {
    assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    colors16_ = COLORS >= 16;
    pairs128_ = colors16_ && COLOR_PAIRS > 128;
    if (pairs128_) {
      for (int bg = 0; bg < 8; bg++)
        for (int fg = 0; fg < 16; fg++)
          init_pair(static_cast<short>(1 + bg * 16 + fg),
                    static_cast<short>(kCursesColor[fg & 7] + (fg & 8)), kCursesColor[bg]);
      colors_ = true;
    } else if (COLOR_PAIRS >= 64) {
      // Pair 0 is white on black; black on black takes its number 7.
      for (int bg = 0; bg < 8; bg++)
        for (int fg = 0; fg < 8; fg++) {
          int p = bg * 8 + fg;
          if (p == 7) continue;
          init_pair(static_cast<short>(p == 0 ? 7 : p), kCursesColor[fg], kCursesColor[bg]);
        }
      colors_ = true;
      colors16_ = false;
    }
  }
  curs_set(0);
  decoder_.utf8 = utf8_;
  decoder_.erase_char = static_cast<unsigned char>(erasechar());
  check_size();
}

void TermDisplay::finish() {
  if (finished_) return;
  // The last picture first: a terminal without an alternate screen keeps it.
  present();
  finished_ = true;
  curs_set(1);
  endwin();
  std::fflush(stdout);
}

void TermDisplay::set_pair(int attr, attr_t* a, short* pair) const {
  int fg = attr & 7, bright = attr & 8, bg = (attr >> 4) & 7;
  *a = A_NORMAL;
  *pair = 0;
  if (attr & 0x80) *a |= A_BLINK;
  if (colors_) {
    if (pairs128_) {
      *pair = static_cast<short>(1 + bg * 16 + fg + bright);
    } else {
      int p = bg * 8 + fg;
      *pair = static_cast<short>(p == 7 ? 0 : p == 0 ? 7 : p);
      if (bright) *a |= A_BOLD;
    }
  } else {
    // Monochrome: light backgrounds as reverse video, colour 1 underlined.
    if (bg != 0) *a |= A_REVERSE;
    if (fg == 1 && bg == 0) *a |= A_UNDERLINE;
    if (bright) *a |= A_BOLD;
  }
}

// The terminal's line set for the box characters, when it has one.
chtype line_char(int ch) {
  switch (ch) {
    case 179:
    case 186:
      return ACS_VLINE;
    case 196:
    case 205:
      return ACS_HLINE;
    case 218:
    case 201:
    case 213:
    case 214:
      return ACS_ULCORNER;
    case 191:
    case 187:
    case 184:
    case 183:
      return ACS_URCORNER;
    case 192:
    case 200:
    case 212:
    case 211:
      return ACS_LLCORNER;
    case 217:
    case 188:
    case 190:
    case 189:
      return ACS_LRCORNER;
    case 195:
    case 204:
    case 198:
    case 199:
      return ACS_LTEE;
    case 180:
    case 185:
    case 181:
    case 182:
      return ACS_RTEE;
    case 193:
    case 202:
    case 207:
    case 208:
      return ACS_BTEE;
    case 194:
    case 203:
    case 209:
    case 210:
      return ACS_TTEE;
    case 197:
    case 206:
    case 216:
    case 215:
      return ACS_PLUS;
    case 176:
    case 177:
    case 178:
      return ACS_CKBOARD;
    case 219:
      return ACS_BLOCK;
    case 248:
      return ACS_DEGREE;
    case 241:
      return ACS_PLMINUS;
    case 242:
      return ACS_GEQUAL;
    case 243:
      return ACS_LEQUAL;
    case 227:
      return ACS_PI;
    case 4:
      return ACS_DIAMOND;
    case 24:
    case 30:
      return ACS_UARROW;
    case 25:
    case 31:
      return ACS_DARROW;
    case 26:
    case 16:
      return ACS_RARROW;
    case 27:
    case 17:
      return ACS_LARROW;
    default:
      return 0;
  }
}

void TermDisplay::draw_cell(int k) {
  int row = k / SCR_COLS - skip_rows_, col = k % SCR_COLS;
  if (row < 0) return;
  put_cell(row, col, cells[k]);
}

void TermDisplay::put_cell(int row, int col, Cell c) {
  attr_t a;
  short pair;
  set_pair(c.attr, &a, &pair);
  if (utf8_) {
    wchar_t text[2] = {static_cast<wchar_t>(cp437_unicode[c.ch]), 0};
    cchar_t cc;
    setcchar(&cc, text, a, pair, nullptr);
    mvwadd_wch(stdscr, row, col, &cc);
  } else {
    chtype lc = line_char(c.ch);
    chtype ch = lc ? lc : static_cast<chtype>(static_cast<unsigned char>(cp437_ascii[c.ch]));
    mvwaddch(stdscr, row, col, ch | a | COLOR_PAIR(pair));
  }
}

void TermDisplay::check_size() {
  int rows, cols;
  getmaxyx(stdscr, rows, cols);
  bool small = rows < kNoticeRows || cols < SCR_COLS;
  int skip = rows < SCR_ROWS ? 1 : 0;
  if (small != too_small_ || skip != skip_rows_) redraw_all_ = true;
  too_small_ = small;
  skip_rows_ = skip;
}

void TermDisplay::size(int* rows, int* cols) {
  if (finished_) {
    *rows = SCR_ROWS;
    *cols = SCR_COLS;
    return;
  }
  getmaxyx(stdscr, *rows, *cols);
}

// The wide view at the terminal's top left, as far as the terminal reaches;
// the cursor is hidden over it.
void TermDisplay::present_view() {
  int rows, cols;
  getmaxyx(stdscr, rows, cols);
  if (redraw_all_ || shown_view_.size() != view.size()) {
    werase(stdscr);
    clearok(stdscr, TRUE);
    shown_view_.assign(view.size(), Cell{0, 0});
    redraw_all_ = false;
  }
  for (int r = 0; r < view_rows && r < rows; ++r)
    for (int c = 0; c < view_cols && c < cols; ++c) {
      size_t k = static_cast<size_t>(r * view_cols + c);
      if (view[k].ch == shown_view_[k].ch && view[k].attr == shown_view_[k].attr) continue;
      put_cell(r, c, view[k]);
      shown_view_[k] = view[k];
    }
  curs_set(0);
  wrefresh(stdscr);
}

void TermDisplay::present() {
  if (finished_) return;
  if (view_open) {
    present_view();
    return;
  }
  check_size();
  if (too_small_) {
    werase(stdscr);
    mvwaddstr(stdscr, 0, 0, "Please make the terminal at least 80 x 24.");
    curs_set(0);
    wrefresh(stdscr);
    redraw_all_ = true;  // everything again once it is big enough
    return;
  }
  if (redraw_all_) {
    werase(stdscr);
    clearok(stdscr, TRUE);
    for (int k = 0; k < SCR_CELLS; k++) {
      draw_cell(k);
      shown_[k] = cells[k];
    }
    redraw_all_ = false;
  } else {
    for (int k = 0; k < SCR_CELLS; k++)
      if (cells[k].ch != shown_[k].ch || cells[k].attr != shown_[k].attr) {
        draw_cell(k);
        shown_[k] = cells[k];
      }
  }
  int r = cursor_row - skip_rows_;
  if (cursor_row >= 0 && cursor_row < SCR_ROWS && cursor_col >= 0 && cursor_col < SCR_COLS &&
      r >= 0) {
    wmove(stdscr, r, cursor_col);
    curs_set(1);
  } else {
    curs_set(0);
  }
  wrefresh(stdscr);
}

void TermDisplay::pause_units(int count) {
  if (count < 2) return;
  long nanos = count * kNanosPerUnit;
  timespec ts{nanos / 1000000000L, nanos % 1000000000L};
  nanosleep(&ts, nullptr);
}

int TermDisplay::key_ready() {
  if (finished_ || signal_quit || decoder_.ready_count > 0) return 1;
  wtimeout(stdscr, 0);
  int ch = wgetch(stdscr);
  if (ch == ERR) return 0;
  ungetch(ch);
  return 1;
}

// The PC key code of a key curses recognised, or -2 for a key that has none.
int TermDisplay::translate(int k) {
  if (k >= KEY_F(1) && k <= KEY_F(10)) return KC_F1 + (k - KEY_F(1));
  if (k == KEY_F(11)) return KC_F11;
  if (k == KEY_F(12)) return KC_F12;
  if (k >= KEY_F(13) && k <= KEY_F(22)) return 256 + 84 + (k - KEY_F(13));  // shifted F1-F10
  switch (k) {
    case KEY_HOME:
    case KEY_A1:
    case KEY_FIND:
      return KC_HOME;
    case KEY_UP:
      return KC_UP;
    case KEY_PPAGE:
    case KEY_A3:
      return KC_PGUP;
    case KEY_LEFT:
      return KC_LEFT;
    case KEY_RIGHT:
      return KC_RIGHT;
    case KEY_END:
    case KEY_C1:
    case KEY_SELECT:
      return KC_END;
    case KEY_DOWN:
      return KC_DOWN;
    case KEY_NPAGE:
    case KEY_C3:
      return KC_PGDN;
    case KEY_IC:
      return KC_INS;
    case KEY_DC:
      return KC_DEL;
    case KEY_B2:
      return 256 + 76;
    case KEY_BACKSPACE:
      return KC_BACKSPACE;
    case KEY_ENTER:
      return KC_ENTER;
    case KEY_BTAB:
      return KC_SHIFT_TAB;
    default:
      return -2;
  }
}

int TermDisplay::read_key() {
  if (finished_) return kQuit;
  present();
  wtimeout(stdscr, 100);  // wakes up to answer SIGHUP and SIGTERM
  for (;;) {
    // Too small, there is nothing to type into until it is resized; only
    // Ctrl-C gets through, to leave.
    for (int code; (code = decoder_.take()) >= 0;) {
      unmapped = decoder_.taken_char;
      if (!too_small_ || code == KC_CTRL_C) return code;
    }
    if (signal_quit) return kQuit;
    int ch = wgetch(stdscr);
    if (ch == ERR) {
      decoder_.flush();  // a character begun but not finished by now never will be
    } else if (ch == KEY_RESIZE) {
      redraw_all_ = true;
      present();
      if (view_open) return KC_RESIZE;  // the program lays its view out again
    } else if (ch >= KEY_MIN) {
      int code = translate(ch);
      if (code >= 0) decoder_.key(code);
    } else {
      decoder_.feed(ch);
    }
  }
}

}  // namespace

Display* display_term_create() { return new TermDisplay(); }
