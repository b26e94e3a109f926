// The card's copy routines and its key: what reaches the record buffer and
// the search target from the screen copy.
#include "cardfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Puts text blank-filled into a screen field, as the forms leave it.
template <std::size_t N>
void set(char (&field)[N], const char* text) {
  std::memset(field, ' ', N - 1);
  std::memcpy(field, text, std::strlen(text));
  field[N - 1] = '\0';
}

template <std::size_t N>
bool is_blank_field(const char (&field)[N]) {
  return std::string(field, N) == std::string(N - 1, ' ') + '\0';
}

TEST(CardCopy, ClearBlanksEveryTextButKeepsTheCardNumber) {
  std::memset(&card_screen, 'Q', sizeof card_screen);
  card_screen.card_number = 0x1234;
  card_clear();
  const CardScreen& s = card_screen;
  EXPECT_EQ(s.card_number, 0x1234);
  EXPECT_EQ(s.card_type, 'D');
  EXPECT_TRUE(
      is_blank_field(s.last_name) && is_blank_field(s.first_name) && is_blank_field(s.date_stamp) &&
      is_blank_field(s.time_stamp) && is_blank_field(s.list_1) && is_blank_field(s.list_2) &&
      is_blank_field(s.company) && is_blank_field(s.street_1) && is_blank_field(s.street_2) &&
      is_blank_field(s.city) && is_blank_field(s.province) && is_blank_field(s.postal_code) &&
      is_blank_field(s.number_1) && is_blank_field(s.notes_1) && is_blank_field(s.notes_2) &&
      is_blank_field(s.street_3) && is_blank_field(s.number_2) && is_blank_field(s.email));
}

TEST(CardCopy, RecordRoundTripKeepsEveryByteAndZeroesTheFlag) {
  unsigned char pattern[sizeof(CardScreen)];
  for (std::size_t i = 0; i < sizeof pattern; ++i)
    pattern[i] = static_cast<unsigned char>(i * 7 + 1);
  std::memcpy(&card_screen, pattern, sizeof pattern);
  std::memset(&card_record, 0xFF, sizeof card_record);  // a deleted slot's mark

  card_to_record();
  EXPECT_EQ(card_record.record_flag, 0);
  EXPECT_EQ(0,
            std::memcmp(reinterpret_cast<const char*>(&card_record) + 2, pattern, sizeof pattern));
  // Fields keep their places: last_name at 2, street_3 at 266, the number at 42.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&card_record)[266], pattern[264]);

  std::memset(&card_screen, 0, sizeof card_screen);
  card_from_record();
  EXPECT_EQ(0, std::memcmp(&card_screen, pattern, sizeof pattern));
}

struct KeyCase {
  const char* last;
  const char* first;
  uint16_t number;
  const char expected[CARD_KEY_LENGTH + 1];  // 10 key bytes (+ NUL of the literal)
};

class CardKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CardKey, IsBuiltFromTheScreenCopyInStoredOrder) {
  const KeyCase& c = GetParam();
  card_clear();
  set(card_screen.last_name, c.last);
  set(card_screen.first_name, c.first);
  card_screen.card_number = c.number;
  // The record buffer holds another card; the key must not come from it.
  std::memset(&card_record, 'Z', sizeof card_record);
  card_make_key();
  EXPECT_EQ(std::string(card_key, CARD_KEY_LENGTH), std::string(c.expected, CARD_KEY_LENGTH));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardKey,
    ::testing::Values(KeyCase{"Smithers", "Jonathan", 0x0102,
                              "SmitJona\x02\x01"},                      // low byte first
                      KeyCase{"Li", "Al", 0x3000, "Li  Al  \x00\x30"},  // short names: blank fill
                      KeyCase{"mcKay", "ann", 7, "mcKaann \x07\x00"},   // no case change
                      KeyCase{"", "", 0, "        \x00\x00"}));

}  // namespace
