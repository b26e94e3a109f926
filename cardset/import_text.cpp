// The import proper, one entry at a time: an input file's format recognised
// from its content, its next entry read (vCard, LDIF, CSV with a header, the
// Comma layout), its values brought to the card's code page and to the form
// the card program's forms leave them in, looked for among the cards of the
// set, and the card added or updated, before the next entry is read.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card_text.h"
#include "cardset.h"
#include "cs_transfer.h"
#include "screen.h"

namespace {

// A bar on stderr while it is a terminal, redrawn when the percentage moves.
struct Progress {
  bool shown = isatty(STDERR_FILENO) == 1;
  int percent = -1;
  void update(long long done, long long total) {
    if (!shown || total <= 0) return;
    int p = int(std::min(done, total) * 100 / total);
    if (p == percent) return;
    percent = p;
    char bar[41];
    int filled = p * 40 / 100;
    std::memset(bar, '#', size_t(filled));
    std::memset(bar + filled, '.', size_t(40 - filled));
    bar[40] = '\0';
    std::fprintf(stderr, "\rcardset: importing [%s] %3d%%", bar, p);
    std::fflush(stderr);
  }
  void end() {
    if (shown && percent >= 0) std::fputs("\r\033[K", stderr);
    percent = -1;
  }
};

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}

// Tags of which a contact has one: the line's replaces the card's.
bool single_tag(uint8_t tag) {
  return tag == CX_MIDDLE || tag == CX_PREFIX || tag == CX_SUFFIX || tag == CX_FORMATTED ||
         tag == CX_DEPARTMENT || tag == CX_PO_BOX || tag == CX_EXTENDED || tag == CX_COUNTRY ||
         tag == CX_ADDRESS_KIND || tag == CX_UID;
}

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (utf8_next(text, &i) < 0) return false;
  return true;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text_same_nocase(text.substr(0, prefix.size()), prefix);
}

// A line of the Comma layout in the code page, or (as `--encoding utf-8`
// writes it) in UTF-8; 0 and its values, or -1.
int comma_line(std::string_view line, CardValues* values) {
  if (comma_parse_line(line, values) == 0) return 0;
  std::string cp437, why;
  if (line.size() <= COMMA_LINE_SIZE || text_utf8_to_cp437(line, &cp437, &why) != 0) return -1;
  return comma_parse_line(cp437, values);
}

// The format from the first lines of the file, which is then read again
// from its start; -1 when it cannot be read.
int detect_format(InputLines* in) {
  InputLine line;
  int format = IMPORT_CSV;
  CardValues values;
  bool first = true;
  bool comma = false;  // the first line is one of the Comma layout
  int r;
  while ((r = input_next(in, &line)) == INPUT_LINE) {
    if (first) comma = comma_line(line.text, &values) == 0;
    first = false;
    size_t at = line.text.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(line.text).substr(at);
    if (starts_with_nocase(rest, "BEGIN:VCARD")) {
      format = IMPORT_VCARD;
    } else if (rest[0] == '#') {
      continue;  // LDIF opens with comments, "version:" or "dn:"
    } else if (starts_with_nocase(rest, "DN:") || starts_with_nocase(rest, "VERSION:")) {
      format = IMPORT_LDIF;
    } else if (comma) {
      format = IMPORT_COMMA;
    }
    break;
  }
  if (r == INPUT_FAILED || input_rewind(in) == INPUT_FAILED) return -1;
  return format;
}

// The entries of the file one by one, whatever its format.
struct EntryReader {
  int format = IMPORT_CSV;
  InputLines* in = nullptr;
  SkippedNames skipped;
  VcardReader vcard;
  LdifReader ldif;
  CsvReader csv;
  std::vector<CsvColumn> columns;
  std::vector<std::string> names;  // of the columns, as the header gives them
  CsvFields fields;
  InputLine line;
  long entries = 0;  // entries read
};

// The header row of a CSV file and what each column fills; the columns
// skipped are told in one warning, counted in *notices. CS_OK, or CS_FAILED
// (with its message) when it cannot be used; *empty when the file holds
// nothing.
constexpr size_t LISTED_COLUMNS = 40;

