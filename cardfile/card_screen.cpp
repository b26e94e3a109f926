// The card screen: labels, the notes box, the field values and the message line.
#include "card_colors.h"
#include "cardfile.h"

#include "isam.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int MESSAGE_ROW = 13;
constexpr int MESSAGE_COL = 32;

// Prints a field up to its terminator, but never past its own width, so a
// record that arrives without a NUL cannot run into the next field.
// padded: blanks to the field's width, so a card whose field is empty
// (NUL bytes) shows it blank.
void show_text(int row, int col, const char* field, std::size_t width, bool padded = false) {
  char text[64];
  std::size_t len = strnlen(field, std::min(width - 1, sizeof text - 1));
  std::memcpy(text, field, len);
  if (padded)
    while (len < width - 1 && len < sizeof text - 1) text[len++] = ' ';
  text[len] = '\0';
  scr_print_at(row, col, text, CARD_ATTR_VALUE);
}

template <std::size_t N>
void show_value(int row, int col, const char (&field)[N]) {
  show_text(row, col, field, N);
}

}  // namespace

namespace {
// Columns of the message row from the left edge of the notes box to its right.
constexpr int WORDS_COL = 1;
constexpr int WORDS_WIDTH = 54;
bool words_shown = false;  // card_show_words covers the row
}  // namespace

void card_show_message(const char* text) {
  if (words_shown) {
    std::string blank(WORDS_WIDTH, ' ');
    scr_print_at(MESSAGE_ROW, WORDS_COL, blank.c_str(), CARD_ATTR_TEXT);
    words_shown = false;
  }
  scr_print_at(MESSAGE_ROW, MESSAGE_COL, text, CARD_ATTR_TEXT);
}

std::string card_refusal_text(int code) {
  // Blank-filled to the line's width, so the words cover what was there.
  char text[CARD_MESSAGE_WIDTH + 1];
  std::snprintf(text, sizeof text, "%-*.*s", CARD_MESSAGE_WIDTH, CARD_MESSAGE_WIDTH,
                isam_strerror_short(code));
  return text;
}

void card_show_refusal(int code) { card_show_message(card_refusal_text(code).c_str()); }

void card_show_words(const std::string& words) {
  std::string row = words.substr(0, WORDS_WIDTH);
  row.resize(WORDS_WIDTH, ' ');
  scr_print_at(MESSAGE_ROW, WORDS_COL, row.c_str(), CARD_ATTR_TEXT);
  words_shown = true;
}

void card_draw_form() {
  scr_clear();
  scr_box(9, 1, 12, 54, BOX_SINGLE, CARD_ATTR_TEXT);
  scr_fill(10, 2, 11, 53, color_current);

  struct Label {
    int row, col;
    const char* text;
  };
  static const Label labels[] = {
      {1, 1, "First"},      {1, 30, "Last"},  {2, 1, "E-mail"}, {3, 1, "Company"},
      {3, 30, "Num 1"},     {4, 1, "Street"}, {4, 30, "Num 2"}, {5, 30, "List1    "},
      {6, 30, "List2    "}, {7, 1, "City"},   {7, 30, "Date"},
  };
  for (const Label& l : labels) scr_print_at(l.row, l.col, l.text, CARD_ATTR_TEXT);
  show_value(7, 36, card_screen.date_stamp);
  scr_print_at(8, 1, "Prov/ST", CARD_ATTR_TEXT);
  scr_print_at(8, 13, "Code/Zip", CARD_ATTR_TEXT);
  scr_print_at(8, 30, "Time", CARD_ATTR_TEXT);
  show_value(8, 36, card_screen.time_stamp);
  scr_print_at(9, 1, "Notes", CARD_ATTR_TEXT);  // over the box's top left corner
  scr_print_at(10, 6, "1.", CARD_ATTR_TEXT);
  scr_print_at(11, 6, "2.", CARD_ATTR_TEXT);
  card_show_message(CARD_MSG_CLEAR);
}

int card_field_number(std::size_t offset) {
  for (int i = 0; i < CARD_FIELD_COUNT; ++i)
    if (card_fields[i].offset == offset) return i;
  return -1;
}

void card_show_fields() {
  const CardScreen& s = card_screen;
  for (const CardFormField& f : card_form_fields) {
    // A value the extended record holds otherwise than the field, as far as
    // it fits, marked where it is cut.
    std::string full;
    if (card_shown_field(card_field_number(f.offset), f.width - 1, &full)) {
      full.resize(f.width - 1, ' ');
      show_text(f.row, f.col, full.c_str(), f.width);
      continue;
    }
    // The screen copy lies two bytes before the record's fields.
    const char* value =
        reinterpret_cast<const char*>(&s) + f.offset - offsetof(CardRecord, last_name);
    // The e-mail address came after the other fields: cards stored
    // before it hold NUL bytes there, and show it blank all the same.
    show_text(f.row, f.col, value, f.width, f.offset == offsetof(CardRecord, email));
  }
  show_value(7, 36, s.date_stamp);
  show_value(8, 36, s.time_stamp);
  card_show_message(CARD_MSG_CLEAR);
}
