// LDIF as the address books of mail clients and terminal address books
// write it: reading entries (folded lines, base64 values) into card values,
// and writing one entry per card.
#include <cstring>

#include "card_text.h"

namespace {

// Attributes and the field each fills, most preferred first where several
// fill one field (the first that holds a value wins).
const FieldAlias ldif_attributes[] = {
    {"givenName", CF_FIRST},
    {"sn", CF_LAST},
    {"surname", CF_LAST},
    {"o", CF_COMPANY},
    {"company", CF_COMPANY},
    {"mail", CF_EMAIL},
    {"telephoneNumber", CF_NUMBER_1},
    {"homePhone", CF_NUMBER_2},
    {"mobile", CF_NUMBER_2},
    {"street", CF_STREET_1},
    {"streetAddress", CF_STREET_1},
    {"mozillaHomeStreet", CF_STREET_1},
    {"mozillaWorkStreet2", CF_STREET_2},
    {"streetAddress2", CF_STREET_2},
    {"mozillaHomeStreet2", CF_STREET_2},
    {"l", CF_CITY},
    {"locality", CF_CITY},
    {"mozillaHomeLocalityName", CF_CITY},
    {"st", CF_PROVINCE},
    {"mozillaHomeState", CF_PROVINCE},
    {"postalCode", CF_POSTAL},
    {"mozillaHomePostalCode", CF_POSTAL},
    {"description", CF_NOTES_1},
};
// Attributes that describe the entry, not the person: taken without a word.
const char* const ldif_structure[] = {
    "dn",  "objectClass", "version",    "changetype", "modifyTimestamp", "createTimestamp",
    "uid", "cn",          "displayName"};

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool base64_decode(std::string_view in, std::string* out) {
  out->clear();
  unsigned bits = 0;
  int have = 0;
  for (char c : in) {
    if (c == '=' || c == ' ') continue;
    int d = base64_digit(c);
    if (d < 0) return false;
    bits = (bits << 6) | unsigned(d);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out->push_back(char((bits >> have) & 0xFF));
    }
  }
  return true;
}

const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(base64_digits[(n >> 18) & 63]);
    out.push_back(base64_digits[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? base64_digits[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? base64_digits[n & 63] : '=');
  }
  return out;
}

struct Attribute {
  std::string name;
  std::string value;
};

void entry_to_record(const std::vector<Attribute>& entry, ImportRecord* rec) {
  CardValues& v = rec->values;
  for (int f = 0; f < CARD_FIELD_COUNT; ++f) v.given[f] = f != CF_DATE && f != CF_TIME;
  std::string cn;
  for (const Attribute& a : entry)
    if (text_same_nocase(a.name, "cn") && cn.empty()) cn = a.value;
  for (int f = 0; f < CARD_FIELD_COUNT; ++f) {
    for (const FieldAlias& l : ldif_attributes) {
      if (l.field != f || !v.value[f].empty()) continue;
      for (const Attribute& a : entry) {
        if (text_same_nocase(a.name, l.name) && !a.value.empty()) {
          v.value[f] = a.value;
          break;
        }
      }
    }
  }
  // A name that is only the company or the address standing in for one
  // (as the person class requires a surname) is no name.
  const std::string& last = v.value[CF_LAST];
  if (v.value[CF_FIRST].empty() && !last.empty() &&
      (last == v.value[CF_COMPANY] || last == v.value[CF_EMAIL]))
    v.value[CF_LAST].clear();
  if (cn == v.value[CF_COMPANY] || cn == v.value[CF_EMAIL]) cn.clear();
  if (v.value[CF_FIRST].empty() && v.value[CF_LAST].empty() && !cn.empty()) {
    size_t space = cn.rfind(' ');
    v.value[CF_LAST] = space == std::string::npos ? cn : cn.substr(space + 1);
    if (space != std::string::npos) v.value[CF_FIRST] = cn.substr(0, space);
  }
  std::string note = v.value[CF_NOTES_1];
  notes_split(note, &v.value[CF_NOTES_1], &v.value[CF_NOTES_2]);
}

bool field_attribute(std::string_view name) {
  for (const FieldAlias& l : ldif_attributes)
    if (text_same_nocase(name, l.name)) return true;
  return text_same_nocase(name, "dn") || text_same_nocase(name, "cn") ||
         text_same_nocase(name, "changetype");
}