int read_csv_header(const std::string& file, const ImportOptions& options, EntryReader* r,
                    bool* empty, long* notices) {
  CsvReader& csv = r->csv;
  csv.lines = r->in;
  *empty = false;
  // The first line that holds anything is the header, and says the delimiter.
  int got;
  while ((got = input_next(r->in, &csv.line)) == INPUT_LINE && csv.line.length == 0) {
  }
  if (got == INPUT_FAILED) return cs_fail(file + ": " + r->in->failure);
  if (got == INPUT_END) {
    *empty = true;
    return CS_OK;
  }
  csv.have_line = true;
  csv.delimiter = csv_guess_delimiter(csv.line.text);
  long line = 0;
  int result = csv_next(&csv, &r->fields, &line);
  const std::string where = file + ": line " + std::to_string(line) + ": ";
  if (result == CSV_FAILED) return cs_fail(file + ": " + r->in->failure);
  if (result == CSV_BAD_QUOTE) return cs_fail(where + "the header row has a badly quoted field");
  if (result == CSV_TOO_LONG) return cs_fail(where + "the header row is longer than 1 MiB");
  if (result == CSV_FIELD_TOO_LONG)
    return cs_fail(where + "a column name of the header row is longer than 64 KiB");

  std::string unknown;
  size_t unknowns = 0;
  bool known = false, own_seen[CARD_FIELD_COUNT] = {};
  for (size_t i = 0; i < r->fields.size(); ++i) {
    std::string name(r->fields[i]);
    CsvColumn c;
    csv_column_find(name, &c);
    if (c.role == CSV_SKIP && name.find_first_not_of(" ") == std::string::npos) {
      c.role = CSV_QUIET;  // an unnamed column (a trailing delimiter) holds nothing to skip
    } else if (c.role == CSV_SKIP) {
      if (options.strict)
        return cs_fail(where + "unknown column \"" + name + "\"; the accepted columns are " +
                       csv_known_columns());
      // Listed as they stand, in the order of the header: the user finds them there.
      if (++unknowns <= LISTED_COLUMNS) unknown += (unknown.empty() ? "\"" : ", \"") + name + "\"";
    } else if (c.role == CSV_FIELD && c.rank < 0 && own_seen[c.field]) {
      return cs_fail(where + "column \"" + name + "\" named twice");
    } else {
      if (c.role == CSV_FIELD) own_seen[c.field] = own_seen[c.field] || c.rank < 0;
      known = known || c.role != CSV_QUIET;
    }
    r->columns.push_back(c);
    r->names.push_back(name);
  }
  if (!known)
    return cs_fail(where +
                   "no column of the header row names a card field; the accepted columns are " +
                   csv_known_columns());
  if (unknowns > LISTED_COLUMNS) unknown += ", ...";
  if (!unknown.empty())
    cs_printf(stderr, "cardset: %s: warning: columns skipped: %s\n", file.c_str(), unknown.c_str());
  *notices += !unknown.empty();
  csv.keep = r->columns.size();
  return CS_OK;
}

// The values of one cell: several where the column's program separates
// them by " ::: ".
std::vector<std::string> cell_values(std::string_view cell, bool lists) {
  std::vector<std::string> out;
  while (lists) {
    size_t at = cell.find(" ::: ");
    if (at == std::string_view::npos) break;
    out.emplace_back(cell.substr(0, at));
    cell.remove_prefix(at + 5);
  }
  out.emplace_back(cell);
  for (std::string& v : out) v = trim(v);
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return out;
}

// A date column's way of saying there is none: "0/0/00".
bool no_date(const std::string& value) {
  return value.find_first_not_of("0/") == std::string::npos;
}

// A gender column's value as a vCard GENDER property: the sex where the
// value names one, else the words as its identity; "" for none.
std::string gender_property(const std::string& value) {
  if (value.empty() || text_same_nocase(value, "Unspecified")) return "";
  if (text_same_nocase(value, "Male")) return "GENDER:M";
  if (text_same_nocase(value, "Female")) return "GENDER:F";
  return "GENDER:;" + vcard_escaped(value);
}

// The vCard relation type a relation column's kind names (case aside);
// "" for a kind a vCard has no type for.
std::string related_type(const std::string& kind) {
  static const char* const types[] = {
      "contact",  "acquaintance", "friend",     "met",     "co-worker", "colleague", "co-resident",
      "neighbor", "child",        "parent",     "sibling", "spouse",    "kin",       "muse",
      "crush",    "date",         "sweetheart", "me",      "agent",     "emergency",
  };
  std::string k = trim(kind);
  if (!k.empty() && k[0] == '*') k = trim(k.substr(1));  // marks the entry's first
  for (const char* type : types)
    if (text_same_nocase(k, type)) return type;
  return "";
}

// The numbers, e-mail addresses, URLs, dates and addresses of a row, by
// the group of columns each comes from.
struct RowGroup {
  CsvRole role = CSV_SKIP;
  int rank = 0, slot = 0;
  size_t order = 0;  // of its first column in the header
  std::string kind;  // the name's, or its kind column's
  bool kind_given = false;
  std::vector<std::string> values, kinds;
  bool own = false;
  ContactParts::Address address;
  std::string lines[3], formatted;
  bool has_address = false;
};

