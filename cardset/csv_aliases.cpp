// The column names of CSV files: our own export's, and those that other
// address books and mail clients write, each with what it says of a contact.
#include <cstdlib>

#include "card_text.h"

namespace {

// Columns named alike by several programs. The rank orders the columns that
// fill one place: the lower, the more a row prefers it (a business address
// before a home one for the card's address, a main number before a fax).
struct NamedColumn {
  // Compared with the file's header by text_same_nocase; the first entry that matches is taken.
  const char* name;
  // Decides how field is to be read: a CF_ number for CSV_FIELD, a CX_ tag for CSV_ITEM, a part of
  // the address for CSV_ADDRESS, and 0 to 2 for year, month and day with CSV_BIRTH_PART.
  CsvRole role;
  int field;          // see CsvColumn
  // Columns of one group belong to one thing: "Home City" and "Home State" both carry "home
  // address". Other spellings of a column share its group as well, as "Work Phone" and "Business
  // Phone" do.
  const char* group;  // "" for none
  const char* kind;   // the kind the name gives
  int rank;
  // Set only in the CSV_PROPERTY entries, where it names the property; null in the others.
  const char* property = nullptr;
};

// Searched last of the fixed names, so an entry whose name is also a card field's or one in
// own_columns would never be reached. That is why "Birthday", "Nickname" and "Country" are not
// here: the own columns birthday, nickname and country take them, whatever the case of the
// letters. A new alias should copy the group and rank of the entry it stands beside, or its values
// would count as a separate address or number.
const NamedColumn named_columns[] = {
    // Names and organisation.
    {"First Name", CSV_FIELD, CF_FIRST, "", "", 0},
    {"Given Name", CSV_FIELD, CF_FIRST, "", "", 1},
    {"Last Name", CSV_FIELD, CF_LAST, "", "", 0},
    {"Family Name", CSV_FIELD, CF_LAST, "", "", 1},
    {"Surname", CSV_FIELD, CF_LAST, "", "", 2},
    {"Company", CSV_FIELD, CF_COMPANY, "", "", 0},
    {"Organization", CSV_FIELD, CF_COMPANY, "", "", 1},
    {"Organization Name", CSV_FIELD, CF_COMPANY, "", "", 2},
    {"Notes", CSV_FIELD, CF_NOTES_1, "", "", 0},
    {"Note", CSV_FIELD, CF_NOTES_1, "", "", 1},
    {"Middle Name", CSV_ITEM, CX_MIDDLE, "", "", 0},
    {"Additional Name", CSV_ITEM, CX_MIDDLE, "", "", 0},
    {"Title", CSV_ITEM, CX_PREFIX, "", "", 0},  // "Mr.", beside "Job Title"
    {"Name Prefix", CSV_ITEM, CX_PREFIX, "", "", 0},
    {"Suffix", CSV_ITEM, CX_SUFFIX, "", "", 0},
    {"Name Suffix", CSV_ITEM, CX_SUFFIX, "", "", 0},
    {"Display Name", CSV_DISPLAY, 0, "", "", 0},
    {"Name", CSV_DISPLAY, 0, "", "", 0},
    {"Job Title", CSV_ITEM, CX_TITLE, "", "", 0},
    {"Organization Title", CSV_ITEM, CX_TITLE, "", "", 0},
    {"Department", CSV_ITEM, CX_DEPARTMENT, "", "", 0},
    {"Organization Department", CSV_ITEM, CX_DEPARTMENT, "", "", 0},
    {"Birth Year", CSV_BIRTH_PART, 0, "", "", 0},
    {"Birth Month", CSV_BIRTH_PART, 1, "", "", 0},
    {"Birth Day", CSV_BIRTH_PART, 2, "", "", 0},
    {"Anniversary", CSV_ITEM, CX_ANNIVERSARY, "", "", 0},
    {"Labels", CSV_LISTS, 0, "", "", 0},
    {"Group Membership", CSV_LISTS, 0, "", "", 0},
    {"Categories", CSV_LISTS, 0, "", "", 0},
    {"Web Page", CSV_URL, 0, "web", "", 0},
    {"Web Page 1", CSV_URL, 0, "web 1", "work", 0},
    {"Web Page 2", CSV_URL, 0, "web 2", "home", 1},
    {"Screen Name", CSV_PROPERTY, 0, "", "", 0, "X-AIM"},
    {"Custom 1", CSV_PROPERTY, 0, "", "", 0, "X-MOZILLA-CUSTOM1"},
    {"Custom 2", CSV_PROPERTY, 0, "", "", 0, "X-MOZILLA-CUSTOM2"},
    {"Custom 3", CSV_PROPERTY, 0, "", "", 0, "X-MOZILLA-CUSTOM3"},
    {"Custom 4", CSV_PROPERTY, 0, "", "", 0, "X-MOZILLA-CUSTOM4"},
    // Derived from the others, or saying nothing of the person.
    {"E-mail Display Name", CSV_QUIET, 0, "", "", 0},
    {"E-mail 2 Display Name", CSV_QUIET, 0, "", "", 0},
    {"E-mail 3 Display Name", CSV_QUIET, 0, "", "", 0},
    {"E-mail Type", CSV_QUIET, 0, "", "", 0},
    {"E-mail 2 Type", CSV_QUIET, 0, "", "", 0},
    {"E-mail 3 Type", CSV_QUIET, 0, "", "", 0},
    {"File As", CSV_QUIET, 0, "", "", 0},
    {"Sensitivity", CSV_QUIET, 0, "", "", 0},
    {"Gender", CSV_GENDER, 0, "", "", 0},
    {"Priority", CSV_QUIET, 0, "", "", 0},
    // E-mail addresses.
    {"E-mail Address", CSV_MAIL, 0, "mail 1", "", 0},
    {"Primary Email", CSV_MAIL, 0, "mail 1", "", 0},
    {"Email", CSV_MAIL, 0, "mail 1", "", 0},
    {"E-mail", CSV_MAIL, 0, "mail 1", "", 0},
    {"Email Address", CSV_MAIL, 0, "mail 1", "", 0},
    {"E-mail 2 Address", CSV_MAIL, 0, "mail 2", "", 1},
    {"Secondary Email", CSV_MAIL, 0, "mail 2", "", 1},
    {"E-mail 3 Address", CSV_MAIL, 0, "mail 3", "", 2},
    // Numbers, the main ones first.
    {"Primary Phone", CSV_PHONE, 0, "primary phone", "", 0},
    {"Phone", CSV_PHONE, 0, "phone", "", 0},
    {"Business Phone", CSV_PHONE, 0, "business phone", "work", 1},
    {"Work Phone", CSV_PHONE, 0, "business phone", "work", 1},
    {"Home Phone", CSV_PHONE, 0, "home phone", "home", 2},
    {"Mobile Phone", CSV_PHONE, 0, "mobile phone", "cell", 3},
    {"Mobile Number", CSV_PHONE, 0, "mobile phone", "cell", 3},
    {"Mobile", CSV_PHONE, 0, "mobile phone", "cell", 3},
    {"Business Phone 2", CSV_PHONE, 0, "business phone 2", "work", 4},
    {"Home Phone 2", CSV_PHONE, 0, "home phone 2", "home", 5},
    {"Company Main Phone", CSV_PHONE, 0, "company phone", "work,main", 6},
    {"Other Phone", CSV_PHONE, 0, "other phone", "other", 7},
    {"Business Fax", CSV_PHONE, 0, "business fax", "work,fax", 8},
    {"Fax Number", CSV_PHONE, 0, "business fax", "fax", 8},
    {"Home Fax", CSV_PHONE, 0, "home fax", "home,fax", 9},
    {"Other Fax", CSV_PHONE, 0, "other fax", "other,fax", 10},
    {"Pager", CSV_PHONE, 0, "pager", "pager", 11},
    {"Pager Number", CSV_PHONE, 0, "pager", "pager", 11},
    {"Car Phone", CSV_PHONE, 0, "car phone", "car", 12},
    {"ISDN", CSV_PHONE, 0, "isdn", "isdn", 13},
    {"Assistant's Phone", CSV_PHONE, 0, "assistant phone", "x-assistant", 14},
    {"Callback", CSV_PHONE, 0, "callback", "x-callback", 15},
    {"Radio Phone", CSV_PHONE, 0, "radio phone", "x-radio", 16},
    {"TTY/TDD Phone", CSV_PHONE, 0, "tty phone", "textphone", 17},
    {"Telex", CSV_PHONE, 0, "telex", "x-telex", 18},
    // Addresses, the business one first: parts 0 PO box, 1 extended, 2 to 4
    // the street's lines 1 to 3 (CSV_STREET_LINE), 5 city, ... as field below.
    {"Business Street", CSV_ADDRESS, CSV_STREET_LINE + 0, "work address", "work", 0},
    {"Business Street 2", CSV_ADDRESS, CSV_STREET_LINE + 1, "work address", "work", 0},
    {"Business Street 3", CSV_ADDRESS, CSV_STREET_LINE + 2, "work address", "work", 0},
    {"Business City", CSV_ADDRESS, 3, "work address", "work", 0},
    {"Business State", CSV_ADDRESS, 4, "work address", "work", 0},
    {"Business Postal Code", CSV_ADDRESS, 5, "work address", "work", 0},
    {"Business Country/Region", CSV_ADDRESS, 6, "work address", "work", 0},
    {"Business Country", CSV_ADDRESS, 6, "work address", "work", 0},
    {"Business Address PO Box", CSV_ADDRESS, 0, "work address", "work", 0},
    {"Work Address", CSV_ADDRESS, CSV_STREET_LINE + 0, "work address", "work", 0},
    {"Work Address 2", CSV_ADDRESS, CSV_STREET_LINE + 1, "work address", "work", 0},
    {"Work City", CSV_ADDRESS, 3, "work address", "work", 0},
    {"Work State", CSV_ADDRESS, 4, "work address", "work", 0},
    {"Work ZipCode", CSV_ADDRESS, 5, "work address", "work", 0},
    {"Work Country", CSV_ADDRESS, 6, "work address", "work", 0},
    {"Home Street", CSV_ADDRESS, CSV_STREET_LINE + 0, "home address", "home", 1},
    {"Home Street 2", CSV_ADDRESS, CSV_STREET_LINE + 1, "home address", "home", 1},
    {"Home Street 3", CSV_ADDRESS, CSV_STREET_LINE + 2, "home address", "home", 1},
    {"Home Address", CSV_ADDRESS, CSV_STREET_LINE + 0, "home address", "home", 1},
    {"Home Address 2", CSV_ADDRESS, CSV_STREET_LINE + 1, "home address", "home", 1},
    {"Home City", CSV_ADDRESS, 3, "home address", "home", 1},
    {"Home State", CSV_ADDRESS, 4, "home address", "home", 1},
    {"Home Postal Code", CSV_ADDRESS, 5, "home address", "home", 1},
    {"Home ZipCode", CSV_ADDRESS, 5, "home address", "home", 1},
    {"Home Country/Region", CSV_ADDRESS, 6, "home address", "home", 1},
    {"Home Country", CSV_ADDRESS, 6, "home address", "home", 1},
    {"Home Address PO Box", CSV_ADDRESS, 0, "home address", "home", 1},
    {"Other Street", CSV_ADDRESS, CSV_STREET_LINE + 0, "other address", "other", 2},
    {"Other Street 2", CSV_ADDRESS, CSV_STREET_LINE + 1, "other address", "other", 2},
    {"Other Street 3", CSV_ADDRESS, CSV_STREET_LINE + 2, "other address", "other", 2},
    {"Other City", CSV_ADDRESS, 3, "other address", "other", 2},
    {"Other State", CSV_ADDRESS, 4, "other address", "other", 2},
    {"Other Postal Code", CSV_ADDRESS, 5, "other address", "other", 2},
    {"Other Country/Region", CSV_ADDRESS, 6, "other address", "other", 2},
    {"Other Address PO Box", CSV_ADDRESS, 0, "other address", "other", 2},
    {"Street", CSV_ADDRESS, CSV_STREET_LINE + 0, "address", "", 3},
    {"City", CSV_ADDRESS, 3, "address", "", 3},
    {"State", CSV_ADDRESS, 4, "address", "", 3},
    {"Region", CSV_ADDRESS, 4, "address", "", 3},
    {"Province", CSV_ADDRESS, 4, "address", "", 3},
    {"Postal Code", CSV_ADDRESS, 5, "address", "", 3},
    {"ZipCode", CSV_ADDRESS, 5, "address", "", 3},
    {"Zip Code", CSV_ADDRESS, 5, "address", "", 3},
    {"Zip", CSV_ADDRESS, 5, "address", "", 3},
};

// The columns our own export adds after the card fields.
struct OwnColumn {
  const char* name;
  CsvRole role;
  int field;
  // Ties a kind column to its value: number_3 and number_3_kind share "own number 3". The kinds of
  // numbers 1 and 2 have no partner in this table, because those numbers are card fields.
  const char* group;
  // Copied to CsvColumn as it stands: -1 for the added numbers and mails, 0 for the other columns.
  int slot;
};
// Must hold the names in csv_more_columns of csv.cpp, or a file written by the export would come
// back with columns that are not known as its own. The order is free here, since the lookup goes
// by name. There is no rank or kind to give, so those keep the defaults of CsvColumn.
const OwnColumn own_columns[] = {
    {"number_1_kind", CSV_KIND, 0, "own number 1", 0},
    {"number_2_kind", CSV_KIND, 0, "own number 2", 0},
    {"number_3", CSV_PHONE, 0, "own number 3", -1},
    {"number_3_kind", CSV_KIND, 0, "own number 3", 0},
    {"number_4", CSV_PHONE, 0, "own number 4", -1},
    {"number_4_kind", CSV_KIND, 0, "own number 4", 0},
    {"email_2", CSV_MAIL, 0, "own mail 2", -1},
    {"email_3", CSV_MAIL, 0, "own mail 3", -1},
    {"country", CSV_ITEM, CX_COUNTRY, "", 0},
    {"birthday", CSV_BIRTHDAY, 0, "", 0},
    {"nickname", CSV_ITEM, CX_NICKNAME, "", 0},
    {"url", CSV_URL, 0, "own url", 0},
    {"uid", CSV_ITEM, CX_UID, "", 0},
};

// "Phone 2 - Value": the group's name ("Phone"), its number and the part
// ("Value"); false for a name of another form.
bool numbered(std::string_view name, std::string* what, int* n, std::string* part) {
  // The blanks around the dash matter: the hyphen of "E-mail 1 - Value" is passed over. In "Phone
  // 2 - Value" the match is at 7, the last blank before it at 5, so the digits are the one
  // character at 6, the name is the first 5 characters and the part starts at 10.
  size_t dash = name.find(" - ");
  if (dash == std::string_view::npos) return false;
  // With the match at 0, dash - 1 wraps round and the whole name is searched, but the test below
  // then refuses whatever was found.
  size_t space = name.rfind(' ', dash - 1);
  // The second test refuses an empty number, as in a name with two blanks before the dash.
  if (space == std::string_view::npos || space + 1 >= dash) return false;
  // At most three digits are taken, so atoi cannot overflow and n stays within 0 to 999. The
  // outputs are written only after all the tests, so a refused name leaves them alone.
  std::string digits(name.substr(space + 1, dash - space - 1));
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 3)
    return false;
  *what = std::string(name.substr(0, space));
  *n = std::atoi(digits.c_str());
  *part = std::string(name.substr(dash + 3));
  return true;
}

