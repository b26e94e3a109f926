// The card's record buffer, screen copy and search target, and the routines
// that copy a card between them and build its key.
#include "cardfile.h"

#include <cstring>

CardRecord card_record;
CardScreen card_screen;
char card_key[CARD_KEY_LENGTH];

namespace {

// width - 1 blanks and a NUL in the last byte.
template <std::size_t N>
void blank(char (&field)[N]) {
  std::memset(field, ' ', N - 1);
  field[N - 1] = '\0';
}

}  // namespace

void card_clear() {
  CardScreen& s = card_screen;
  blank(s.last_name);
  blank(s.first_name);
  blank(s.date_stamp);
  blank(s.time_stamp);
  s.card_type = 'D';
  blank(s.list_1);
  blank(s.list_2);
  blank(s.company);
  blank(s.street_1);
  blank(s.street_2);
  blank(s.city);
  blank(s.province);
  blank(s.postal_code);
  blank(s.number_1);
  blank(s.notes_1);
  blank(s.notes_2);
  blank(s.street_3);
  blank(s.number_2);
  blank(s.email);
}

namespace {

// The screen copy has the record's layout from last_name on (asserted in the
// header), so each copy is one block over all the fields.
char* record_fields() {
  return reinterpret_cast<char*>(&card_record) + offsetof(CardRecord, last_name);
}

}  // namespace

void card_to_record() {
  card_record.record_flag = 0;
  std::memcpy(record_fields(), &card_screen, sizeof card_screen);
}

void card_from_record() { std::memcpy(&card_screen, record_fields(), sizeof card_screen); }

void card_make_key() {
  std::memcpy(card_key, card_screen.last_name, 4);
  std::memcpy(card_key + 4, card_screen.first_name, 4);
  std::memcpy(card_key + 8, &card_screen.card_number, 2);
}

void card_key_of(const CardRecord& card, char key[CARD_KEY_LENGTH]) {
  std::memcpy(key, card.last_name, 4);
  std::memcpy(key + 4, card.first_name, 4);
  std::memcpy(key + 8, &card.card_number, 2);
}