// One row of a CSV file as the values of its columns. false for a blank line.
bool csv_row(EntryReader* r, int result, ImportRecord* rec) {
  const CsvFields& fields = r->fields;
  const std::vector<CsvColumn>& columns = r->columns;
  if (result == CSV_BAD_QUOTE) {
    rec->refused = "a quoted field is not closed, or text follows its closing quote";
    return true;
  }
  if (result == CSV_TOO_LONG) {
    rec->refused = "the line is longer than 1 MiB";
    return true;
  }
  if (fields.count == 1 && fields[0].empty() && fields.too_long.empty()) return false;
  if (fields.count != columns.size()) {
    rec->refused = std::to_string(fields.count) + " fields where the header names " +
                   std::to_string(columns.size());
    return true;
  }
  CardValues& v = rec->values;
  CardExt& contact = rec->contact;
  int rank[CARD_FIELD_COUNT];
  for (int& k : rank) k = 1 << 30;
  std::vector<std::pair<std::string, RowGroup>> groups;
  auto group = [&](const CsvColumn& c, size_t i) -> RowGroup& {
    for (auto& [name, g] : groups)
      if (name == c.group) return g;
    groups.emplace_back(c.group, RowGroup());
    RowGroup& g = groups.back().second;
    g.order = i;
    g.rank = c.rank;
    g.own = c.own;
    return g;
  };
  std::string display, birth[3];
  std::vector<std::string> lists;
  // A value too long to keep is left out, never the row.
  for (size_t i : fields.too_long) {
    rec->warnings.push_back("column \"" + r->names[i] +
                            "\" holds a value longer than 64 KiB; left out");
    ++rec->lost;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const CsvColumn& c = columns[i];
    std::string_view cell = fields[i];
    std::string value = trim(cell);
    switch (c.role) {
      case CSV_FIELD:
        v.given[c.field] = true;
        if (cell.empty() || c.rank >= rank[c.field]) break;
        v.value[c.field] = std::string(cell);
        rank[c.field] = c.rank;
        break;
      case CSV_ITEM:
        // A date of "0/0/00" stands for none.
        if (value.empty() || (c.field == CX_ANNIVERSARY && no_date(value))) break;
        if (single_tag(uint8_t(c.field)))
          card_ext_put(&contact, uint8_t(c.field), value);
        else
          contact.items.push_back({uint8_t(c.field), "", value});
        break;
      case CSV_PHONE:
      case CSV_MAIL:
      case CSV_URL:
      case CSV_EVENT:
      case CSV_RELATION: {
        RowGroup& g = group(c, i);
        g.role = c.role;
        g.slot = c.slot;
        if (!g.kind_given) g.kind = c.kind;
        for (std::string& one : cell_values(cell, c.lists)) g.values.push_back(one);
        break;
      }
      case CSV_KIND: {
        RowGroup& g = group(c, i);
        g.kind_given = true;
        g.kinds = cell_values(cell, c.lists);
        g.kind = value;
        break;
      }
      case CSV_ADDRESS:
      case CSV_FORMATTED_ADDRESS: {
        RowGroup& g = group(c, i);
        g.role = CSV_ADDRESS;
        if (!g.kind_given) g.kind = c.kind;
        g.has_address = true;
        if (c.role == CSV_FORMATTED_ADDRESS)
          g.formatted = std::string(cell);
        else if (c.field >= CSV_STREET_LINE)
          g.lines[c.field - CSV_STREET_LINE] = std::string(cell);
        else
          g.address.part[c.field] = value;
        break;
      }
      case CSV_BIRTHDAY:
        if (!value.empty() && !no_date(value)) card_ext_put(&contact, CX_BIRTHDAY, value);
        break;
      case CSV_BIRTH_PART:
        birth[c.field] = value;
        break;
      case CSV_DISPLAY:
        if (display.empty()) display = value;
        break;
      case CSV_LISTS:
        // Separated by " ::: " or by ";".
        for (std::string& some : cell_values(cell, true))
          for (size_t at = 0; at <= some.size();) {
            size_t end = std::min(some.find(';', at), some.size());
            if (std::string one = trim(some.substr(at, end - at)); !one.empty())
              lists.push_back(one);
            at = end + 1;
          }
        break;
      case CSV_PROPERTY:
        if (!value.empty())
          contact.items.push_back(
              {CX_VCARD, "", std::string(c.property) + ":" + vcard_escaped(value)});
        break;
      case CSV_GENDER:
        if (std::string line = gender_property(value); !line.empty())
          contact.items.push_back({CX_VCARD, "", line});
        break;
      case CSV_QUIET:
        break;
      case CSV_SKIP:
        rec->lost += !value.empty();
        break;
    }
  }
  // Numbers and e-mail addresses as the row ranks them; our own first
  // two numbers and first address in the card's fields.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    return a.second.rank != b.second.rank ? a.second.rank < b.second.rank
                                          : a.second.order < b.second.order;
  });
  ContactParts parts;
  for (auto& [name, g] : groups) {
    auto kind_of = [&](size_t n) {
      std::string k = g.kinds.size() > 1 && n < g.kinds.size() ? g.kinds[n] : g.kind;
      return g.own ? k : contact_kinds({k});
    };
    if (g.role == CSV_PHONE) v.given[CF_NUMBER_1] = v.given[CF_NUMBER_2] = true;
    if (g.role == CSV_MAIL) v.given[CF_EMAIL] = true;
    for (size_t n = 0; n < g.values.size(); ++n) {
      if (g.role == CSV_PHONE) parts.phones.push_back({g.values[n], kind_of(n), g.slot});
      if (g.role == CSV_MAIL) parts.mails.push_back({g.values[n], kind_of(n), g.slot});
      if (g.role == CSV_URL) contact.items.push_back({CX_URL, kind_of(n), g.values[n]});
      std::string given_kind = g.kinds.size() > 1 && n < g.kinds.size() ? g.kinds[n] : g.kind;
      if (g.role == CSV_EVENT) {
        bool anniversary = kind_of(n) == "anniversary";
        if (anniversary) {
          contact.items.push_back({CX_ANNIVERSARY, "", g.values[n]});
        } else {
          rec->warnings.push_back(name + " \"" + given_kind + "\" \"" + g.values[n] +
                                  "\" left out: a contact keeps no such date");
          ++rec->lost;
        }
      }
      if (g.role == CSV_RELATION) {
        std::string type = related_type(given_kind);
        contact.items.push_back({CX_VCARD, "",
                                 "RELATED;" + (type.empty() ? "" : "TYPE=" + type + ";") +
                                     "VALUE=text:" + vcard_escaped(g.values[n])});
        if (type.empty() && !trim(given_kind).empty()) {
          rec->warnings.push_back(name + " kind \"" + given_kind +
                                  "\" left out: a vCard names no such relation");
          ++rec->lost;
        }
      }
    }
    if (g.role != CSV_ADDRESS) continue;
    for (int f : {CF_STREET_1, CF_STREET_2, CF_STREET_3, CF_CITY, CF_PROVINCE, CF_POSTAL})
      v.given[f] = true;
    std::string street;
    int last = 2;
    while (last >= 0 && trim(g.lines[last]).empty()) --last;
    for (int l = 0; l <= last; ++l) street += (l ? "\n" : "") + trim(g.lines[l]);
    if (street.empty() && g.address.part[3].empty() && g.address.part[5].empty())
      street = trim(g.formatted);
    g.address.part[2] = street;
    g.address.kind = contact_kinds({g.kind});
    parts.addresses.push_back(g.address);
  }
  // Our own columns' number 1 and 2 with their kinds.
  for (int n = 0; n < 2; ++n) {
    int f = n == 0 ? CF_NUMBER_1 : CF_NUMBER_2;
    if (!v.given[f] || rank[f] != -1) continue;
    std::string kind;
    for (auto& [name, g] : groups)
      if (g.own && name == (n == 0 ? "own number 1" : "own number 2")) kind = g.kind;
    parts.phones.push_back({trim(v.value[f]), kind, n + 1});
    v.value[f].clear();
  }
  if (v.given[CF_EMAIL] && rank[CF_EMAIL] == -1) {
    parts.mails.insert(parts.mails.begin(), {trim(v.value[CF_EMAIL]), "", 1});
    v.value[CF_EMAIL].clear();
  }
  parts.put_into(&contact);
  put_birthday_parts(&contact, birth);
  if (!lists.empty()) {
    std::string joined;
    for (const std::string& l : lists) joined += (joined.empty() ? "" : ",") + l;
    card_ext_put(&contact, CX_LISTS, joined);
    v.given[CF_LIST_1] = v.given[CF_LIST_2] = true;
  }
  // A display name: the names where the row gives none, else the
  // formatted name where it is not the names.
  std::string first = trim(v.value[CF_FIRST]), last = trim(v.value[CF_LAST]);
  std::string names = first.empty() ? last : last.empty() ? first : first + " " + last;
  const CardExtItem* mail = card_ext_find(contact, CX_EMAIL);
  if (!display.empty() && names.empty() && display != trim(v.value[CF_COMPANY]) &&
      !(mail && display == mail->value)) {
    size_t space = display.rfind(' ');
    v.value[CF_LAST] = space == std::string::npos ? display : display.substr(space + 1);
    v.value[CF_FIRST] = space == std::string::npos ? "" : display.substr(0, space);
    v.given[CF_FIRST] = v.given[CF_LAST] = true;
  } else if (!display.empty() && display != names && !names.empty()) {
    card_ext_put(&contact, CX_FORMATTED, display);
  }
  return true;
}

