// The card record as the data file holds it, the file numbers of a card file
// set, the record's fields as the forms edit them, and the key and card numbers
// of a new card: what every program that reads or writes cards shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// The card record: the data file's 342-byte record.
//
// Every text field holds its text blank-filled to width - 1 characters and a
// NUL in its last byte. The 16-bit words are stored low byte first.
//
//   OFFSET SIZE FIELD         DESCRIPTION
//        0    2 record_flag   0 in every live card (0xFF in byte 0 marks a
//                             deleted record, see the data-file layer)
//        2   20 last_name     19 characters
//       22   20 first_name    19 characters
//       42    2 card_number   makes the key unique, low byte first
//       44    9 date_stamp    MM/DD/YY of the last add or update
//       53    9 time_stamp    HH:MM:SS of the last add or update
//       62    1 card_type     'D'; no terminator
//       63    9 list_1        list code 1, 8 characters
//       72    9 list_2        list code 2, 8 characters
//       81   20 company
//      101   20 street_1      first address line
//      121   20 street_2      second address line
//      141   20 city
//      161    3 province      2 characters
//      164    7 postal_code   6 characters
//      171   15 number_1      (999)-999-9999
//      186   40 notes_1       39 characters
//      226   40 notes_2       39 characters
//      266   20 street_3      third address line
//      286   15 number_2      (999)-999-9999
//      301   41 email         e-mail address, 40 characters; 40 blanks for none
// ---------------------------------------------------------------------------
struct CardRecord {
  uint16_t record_flag;
  char last_name[20];
  char first_name[20];
  uint16_t card_number;
  char date_stamp[9];
  char time_stamp[9];
  char card_type;
  char list_1[9];
  char list_2[9];
  char company[20];
  char street_1[20];
  char street_2[20];
  char city[20];
  char province[3];
  char postal_code[7];
  char number_1[15];
  char notes_1[40];
  char notes_2[40];
  char street_3[20];
  char number_2[15];
  char email[41];
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the card record's 16-bit words are stored low byte first");
static_assert(sizeof(CardRecord) == 342, "card record is 342 bytes");
static_assert(offsetof(CardRecord, record_flag) == 0, "record layout");
static_assert(offsetof(CardRecord, last_name) == 2, "record layout");
static_assert(offsetof(CardRecord, first_name) == 22, "record layout");
static_assert(offsetof(CardRecord, card_number) == 42, "record layout");
static_assert(offsetof(CardRecord, date_stamp) == 44, "record layout");
static_assert(offsetof(CardRecord, time_stamp) == 53, "record layout");
static_assert(offsetof(CardRecord, card_type) == 62, "record layout");
static_assert(offsetof(CardRecord, list_1) == 63, "record layout");
static_assert(offsetof(CardRecord, list_2) == 72, "record layout");
static_assert(offsetof(CardRecord, company) == 81, "record layout");
static_assert(offsetof(CardRecord, street_1) == 101, "record layout");
static_assert(offsetof(CardRecord, street_2) == 121, "record layout");
static_assert(offsetof(CardRecord, city) == 141, "record layout");
static_assert(offsetof(CardRecord, province) == 161, "record layout");
static_assert(offsetof(CardRecord, postal_code) == 164, "record layout");
static_assert(offsetof(CardRecord, number_1) == 171, "record layout");
static_assert(offsetof(CardRecord, notes_1) == 186, "record layout");
static_assert(offsetof(CardRecord, notes_2) == 226, "record layout");
static_assert(offsetof(CardRecord, street_3) == 266, "record layout");
static_assert(offsetof(CardRecord, number_2) == 286, "record layout");
static_assert(offsetof(CardRecord, email) == 301, "record layout");

// File and index numbers of the card file set, the same in both programs.
constexpr int CARD_DATA_FILE = 2;  // data file of cards
constexpr int CARD_INDEX = 1;      // 10-byte unique key over the data file
constexpr int CARD_KEY_LENGTH = 10;
constexpr const char* CARD_PARAM_FILE = "ORVANE.DDL";

// The parameter file of the set in folder dir; CARD_PARAM_FILE for "".
inline std::string card_param_file_in(const std::string& dir) {
  if (dir.empty()) return CARD_PARAM_FILE;
  return dir + (dir.back() == '/' ? "" : "/") + CARD_PARAM_FILE;
}

// The card's fields as the card screen shows them and the forms edit them.
// The forms, the screen and `cardset import` all take the pictures from here.
struct CardFormField {
  const char* name;     // the record field's name
  std::size_t offset;   // in CardRecord
  std::size_t width;    // bytes in the record, the NUL included
  int row, col;         // where the value stands in the card window
  const char* picture;  // what the add and update forms edit it with
  bool notes;           // edited in the notes lines' colours
};
constexpr int CARD_FORM_FIELD_COUNT = 16;
// In form order: first and last name, then the update form's fields, e-mail last.
extern const CardFormField card_form_fields[CARD_FORM_FIELD_COUNT];
constexpr int CARD_FORM_NAME_FIELDS = 2;  // the first two: what Search edits

// The card's text fields by number, as the exports and the extended record
// name them: the 17 of the export tool's Comma and Ascii layouts, then e-mail.
struct CardField {
  const char* name;    // the record field's name; the column of CSV with a header
  std::size_t offset;  // in CardRecord
  std::size_t width;   // bytes in the record, the NUL included
};
enum CardFieldNumber {
  CF_FIRST,
  CF_LAST,
  CF_COMPANY,
  CF_STREET_1,
  CF_STREET_2,
  CF_STREET_3,
  CF_CITY,
  CF_PROVINCE,
  CF_POSTAL,
  CF_NUMBER_1,
  CF_NUMBER_2,
  CF_LIST_1,
  CF_LIST_2,
  CF_DATE,
  CF_TIME,
  CF_NOTES_1,
  CF_NOTES_2,
  CF_EMAIL,
  CARD_FIELD_COUNT
};
constexpr int CARD_COMMA_FIELD_COUNT = 17;  // the fields the export tool's layouts know
extern const CardField card_fields[CARD_FIELD_COUNT];

// The key of a card read from the set: last_name[0..3], first_name[0..3],
// card_number.
void card_key_of(const CardRecord& card, char key[CARD_KEY_LENGTH]);

// The card-number generator: the card program seeds it with 1000 at start-up,
// so every run draws the same sequence; values 0 to 32767.
void card_seed_numbers(uint32_t seed);
int card_next_number();
