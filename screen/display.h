// The display and keyboard back end: what stands in for PC video memory, the
// BIOS cursor and scroll services, the console and the bell.
#pragma once

#include "screen.h"

#include <vector>

// Video memory is an 80 x 25 array of cells owned by the back end; the base
// class keeps it and implements the copy and scroll services on it, so both
// back ends agree on them. The terminal back end draws the cells that changed
// whenever the program waits (present, pause_units, read_key) and at finish.
class Display {
 public:
  virtual ~Display() = default;

  // Equipment bits (mask 0x30) and the information byte of the adapter.
  virtual int equipment() = 0;
  virtual int info_byte() = 0;

  void read(int row, int col, Cell* cells, int count);
  virtual void write(int row, int col, const Cell* cells, int count);
  void set_cursor(int row, int col);  // row 25, column 81 hides it
  // lines 0 clears the rectangle; the lines scrolled in get attr.
  void scroll(int top, int left, int bottom, int right, int lines, int attr, bool down);

  virtual void present() = 0;               // show what changed
  virtual void pause_units(int count) = 0;  // an effect delay of count units
  virtual int key_ready() = 0;              // non-zero when read_key will not wait
  virtual int read_key() = 0;               // draws, waits; a PC key code, or kQuit
  virtual void bell() = 0;
  virtual void finish() = 0;                    // restore the terminal; idempotent
  virtual void size(int* rows, int* cols) = 0;  // the terminal's, in cells
  virtual void view_shown_or_hidden() {}        // the wide view opened or closed

  static constexpr int kQuit = -1;  // SIGHUP/SIGTERM, or no more keys

  Cell cells[SCR_CELLS];
  int cursor_row = 0, cursor_col = 0;
  long write_calls = 0;
  // The character of the last KC_UNMAPPED_CHAR that read_key returned; 0 for
  // a broken sequence.
  char32_t unmapped = 0;

  // The wide view, shown in place of the cells while open.
  std::vector<Cell> view;
  int view_rows = 0, view_cols = 0;
  bool view_open = false;

 protected:
  Display();
};

// The back end in use: the memory one once vid_memory_select ran, else the
// terminal, started at the first use.
Display& display();
Display* display_memory_create();
bool display_is_memory();
// Restores the terminal if a back end has been started; never starts one.
void display_finish_if_started();
Display* display_term_create();