// Numbered groups of columns: "E-mail 1 - Value", "Address 2 - City", ...
bool group_column(std::string_view name, CsvColumn* c) {
  // Fills the group, rank and lists first and the role once the part is known, so on false c may
  // be half filled and must not be used.
  std::string what, part;
  int n = 0;
  if (!numbered(name, &what, &n, &part)) return false;
  // Built from the name and number alone, so "Phone 1 - Type" and "Phone 1 - Value" both get
  // "Phone 1" and the kind finds its number.
  c->group = what + " " + std::to_string(n);
  // The highest rank in named_columns is 18, so even number 0 comes after them; "Phone 2" gets 102
  // and follows "Phone 1" with 101.
  c->rank = 100 + n;  // after the named columns
  c->lists = true;    // several values separated by " ::: "
  // Both words mark the column that gives the kind.
  bool kind = text_same_nocase(part, "Type") || text_same_nocase(part, "Label");
  bool value = text_same_nocase(part, "Value");
  if (text_same_nocase(what, "E-mail") || text_same_nocase(what, "Email") ||
      text_same_nocase(what, "Phone") || text_same_nocase(what, "Website") ||
      text_same_nocase(what, "Event") || text_same_nocase(what, "Relation")) {
    // For these groups any part other than a kind or the value makes the column unknown.
    if (!kind && !value) return false;
    // A kind column gets the same role whatever its group is; only a value column depends on the
    // name, and the two spellings of e-mail are what is left for the last case.
    c->role = kind                                 ? CSV_KIND
              : text_same_nocase(what, "Phone")    ? CSV_PHONE
              : text_same_nocase(what, "Website")  ? CSV_URL
              : text_same_nocase(what, "Event")    ? CSV_EVENT
              : text_same_nocase(what, "Relation") ? CSV_RELATION
                                                   : CSV_MAIL;
    return true;
  }
  if (text_same_nocase(what, "Address")) {
    // The same numbers as in named_columns, so both forms of header fill an address alike:
    // "Address 1 - City" and "Home City" both give 3. The street has no plain number but starts at
    // CSV_STREET_LINE.
    const std::pair<const char*, int> parts[] = {
        {"PO Box", 0}, {"Extended Address", 1}, {"Street", CSV_STREET_LINE},
        {"City", 3},   {"Region", 4},           {"Postal Code", 5},
        {"Country", 6}};
    // An address part is taken as one value, not as a list.
    c->lists = false;
    if (kind) {
      c->role = CSV_KIND;
      return true;
    }
    // The whole address in one column, so it has a role of its own and no part number.
    if (text_same_nocase(part, "Formatted")) {
      c->role = CSV_FORMATTED_ADDRESS;
      return true;
    }
    for (auto [p, f] : parts)
      if (text_same_nocase(part, p)) {
        c->role = CSV_ADDRESS;
        c->field = f;
        return true;
      }
    return false;
  }
  // Only the first organization is taken; "Organization 2 - Name" falls through to the last return
  // and is unknown.
  if (text_same_nocase(what, "Organization") && n == 1) {
    c->lists = false;
    if (text_same_nocase(part, "Name")) {
      c->role = CSV_FIELD;
      c->field = CF_COMPANY;
      // Replaces the 101 set above, placing it right behind "Company", "Organization" and
      // "Organization Name", which have 0, 1 and 2.
      c->rank = 3;
    } else if (text_same_nocase(part, "Title")) {
      c->role = CSV_ITEM;
      c->field = CX_TITLE;
    } else if (text_same_nocase(part, "Department")) {
      c->role = CSV_ITEM;
      c->field = CX_DEPARTMENT;
    } else if (kind) {
      // The kind of an organization is known but quiet, so it is not reported as an unknown name
      // by the return value.
      c->role = CSV_QUIET;
    } else {
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

// Tries the card's own field names, then the export's added columns, then the aliases, then the
// numbered groups; the first hit decides. The order settles names that fit more than one table. On
// false, c may hold parts of a failed group match.
bool csv_column_find(std::string_view name, CsvColumn* c) {
  *c = CsvColumn();
  int f = card_field_find(name);
  if (f >= 0) {
    c->role = CSV_FIELD;
    c->field = f;
    // Lower than each rank in named_columns, where the best is 0.
    c->rank = -1;  // our own names come first
    return true;
  }
  for (const OwnColumn& o : own_columns) {
    if (!text_same_nocase(name, o.name)) continue;
    c->role = o.role;
    c->field = o.field;
    c->group = o.group;
    c->slot = o.slot;
    // Set on this path alone; a card field's name is told by its rank of -1 instead.
    c->own = true;
    return true;
  }
  for (const NamedColumn& n : named_columns) {
    if (!text_same_nocase(name, n.name)) continue;
    c->role = n.role;
    c->field = n.field;
    c->group = n.group;
    c->kind = n.kind;
    c->rank = n.rank;
    // Null for all but the CSV_PROPERTY entries.
    c->property = n.property;
    return true;
  }
  return group_column(name, c);
}

// Lists the names in the order csv_column_find tries them. The aliases are put in quotes, since
// many contain blanks; the numbered groups have no fixed list, so two examples stand for them.
std::string csv_known_columns() {
  std::string out;
  for (const CardField& f : card_fields) out += (out.empty() ? "" : ", ") + std::string(f.name);
  for (const OwnColumn& o : own_columns) out += ", " + std::string(o.name);
  for (const NamedColumn& n : named_columns) out += ", \"" + std::string(n.name) + "\"";
  return out + ", and the numbered groups (\"Phone 1 - Value\", \"Address 1 - City\", ...)";
}