// The next entry: 1 with it in *rec, 0 at the end of the file, -1 when the
// file cannot be read further.
int next_entry(EntryReader* r, ImportRecord* rec) {
  *rec = ImportRecord();
  int got = 0;
  switch (r->format) {
    case IMPORT_VCARD:
      got = vcard_next(&r->vcard, rec);
      break;
    case IMPORT_LDIF:
      got = ldif_next(&r->ldif, rec);
      break;
    case IMPORT_COMMA:
      // Read by its fixed widths, so that a comma inside a name stays in its field.
      while ((got = input_next(r->in, &r->line)) == INPUT_LINE && r->line.length == 0) {
      }
      if (got != INPUT_LINE) return got == INPUT_END ? 0 : -1;
      rec->line = r->line.number;
      if (r->line.too_long() || comma_line(r->line.text, &rec->values) != 0)
        rec->refused = "not a line of the Comma layout (" + std::to_string(r->line.length) +
                       " bytes; 17 fields of fixed width make " + std::to_string(COMMA_LINE_SIZE) +
                       ")";
      got = 1;
      break;
    default:
      do {
        *rec = ImportRecord();
        got = csv_next(&r->csv, &r->fields, &rec->line);
        if (got == CSV_END) return 0;
        if (got == CSV_FAILED) return -1;
      } while (!csv_row(r, got, rec));
      got = 1;
      break;
  }
  if (got == 1) ++r->entries;
  return got;
}

std::string utf8(std::string_view cp437) {
  std::string out;
  text_cp437_to_utf8(cp437, &out);
  return out;
}

// A card with nothing to find it by: no name, company, address, number or
// e-mail address, in its fields or its extended record.
bool blank_card(const CardRecord& card, const CardExt& ext) {
  for (uint8_t tag : {CX_FIRST, CX_LAST, CX_COMPANY, CX_STREET, CX_CITY, CX_PROVINCE, CX_POSTAL,
                      CX_NUMBER_1, CX_NUMBER_2, CX_EMAIL})
    if (!card_ext_value(card, ext, tag).empty()) return false;
  for (const CardExtItem& i : ext.items)
    if (i.tag == CX_TEL || i.tag == CX_MAIL || i.tag == CX_ADDRESS || i.tag == CX_FORMATTED)
      return false;
  return true;
}

// The card fields of each field group, and its name in messages.
struct GroupFields {
  uint8_t tag;
  std::vector<int> fields;
  const char* name;
};
const GroupFields group_fields[] = {
    {CX_FIRST, {CF_FIRST}, "first_name"},
    {CX_LAST, {CF_LAST}, "last_name"},
    {CX_COMPANY, {CF_COMPANY}, "company"},
    {CX_STREET, {CF_STREET_1, CF_STREET_2, CF_STREET_3}, "street"},
    {CX_CITY, {CF_CITY}, "city"},
    {CX_PROVINCE, {CF_PROVINCE}, "province"},
    {CX_POSTAL, {CF_POSTAL}, "postal_code"},
    {CX_NUMBER_1, {CF_NUMBER_1}, "number_1"},
    {CX_NUMBER_2, {CF_NUMBER_2}, "number_2"},
    {CX_LISTS, {CF_LIST_1, CF_LIST_2}, "lists"},
    {CX_NOTES, {CF_NOTES_1, CF_NOTES_2}, "notes"},
    {CX_EMAIL, {CF_EMAIL}, "email"},
};

