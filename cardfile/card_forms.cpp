// The entry forms of the card screen: search, add, update and rename. Each
// returns the key that ended it (Ctrl-X: cancelled, the values put back).
#include "card_colors.h"
#include "cardfile.h"
#include "forms.h"

#include <cstddef>
#include <cstring>

namespace {

char* screen_value(const CardFormField& f) {
  // The screen copy lies two bytes before the record's fields.
  return reinterpret_cast<char*>(&card_screen) + f.offset - offsetof(CardRecord, last_name);
}

void add_fields(int first, int last) {
  for (int i = first; i < last; ++i) {
    const CardFormField& f = card_form_fields[i];
    form_add_field(int16_t(f.row), int16_t(f.col), screen_value(f), f.picture, nullptr, nullptr, 0,
                   f.notes ? CARD_ATTR_EDIT_NOTES : CARD_ATTR_EDIT, CARD_ATTR_VALUE);
  }
}

void name_fields() { add_fields(0, CARD_FORM_NAME_FIELDS); }

// The stamps are taken when the form opens; then every field but the names.
int detail_fields_and_run(const char* message) {
  CardScreen& s = card_screen;
  fmt_date_stamp(s.date_stamp);
  scr_print_at(7, 36, s.date_stamp, CARD_ATTR_VALUE);
  char time[12];
  fmt_time_stamp(time);
  std::memcpy(s.time_stamp, time, 8);  // hours to seconds
  s.time_stamp[8] = '\0';
  scr_print_at(8, 36, s.time_stamp, CARD_ATTR_VALUE);

  add_fields(CARD_FORM_NAME_FIELDS, CARD_FORM_FIELD_COUNT);
  card_show_message(message);
  return form_read();
}

int names_and_run() {
  name_fields();
  card_show_message(CARD_MSG_CLEAR);
  return form_read();
}

}  // namespace

int card_search_form() { return names_and_run(); }

int card_add_form() {
  name_fields();
  return detail_fields_and_run(CARD_MSG_CLEAR);
}

int card_update_form(const char* message) { return detail_fields_and_run(message); }

int card_rename_form() { return names_and_run(); }