bool structure_attribute(std::string_view name) {
  for (const char* s : ldif_structure)
    if (text_same_nocase(name, s)) return true;
  return false;
}

// One line with its continuations. The text of an attribute no field takes
// is not kept.
struct Unfolded {
  std::string text;
  std::string name;  // the attribute, its options removed
  long line = 0;
  bool kept = false;
  bool too_long = false;
  bool comment = false;
  bool attribute = false;  // it has a ":"
};

constexpr int UNFOLDED_LINE = 1;
constexpr int UNFOLDED_BLANK = 2;

// The next line unfolded, UNFOLDED_BLANK for a blank line, INPUT_END or
// INPUT_FAILED.
int next_unfolded(LdifReader* in, Unfolded* out) {
  auto describe = [&](std::string* text) {
    out->comment = !text->empty() && (*text)[0] == '#';
    size_t colon = text->find(':');
    out->attribute = !out->comment && colon != std::string::npos;
    out->name = out->attribute ? text->substr(0, std::min(colon, text->find(';'))) : "";
    out->kept = out->attribute && field_attribute(out->name);
    out->text.clear();
    if (out->kept) out->text.swap(*text);  // no copy of a long line
  };
  if (in->pushed) {
    in->pushed = false;
    describe(&in->pushed_text);
    out->line = in->pushed_line;
    out->too_long = in->pushed_too_long;
    return UNFOLDED_LINE;
  }
  if (!in->have_line) {
    int r = input_next(in->lines, &in->line);
    if (r != INPUT_LINE) return r;
  }
  in->have_line = false;
  if (in->line.length == 0) return UNFOLDED_BLANK;
  out->line = in->line.number;
  out->too_long = in->line.too_long();
  describe(&in->line.text);
  for (;;) {
    // A failed read shows again at the next call.
    if (input_next(in->lines, &in->line) != INPUT_LINE) return UNFOLDED_LINE;
    const std::string& raw = in->line.text;
    if (raw.empty() || raw[0] != ' ') {
      in->have_line = true;
      return UNFOLDED_LINE;
    }
    if (!out->kept) continue;
    if (out->text.size() + raw.size() - 1 > INPUT_LINE_LIMIT || in->line.too_long())
      out->too_long = true;
    else if (!out->too_long)
      out->text.append(raw, 1, std::string::npos);
  }
}

// The attribute of a line: its value decoded from base64 when it is; "" or
// why it cannot be taken.
std::string read_attribute(const Unfolded& u, Attribute* a) {
  a->name = u.name;
  std::string_view value = std::string_view(u.text).substr(u.text.find(':') + 1);
  bool b64 = !value.empty() && value[0] == ':';
  if (b64 || (!value.empty() && value[0] == '<')) value.remove_prefix(1);
  while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (b64) {
    if (!base64_decode(value, &a->value)) return "the base64 value of " + a->name + " is damaged";
  } else {
    a->value.assign(value);
  }
  if (a->value.size() > INPUT_FIELD_LIMIT)
    return "line " + std::to_string(u.line) + " holds a value longer than 64 KiB";
  return "";
}

}  // namespace