// A group's value from the columns that stand for its fields: street lines
// and notes lines joined by line ends, the two lists by a comma.
std::string composed(const GroupFields& g, const std::string* field_value) {
  std::vector<std::string> parts;
  for (int f : g.fields) parts.push_back(trim(field_value[f]));
  while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string out;
  const char* between = g.tag == CX_LISTS ? "," : "\n";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? between : "") + parts[i];
  return out;
}

bool same_item(const CardExtItem& a, const CardExtItem& b) {
  return a.tag == b.tag && a.type == b.type && a.value == b.value;
}

bool has_item(const CardExt& ext, const CardExtItem& item) {
  for (const CardExtItem& i : ext.items)
    if (same_item(i, item)) return true;
  return false;
}

bool is_group(uint8_t tag) { return tag >= CX_FIRST && tag <= CX_LAST_FIELD; }

// What a set that has no extended records cannot keep, named for the user.
std::string kept_beside(const CardExtItem& i) {
  if (i.tag == CX_VCARD) return i.value.substr(0, i.value.find_first_of(";:"));
  const char* name = card_ext_tag_name(i.tag);
  std::string kind = name ? name : "item";
  return i.type.empty() ? kind : kind + " " + i.type;
}

const char* const UPGRADE_TELLS = " (cardset upgrade gives the set what keeps it)";

// One entry as a card and its extended record, with the warnings it gives;
// "" or why it is refused.
struct MappedCard {
  CardRecord card;
  CardExt ext;
  bool given[CX_LAST_FIELD + 1] = {};  // the field groups the entry speaks for
  bool stamped = false;                // the entry gives its own stamps
  std::vector<std::string> warnings;
  int cut = 0;
  int held = 0;  // values the fields hold cut or not at all, kept whole beside them
  long lost = 0;
};
std::string map_entry(const ImportRecord& rec, int format, const ImportOptions& options,
                      const char* date, const char* time, MappedCard* out) {
  for (const std::string& w : rec.warnings) out->warnings.push_back("warning: " + w);
  out->lost = rec.lost;
  bool ready = card_ext_ready();
  // The values of the columns, in UTF-8 (the Comma layout is the card's own code page).
  std::string field_value[CARD_FIELD_COUNT];
  for (int f = 0; f < CARD_FIELD_COUNT; ++f)
    field_value[f] = format == IMPORT_COMMA ? utf8(rec.values.value[f]) : rec.values.value[f];
  CardValues blank;
  std::string why;
  card_from_values(blank, date, time, false, &out->card, &out->cut, &why);
  for (const GroupFields& g : group_fields) {
    const CardExtItem* whole = card_ext_find(rec.contact, g.tag);
    bool given = whole != nullptr;
    for (int f : g.fields) given = given || rec.values.given[f];
    if (!given) continue;
    out->given[g.tag] = true;
    std::string value = whole ? whole->value : composed(g, field_value);
    std::string kind = whole ? whole->type : "";
    if (!valid_utf8(value)) return std::string(g.name) + " is not valid UTF-8";
    std::string cp437;
    bool changed = false;
    if (options.strict && text_to_cp437(value, false, &cp437, &changed, &why) != 0)
      return std::string(g.name) + " " + why;
    int flags = card_ext_set_value(&out->card, &out->ext, g.tag, value, kind);
    // What the fields cannot hold as it is stays whole beside them.
    out->held += ready && (flags & (CARD_EXT_CUT | CARD_EXT_LEFT_OUT)) != 0;
    if (ready || flags == 0) continue;
    // The card alone: what it cannot hold is said.
    std::string stored = card_ext_card_value(out->card, g.tag);
    std::string w = "warning: " + std::string(g.name) + " \"" + value + "\" ";
    if (flags & CARD_EXT_LEFT_OUT)
      w += "left out: its field cannot hold it";
    else if (flags & CARD_EXT_CUT)
      w += "cut to \"" + stored + "\"";
    else
      w += "stored as \"" + stored + "\"";
    out->warnings.push_back(w + UPGRADE_TELLS);
    out->cut += (flags & CARD_EXT_CUT) != 0;
    out->lost += (flags & CARD_EXT_LEFT_OUT) != 0;
  }
  for (const CardExtItem& i : rec.contact.items) {
    if (is_group(i.tag)) continue;
    if (!valid_utf8(i.value) || !valid_utf8(i.type))
      return kept_beside(CardExtItem{i.tag, "", i.value}) + " is not valid UTF-8";
    out->ext.items.push_back(i);
  }
  // The stamps a line gives (the Comma layout, our CSV) are the card's.
  for (int f : {CF_DATE, CF_TIME}) {
    std::string stamp = trim(field_value[f]);
    if (stamp.empty()) continue;
    const CardField& cf = card_fields[f];
    std::string cp437;
    bool changed = false;
    if (text_to_cp437(stamp, false, &cp437, &changed, &why) != 0 || cp437.size() > cf.width - 1)
      continue;
    char* dst = reinterpret_cast<char*>(&out->card) + cf.offset;
    std::memset(dst, ' ', cf.width - 1);
    std::memcpy(dst, cp437.data(), cp437.size());
    out->stamped = true;
  }
  std::string mail = card_ext_value(out->card, out->ext, CX_EMAIL);
  if (!mail.empty() && !cs_plain_address(mail))
    out->warnings.push_back(
        "warning: e-mail \"" + mail +
        "\" is not a plain local@domain address; mail clients are not given it");
  if (!ready) {
    // Only the card: what its extended record would have held is told once.
    std::string left;
    long count = 0;
    for (const CardExtItem& i : out->ext.items) {
      if (is_group(i.tag) || i.tag == CX_UID) continue;
      if (count++ < 6) left += (left.empty() ? "" : ", ") + kept_beside(i);
    }
    if (count > 6) left += ", " + std::to_string(count - 6) + " more";
    if (count > 0) out->warnings.push_back("warning: " + left + " left out" + UPGRADE_TELLS);
    out->lost += count;
    out->ext = CardExt();
    return "";
  }
  std::vector<std::string> dropped;
  card_ext_fit_limit(&out->ext, &dropped);
  for (const std::string& d : dropped)
    out->warnings.push_back("warning: " + d +
                            " left out: the contact is over the 1 MiB its extended record holds");
  out->lost += long(dropped.size());
  return "";
}

