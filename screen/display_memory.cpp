// The in-memory display and keyboard for tests: readable cells, any adapter
// kind, keys fed from a list, and counters of writes, delays and bells.
#include "display.h"

#include <deque>

namespace {

// Stands in for the screen and keyboard without a terminal: drawing lands in the inherited cells,
// and the vid_memory_ and kbd_memory_ functions below reach the same object through memory() to
// set it up, feed it keys and read back the results.
class MemoryDisplay : public Display {
 public:
  int equipment() override { return equipment_bits; }
  int info_byte() override { return info; }
  void present() override {}
  void pause_units(int count) override {
    (void)count;
    // Counts calls, not units, and returns at once: pause_units(5) adds 1.
    delays++;
  }
  int key_ready() override { return 1; }  // an empty list reads as a quit
  int read_key() override {
    if (keys.empty()) return kQuit;
    int k = keys.front();
    keys.pop_front();
    // Both lists are popped together, and an ordinary key resets unmapped to 0. On an empty list
    // unmapped keeps its last value.
    unmapped = chars.front();
    chars.pop_front();
    return k;
  }
  void bell() override { beeps++; }
  void finish() override {}
  void size(int* r, int* c) override {
    *r = rows;
    *c = cols;
  }

  int equipment_bits = 0x20;  // colour adapter, 80 columns
  int info = 0;
  std::deque<int> keys;
  std::deque<char32_t> chars;  // the character of each key, for KC_UNMAPPED_CHAR
  long delays = 0;
  long beeps = 0;
  int rows = SCR_ROWS, cols = SCR_COLS;
};

// The cast holds only for the memory back end, so that one is selected first if another is in use.
MemoryDisplay& memory() {
  if (!display_is_memory()) vid_memory_select();
  return static_cast<MemoryDisplay&>(display());
}

}  // namespace

Display* display_memory_create() { return new MemoryDisplay(); }

void vid_memory_set_adapter(int kind) {
  switch (kind) {
    case 1:
      vid_memory_set_equipment(0x20, 0);
      break;
    case 0:
      vid_memory_set_equipment(0x30, 0);
      break;
    case -1:
      vid_memory_set_equipment(0x00, 0);
      break;
    // Differs from kind -1 only in the information byte.
    default:
      vid_memory_set_equipment(0x00, 1);
      break;
  }
}

void vid_memory_set_equipment(int equipment, int info_byte) {
  memory().equipment_bits = equipment;
  memory().info = info_byte;
}

const Cell* vid_memory_cells() { return memory().cells; }

// No range check: row must be 0 to 24 and col 0 to 79, so the last cell is 24 * 80 + 79 = 1999.
Cell vid_memory_cell(int row, int col) { return memory().cells[row * SCR_COLS + col]; }

// One byte per column in code page 437, not UTF-8.
std::string vid_memory_row_text(int row) {
  std::string s;
  for (int c = 0; c < SCR_COLS; c++) s += static_cast<char>(vid_memory_cell(row, c).ch);
  return s;
}

void vid_memory_cursor(int* row, int* col) {
  *row = memory().cursor_row;
  *col = memory().cursor_col;
}

long vid_memory_write_calls() { return memory().write_calls; }
long vid_memory_delays() { return memory().delays; }
long vid_memory_beeps() { return memory().beeps; }

void vid_memory_set_size(int rows, int cols) {
  memory().rows = rows;
  memory().cols = cols;
}

Cell vid_memory_view_cell(int row, int col) {
  const MemoryDisplay& m = memory();
  // A closed view, or a position outside it, reads as a blank with attribute 7.
  if (!m.view_open || row < 0 || row >= m.view_rows || col < 0 || col >= m.view_cols)
    return Cell{' ', 0x07};
  return m.view[static_cast<size_t>(row * m.view_cols + col)];
}

std::string vid_memory_view_row_text(int row) {
  std::string s;
  for (int c = 0; c < memory().view_cols; c++)
    s += static_cast<char>(vid_memory_view_cell(row, c).ch);
  return s;
}

void kbd_memory_feed(const std::vector<int>& codes) {
  for (int k : codes) {
    memory().keys.push_back(k);
    // A 0 for each key keeps the two lists the same length, which read_key relies on.
    memory().chars.push_back(0);
  }
}

void kbd_memory_feed_char(char32_t u) {
  // U+00E9 becomes key 130 with character 0; U+20AC, not in the code page, becomes
  // KC_UNMAPPED_CHAR with its own value kept. Codes below 0x80 skip the lookup, which would reject
  // 0x7F.
  int code = u < 0x80 ? int(u) : scr_char_from_unicode(u);
  memory().keys.push_back(code < 0 ? KC_UNMAPPED_CHAR : code);
  memory().chars.push_back(code < 0 ? u : 0);
}

int kbd_memory_pending() { return static_cast<int>(memory().keys.size()); }
