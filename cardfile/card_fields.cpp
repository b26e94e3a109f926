// The tables of the card's fields: the editable ones with their positions and
// pictures, and every text field by number.
#include "cardfile.h"

namespace {

// A picture is all that form_add_field gets about a field's length, as no width goes with it, so
// each picture must fit its record field with the NUL left over.
constexpr const char NAME_PICTURE[] = "Xxxxxxxxxxxxxxxxxxx";
constexpr const char STREET_PICTURE[] = "xxxxxxxxxxxxxxxxxxx";
constexpr const char NUMBER_PICTURE[] = "(999)-999-9999";
constexpr const char LIST_PICTURE[] = "XXXXXXXX";
constexpr const char NOTES_PICTURE[] = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
constexpr const char EMAIL_PICTURE[] = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
// sizeof counts the closing NUL: 39 characters and the NUL make 40.
static_assert(sizeof NOTES_PICTURE == 40, "a notes line edits 39 characters");
static_assert(sizeof EMAIL_PICTURE == sizeof(CardRecord::email),
              "the e-mail address edits 40 characters");

}  // namespace

// Name, offset and width of a record field: the name needs the preprocessor.
#define CARD_FIELD(f) #f, offsetof(CardRecord, f), sizeof(CardRecord::f)

// Order matters: the forms split this table by index at CARD_FORM_NAME_FIELDS, so the names must
// stay first, and fields join a form in table order, email last although it stands on row 2. Find
// searches just these fields. Column 36 of rows 7 and 8 stays free for the date and time stamps
// the form prints there.
const CardFormField card_form_fields[CARD_FORM_FIELD_COUNT] = {
    {CARD_FIELD(first_name), 1, 9, NAME_PICTURE, false},
    {CARD_FIELD(last_name), 1, 36, NAME_PICTURE, false},
    {CARD_FIELD(company), 3, 9, NAME_PICTURE, false},
    {CARD_FIELD(street_1), 4, 9, STREET_PICTURE, false},
    {CARD_FIELD(street_2), 5, 9, STREET_PICTURE, false},
    {CARD_FIELD(street_3), 6, 9, STREET_PICTURE, false},
    {CARD_FIELD(city), 7, 9, NAME_PICTURE, false},
    {CARD_FIELD(province), 8, 9, "XX", false},
    {CARD_FIELD(postal_code), 8, 22, "xxxxxxx", false},
    {CARD_FIELD(number_1), 3, 36, NUMBER_PICTURE, false},
    {CARD_FIELD(number_2), 4, 36, NUMBER_PICTURE, false},
    {CARD_FIELD(list_1), 5, 36, LIST_PICTURE, false},
    {CARD_FIELD(list_2), 6, 36, LIST_PICTURE, false},
    {CARD_FIELD(notes_1), 10, 9, NOTES_PICTURE, true},
    {CARD_FIELD(notes_2), 11, 9, NOTES_PICTURE, true},
    {CARD_FIELD(email), 2, 9, EMAIL_PICTURE, false},
};

// The stamps sit before the notes here, so an index does not carry over from card_form_fields:
// notes_1 is at 13 there and at 15 here.
const CardField card_fields[CARD_FIELD_COUNT] = {
    {CARD_FIELD(first_name)}, {CARD_FIELD(last_name)},  {CARD_FIELD(company)},
    {CARD_FIELD(street_1)},   {CARD_FIELD(street_2)},   {CARD_FIELD(street_3)},
    {CARD_FIELD(city)},       {CARD_FIELD(province)},   {CARD_FIELD(postal_code)},
    {CARD_FIELD(number_1)},   {CARD_FIELD(number_2)},   {CARD_FIELD(list_1)},
    {CARD_FIELD(list_2)},     {CARD_FIELD(date_stamp)}, {CARD_FIELD(time_stamp)},
    {CARD_FIELD(notes_1)},    {CARD_FIELD(notes_2)},    {CARD_FIELD(email)},
};
#undef CARD_FIELD
