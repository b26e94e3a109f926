// The column names that other address books and mail clients write in their
// CSV exports, and the card field each stands for. Where a file has several
// columns for one field (a business and a home address), a row takes the
// first of them that holds a value, in the order of this table.
#include "card_text.h"

namespace {

const FieldAlias csv_aliases[] = {
    {"First Name", CF_FIRST},
    {"Given Name", CF_FIRST},
    {"Last Name", CF_LAST},
    {"Family Name", CF_LAST},
    {"Surname", CF_LAST},
    {"Company", CF_COMPANY},
    {"Organization", CF_COMPANY},
    {"Organization Name", CF_COMPANY},
    {"Organization 1 - Name", CF_COMPANY},
    {"E-mail Address", CF_EMAIL},
    {"Primary Email", CF_EMAIL},
    {"E-mail 1 - Value", CF_EMAIL},
    {"Email", CF_EMAIL},
    {"E-mail", CF_EMAIL},
    {"Email Address", CF_EMAIL},
    {"Business Phone", CF_NUMBER_1},
    {"Work Phone", CF_NUMBER_1},
    {"Phone 1 - Value", CF_NUMBER_1},
    {"Phone", CF_NUMBER_1},
    {"Home Phone", CF_NUMBER_2},
    {"Mobile Phone", CF_NUMBER_2},
    {"Mobile Number", CF_NUMBER_2},
    {"Phone 2 - Value", CF_NUMBER_2},
    {"Business Street", CF_STREET_1},
    {"Work Address", CF_STREET_1},
    {"Home Street", CF_STREET_1},
    {"Home Address", CF_STREET_1},
    {"Address 1 - Street", CF_STREET_1},
    {"Street", CF_STREET_1},
    {"Business Street 2", CF_STREET_2},
    {"Work Address 2", CF_STREET_2},
    {"Home Street 2", CF_STREET_2},
    {"Home Address 2", CF_STREET_2},
    {"Address 1 - Extended Address", CF_STREET_2},
    {"Business Street 3", CF_STREET_3},
    {"Home Street 3", CF_STREET_3},
    {"Business City", CF_CITY},
    {"Work City", CF_CITY},
    {"Home City", CF_CITY},
    {"Address 1 - City", CF_CITY},
    {"City", CF_CITY},
    {"Business State", CF_PROVINCE},
    {"Work State", CF_PROVINCE},
    {"Home State", CF_PROVINCE},
    {"Address 1 - Region", CF_PROVINCE},
    {"State", CF_PROVINCE},
    {"Region", CF_PROVINCE},
    {"Province", CF_PROVINCE},
    {"Business Postal Code", CF_POSTAL},
    {"Work ZipCode", CF_POSTAL},
    {"Home Postal Code", CF_POSTAL},
    {"Home ZipCode", CF_POSTAL},
    {"Address 1 - Postal Code", CF_POSTAL},
    {"Postal Code", CF_POSTAL},
    {"ZipCode", CF_POSTAL},
    {"Zip Code", CF_POSTAL},
    {"Zip", CF_POSTAL},
    {"Notes", CF_NOTES_1},
    {"Note", CF_NOTES_1},
};

}  // namespace

int csv_alias_find(std::string_view name, int* rank) {
  int f = card_field_find(name);
  if (f >= 0) {
    *rank = -1;  // our own names come first
    return f;
  }
  for (const FieldAlias& a : csv_aliases) {
    if (text_same_nocase(name, a.name)) {
      *rank = int(&a - csv_aliases);
      return a.field;
    }
  }
  return -1;
}

std::string csv_known_columns() {
  std::string out;
  for (const CardField& f : card_fields) out += (out.empty() ? "" : ", ") + std::string(f.name);
  for (const FieldAlias& a : csv_aliases) out += ", \"" + std::string(a.name) + "\"";
  return out;
}
