// The three entry forms of the card screen: search, add and update.
#include "card_colors.h"
#include "cardfile.h"
#include "forms.h"

#include <cstring>

namespace {

const char NAME_PICTURE[] = "Xxxxxxxxxxxxxxxxxxx";
const char STREET_PICTURE[] = "xxxxxxxxxxxxxxxxxxx";
const char NUMBER_PICTURE[] = "(999)-999-9999";
const char LIST_PICTURE[] = "XXXXXXXX";
const char NOTES_PICTURE[] = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";  // 39
static_assert(sizeof NOTES_PICTURE == 40, "a notes line edits 39 characters");

void field(int row, int col, char* value, const char* picture, int edit_color) {
    form_add_field(row, col, value, picture, nullptr, nullptr, 0, edit_color, CARD_ATTR_VALUE);
}

void name_fields() {
    field(1, 9, card_screen.first_name, NAME_PICTURE, CARD_ATTR_EDIT);
    field(1, 36, card_screen.last_name, NAME_PICTURE, CARD_ATTR_EDIT);
}

// The fields of the update form, then the stamps and the notes lines; the
// stamps are taken when the form opens.
void detail_fields_and_run() {
    CardScreen& s = card_screen;
    field(3, 9, s.company, NAME_PICTURE, CARD_ATTR_EDIT);
    field(4, 9, s.street_1, STREET_PICTURE, CARD_ATTR_EDIT);
    field(5, 9, s.street_2, STREET_PICTURE, CARD_ATTR_EDIT);
    field(6, 9, s.street_3, STREET_PICTURE, CARD_ATTR_EDIT);
    field(7, 9, s.city, NAME_PICTURE, CARD_ATTR_EDIT);
    field(8, 9, s.province, "XX", CARD_ATTR_EDIT);
    field(8, 22, s.postal_code, "xxxxxxx", CARD_ATTR_EDIT);
    field(3, 36, s.number_1, NUMBER_PICTURE, CARD_ATTR_EDIT);
    field(4, 36, s.number_2, NUMBER_PICTURE, CARD_ATTR_EDIT);
    field(5, 36, s.list_1, LIST_PICTURE, CARD_ATTR_EDIT);
    field(6, 36, s.list_2, LIST_PICTURE, CARD_ATTR_EDIT);

    fmt_date_stamp(s.date_stamp);
    scr_print_at(7, 36, s.date_stamp, CARD_ATTR_VALUE);
    char time[12];
    fmt_time_stamp(time);
    std::memcpy(s.time_stamp, time, 8);  // hours to seconds
    s.time_stamp[8] = '\0';
    scr_print_at(8, 36, s.time_stamp, CARD_ATTR_VALUE);

    field(10, 9, s.notes_1, NOTES_PICTURE, CARD_ATTR_EDIT_NOTES);
    field(11, 9, s.notes_2, NOTES_PICTURE, CARD_ATTR_EDIT_NOTES);
    card_show_message(CARD_MSG_CLEAR);
    form_read();
}

}  // namespace

void card_search_form() {
    name_fields();
    card_show_message(CARD_MSG_CLEAR);
    form_read();
}

void card_add_form() {
    name_fields();
    detail_fields_and_run();
}

void card_update_form() {
    detail_fields_and_run();
}
