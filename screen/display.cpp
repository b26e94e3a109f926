// The cell array shared by both display back ends, and the choice between them.
#include "display.h"
#include "screen_internal.h"

#include <memory>

namespace {
// Owns the single display in use and carries out the cell operations common to both back ends. The
// display is created at its first use, as the terminal one unless vid_memory_select has chosen
// memory. References from display() last only until the object is replaced by that call or by
// scr_test_reset.
std::unique_ptr<Display> current_display;
bool memory_selected = false;
}  // namespace

Display::Display() {
  for (Cell& c : cells) c = Cell{' ', 0x07};
}

void Display::read(int row, int col, Cell* out, int count) {
  int first = row * SCR_COLS + col;
  for (int i = 0; i < count; i++) {
    int k = first + i;
    out[i] = (k >= 0 && k < SCR_CELLS) ? cells[k] : Cell{' ', 0x07};
  }
}

// Positions are linear, so a run past column 79 continues on the next row. Cells outside the array
// are dropped: row -1, column 78 gives first = -2, and in[2] lands in cell 0.
void Display::write(int row, int col, const Cell* in, int count) {
  write_calls++;
  int first = row * SCR_COLS + col;
  int lo = first < 0 ? 0 : first;
  int hi = first + count > SCR_CELLS ? SCR_CELLS : first + count;
  if (lo >= hi) return;
  for (int k = lo; k < hi; k++) cells[k] = in[k - first];
}

void Display::set_cursor(int row, int col) {
  cursor_row = row;
  cursor_col = col;
}

void Display::scroll(int top, int left, int bottom, int right, int lines, int attr, bool down) {
  if (top < 0) top = 0;
  if (left < 0) left = 0;
  if (bottom > SCR_ROWS - 1) bottom = SCR_ROWS - 1;
  if (right > SCR_COLS - 1) right = SCR_COLS - 1;
  if (top > bottom || left > right) return;
  int height = bottom - top + 1;
  if (lines <= 0 || lines > height) lines = height;  // 0 clears the whole rectangle
  Cell blank{' ', static_cast<uint8_t>(attr)};
  // Rows are filled in the scroll direction so that each source is read before it is overwritten.
  // Scrolling rows 0 to 4 up by 2 copies 2, 3, 4 to 0, 1, 2 and blanks 3 and 4.
  for (int i = 0; i < height; i++) {
    int dst = down ? bottom - i : top + i;
    int src = down ? dst - lines : dst + lines;
    bool from_inside = down ? src >= top : src <= bottom;
    for (int c = left; c <= right; c++)
      cells[dst * SCR_COLS + c] = from_inside ? cells[src * SCR_COLS + c] : blank;
  }
}

void vid_memory_select() {
  memory_selected = true;
  current_display.reset(display_memory_create());
}

Display& display() {
  if (!current_display) {
    current_display.reset(memory_selected ? display_memory_create() : display_term_create());
  }
  return *current_display;
}

bool display_is_memory() { return memory_selected; }

void display_finish_if_started() {
  if (current_display) current_display->finish();
}

void scr_test_reset() {
  win_table_reset();
  video_reset_state();
  kbd_reset_state();
  compose_reset_state();
  if (memory_selected) current_display.reset(display_memory_create());
}