int ldif_next(LdifReader* in, ImportRecord* out) {
  std::vector<Attribute> entry;
  bool started = false, named = false;
  std::string change, refused;
  size_t bytes = 0;
  *out = ImportRecord();
  for (;;) {
    Unfolded u;
    int r = next_unfolded(in, &u);
    if (r == INPUT_FAILED) return -1;
    bool ends = r != UNFOLDED_LINE;
    if (!ends && started && u.attribute && text_same_nocase(u.name, "dn")) {
      // The next entry begins without a blank line before it.
      in->pushed = true;
      in->pushed_text.clear();
      if (u.kept) in->pushed_text.swap(u.text);
      in->pushed_line = u.line;
      in->pushed_too_long = u.too_long;
      ends = true;
    }
    if (ends) {
      if (named) {
        if (!change.empty())
          out->skipped = "an LDIF change record (changetype: " + change + "), not an entry";
        else if (!refused.empty())
          out->refused = refused;
        else
          entry_to_record(entry, out);
        return 1;
      }
      // Lines before the first "dn:" (a version line) make no card.
      if (r == INPUT_END) return 0;
      entry.clear();
      started = false;
      refused.clear();
      change.clear();
      bytes = 0;
      continue;
    }
    if (u.comment) continue;
    if (!started) out->line = u.line;
    started = true;
    if (!u.attribute) {
      if (refused.empty()) refused = "line " + std::to_string(u.line) + " is no attribute line";
      continue;
    }
    named = named || text_same_nocase(u.name, "dn");
    if (!u.kept) {
      if (!structure_attribute(u.name) && in->skipped) in->skipped->add(u.name);
      continue;
    }
    Attribute a;
    std::string why = u.too_long ? "line " + std::to_string(u.line) + " is longer than 1 MiB"
                                 : read_attribute(u, &a);
    if (why.empty() && (bytes += u.text.size()) > INPUT_LINE_LIMIT)
      why = "the entry is longer than 1 MiB";
    if (!why.empty()) {
      if (refused.empty()) refused = why;
      continue;
    }
    if (text_same_nocase(a.name, "changetype")) {
      std::string type = a.value;
      while (!type.empty() && type.back() == ' ') type.pop_back();
      if (!text_same_nocase(type, "add")) change = type;
    }
    entry.push_back(std::move(a));
  }
}

namespace {

// A value goes in base64 when LDIF's safe-string rules do not allow it as is.
bool safe_string(std::string_view v) {
  if (v.empty()) return true;
  if (v[0] == ' ' || v[0] == ':' || v[0] == '<' || v.back() == ' ') return false;
  for (unsigned char c : v)
    if (c >= 0x80 || c == '\0' || c == '\r' || c == '\n') return false;
  return true;
}

// "name: value" or "name:: base64", folded at 76 bytes.
void put_attribute(std::string* out, const char* name, std::string_view value) {
  if (value.empty()) return;
  std::string line = name;
  line += safe_string(value) ? ": " + std::string(value) : ":: " + base64_encode(value);
  for (size_t start = 0, limit = 76; start < line.size(); limit = 75) {
    if (start > 0) out->push_back(' ');
    out->append(line, start, limit);
    out->append("\r\n");
    start += limit;
  }
}

}  // namespace

void ldif_put_card(std::string* out, const CardRecord& card) {
  std::string first = card_field_utf8(card, CF_FIRST), last = card_field_utf8(card, CF_LAST);
  std::string company = card_field_utf8(card, CF_COMPANY), mail = card_field_utf8(card, CF_EMAIL);
  std::string cn = first.empty() ? last : last.empty() ? first : first + " " + last;
  if (cn.empty()) cn = company;
  if (cn.empty()) cn = mail;
  if (cn.empty()) cn = card_uid(card);
  // The UID names the entry: unique, and free of characters a DN escapes.
  put_attribute(out, "dn", "uid=" + card_uid(card));
  out->append(
      "objectclass: top\r\nobjectclass: person\r\nobjectclass: organizationalPerson\r\n"
      "objectclass: inetOrgPerson\r\n");
  put_attribute(out, "uid", card_uid(card));
  put_attribute(out, "cn", cn);
  put_attribute(out, "givenName", first);
  // sn is required by the person class.
  put_attribute(out, "sn", last.empty() ? cn : last);
  put_attribute(out, "mail", mail);
  put_attribute(out, "o", company);
  put_attribute(out, "street", card_field_utf8(card, CF_STREET_1));
  put_attribute(out, "mozillaWorkStreet2", card_field_utf8(card, CF_STREET_2));
  put_attribute(out, "l", card_field_utf8(card, CF_CITY));
  put_attribute(out, "st", card_field_utf8(card, CF_PROVINCE));
  put_attribute(out, "postalCode", card_field_utf8(card, CF_POSTAL));
  put_attribute(out, "telephoneNumber", card_field_utf8(card, CF_NUMBER_1));
  put_attribute(out, "homePhone", card_field_utf8(card, CF_NUMBER_2));
  std::string notes = card_field_utf8(card, CF_NOTES_1),
              notes_2 = card_field_utf8(card, CF_NOTES_2);
  if (!notes_2.empty()) notes = notes.empty() ? notes_2 : notes + "\n" + notes_2;
  put_attribute(out, "description", notes);
  out->append("\r\n");
}