// Keeps other imports from the names of a card while it is looked for and stored.
struct NamesHeld {
  ImportTarget* target;
  int result;
  NamesHeld(ImportTarget* t, const CardRecord& card, bool all)
      : target(t), result(t->hold_names(card, all)) {}
  ~NamesHeld() {
    if (result == 0) target->release_names();
  }
};

constexpr int UPDATE_TRIES = 3;

// What became of a card.
constexpr int CARD_STORED = 0;
constexpr int CARD_PRESENT = 1;
constexpr int CARD_REFUSED = 2;  // *why says why
constexpr int CARD_STOP = 3;     // the import must stop; *why says why

std::string uid_of(const CardRecord& card, const CardExt& ext) {
  const CardExtItem* uid = card_ext_find(ext, CX_UID);
  return uid ? uid->value : card_uid(card);
}

// The numbers of the two number fields that hold one, with their kinds,
// in order: a file says which numbers a contact has, not always which field
// each goes to (a lone home number may come back in either).
using Numbers = std::vector<std::pair<std::string, std::string>>;
Numbers numbers_of(const CardRecord& card, const CardExt& ext) {
  Numbers out;
  for (uint8_t tag : {CX_NUMBER_1, CX_NUMBER_2}) {
    std::string n = card_ext_value(card, ext, tag);
    if (!n.empty()) out.emplace_back(n, card_ext_kind(ext, tag));
  }
  return out;
}
bool is_number(uint8_t tag) { return tag == CX_NUMBER_1 || tag == CX_NUMBER_2; }

// Whether a stored card is the entry's contact already: it holds every
// value the entry gives, with its kind (a number in either number field or
// beside them), the entry's stamps when it gives them, and a UID it gives.
bool same_contact(const MappedCard& m, const CardRecord& c, const CardExt& cext) {
  for (uint8_t tag = CX_FIRST; tag <= CX_LAST_FIELD; ++tag) {
    std::string value = card_ext_value(m.card, m.ext, tag);
    if (!m.given[tag] || is_number(tag) || value.empty()) continue;
    if (card_ext_value(c, cext, tag) != value ||
        card_ext_kind(cext, tag) != card_ext_kind(m.ext, tag))
      return false;
  }
  Numbers held = numbers_of(c, cext);
  for (const CardExtItem& i : cext.items)
    if (i.tag == CX_TEL) held.emplace_back(i.value, i.type);
  for (const auto& n : numbers_of(m.card, m.ext))
    if (std::find(held.begin(), held.end(), n) == held.end()) return false;
  if (m.stamped && (std::memcmp(c.date_stamp, m.card.date_stamp, sizeof c.date_stamp) != 0 ||
                    std::memcmp(c.time_stamp, m.card.time_stamp, sizeof c.time_stamp) != 0))
    return false;
  for (const CardExtItem& i : m.ext.items) {
    if (is_group(i.tag)) continue;
    if (i.tag == CX_UID) {
      if (uid_of(c, cext) != i.value) return false;
    } else if (!has_item(cext, i)) {
      return false;
    }
  }
  return true;
}

// The entry's numbers over the card's: a number the card holds already in a
// number field keeps it (its kind the entry's); a new one takes a blank
// field, else one whose number the entry lacks, which is kept beside as
// another number.
void merge_numbers(const MappedCard& m, CardRecord* current, CardExt* current_ext) {
  const uint8_t tags[2] = {CX_NUMBER_1, CX_NUMBER_2};
  Numbers given = numbers_of(m.card, m.ext);
  std::string held[2];
  bool taken[2] = {false, false};
  for (int i = 0; i < 2; ++i) held[i] = card_ext_value(*current, *current_ext, tags[i]);
  // A number the card holds in its field alone (written by a program that
  // knows only the card, or before the set kept numbers whole) is the
  // entry's when the field would hold the entry's number so.
  auto same_number = [&](int i, const std::string& number) {
    if (held[i] == number) return true;
    if (held[i].empty() || card_ext_find(*current_ext, tags[i])) return false;
    CardRecord probe = *current;
    CardExt scratch;
    card_ext_set_value(&probe, &scratch, tags[i], number);
    return card_ext_card_value(probe, tags[i]) == card_ext_card_value(*current, tags[i]);
  };
  int slot_of[2] = {-1, -1};
  for (size_t g = 0; g < given.size(); ++g)
    for (int i = 0; i < 2; ++i)
      if (!taken[i] && same_number(i, given[g].first)) {
        taken[i] = true;
        slot_of[g] = i;
        break;
      }
  for (size_t g = 0; g < given.size(); ++g) {
    if (slot_of[g] >= 0) continue;
    int i = !taken[0] && held[0].empty() ? 0 : !taken[1] && held[1].empty() ? 1 : !taken[0] ? 0 : 1;
    if (!held[i].empty()) {
      CardExtItem kept{CX_TEL, card_ext_kind(*current_ext, tags[i]), held[i]};
      if (!has_item(*current_ext, kept)) current_ext->items.push_back(kept);
    }
    taken[i] = true;
    slot_of[g] = i;
  }
  for (size_t g = 0; g < given.size(); ++g) {
    // Not beside as well.
    auto& items = current_ext->items;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const CardExtItem& i) {
                                 return i.tag == CX_TEL && i.value == given[g].first;
                               }),
                items.end());
    card_ext_set_value(current, current_ext, tags[slot_of[g]], given[g].first, given[g].second);
  }
}

