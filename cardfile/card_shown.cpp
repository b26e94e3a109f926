// The card on the screen with its extended record: read with it, and shown
// with it, each field with the value in full as far as it fits.
#include <cstring>

#include "cardfile.h"
#include "isam.h"

CardExt card_shown_ext;
CardRecord card_shown_card;

void card_take_shown() {
  int16_t error = isam_error, file = isam_error_file;
  if (card_ext_read(&card_record, &card_shown_ext) != 0) card_shown_ext = CardExt();
  card_shown_card = card_record;
  card_from_record();
  isam_error = error;
  isam_error_file = file;
}

void card_forget_shown_ext() { card_shown_ext = CardExt(); }

CardRecord card_screen_as_record() {
  CardRecord c;
  c.record_flag = 0;
  std::memcpy(reinterpret_cast<char*>(&c) + offsetof(CardRecord, last_name), &card_screen,
              sizeof card_screen);
  return c;
}

std::string card_fit_shown(const std::string& utf8, std::size_t columns) {
  bool changed = false;
  std::string text = card_ext_to_cp437(utf8, &changed);
  if (text.size() > columns) {
    text.resize(columns - 1);
    text.push_back(char(CARD_CUT_MARK));
  }
  return text;
}

bool card_shown_field(int field, std::size_t columns, std::string* text) {
  // What the record holds stands for the card as read: a field the screen
  // holds otherwise (an edit under way) has only its own value.
  CardRecord now = card_screen_as_record();
  CardExt ext = card_shown_ext;
  card_ext_drop_changed(now, card_shown_card, &ext);
  std::string full;
  if (!card_ext_field_text(now, ext, field, &full)) return false;
  *text = card_fit_shown(full, columns);
  return true;
}
