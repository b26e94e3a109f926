// The help panel, the request panel and the message line of the tool window.
#include <string>

#include "forms.h"
#include "peltro.h"
#include "screen.h"

namespace {

constexpr int YELLOW = 0x1E;       // yellow on blue: text
constexpr int BRIGHT_CYAN = 0x1B;  // bright cyan on blue: names
constexpr int BRIGHT_BLUE = 0x19;  // bright blue on blue: keys without a use

// The message line: row 14 from column 6, 22 characters.
constexpr int MESSAGE_ROW = 14;
// Columns 6 to 27: a full 22-character message ends just inside the right edge of the boxes at
// column 28.
constexpr int MESSAGE_COL = 6;
// Messages are padded to the full width so that each one covers whatever the line held before.
const char MESSAGE_BLANK[] = "                      ";
const char MESSAGE_DONE[] = "Request completed...  ";
// sizeof counts the terminating NUL, hence 23 for 22 characters.
static_assert(sizeof MESSAGE_BLANK == 23 && sizeof MESSAGE_DONE == 23, "22-character message line");
// This text is a pointer, whose sizeof says nothing of its length, so its characters are counted
// instead, without the NUL.
static_assert(std::char_traits<char>::length(XTR_MSG_CANCELLED) == 22, "22-character message line");

struct Text {
  int row, col;
  const char* text;
  int attr;
};

const Text help_texts[] = {
    {1, 1, "F1 = Help", YELLOW},
    {1, 15, "F2 = Move", YELLOW},
    {2, 1, "F3 = Ascii", YELLOW},
    {2, 15, "F4 = Comma", YELLOW},
    {3, 1, "F5 = Mail", YELLOW},
    {3, 15, "F6 = n/a", BRIGHT_BLUE},
    {4, 1, "F7 = n/a", BRIGHT_BLUE},
    {4, 15, "F8 = n/a", BRIGHT_BLUE},
    {5, 1, "F9 = n/a", BRIGHT_BLUE},
    {5, 15, "F0 = Exit", YELLOW},
    {6, 1, "^X = Cancel", YELLOW},
    // credits, inside the box
    {8, 2, "Another", YELLOW},
    {8, 10, "VORLENTA", BRIGHT_CYAN},
    {8, 19, "program.", YELLOW},
    {9, 2, "This program is part of", YELLOW},
    {10, 2, "the", YELLOW},
    {10, 6, "ORVANE", BRIGHT_CYAN},
    {10, 14, "system by...", YELLOW},
    {12, 2, "QUARROW", BRIGHT_CYAN},
    {MESSAGE_ROW, MESSAGE_COL, "Any key to continue...", YELLOW},
};

// Row 12 is shared with the name entry: its 12 characters start at column 9 and end at 20, clear
// of the version at 24.
const Text request_texts[] = {
    {1, 1, "ORVANE data extraction", YELLOW},
    {2, 1, "tool.", YELLOW},
    {4, 1, "Select your PELTRO req-", YELLOW},
    {5, 1, "uest and enter the output", YELLOW},
    {6, 1, "file name below.", YELLOW},
    {8, 4, "(Depress F1 for Help)", YELLOW},
    {11, 2, "File", YELLOW},
    {12, 2, "Name", YELLOW},
    {12, 24, XTR_VERSION_LABEL, BRIGHT_BLUE},
    {MESSAGE_ROW, MESSAGE_COL, MESSAGE_BLANK, YELLOW},
};

// N comes from the array itself, so a table can gain a row without a count to update.
template <size_t N>
void print_all(const Text (&texts)[N]) {
  for (const Text& t : texts) scr_print_at(t.row, t.col, t.text, t.attr);
}

}  // namespace

void xtr_help_panel() {
  scr_clear();
  scr_box(7, 0, 13, 28, BOX_DOUBLE, YELLOW);
  // Fill before printing: the credits lie in these rows and would be wiped by a later fill.
  scr_fill(8, 1, 12, 27, color_current);  // the window colour
  print_all(help_texts);
  // The key is dropped and nothing is redrawn; the request panel has to be drawn again afterwards.
  kbd_getkey();
}

void xtr_request_panel() {
  scr_clear();
  scr_box(10, 0, 13, 28, BOX_DOUBLE, BRIGHT_CYAN);
  scr_fill(11, 1, 12, 27, color_current);
  print_all(request_texts);
}

void xtr_show_message(const char* text) { scr_print_at(MESSAGE_ROW, MESSAGE_COL, text, YELLOW); }

void xtr_show_done() { xtr_show_message(MESSAGE_DONE); }