// The entry over the stored card: every value it gives goes in, what it
// lacks (or gives empty) stays as the card has it; the other values of the
// entry are added to the card's.
void merge_into(const MappedCard& m, CardRecord* current, CardExt* current_ext) {
  merge_numbers(m, current, current_ext);
  for (uint8_t tag = CX_FIRST; tag <= CX_LAST_FIELD; ++tag) {
    std::string value = card_ext_value(m.card, m.ext, tag);
    if (!m.given[tag] || value.empty() || is_number(tag)) continue;
    card_ext_set_value(current, current_ext, tag, value, card_ext_kind(m.ext, tag));
  }
  std::memcpy(current->date_stamp, m.card.date_stamp, sizeof current->date_stamp);
  std::memcpy(current->time_stamp, m.card.time_stamp, sizeof current->time_stamp);
  for (const CardExtItem& i : m.ext.items) {
    if (is_group(i.tag)) continue;
    // A UID stays the card's own: the card is the one it named before.
    if (i.tag == CX_UID && card_ext_find(*current_ext, CX_UID)) continue;
    if (single_tag(i.tag))
      card_ext_put(current_ext, i.tag, i.value, i.type);
    else if (!has_item(*current_ext, i))
      current_ext->items.push_back(i);
  }
}

// Stores one card: counted when a card of the set holds every value the
// entry gives, else (with --update) the card of the same names updated,
// else added; added without the UID the entry gives when a card of those
// names has it already (one UID names one contact).
int store_card(MappedCard& m, long line, const ImportOptions& options, ImportTarget* target,
               ImportCounts* counts, std::string* why) {
  const CardRecord& card = m.card;
  auto same_field = [&](const CardRecord& c, int f) {
    const CardField& cf = card_fields[f];
    return std::memcmp(reinterpret_cast<const char*>(&c) + cf.offset,
                       reinterpret_cast<const char*>(&card) + cf.offset, cf.width) == 0;
  };
  bool with_company = !card_ext_value(card, m.ext, CX_COMPANY).empty();
  const CardExtItem* uid = card_ext_find(m.ext, CX_UID);
  auto same_names = [&](const CardRecord& c, const CardExt& cext) {
    // The same UID names the same contact; else the names (and company).
    if (uid) return uid_of(c, cext) == uid->value;
    return same_field(c, CF_FIRST) && same_field(c, CF_LAST) &&
           (!with_company ||
            card_ext_value(c, cext, CX_COMPANY) == card_ext_value(card, m.ext, CX_COMPANY));
  };
  // A line without both names may match a card of any names.
  bool all = !(m.given[CX_FIRST] && m.given[CX_LAST]);
  for (int attempt = 1;; ++attempt) {
    NamesHeld held(target, card, all);
    if (held.result != 0) {
      *why = "the names are held by another import for too long";
      return CARD_STOP;
    }
    bool present = false, matched = false, uid_taken = false;
    CardRecord match;
    int found = target->find(card, all, [&](const CardRecord& c, const CardExt& cext) {
      if (same_contact(m, c, cext)) {
        present = true;
        return false;
      }
      uid_taken = uid_taken || (uid && uid_of(c, cext) == uid->value);
      if (options.update && !matched && same_names(c, cext)) {
        match = c;
        matched = true;
      }
      return true;
    });
    if (found != 0) {
      *why = "a card of these names cannot be read (" + cs_isam_text() + ")";
      return CARD_REFUSED;
    }
    if (present) {
      ++counts->present;
      return CARD_PRESENT;
    }
    if (!matched) {
      CardRecord added = card;
      CardExt ext = m.ext;
      if (uid_taken) {
        m.warnings.push_back("warning: UID \"" + uid->value +
                             "\" is another card's of these names; the card added gets one "
                             "of its own");
        card_ext_remove(&ext, CX_UID);
      }
      if (target->add(&added, ext, line) != 0) {
        *why = "the card could not be stored: " + cs_isam_text();
        return CARD_STOP;
      }
      ++counts->added;
      return CARD_STORED;
    }
    // Only the values the line gives change: whatever another program
    // changed in the others since stays.
    int result = target->update(match, [&](CardRecord* current, CardExt* current_ext) {
      if (!same_names(*current, *current_ext)) return false;
      merge_into(m, current, current_ext);
      return true;
    });
    if (result == 0) {
      ++counts->updated;
      return CARD_STORED;
    }
    if (result != IMPORT_CARD_GONE) {
      *why = "the card could not be stored: " + cs_isam_text();
      return CARD_STOP;
    }
    if (attempt == UPDATE_TRIES) {
      *why = "the card of " + card_ext_value(card, m.ext, CX_FIRST) + " " +
             card_ext_value(card, m.ext, CX_LAST) + " kept changing while it was updated";
      return CARD_REFUSED;
    }
  }
}

}  // namespace

std::string cs_import_summary(const ImportCounts& counts) {
  std::string summary =
      std::to_string(counts.added) + (counts.added == 1 ? " card" : " cards") + " added, " +
      std::to_string(counts.updated) + " updated, " + std::to_string(counts.present) +
      " already present, " +
      (counts.skipped > 0 ? std::to_string(counts.skipped) + " skipped, " : std::string()) +
      std::to_string(counts.refused) + " refused, " + std::to_string(counts.warnings) +
      (counts.warnings == 1 ? " warning" : " warnings");
  if (counts.cut > 0)
    summary +=
        ", " + std::to_string(counts.cut) + (counts.cut == 1 ? " value" : " values") + " cut";
  if (counts.held > 0)
    summary += ", " + std::to_string(counts.held) + (counts.held == 1 ? " value" : " values") +
               " too long for the card's fields, kept whole beside them";
  if (counts.lost > 0)
    summary += ", " + std::to_string(counts.lost) + (counts.lost == 1 ? " value" : " values") +
               " left out";
  if (counts.stopped)
    summary += counts.line > 0 ? "; stopped at line " + std::to_string(counts.line)
                               : std::string("; stopped before its first line");
  return summary;
}

int cs_import_cards(const std::string& file, InputLines* in, long long size,
                    const ImportOptions& options, ImportTarget* target, ImportCounts* counts) {
  char date[9], time[12];
  fmt_date_stamp(date);
  fmt_time_stamp(time);
  time[8] = '\0';

  EntryReader reader;
  reader.in = in;
  reader.format = options.format == IMPORT_AUTO ? detect_format(in) : options.format;
  if (reader.format < 0) return cs_fail(file + ": " + in->failure);
  reader.vcard.lines = reader.ldif.lines = in;
  reader.vcard.skipped = reader.ldif.skipped = &reader.skipped;
  Progress progress;
  auto say = [&](long line, const std::string& what) {
    progress.end();
    cs_printf(stderr, "cardset: %s: line %ld: %s\n", file.c_str(), line, what.c_str());
  };
  auto notice = [&](const char* what) {
    if (reader.skipped.names.empty()) return;
    progress.end();
    cs_printf(stderr, "cardset: %s: warning: %s%s\n", file.c_str(), what,
              reader.skipped.text().c_str());
    ++counts->warnings;
    reader.skipped = SkippedNames();
  };
  if (reader.format == IMPORT_CSV) {
    bool empty = false;
    if (read_csv_header(file, options, &reader, &empty, &counts->warnings) != CS_OK)
      return CS_FAILED;
    if (empty) return CS_OK;
  }
  // Stores the cards waiting in a batch (all of them, or only when it is
  // due); false when some did not reach the set, *why then says why.
  auto store_waiting = [&](bool all, std::string* why) {
    long lost = 0, line = 0;
    if (!target->store_waiting || target->store_waiting(all, &lost, &line) == 0) return true;
    counts->added -= lost;
    *why = "line " + std::to_string(line) + ": the card could not be stored: " + cs_isam_text();
    if (lost > 1) *why += "; nor could the " + std::to_string(lost - 1) + " cards after it";
    counts->line = line;
    return false;
  };
  auto halt = [&](const std::string& why) {
    counts->stopped = true;
    progress.end();
    return cs_fail(file + ": " + why + "; the import stops here");
  };
  // The cards before the one that stops the import are stored.
  auto stop = [&](const std::string& why) {
    std::string also;
    bool stored = store_waiting(true, &also);
    halt(why);
    if (!stored) cs_fail(file + ": " + also);
    return CS_FAILED;
  };

  ImportRecord rec;
  for (;;) {
    if (target->interrupted && target->interrupted())
      return stop("interrupted after line " + std::to_string(counts->line));
    int got = next_entry(&reader, &rec);
    counts->line = in->number;
    if (got == 0) break;
    if (got < 0) return stop(in->failure);
    progress.update(in->consumed, size);
    auto refuse = [&](const std::string& why) {
      say(rec.line, why + "; line refused");
      ++counts->refused;
    };
    if (!rec.refused.empty()) {
      refuse(rec.refused);
      continue;
    }
    if (!rec.skipped.empty()) {
      say(rec.line, "warning: " + rec.skipped + "; skipped");
      ++counts->skipped;
      continue;
    }
    MappedCard mapped;
    std::string why = map_entry(rec, reader.format, options, date, time, &mapped);
    if (!why.empty()) {
      refuse(why);
      continue;
    }
    if (blank_card(mapped.card, mapped.ext)) {
      say(rec.line, "warning: no name, company, address, number or e-mail; skipped");
      ++counts->skipped;
      continue;
    }
    counts->lost += mapped.lost;
    int stored = store_card(mapped, rec.line, options, target, counts, &why);
    if (stored == CARD_STOP) return stop("line " + std::to_string(rec.line) + ": " + why);
    if (stored == CARD_REFUSED) refuse(why);
    if (stored != CARD_STORED) continue;
    // What is cut or kept beside, and the warnings, only for a card that is stored.
    counts->cut += mapped.cut;
    counts->held += mapped.held;
    for (const std::string& w : mapped.warnings) say(rec.line, w);
    counts->warnings += long(mapped.warnings.size());
    if (!store_waiting(false, &why)) return halt(why);
  }
  if (std::string why; !store_waiting(true, &why)) return halt(why);
  progress.end();
  if (reader.format == IMPORT_VCARD && reader.entries == 0)
    return cs_fail(file + ": holds no vCard (BEGIN:VCARD ... END:VCARD)");
  notice(reader.format == IMPORT_VCARD ? "properties skipped: " : "attributes skipped: ");
  return CS_OK;
}
